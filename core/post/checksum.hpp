#pragma once
// Checksums users give with a download, and the digests of finished files.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "proto/error.hpp"

namespace orvane::core {

struct ChecksumSpec {
  std::string algorithm;  // "md5", "sha1", "sha256" or "sha512"
  std::string digest;     // lower-case hexadecimal of the algorithm's length
  bool operator==(const ChecksumSpec&) const = default;
};

// "algo:hex" or bare hex whose length picks the algorithm. A digest whose length does not fit its
// algorithm is refused ("invalid checksum"): it could never match, so the download would always
// end as a mismatch.
proto::Result<ChecksumSpec> parse_checksum_spec(std::string_view text);

// The file's digest in lower-case hexadecimal, read in 1 MiB blocks. Blocks: run it in the blocking
// pool.
proto::Result<std::string> hash_file(const std::filesystem::path& path, std::string_view algorithm);

}  // namespace orvane::core
