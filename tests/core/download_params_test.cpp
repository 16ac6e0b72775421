// Reading the parameter records of the download methods: accepted shapes and the exact texts of
// the refused ones.

#include <functional>

#include <gtest/gtest.h>

#include "core/rpc/download_methods.hpp"

namespace orvane::core {
namespace {

// The reader's message, or "" when the record reads.
using Reader = std::function<std::string(const json::Value&)>;

// Ties one record type to a plain function type. The lambda captures nothing because `R` is fixed
// when the template is instantiated, and wrapping it in `Reader` lets records of different types
// sit in one table.
template <class R>
Reader reader() {
  // The parsed value is only borrowed for the call. What comes back is a message string, so a
  // caller needs no knowledge of the record type.
  return [](const json::Value& v) {
    auto r = json::read_record<R>(v);
    // Success and refusal become one comparable string. A reader that wrongly accepts a record
    // therefore shows up as "" against the expected text, and one that wrongly refuses shows its
    // message.
    return r ? std::string() : r.error().message;
  };
}

// One row of the table. The views point at string literals, which live for the whole program.
// `record` takes no part in the check and only labels a failure.
struct Case {
  std::string_view record;
  Reader read;
  std::string_view params;
  std::string_view message;  // "" : reads
};

TEST(DownloadParams, ReadOrRefuseWithTheExactText) {
  // One reader per record type, built once and copied into the rows that use it.
  const auto add = reader<proto::AddParams>();
  const auto batch = reader<proto::AddBatchParams>();
  const auto list = reader<ListParams>();
  const auto id = reader<proto::IdParams>();
  const auto ids = reader<proto::IdsParams>();
  const auto remove = reader<proto::RemoveParams>();
  const auto update = reader<proto::UpdateParams>();
  const auto refresh = reader<proto::RefreshLinkParams>();
  const auto probe = reader<proto::ProbeParams>();
  const auto move = reader<proto::MoveParams>();
  const auto verify = reader<proto::VerifyParams>();
  const auto metalink = reader<proto::MetalinkParams>();
  // The full list of accepted names is part of the refusal text, in this order. A new, renamed or
  // reordered kind changes the message and has to be changed here too.
  const std::string kinds = "one of `http`, `ftp`, `sftp`, `hls`, `dash`, `media`, `torrent`";
  const std::string states =
      "one of `pending`, `probing`, `queued`, `downloading`, `paused`, `retrying`, `merging`, `verifying`, "
      "`completed`, `failed`, `link_expired`";
  // Names match by exact case: `torrent` reads while `Torrent` is refused, and the message repeats
  // the name as it was sent.
  const std::string unknown_kind = "unknown variant `Torrent`, expected " + kinds;
  const std::string unknown_state = "unknown variant `Paused`, expected " + states;

  // An object is read by member name and an array by position. Unknown members are ignored, as
  // `force` is for IdParams. An array may leave out some trailing fields but not others: `[["a"]]`
  // reads as RemoveParams, while `["a"]` is too short for UpdateParams. Null counts as a record
  // without members, so ListParams accepts it and IdParams reports a missing `id`. With
  // `{"url":5,"connections":"x"}` the complaint is about `connections`, so errors do not follow
  // the order of the text. Values are checked for type and range only, so an empty `url` and zero
  // `connections` read.
  const std::vector<Case> cases{
      {"AddParams", add, R"({"url":"u"})", ""},
      {"AddParams", add, R"(["u",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])", ""},
      {"AddParams", add, R"(["u"])", "invalid length 1, expected struct AddParams with 19 elements"},
      {"AddParams", add, R"(["u",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 20, expected fewer elements in array"},
      {"AddParams", add, R"({"url":"u","category":"Music"})", R"(invalid type: string "Music", expected i64)"},
      {"AddParams", add, R"({"url":"u","mirrors":"m"})", R"(invalid type: string "m", expected a sequence)"},
      {"AddParams", add, R"({"url":"u","mirrors":[]})", ""},
      {"AddParams", add, R"({"url":"","connections":0})", ""},
      {"AddParams", add, R"({"url":5,"connections":"x"})", R"(invalid type: string "x", expected u32)"},
      {"AddParams", add, R"({"url":"u","connections":4.0})", "invalid type: floating point `4.0`, expected u32"},
      {"AddParams", add, R"({"url":"u","connections":-1})", "invalid value: integer `-1`, expected u32"},
      {"AddParams", add, R"({"url":null})", "invalid type: null, expected a string"},
      {"AddParams", add, R"({"url":"u","filename":null})", ""},
      {"AddParams", add, R"({"url":"u","kind":"torrent"})", ""},
      {"AddParams", add, R"({"url":"u","kind":"Torrent"})", unknown_kind},
      {"AddParams", add, R"({"url":"u","kind":{"ftp":null}})", ""},
      {"AddParams", add, R"({"url":"u","kind":{}})", "invalid value: map, expected map with a single key"},
      {"AddParams", add, R"({"url":"u","kind":{"ftp":1}})", "invalid type: integer `1`, expected unit"},
      {"AddParams", add, R"({"url":"u","kind":3})", "invalid type: integer `3`, expected string or map"},
      {"AddParams", add, R"({"url":"u","headers":{"Accept":"*/*"}})", ""},
      {"AddParams", add, R"({"url":"u","headers":"Accept: */*"})", R"(invalid type: string "Accept: */*", expected a map)"},
      {"AddParams", add, R"({"url":"u","headers":[["a","b"]]})", "invalid type: sequence, expected a map"},
      {"AddParams", add, R"("x")", R"(invalid type: string "x", expected struct AddParams)"},
      {"AddParams", add, R"({})", "missing field `url`"},
      {"AddBatchParams", batch, R"({"items":[{"url":"a"},{"filename":"x"}]})", "missing field `url`"},
      {"AddBatchParams", batch, R"({"items":[]})", ""},
      {"AddBatchParams", batch, R"({})", "missing field `items`"},
      {"ListParams", list, "null", ""},
      {"ListParams", list, "{}", ""},
      {"ListParams", list, "[]", "invalid length 0, expected struct ListParams with 6 elements"},
      {"ListParams", list, R"({"states":["paused","failed"],"limit":50})", ""},
      {"ListParams", list, R"({"states":"paused"})", R"(invalid type: string "paused", expected a sequence)"},
      {"ListParams", list, R"({"states":["Paused"]})", unknown_state},
      {"ListParams", list, R"({"offset":-1})", "invalid value: integer `-1`, expected u32"},
      {"IdParams", id, "null", "missing field `id`"},
      {"IdParams", id, "[]", "invalid length 0, expected struct IdParams with 1 element"},
      {"IdParams", id, R"("x")", R"(invalid type: string "x", expected struct IdParams)"},
      {"IdParams", id, R"({"id":"a","force":true})", ""},
      {"IdParams", id, R"({"ID":"a"})", "missing field `id`"},
      {"IdsParams", ids, R"(["a"])", R"(invalid type: string "a", expected a sequence)"},
      {"IdsParams", ids, R"([["a"]])", ""},
      {"IdsParams", ids, R"({"ids":[1]})", "invalid type: integer `1`, expected a string"},
      {"IdsParams", ids, "{}", "missing field `ids`"},
      {"RemoveParams", remove, R"([["a"]])", ""},
      {"RemoveParams", remove, R"({"ids":["a"],"delete_files":null})", "invalid type: null, expected a boolean"},
      {"RemoveParams", remove, R"({"delete_files":true})", "missing field `ids`"},
      {"UpdateParams", update, R"({"id":"a","priority":3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {"UpdateParams", update, R"({"id":"a","priority":-1})", ""},
      {"UpdateParams", update, R"(["a"])", "invalid length 1, expected struct UpdateParams with 10 elements"},
      {"UpdateParams", update, R"({"priority":1})", "missing field `id`"},
      {"RefreshLinkParams", refresh, R"(["a","b"])", ""},
      {"RefreshLinkParams", refresh, R"(["a"])", "invalid length 1, expected struct RefreshLinkParams with 3 elements"},
      {"RefreshLinkParams", refresh, R"({"id":"a","new_url":"b","cookies":null})", ""},
      {"RefreshLinkParams", refresh, R"({"id":"a"})", "missing field `new_url`"},
      {"ProbeParams", probe, R"(["u"])", "invalid length 1, expected struct ProbeParams with 2 elements"},
      {"ProbeParams", probe, R"({"headers":{}})", "missing field `url`"},
      {"MoveParams", move, R"({"ids":["a"]})", "missing field `queue_id`"},
      {"MoveParams", move, R"({"ids":["a"],"queue_id":1})", "missing field `position`"},
      {"MoveParams", move, R"({"ids":["a"],"queue_id":null,"position":1})", "invalid type: null, expected i64"},
      {"MoveParams", move, R"({"ids":["a"],"queue_id":1,"position":null})", "invalid type: null, expected u32"},
      {"VerifyParams", verify, R"(["a",null,null])", ""},
      {"VerifyParams", verify, R"(["a"])", "invalid length 1, expected struct VerifyParams with 3 elements"},
      {"MetalinkParams", metalink, "{}", ""},
      {"MetalinkParams", metalink, "[]", "invalid length 0, expected struct MetalinkParams with 4 elements"},
  };
  // Rows are independent, and a wrong message does not stop the ones after it.
  for (const auto& c : cases) {
    auto value = json::parse(c.params);
    // The parameters must at least be valid JSON, since the next line dereferences the value. A
    // typing error in a row ends the test here with the offending text.
    ASSERT_TRUE(value) << c.params;
    EXPECT_EQ(c.read(*value), c.message) << c.record << " " << c.params;
  }
}

// The table above checks only whether a record reads. Here the values are followed into their
// fields, once by name with optional members, once with a default and once by position.
TEST(DownloadParams, ReadValuesLandInTheirFields) {
  // The parse result is dereferenced unchecked, so this literal has to stay valid JSON.
  auto p = json::read_record<proto::AddParams>(*json::parse(
      R"({"url":"u","headers":{"B":"2","A":"1"},"kind":"ftp","mirrors":["m"],"speed_limit":18446744073709551615})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->headers, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(p->kind, proto::DownloadKind::Ftp);
  // 18446744073709551615 is the largest 64-bit unsigned value. A detour through a signed integer
  // or a double would not give it back exactly.
  EXPECT_EQ(p->speed_limit, UINT64_MAX);
  EXPECT_EQ(p->mirrors, std::vector<std::string>{"m"});

  auto r = json::read_record<proto::RemoveParams>(*json::parse(R"({"ids":["a","b"]})"));
  ASSERT_TRUE(r);
  // `delete_files` is missing from the input and reads as false, so files are kept unless the
  // caller asks. An explicit null is refused instead, as the table above shows.
  EXPECT_FALSE(r->delete_files);
  EXPECT_EQ(r->ids, (std::vector<std::string>{"a", "b"}));

  // Position decides the field: the first element goes to `states`, the fourth, "s", to `search`,
  // and the sixth, 4, to `limit`. Moving a field within ListParams would break callers that send
  // arrays, and this test would notice.
  auto l = json::read_record<ListParams>(*json::parse(R"([["failed"],1,2,"s",3,4])"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->states, std::vector{proto::DownloadState::Failed});
  EXPECT_EQ(l->search, "s");
  EXPECT_EQ(l->limit, 4u);
}

// Clients depend on these member names. The structs are filled in declaration order, so 1, 2, 3
// become start, end and done, while the text comes out sorted by name with `done` first.
TEST(DownloadParams, AnswersKeepTheirMemberNames) {
  EXPECT_EQ(json::dump(json::to_json_value(proto::SegmentProgress{1, 2, 3})), R"({"done":3,"end":2,"start":1})");
  // An empty optional is written as null and not left out, so a reader finds the same members in
  // every case here.
  EXPECT_EQ(json::dump(json::to_json_value(proto::ChecksumResult{"md5", "ab", std::nullopt})),
            R"({"algo":"md5","hash":"ab","ok":null})");
  EXPECT_EQ(json::dump(json::to_json_value(proto::ProbeAnswer{"u", "f", std::nullopt, true, "text/plain"})),
            R"({"filename":"f","final_url":"u","mime":"text/plain","resumable":true,"size":null})");
}

}  // namespace
}  // namespace orvane::core
