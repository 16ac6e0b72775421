/*
 * Reads length-prefixed messages, splits each JSON body into a request id and a message, and
 * builds the framed replies. read_frame takes its bytes from a caller-supplied function, and its
 * body goes on to read_request, which yields either a Request or a finished failure reply. On the
 * way out, reply_text applies the size limit before frame_bytes adds the header, so the two belong
 * in that order.
 */
#include "nmh/envelope.hpp"

#include <algorithm>
#include <array>

#include "proto/frame.hpp"

namespace orvane::nmh {

namespace {

bool read_exact(const ReadSome& read, char* out, std::size_t size) {
  for (std::size_t have = 0; have < size;) {
    const std::size_t got = read(out + have, size - have);
    // Zero means no more bytes will come; a shorter read than asked for just continues the loop.
    if (got == 0) return false;
    have += got;
  }
  return true;
}

// Consumes an oversized body in small pieces, so the next read_frame starts at a header and not in
// the middle of old data.
void discard(const ReadSome& read, std::uint32_t length) {
  std::array<char, 8192> sink{};
  for (std::uint32_t left = length; left > 0;) {
    const std::size_t got = read(sink.data(), std::min<std::size_t>(left, sink.size()));
    if (got == 0) return;
    left -= static_cast<std::uint32_t>(got);
  }
}

}  // namespace

FrameIn read_frame(const ReadSome& read) {
  proto::FrameHeader header{};
  if (!read_exact(read, reinterpret_cast<char*>(header.data()), header.size())) return {};
  const std::uint32_t length = proto::frame_length(header);
  // Checked before the body is allocated, so the announced length cannot demand more memory than
  // the limit.
  if (length > kMaxMessageBytes) {
    discard(read, length);
    return {FrameIn::Kind::TooLarge, {}};
  }
  std::string body(length, '\0');
  if (!read_exact(read, body.data(), body.size())) return {};
  return {FrameIn::Kind::Body, std::move(body)};
}

std::variant<Request, json::Value> read_request(std::string_view body) {
  auto parsed = json::parse(body, json::ParseOptions{.reject_duplicate_keys = false, .max_depth = kMaxJsonDepth});
  if (!parsed) return failure_reply("invalid JSON", std::nullopt);
  json::Value rid = nullptr;
  if (parsed->is_object()) {
    if (auto it = parsed->find("rid"); it != parsed->end()) {
      // Taken out before the message is parsed, so the message parser does not see it. It can be
      // any JSON value and is echoed unchanged; when absent it is answered as null, whereas
      // unparsable JSON gets no "rid" at all.
      rid = std::move(*it);
      parsed->erase(it);
    }
  }
  auto msg = msg_from_json_value(*parsed);
  if (!msg) return failure_reply("invalid message: " + msg.error().message, std::move(rid));
  return Request{std::move(rid), std::move(*msg)};
}

json::Value success_reply(json::Value result, json::Value rid) {
  // A result that is no object (null included) adds no members.
  json::Value reply = result.is_object() ? std::move(result) : json::Value::object();
  // Set after the result's members, so these two replace any of the same name.
  reply["ok"] = true;
  reply["rid"] = std::move(rid);
  return reply;
}

json::Value failure_reply(std::string_view error, std::optional<json::Value> rid) {
  json::Value reply{{"ok", false}, {"error", error}};
  if (rid) reply["rid"] = std::move(*rid);
  return reply;
}

std::string reply_text(const json::Value& reply) {
  std::string text = json::dump(reply);
  if (text.size() > kMaxMessageBytes) return std::string(kReplyTooLarge);
  return text;
}

std::string frame_bytes(std::string_view body) {
  const auto header = proto::frame_header(body.size());
  std::string out(reinterpret_cast<const char*>(header.data()), header.size());
  out += body;
  return out;
}

}  // namespace orvane::nmh
