// A byte stream from the other end of the local socket, read the way the engine and the clients
// read it: a 4-byte length, a JSON body, the reply or event it holds; a length over the limit or a
// stream that ends inside a frame ends the reading. The first line of the input is also taken as a
// pipe name, whose socket file name must stay one safe name that maps back to the name.

#include <string>

#include "base/json/json.hpp"
#include "platform/local_socket.hpp"
#include "proto/decode.hpp"
#include "proto/events.hpp"
#include "proto/frame.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using orvane::json::Value;

// The pipe name's leaf read back from the socket file's name.
std::string decoded_leaf(std::string_view file) {
  if (file == "%") return {};
  std::string out;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] != '%') {
      out += file[i];
      continue;
    }
    ORVANE_FUZZ_REQUIRE(i + 2 < file.size());
    const std::string_view code = file.substr(i + 1, 2);
    ORVANE_FUZZ_REQUIRE(code == "2F" || code == "25" || code == "00" || code == "2E");
    out += code == "2F" ? '/' : code == "25" ? '%' : code == "00" ? '\0' : '.';
    i += 2;
  }
  return out;
}

void check_pipe_name(std::string_view name) {
  const std::string file = orvane::platform::pipe_leaf(name);
  ORVANE_FUZZ_REQUIRE(!file.empty());
  ORVANE_FUZZ_REQUIRE(file.find('/') == std::string::npos && file.find('\0') == std::string::npos);
  ORVANE_FUZZ_REQUIRE(file.front() != '.' && !file.ends_with(".lock"));
  std::string_view leaf = name;
  if (leaf.starts_with(orvane::platform::kPipePrefix)) leaf.remove_prefix(orvane::platform::kPipePrefix.size());
  ORVANE_FUZZ_REQUIRE(decoded_leaf(file) == leaf);
}

// What a client does with one message: a reply by its id, an event by its kind.
void read_message(const Value& message) {
  if (!message.is_object()) return;
  if (auto error = message.find("error"); error != message.end()) {
    (void)orvane::proto::decode_rpc_error(*error);
  }
  if (auto params = message.find("params"); params != message.end()) {
    (void)orvane::proto::event_from_json_value(*params);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream = orvane::fuzz::text(data, size);
  check_pipe_name(stream.substr(0, stream.find('\n')));
  while (stream.size() >= 4) {
    orvane::proto::FrameHeader header{};
    for (std::size_t i = 0; i < 4; ++i) header[i] = static_cast<unsigned char>(stream[i]);
    const std::uint32_t length = orvane::proto::frame_length(header);
    ORVANE_FUZZ_REQUIRE(orvane::proto::frame_header(length) == header);
    stream.remove_prefix(4);
    if (length > orvane::proto::kMaxFramePayload || length > stream.size()) break;
    const auto body = orvane::json::parse(stream.substr(0, length));
    stream.remove_prefix(length);
    if (body) read_message(*body);
  }
  return 0;
}
