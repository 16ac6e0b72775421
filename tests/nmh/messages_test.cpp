// The strict reading of the extension's messages and their envelope.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "nmh/envelope.hpp"
#include "nmh/msg.hpp"

namespace orvane::nmh {
namespace {

// The error pointer is borrowed, so text built at run time must live in a named string that
// outlasts the table.
struct MsgCase {
  const char* json;
  const char* error;  // nullptr: reads
};

// Gives the refusal's text, or an empty string when the message reads. EXPECT is used because
// ASSERT cannot return from a function with a result; the early return then keeps the failed parse
// from being dereferenced, and "unparsed" matches no expected text.
std::string read_text(const char* text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  if (!value) return "unparsed";
  auto msg = msg_from_json_value(*value);
  return msg ? std::string() : msg.error().message;
}

// Shared by the reading and the envelope tests. The order of the names is part of the expected
// text, so a new kind has to be put here at the same place as in the reader's message.
constexpr const char* kKindList =
    "one of `ping`, `add_download`, `add_batch`, `get_recent`, `get_settings`, `set_site_blocked`, `open_app`, "
    "`report_media`, `open_video`, `video_formats`, `add_video`, `open_links`, `set_video_button_hidden`";

// A message comes as an object with a "type" member or as an array whose first element is the kind
// and whose others are the fields by position. The errors are compared word for word, so a change
// of wording in the reader shows up here.
TEST(MsgReading, KindsFieldsAndTheirRefusals) {
  // Kept in a variable because the table below holds only its c_str(); a temporary would be gone
  // before the loop reads it.
  const std::string unknown_kind = std::string("unknown variant `Ping`, expected ") + kKindList;
  const std::string add_fields =
      "unknown field `foo`, expected one of `url`, `filename`, `referer`, `cookies`, `user_agent`, `size`, "
      "`post_data`, `post_type`, `proxy`, `hold`";
  // Lengths count the elements after the kind: ["add_download","u"] has length 1 of 10. Too few
  // and too many elements are worded differently. A null stands for an absent optional field such
  // as size or hold, but is refused for url and blocked. Numbers are not converted: 2.0 and "12"
  // are no u64, and -0 reads as the floating point -0.0. Members are read before missing ones are
  // reported, so a bad size is named even when url is absent.
  const MsgCase cases[] = {
      // the envelope
      {R"({})", "missing field `type`"},
      {R"({"url":"x"})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"(42)", "invalid type: integer `42`, expected internally tagged enum Msg"},
      {R"(null)", "invalid type: null, expected internally tagged enum Msg"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum Msg"},
      {R"({"type":"Ping"})", unknown_kind.c_str()},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"([true])", "invalid type: boolean `true`, expected variant identifier"},
      // fieldless kinds ignore other members, but not other elements
      {R"({"type":"ping","x":[1],"url":5})", nullptr},
      {R"(["ping"])", nullptr},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["get_recent",1,2])", "invalid length 2, expected 0 elements in sequence"},
      // add_download
      {R"({"type":"add_download","url":"https://a.test/f"})", nullptr},
      {R"({"type":"add_download","url":""})", nullptr},
      {R"({"type":"add_download","url":null})", "invalid type: null, expected a string"},
      {R"({"type":"add_download"})", "missing field `url`"},
      {R"({"type":"add_download","url":"u","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"add_download","url":"u","size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"add_download","url":"u","size":2.0})", "invalid type: floating point `2.0`, expected u64"},
      {R"({"type":"add_download","url":"u","size":-0})", "invalid type: floating point `-0.0`, expected u64"},
      {R"({"type":"add_download","url":"u","size":"12"})", "invalid type: string \"12\", expected u64"},
      {R"({"type":"add_download","url":"u","size":null,"hold":null})", nullptr},
      {R"({"type":"add_download","url":"u","size":18446744073709551615})", nullptr},
      {R"({"type":"add_download","url":"u","hold":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"add_download","url":"u","foo":1})", add_fields.c_str()},
      // the member that sorts first decides
      {R"({"type":"add_download","url":1,"aaa":1})", "unknown field `aaa`, expected one of `url`, `filename`, `referer`, `cookies`, `user_agent`, `size`, `post_data`, `post_type`, `proxy`, `hold`"},
      {R"({"type":"add_download","url":1,"zzz":1})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"add_download","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"(["add_download","u"])", "invalid length 1, expected struct variant Msg::AddDownload with 10 elements"},
      {R"(["add_download","u",null,null,null,null,null,null,null,null,null])", nullptr},
      {R"(["add_download","u",null,null,null,null,null,null,null,null,null,1])",
       "invalid length 11, expected 10 elements in sequence"},
      // set_site_blocked
      {R"({"type":"set_site_blocked","host":"a","block":true})", "unknown field `block`, expected `host` or `blocked`"},
      {R"({"type":"set_site_blocked"})", "missing field `host`"},
      {R"({"type":"set_site_blocked","host":"a","blocked":null})", "invalid type: null, expected a boolean"},
      {R"(["set_site_blocked","a"])", "invalid length 1, expected struct variant Msg::SetSiteBlocked with 2 elements"},
      {R"(["set_site_blocked","a",true,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["set_site_blocked","a",true])", nullptr},
      // report_media and its kind
      {R"({"type":"report_media","url":"u","kind":"media"})", nullptr},
      {R"({"type":"report_media","url":"u","kind":{"hls":null}})", nullptr},
      {R"({"type":"report_media","url":"u","kind":{"hls":{}}})", nullptr},
      {R"({"type":"report_media","url":"u","kind":"video"})",
       "unknown variant `video`, expected one of `http`, `ftp`, `sftp`, `hls`, `dash`, `media`, `torrent`"},
      {R"({"type":"report_media","url":"u","kind":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"type":"report_media","url":"u","kind":{}})", "invalid value: map, expected map with a single key"},
      {R"({"type":"report_media","url":"u","kind":{"hls":1}})", "invalid type: integer `1`, expected unit"},
      // add_batch and its items
      {R"({"type":"add_batch","items":[]})", nullptr},
      {R"({"type":"add_batch","items":[{"url":"u"},["v","n"],["w",null]]})", nullptr},
      {R"({"type":"add_batch","items":["u"]})", "invalid type: string \"u\", expected struct BatchItem"},
      {R"({"type":"add_batch","items":[{"url":"u","name":"n"}]})", "unknown field `name`, expected `url` or `filename`"},
      {R"({"type":"add_batch","items":[{"url":"u","rid":1}]})", "unknown field `rid`, expected `url` or `filename`"},
      {R"({"type":"add_batch","items":[{"filename":"n"}]})", "missing field `url`"},
      {R"({"type":"add_batch","items":[["u"]]})", "invalid length 1, expected struct BatchItem with 2 elements"},
      {R"({"type":"add_batch","items":[["u",null,1]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"add_batch","items":{}})", "invalid type: map, expected a sequence"},
      // add_video
      {R"({"type":"add_video","url":"u","quality":4294967295})", nullptr},
      {R"({"type":"add_video","url":"u","quality":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"add_video","url":"u","audio_only":true})", "invalid type: boolean `true`, expected a string"},
      // open_links
      {R"({"type":"open_links","page_url":"p","links":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"open_links","links":[]})", "missing field `page_url`"},
      {R"({"type":"set_video_button_hidden","host":"h","hidden":false})", nullptr},
      {R"({"type":"video_formats","url":"u","referer":"r","cookies":"c","user_agent":"a"})", nullptr},
  };
  for (const auto& c : cases) {
    // The null pointer of a row that reads is turned into "", which is what read_text gives on
    // success.
    EXPECT_EQ(read_text(c.json), c.error ? c.error : "") << c.json;
  }
}

// The table above checks only whether messages read; here the values are followed into the struct,
// once from an object and once from an array.
TEST(MsgReading, FieldsLandInTheirMembers) {
  auto value = json::parse(R"({"type":"add_download","url":"https://a.test/x","size":7,"hold":true,"proxy":""})");
  auto msg = msg_from_json_value(*value);
  // The test must stop here on failure, since the next line takes the value out of the result.
  ASSERT_TRUE(msg);
  const auto& add = std::get<AddDownload>(*msg);
  EXPECT_EQ(add.url, "https://a.test/x");
  EXPECT_EQ(add.size, 7u);
  EXPECT_EQ(add.hold, true);
  // An empty text is a given value, unlike the filename, which was left out and so holds nothing.
  EXPECT_EQ(add.proxy, "");
  EXPECT_FALSE(add.filename);

  // After the kind, positions decide: the items come first and "c" is the third element, which is
  // cookies; the nulls leave their fields unset. The items themselves may mix both forms, an array
  // of url and filename beside an object.
  auto batch = msg_from_json_value(*json::parse(R"(["add_batch",[["u","n"],{"url":"v"}],null,"c",null])"));
  ASSERT_TRUE(batch);
  const auto& b = std::get<AddBatch>(*batch);
  // The size is asserted because the next lines index both items.
  ASSERT_EQ(b.items.size(), 2u);
  EXPECT_EQ(b.items[0], (BatchItem{"u", "n"}));
  EXPECT_EQ(b.items[1], (BatchItem{"v", std::nullopt}));
  EXPECT_EQ(b.cookies, "c");
}

// An empty reply means the body should give a Request; any other text is the exact dump of the
// error reply.
struct BodyCase {
  std::string body;
  std::string reply;  // the reply's text, or "" when the message reads
};

// Text that does not parse is answered without a rid, as none could be read from it. Once it has
// parsed, the reply carries the rid, or null if there was none. White space around the value is
// fine, further text is not. The byte \xff and the encoded surrogate \xed\xa0\x80 are not valid
// UTF-8 and count as invalid JSON.
TEST(Envelope, BodiesThatGetAnAnswerAtOnce) {
  // 126 nested arrays, which the array around "ping" brings to 127. The row with one more pair of
  // brackets reaches 128 and fails in the parser, before the message is looked at.
  const std::string deep_ok = std::string(126, '[') + std::string(126, ']');
  const BodyCase cases[] = {
      {"", R"({"error":"invalid JSON","ok":false})"},
      {" ", R"({"error":"invalid JSON","ok":false})"},
      {"{\"type\":\"ping\"} x", R"({"error":"invalid JSON","ok":false})"},
      {"{\"type\":\"ping\",\"t\":\"\xff\"}", R"({"error":"invalid JSON","ok":false})"},
      {"{\"type\":\"ping\",\"t\":\"\xed\xa0\x80\"}", R"({"error":"invalid JSON","ok":false})"},
      {" {\"type\":\"ping\"}\r\n\t ", ""},
      {R"({"type":"ping","rid":7})", ""},
      {R"({"type":"nope","rid":7})",
       std::string(R"({"error":"invalid message: unknown variant `nope`, expected )") + kKindList + R"(","ok":false,"rid":7})"},
      {R"({"type":"add_download","rid":{"a":[1]}})", R"({"error":"invalid message: missing field `url`","ok":false,"rid":{"a":[1]}})"},
      {R"(["ping"])", ""},
      {R"(5)", R"({"error":"invalid message: invalid type: integer `5`, expected internally tagged enum Msg","ok":false,"rid":null})"},
      // 127 levels read, a 128th is refused
      {"[\"ping\"," + deep_ok + "]", R"({"error":"invalid message: invalid length 1, expected 0 elements in sequence","ok":false,"rid":null})"},
      {"[\"ping\",[" + deep_ok + "]]", R"({"error":"invalid JSON","ok":false})"},
      // a repeated name keeps its last value
      {R"({"type":"nope","type":"ping"})", ""},
  };
  for (const auto& c : cases) {
    auto got = read_request(c.body);
    if (c.reply.empty()) {
      EXPECT_TRUE(std::holds_alternative<Request>(got)) << c.body;
    } else {
      // Asserted, because std::get would throw on the other alternative.
      ASSERT_TRUE(std::holds_alternative<json::Value>(got)) << c.body;
      EXPECT_EQ(json::dump(std::get<json::Value>(got)), c.reply) << c.body;
    }
  }
}

// Any JSON value serves as a rid and comes back equal, objects and arrays included. That it is
// taken out first shows in the table above: add_download refuses unknown fields, yet with a rid
// and no url it complains only of the missing url.
TEST(Envelope, RidIsTakenOutBeforeReadingAndEchoedAsGiven) {
  for (const char* rid : {"7", R"("r-1")", R"({"x":[1]})", "[1,2]", "null", "-0.5"}) {
    auto got = read_request(std::string(R"({"type":"get_settings","rid":)") + rid + "}");
    ASSERT_TRUE(std::holds_alternative<Request>(got)) << rid;
    EXPECT_EQ(std::get<Request>(got).rid, *json::parse(rid)) << rid;
  }
  // Without one, the reply says null.
  EXPECT_EQ(std::get<Request>(read_request(R"({"type":"ping"})")).rid, json::Value(nullptr));
}

TEST(Envelope, ReplyMembersOverrideWhatTheResultHolds) {
  // The result's own ok and rid lose to the envelope's: false becomes true and 9 becomes 7, while
  // version passes through. A handler's result can therefore not spoil the pairing of reply and
  // request.
  auto reply = success_reply(json::Value{{"ok", false}, {"rid", 9}, {"version", "1.0.8"}}, 7);
  EXPECT_EQ(reply_text(reply), R"({"ok":true,"rid":7,"version":"1.0.8"})");
  EXPECT_EQ(reply_text(success_reply(nullptr, "a")), R"({"ok":true,"rid":"a"})");
  // A rid of JSON null is written out as null, whereas nullopt, in the next check, leaves the
  // member out altogether.
  EXPECT_EQ(reply_text(failure_reply("invalid URL", json::Value(nullptr))), R"({"error":"invalid URL","ok":false,"rid":null})");
  EXPECT_EQ(reply_text(failure_reply("message too large", std::nullopt)), R"({"error":"message too large","ok":false})");
}

TEST(Envelope, ReplyOverTheLimitBecomesTheFixedText) {
  // The length of the reply around an empty text. Each 'a' adds exactly one byte, as it needs no
  // escape, so the limit minus this overhead is the longest text that still fits.
  const std::string overhead = reply_text(success_reply(json::Value{{"x", ""}}, nullptr));
  const std::size_t fits = kMaxMessageBytes - overhead.size();
  EXPECT_EQ(reply_text(success_reply(json::Value{{"x", std::string(fits, 'a')}}, nullptr)).size(), kMaxMessageBytes);
  // One byte past the limit the whole reply is replaced, not shortened, and the result is lost.
  const std::string over = reply_text(success_reply(json::Value{{"x", std::string(fits + 1, 'a')}}, nullptr));
  EXPECT_EQ(over, kReplyTooLarge);
  EXPECT_EQ(over.size(), 38u);
}

// Input handed out in pieces of at most `step` bytes.
ReadSome source(const std::string& bytes, std::size_t step, std::size_t& consumed) {
  // The function holds references to bytes and consumed, so both must outlive it; a temporary
  // string would not do. The caller's counter is also the read position, which lets a test see how
  // far the reader went.
  return [&bytes, step, &consumed](char* out, std::size_t size) {
    // The smallest of the room offered, the step and what is left. With a step of 3, a request for
    // 4 bytes gets 3, so the reader has to ask again; once the input is used up the result is 0,
    // the end of input.
    const std::size_t n = std::min({size, step, bytes.size() - consumed});
    std::copy_n(bytes.data() + consumed, n, out);
    consumed += n;
    return n;
  };
}

// The count of consumed bytes matters as much as the kind: a reader that takes too much or too
// little would start the next frame at the wrong byte.
struct FrameCase {
  std::string input;
  FrameIn::Kind kind;
  std::size_t body_size;
  std::size_t consumed;  // bytes taken from the input
};

// A frame is 4 bytes of length and then the body, so "abc" takes 7 bytes and leaves "rest". Input
// ending inside the length or inside a body of allowed size is End, as with the 6 bytes that hold
// only "ab". A length over the limit is TooLarge even if the input stops early, here after 100
// bytes.
TEST(Frames, LengthsAndEndsOfInput) {
  // The largest body allowed; adding "y" makes it one byte too long, so skipping that frame takes
  // kMaxMessageBytes + 1 + 4 bytes.
  const std::string mib(kMaxMessageBytes, 'x');
  const FrameCase cases[] = {
      {frame_bytes(""), FrameIn::Kind::Body, 0, 4},
      {frame_bytes("abc") + "rest", FrameIn::Kind::Body, 3, 7},
      {frame_bytes(mib), FrameIn::Kind::Body, kMaxMessageBytes, kMaxMessageBytes + 4},
      // over the limit: the whole body is consumed and dropped, the next frame stays
      {frame_bytes(mib + "y") + frame_bytes("{}"), FrameIn::Kind::TooLarge, 0, kMaxMessageBytes + 5},
      // over the limit, input ends first
      {frame_bytes(mib + "y").substr(0, 100), FrameIn::Kind::TooLarge, 0, 100},
      {"", FrameIn::Kind::End, 0, 0},
      {std::string("\x03\x00", 2), FrameIn::Kind::End, 0, 2},
      {frame_bytes("abc").substr(0, 6), FrameIn::Kind::End, 0, 6},
  };
  // Steps of 1 and 3 split the 4-byte length across reads; the last, 2097152, lets the small
  // frames arrive in as few reads as the reader asks for.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 21}) {
    for (const auto& c : cases) {
      // Single bytes would mean one call per byte for the bodies at the limit. The short rows,
      // among them the oversized frame cut at 100 bytes, still run with this step.
      if (step == 1 && c.input.size() > 4096) continue;
      // Starts at 0 for each case, because source reads from this offset.
      std::size_t consumed = 0;
      const FrameIn got = read_frame(source(c.input, step, consumed));
      EXPECT_EQ(got.kind, c.kind) << c.input.size() << " bytes in steps of " << step;
      EXPECT_EQ(got.body.size(), c.body_size);
      EXPECT_EQ(consumed, c.consumed);
    }
  }
}

}  // namespace
}  // namespace orvane::nmh
