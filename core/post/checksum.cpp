/*
 * Turns the checksum text a user gives into an algorithm and a digest, and computes a file's
 * digest to hold against it. Both look the algorithm up in one table, so a name that parses can
 * also be hashed. The lookup is exact: parsing lowers the name first, while hashing expects it in
 * lower case already. Both produce lower-case hexadecimal, so plain string equality can compare
 * them.
 */
#include "core/post/checksum.hpp"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "base/hex.hpp"
#include "base/unicode.hpp"

namespace orvane::core {
namespace {

struct Algorithm {
  std::string_view name;
  std::size_t hex_length;
  const EVP_MD* (*md)();
};

// The lengths must stay distinct, because a bare digest is identified by length alone: 40
// characters can only be sha1.
constexpr std::array<Algorithm, 4> kAlgorithms{{
    {"md5", 32, &EVP_md5},
    {"sha1", 40, &EVP_sha1},
    {"sha256", 64, &EVP_sha256},
    {"sha512", 128, &EVP_sha512},
}};

const Algorithm* find_algorithm(std::string_view name) {
  for (const auto& a : kAlgorithms) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Empty text passes; the length comparison in parse_checksum_spec is what refuses "md5:" with
// nothing after it.
bool is_hex(std::string_view text) {
  for (const char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct FreeDigest {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

proto::Result<ChecksumSpec> parse_checksum_spec(std::string_view text) {
  text = base::trim(text);
  ChecksumSpec spec;
  const Algorithm* algorithm = nullptr;
  // The first colon splits, so a second one stays in the digest and fails the hex test.
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    spec.algorithm = base::ascii_lower(base::trim(text.substr(0, colon)));
    spec.digest = std::string(base::trim(text.substr(colon + 1)));
    algorithm = find_algorithm(spec.algorithm);
  } else {
    spec.digest = std::string(text);
    for (const auto& a : kAlgorithms) {
      if (a.hex_length == spec.digest.size()) algorithm = &a;
    }
    if (algorithm == nullptr) return std::unexpected(proto::EngineError::invalid("unknown checksum length"));
    spec.algorithm = std::string(algorithm->name);
  }
  if (algorithm == nullptr || !is_hex(spec.digest) || spec.digest.size() != algorithm->hex_length) {
    return std::unexpected(proto::EngineError::invalid("invalid checksum"));
  }
  spec.digest = base::ascii_lower(spec.digest);
  return spec;
}

proto::Result<std::string> hash_file(const std::filesystem::path& path, std::string_view algorithm) {
  const auto* algo = find_algorithm(algorithm);
  if (algo == nullptr) return std::unexpected(proto::EngineError::invalid("unknown algorithm " + std::string(algorithm)));
  std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(proto::EngineError::io(std::error_code(errno, std::generic_category())));
  std::unique_ptr<EVP_MD_CTX, FreeDigest> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), algo->md(), nullptr) != 1) {
    return std::unexpected(proto::EngineError::io("digest could not start"));
  }
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const auto n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), n);
    // A short count is the end of the file or an error, and ferror tells which. A file of exactly
    // 1 MiB fills the buffer once, then ends on a read of 0 bytes.
    if (n < buffer.size()) {
      if (std::ferror(file.get())) {
        return std::unexpected(proto::EngineError::io(std::error_code(errno ? errno : EIO, std::generic_category())));
      }
      break;
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  // Only the first `length` bytes were written: sha256 fills 32 of them, giving 64 characters.
  return base::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

}  // namespace orvane::core
