// Bodies posted to /jsonrpc: the JSON text, each message as the endpoint reads it, and what the
// records make of the parameters: GIDs, speed texts, add options, the page window and the keys of
// a status object. Whatever comes in, the results keep the endpoint's forms.

#include <limits>

#include "daemon/rest/aria2_records.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace orvane::daemon::rest::aria2;
namespace json = orvane::json;

// Feeds arbitrary JSON through the aria2 endpoint's readers and checks the shape of what they
// return. An array is taken as a batch and each element is checked as one message; any other value
// is a single message. The first two parameters of each message go to the paging, option and
// status functions in turn, whatever method was named, against a fixed list and a fixed download
// that are built once and never changed.
const json::Value& sample_items() {
  static const json::Value items = json::Value::array({"A", "B", "C", "D", "E"});
  return items;
}

// The password in the URL is what check_message later searches for in the status text.
const orvane::proto::Download& sample_download() {
  static const orvane::proto::Download d = [] {
    orvane::proto::Download x;
    x.id = "0190a2b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b";
    x.url = "http://user:pw@host/f.bin";
    x.state = orvane::proto::DownloadState::Failed;
    return x;
  }();
  return d;
}

// Walks arrays and the values of objects down to their strings; object keys are not visited.
void check_texts(const json::Value& v) {
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    if (auto speed = parse_speed(text)) {
      // The parsed number, written in plain digits, must parse to itself: a text read as 2048
      // requires "2048" to give 2048.
      orvane::fuzz::require(parse_speed(std::to_string(*speed)) == speed, "a speed reads back");
    }
    (void)gid_is_valid(text);
    return;
  }
  if (v.is_structured()) {
    for (const auto& x : v) check_texts(x);
  }
}

void check_message(const json::Value& value) {
  const Message m = read_message(value);
  orvane::fuzz::require(m.params.is_array(), "params are a list");
  check_texts(m.params);
  // Null stands in for a parameter that was not sent.
  const json::Value none;
  const json::Value& p0 = m.params.empty() ? none : m.params[0];
  const json::Value& p1 = m.params.size() < 2 ? none : m.params[1];
  const auto window = page_window(sample_items(), p0, p1);
  orvane::fuzz::require(window.is_array() && window.size() <= sample_items().size(), "a window of the list");
  const auto options = add_options(p0.is_string() ? p0.get<std::string>() : std::string(), p1);
  if (options.connections) {
    orvane::fuzz::require(*options.connections >= 1 && *options.connections <= 32, "connections clamped");
  }
  if (options.speed_limit) orvane::fuzz::require(*options.speed_limit > 0, "a limit above 0");
  const auto status = status_object(sample_download(), {}, p1);
  orvane::fuzz::require(status.is_object() && status.size() <= 14, "the status keys at most");
  orvane::fuzz::require(json::dump(status).find(":pw@") == std::string::npos, "no password shown");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = json::parse(orvane::fuzz::text(data, size));
  // Text that is not JSON ends the run normally.
  if (!parsed) return 0;
  if (parsed->is_array()) {
    for (const auto& message : *parsed) check_message(message);
  } else {
    check_message(*parsed);
  }
  return 0;
}
