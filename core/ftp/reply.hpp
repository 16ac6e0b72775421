#pragma once
// The server's side of an FTP control connection as bytes: replies (RFC 959 section 4.2, single
// and multi-line) and the texts of the replies the client reads a value from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::core::ftp {

// The longest reply the client reads; a server that sends more is broken or hostile.
inline constexpr std::size_t kMaxReplyBytes = 65536;

struct FtpReply {
  int code = 0;       // 100 to 599
  std::string text;   // the last line after its code and separator, without the line end
};

struct ReplyScan {
  enum class Status { NeedMore, Ready, Malformed } status = Status::NeedMore;
  std::size_t consumed = 0;  // bytes of the buffer the reply took (Ready)
  FtpReply reply;
};

// The first complete reply at the start of `buffer`. Lines end at "\n" (a "\r" before it is
// dropped). A first line that does not start with three digits and " " or "-", or a reply longer
// than `kMaxReplyBytes`, is malformed.
ReplyScan scan_reply(std::string_view buffer);

// The size of a "213" reply's text: its last word, all digits, within 64 bits.
std::optional<std::uint64_t> size_from_reply(std::string_view text);

// The port of a "229" reply's text: "(" then a delimiter three times, the port, the delimiter, ")".
std::optional<std::uint16_t> port_from_epsv_reply(std::string_view text);

}  // namespace orvane::core::ftp
