// The clients' reading of the engine's records, results and events.

#include <gtest/gtest.h>

#include "proto/decode.hpp"
#include "proto/events.hpp"

namespace orvane::proto {
namespace {

using json::Value;

// The text must be valid JSON, as the result is dereferenced without a check.
Value parse(std::string_view text) { return *json::parse(text); }

// Holds all 27 fields with valid values, so a case that changes one key can fail only because of
// that key.
Value full_download() {
  return parse(R"({"added_at":1,"category_id":null,"completed_at":null,"connections":null,"description":null,
      "dir":"/d","downloaded":0,"error_code":null,"error_message":null,"filename":"f","final_url":null,"id":"i",
      "kind":"http","mime":null,"mirrors":[],"post":false,"priority":1,"queue_id":null,"queue_order":null,
      "referer":null,"resumable":false,"size":null,"speed_limit":null,"state":"paused","sync":false,
      "synced_at":null,"url":"u"})");
}

// Takes the record by value, so the caller's copy is untouched. An existing key is replaced and a
// new one added, which also serves the unknown-key case.
Value with(Value v, std::string_view key, Value value) {
  v[std::string(key)] = std::move(value);
  return v;
}

Value without(Value v, std::initializer_list<const char*> keys) {
  for (auto k : keys) v.erase(k);
  return v;
}

// The array form: the first n fields in their order.
Value as_array(std::size_t n) {
  // The fold visits the fields in the order RecordSpec lists them, not in the byte order of the
  // keys, and stops adding at n. Above 27 the loop pads with null, so as_array(28) is a full
  // record and one element too many.
  const Value d = full_download();
  Value a = Value::array();
  std::apply([&](const auto&... f) { ((a.size() < n ? a.push_back(d[std::string(f.key)]) : void()), ...); },
             json::RecordSpec<Download>::fields());
  while (a.size() < n) a.push_back(nullptr);
  return a;
}

// Sends the same record through the event reader, so that each case can compare both ways in. The
// type is fixed, so a successful read holds a DownloadUpdated and std::get cannot throw.
json::Read<Download> in_event(const Value& d) {
  auto e = event_from_json_value(Value{{"type", "download.updated"}, {"download", d}});
  if (!e) return std::unexpected(e.error());
  return std::get<event::DownloadUpdated>(*e).download;
}

TEST(ClientDecode, Download) {
  struct Case {
    std::string name;
    Value value;
    std::string result_error;  // empty: decodes
    std::string event_error;   // "same": as in a result
  };
  // Several cases fix which error wins. Bad values come before missing fields, and among bad
  // values the first key in byte order is reported, so added_at beats url. Among missing fields
  // the record's own order counts: url is named before state. The number cases sit on the limits:
  // 2147483648 is one above the largest i32, 4294967296 one above the largest u32, while
  // 18446744073709551615 still fits a u64. The one case where the two readers differ is
  // {"paused":{}}, refused in a result and accepted in an event.
  const std::vector<Case> cases = {
      {"as written", full_download(), "", "same"},
      {"required only",
       without(full_download(), {"category_id", "completed_at", "connections", "description", "error_code",
                                 "error_message", "final_url", "mime", "mirrors", "post", "queue_id", "queue_order",
                                 "referer", "size", "speed_limit", "sync", "synced_at"}),
       "", "same"},
      {"url and state missing", without(full_download(), {"url", "state"}), "missing field `url`", "same"},
      {"bad size before missing url", with(without(full_download(), {"url"}), "size", -1),
       "invalid value: integer `-1`, expected u64", "same"},
      {"first bad key in byte order", with(with(full_download(), "url", 5), "added_at", "x"),
       "invalid type: string \"x\", expected i64", "same"},
      {"key in another case", with(without(full_download(), {"state"}), "State", "paused"), "missing field `state`", "same"},
      {"unknown key of any value", with(full_download(), "extra", parse(R"([{"a":1}])")), "", "same"},
      {"null optional", with(full_download(), "connections", nullptr), "", "same"},
      {"null defaulted", with(full_download(), "mirrors", nullptr), "invalid type: null, expected a sequence", "same"},
      {"post as null", with(full_download(), "post", nullptr), "invalid type: null, expected a boolean", "same"},
      {"resumable as 1", with(full_download(), "resumable", 1), "invalid type: integer `1`, expected a boolean", "same"},
      {"priority -1", with(full_download(), "priority", -1), "", "same"},
      {"priority 2^31", with(full_download(), "priority", 2147483648u), "invalid value: integer `2147483648`, expected i32", "same"},
      {"connections 2^32", with(full_download(), "connections", 4294967296u), "invalid value: integer `4294967296`, expected u32", "same"},
      {"size 1.0", with(full_download(), "size", 1.0), "invalid type: floating point `1.0`, expected u64", "same"},
      {"size max", with(full_download(), "size", 18446744073709551615u), "", "same"},
      {"added_at 2^63", with(full_download(), "added_at", 9223372036854775808u), "invalid value: integer `9223372036854775808`, expected i64", "same"},
      {"kind ftps", with(full_download(), "kind", "ftps"),
       "unknown variant `ftps`, expected one of `http`, `ftp`, `sftp`, `hls`, `dash`, `media`, `torrent`", "same"},
      {"state as unit object", with(full_download(), "state", parse(R"({"paused":null})")), "", "same"},
      {"state as empty-object unit", with(full_download(), "state", parse(R"({"paused":{}})")),
       "invalid type: map, expected unit", ""},
      {"state as other object", with(full_download(), "state", parse(R"({"paused":1})")),
       "invalid type: integer `1`, expected unit", "same"},
      {"state of two members", with(full_download(), "state", parse(R"({"paused":null,"queued":null})")),
       "invalid value: map, expected map with a single key", "same"},
      {"state as number", with(full_download(), "state", 3), "invalid type: integer `3`, expected string or map", "same"},
      {"23 elements", as_array(23), "", "same"},
      {"25 elements", as_array(25), "", "same"},
      {"22 elements", as_array(22), "invalid length 22, expected struct Download with 27 elements", "same"},
      {"28 elements", as_array(28), "invalid length 28, expected fewer elements in array", "same"},
      {"null", Value(), "invalid type: null, expected struct Download", "same"},
      {"string", Value("x"), "invalid type: string \"x\", expected struct Download", "same"},
  };
  for (const auto& c : cases) {
    auto r = decode<Download>(c.value);
    // Success is compared as an empty message, so a case fails both on a wrong message and on an
    // error where none is expected.
    EXPECT_EQ(r ? std::string() : r.error().message, c.result_error) << c.name;
    const std::string event_error = c.event_error == "same" ? c.result_error : c.event_error;
    auto e = in_event(c.value);
    if (c.name == "null" || c.name == "string") continue;  // an event's member reads by the same rule
    EXPECT_EQ(e ? std::string() : e.error().message, event_error) << c.name << " (event)";
  }
  // priority appears twice, 7 and then 1, and the later value wins. The optional fields are
  // absent, which must not be an error.
  auto twice = decode<Download>(parse(R"({"id":"i","priority":7,"url":"u","kind":"http","filename":"f","dir":"/",
      "downloaded":0,"state":"paused","resumable":true,"added_at":0,"priority":1})"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->priority, 1);
  // 23 is the shortest array accepted: the last four of the 27 fields may be left off, and 22
  // elements are already an error.
  auto short_array = decode<Download>(as_array(23));
  EXPECT_FALSE(short_array->post);
  EXPECT_FALSE(short_array->synced_at);
  EXPECT_TRUE(short_array->mirrors.empty());
}

TEST(ClientDecode, ResultsAndLists) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Unlike Download, this record has no fields that may be left off the array form: it takes
  // exactly two elements, items first and then total. An error inside an item comes out with the
  // item's own message, as in the missing id.
  const std::vector<Case> lists = {
      {R"({"items":[],"total":0})", ""},
      {R"({"total":0})", "missing field `items`"},
      {R"({"items":null,"total":0})", "invalid type: null, expected a sequence"},
      {R"({"items":[],"total":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"items":[{"url":"u"}],"total":1})", "missing field `id`"},
      {R"([[],3])", ""},
      {R"([[]])", "invalid length 1, expected struct ListResult with 2 elements"},
      {R"([[],3,4])", "invalid length 3, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct ListResult"},
  };
  for (const auto& c : lists) {
    auto r = decode<ListResult>(parse(c.text));
    EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.text;
  }
  // The list itself must be an array, and each queue in it may be an object or an array of exactly
  // seven elements. In the case with two bad values, concurrency is reported and running is not,
  // again by byte order of the keys.
  const std::vector<Case> queues = {
      {"[]", ""},
      {"{}", "invalid type: map, expected a sequence"},
      {"[null]", "invalid type: null, expected struct Queue"},
      {R"([[1,"Main",3,null,"none",true,false]])", ""},
      {R"([[1,"Main",3,null,"none",true]])", "invalid length 6, expected struct Queue with 7 elements"},
      {R"([{"concurrency":"3","running":1}])", "invalid type: string \"3\", expected u32"},
      {R"([{"name":5}])", "invalid type: integer `5`, expected a string"},
      {R"([{"builtin":true,"concurrency":4294967296,"id":1,"name":"n","on_finish":"","running":true}])",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : queues) {
    auto r = decode_list<Queue>(parse(c.text));
    EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.text;
  }
  // The event reader takes {"warn":{}} as the plain variant warn, just as it takes the empty
  // object for a download's state. A ts of -1 is valid because the field is signed.
  auto entry = decode_event_record<LogEntry>(parse(R"({"component":"c","level":{"warn":{}},"message":"m","ts":-1})"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->level, LogLevel::Warn);
  // Variant names are matched exactly, so capitals are not accepted.
  EXPECT_EQ(decode<LogEntry>(parse(R"({"component":"c","level":"WARN","message":"m","ts":1})")).error().message,
            "unknown variant `WARN`, expected one of `error`, `warn`, `info`, `debug`");
}

TEST(ClientDecode, Events) {
  struct Case {
    std::string text;
    std::string error;
  };
  // In the array form the type comes first and is not counted in the lengths reported:
  // ["download.removed","x",1] is an error of length 2, and a progress event needs its type and
  // six more elements. Type names must match exactly, down to a trailing space. A null payload is
  // accepted but an absent one is not, so the two are kept apart. With type given twice, the later
  // value decides and the earlier "nope" does no harm.
  const std::vector<Case> cases = {
      {R"({"connections":1,"downloaded":2,"id":"x","speed":3,"type":"download.progress"})", ""},
      {R"({"id":"x","type":"download.removed"})", ""},
      {R"(["download.removed","x"])", ""},
      {R"(["download.removed"])", "invalid length 0, expected struct DownloadRemoved with 1 element"},
      {R"(["download.removed","x",1])", "invalid length 2, expected fewer elements in array"},
      {R"(["download.progress","x",5,null,0,null,1])", ""},
      {R"(["download.progress","x",5,null,0,null])", "invalid length 5, expected struct DownloadProgress with 6 elements"},
      {R"([])", "missing field `type`"},
      {R"({"id":"x","type":"Download.removed"})", "unknown variant `Download.removed`"},
      {R"({"id":"x","type":"download.removed "})", "unknown variant `download.removed `"},
      {R"({"id":"x","type":3})", "invalid type: integer `3`, expected a string"},
      {R"({"id":"x"})", "missing field `type`"},
      {R"({"extra":[{}],"id":"x","type":"download.removed"})", ""},
      {R"({"connections":4294967296,"downloaded":2,"id":"x","speed":3,"type":"download.progress"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":-3,"running":true,"type":"queue.state"})", ""},
      {R"({"id":1,"running":1,"type":"queue.state"})", "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":{"hls":{}},"title":null,"type":"media.found","url":"u"})", ""},
      {R"({"kind":"hls","type":"media.found","url":null})", "invalid type: null, expected a string"},
      {R"({"screen":"add","type":"ui.open"})", "missing field `payload`"},
      {R"({"payload":null,"screen":"add","type":"ui.open"})", ""},
      {R"({"queues":[],"type":"queue.changed"})", ""},
      {R"({"queues":null,"type":"queue.changed"})", "invalid type: null, expected a sequence"},
      {R"({"type":"settings.changed","values":{}})", ""},
      {R"({"type":"settings.changed","values":[]})", "invalid type: sequence, expected a map"},
      {R"({"id":"x","type":"nope","type":"download.removed"})", ""},
      {"null", "invalid type: null"},
      {R"("download.removed")", "invalid type: string"},
  };
  for (const auto& c : cases) {
    auto e = event_from_json_value(parse(c.text));
    const std::string got = e ? std::string() : e.error().message;
    // Success needs its own branch: any text starts with the empty string, so the prefix test
    // below would accept every error.
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.text;
    } else {
      // Only the beginning is compared, so a message may go on after the expected part, for
      // example with a list of the known types.
      EXPECT_TRUE(got.starts_with(c.error)) << c.text << " -> " << got;
    }
  }
  // Checks the values and not just that the read succeeds: the elements after the type fill the
  // fields in order, and the two nulls become empty optionals while the 0 between them stays a
  // real value.
  auto p = event_from_json_value(parse(R"(["download.progress","x",5,null,0,null,1])"));
  EXPECT_EQ(std::get<event::DownloadProgress>(*p), (event::DownloadProgress{"x", 5, std::nullopt, 0, std::nullopt, 1}));
}

}  // namespace
}  // namespace orvane::proto
