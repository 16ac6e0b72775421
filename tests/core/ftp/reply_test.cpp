/*
 * Checks how replies from an FTP server are read, working on literal strings with no connection.
 * One function finds a complete reply at the front of a buffer and reports how many bytes it took;
 * two others pull a file size and a passive port out of reply text. Each test walks a table and
 * traces the row's input, so a failure names the string that caused it.
 */
#include <gtest/gtest.h>

#include "core/ftp/reply.hpp"

namespace orvane::core::ftp {
namespace {

using Status = ReplyScan::Status;

struct ScanCase {
  std::string bytes;
  Status status;
  int code = 0;
  std::string text;
  // Counts the line endings too: "220 ready\r\n" is 9 + 2 = 11 bytes, and a bare "\n" makes it 10,
  // so the next reply starts right there.
  std::size_t consumed = 0;
};

TEST(FtpReply, ScansReplies) {
  const std::vector<ScanCase> cases = {
      {"220 ready\r\n", Status::Ready, 220, "ready", 11},
      {"220 ready\n331 next\r\n", Status::Ready, 220, "ready", 10},
      {"230-Welcome\r\n  any text\r\n230-still\r\n230 done\r\nrest", Status::Ready, 230, "done", 46},
      // A line of another code inside a multi-line reply does not end it.
      {"211-a\r\n200 b\r\n211 end\r\n", Status::Ready, 211, "end", 23},
      {"213 1234", Status::NeedMore},
      {"21", Status::NeedMore},
      {"", Status::NeedMore},
      {"230-partial\r\n230-more\r\n", Status::NeedMore},
      {"hello\r\n", Status::Malformed},
      {"2200 x\r\n", Status::Malformed},
      {"099 x\r\n", Status::Malformed},
      {"650 x\r\n", Status::Malformed},
      {"abcd", Status::Malformed},
      {"220", Status::NeedMore},
      {"220 \r\n", Status::Ready, 220, "", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto scan = scan_reply(c.bytes);
    EXPECT_EQ(scan.status, c.status);
    if (c.status != Status::Ready) continue;
    EXPECT_EQ(scan.reply.code, c.code);
    EXPECT_EQ(scan.reply.text, c.text);
    EXPECT_EQ(scan.consumed, c.consumed);
  }
}

TEST(FtpReply, RefusesAnEndlessReply) {
  std::string endless = "220-";
  // Four bytes over the limit with no line end: the answer must be Malformed, since NeedMore would
  // keep a caller buffering.
  endless.append(kMaxReplyBytes, 'x');
  EXPECT_EQ(scan_reply(endless).status, Status::Malformed);
  std::string many = "220-start\r\n";
  while (many.size() <= kMaxReplyBytes) many += "more\r\n";
  EXPECT_EQ(scan_reply(many).status, Status::Malformed);
}

TEST(FtpReply, ReadsTheSize) {
  // The largest 64-bit value is read, and one more gives nothing instead of wrapping to 0.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"1234", 1234},
      {"  1234  ", 1234},
      {"File size 68719476736", 68719476736ull},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"-5", std::nullopt},
      {"size unknown", std::nullopt},
  };
  for (const auto& [text, size] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(size_from_reply(text), size);
  }
}

TEST(FtpReply, ReadsTheExtendedPassivePort) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"Entering Extended Passive Mode (|||6446|)", 6446},
      {"Entering extended passive mode (!!!65535!).", 65535},
      {"(|||0|)", std::nullopt},
      {"(|||65536|)", std::nullopt},
      {"(|||12|", std::nullopt},
      {"(||6446|)", std::nullopt},
      {"(|1|2|6446|)", std::nullopt},
      {"(111811)", std::nullopt},
      {"no parenthesis", std::nullopt},
      {"(", std::nullopt},
  };
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(port_from_epsv_reply(text), port);
  }
}

}  // namespace
}  // namespace orvane::core::ftp
