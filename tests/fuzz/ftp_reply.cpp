// The FTP reply scanner on any bytes, as a server may send them: a ready reply takes a prefix of
// the input whose last line carries the reply's code, and what it reads from the texts (a size, a
// data port) stays within its type.

#include "core/ftp/reply.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvane::core::ftp::ReplyScan;
  std::string_view input = orvane::fuzz::text(data, size);
  // Replies one after another, as the control connection reads them.
  for (int n = 0; n < 64 && !input.empty(); ++n) {
    const ReplyScan scan = orvane::core::ftp::scan_reply(input);
    if (scan.status != ReplyScan::Status::Ready) break;
    ORVANE_FUZZ_REQUIRE(scan.consumed > 0 && scan.consumed <= input.size());
    ORVANE_FUZZ_REQUIRE(scan.consumed <= orvane::core::ftp::kMaxReplyBytes);
    ORVANE_FUZZ_REQUIRE(input[scan.consumed - 1] == '\n');
    ORVANE_FUZZ_REQUIRE(scan.reply.code >= 100 && scan.reply.code <= 599);
    ORVANE_FUZZ_REQUIRE(input.substr(0, scan.consumed).find(scan.reply.text) != std::string_view::npos);
    (void)orvane::core::ftp::size_from_reply(scan.reply.text);
    if (const auto port = orvane::core::ftp::port_from_epsv_reply(scan.reply.text)) ORVANE_FUZZ_REQUIRE(*port > 0);
    input.remove_prefix(scan.consumed);
  }
  return 0;
}
