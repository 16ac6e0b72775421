#pragma once
// The bridge's side of Native Messaging: frames of a 4-byte little-endian length and one JSON text
// of at most 1 MiB each way, the reading of a message body and the reply envelope ("ok", "error",
// "rid").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/json.hpp"
#include "nmh/msg.hpp"

namespace orvane::nmh {

inline constexpr std::uint32_t kMaxMessageBytes = 1024 * 1024;
// Sent as it stands in place of a reply over the limit.
inline constexpr std::string_view kReplyTooLarge = R"({"ok":false,"error":"reply too large"})";
// JSON nested deeper than this is refused.
inline constexpr std::size_t kMaxJsonDepth = 127;

// Fills `buffer` with up to `size` bytes; 0 at the end of input or on a read error.
using ReadSome = std::function<std::size_t(char* buffer, std::size_t size)>;

struct FrameIn {
  enum class Kind { Body, TooLarge, End } kind = Kind::End;
  std::string body;
};

// The next frame from `read`. A body over the limit is read (as far as input goes) through a
// small buffer and dropped; an input that ends inside a header or a body is the end.
FrameIn read_frame(const ReadSome& read);

// A message taken out of its body: the request id and the decoded kind.
struct Request {
  json::Value rid;
  Msg msg;
};

// The body's request, or the reply that answers it at once ("invalid JSON", "invalid message: …").
std::variant<Request, json::Value> read_request(std::string_view body);

json::Value success_reply(json::Value result, json::Value rid);
json::Value failure_reply(std::string_view error, std::optional<json::Value> rid);

// The reply's compact text, or the fixed "reply too large" text when it is over the limit.
std::string reply_text(const json::Value& reply);

// Header and body.
std::string frame_bytes(std::string_view body);

}  // namespace orvane::nmh
