// The known_hosts reader on any file content and host text (split at the first NUL): a fingerprint
// it finds comes from a line naming exactly that host, carries no blank at either end, and a file
// with an entry for the host appended after it still gives the first entry's answer.

#include "core/ftp/known_hosts.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [file, host] = orvane::fuzz::split_at_nul(orvane::fuzz::text(data, size));
  const auto found = orvane::core::sftp::stored_fingerprint(file, host);
  if (found) {
    ORVANE_FUZZ_REQUIRE(found->find('\n') == std::string::npos);
    ORVANE_FUZZ_REQUIRE(found->empty() || (found->front() != ' ' && found->back() != ' '));
    ORVANE_FUZZ_REQUIRE(file.find(std::string(host) + " ") != std::string_view::npos);
  }
  if (host.find(' ') != std::string_view::npos || host.find('\n') != std::string_view::npos) return 0;
  std::string longer(file);
  if (!longer.empty() && longer.back() != '\n') longer += '\n';
  longer += std::string(host) + " SHA256:appended\n";
  const auto again = orvane::core::sftp::stored_fingerprint(longer, host);
  ORVANE_FUZZ_REQUIRE(again.has_value());
  if (found) ORVANE_FUZZ_REQUIRE(*again == *found);
  return 0;
}
