/*
 * Pins down the JSON layer from text to records and back. The parser and dumper are tested first,
 * then the wording of descriptions and messages, then the record reader and the writers. The
 * sample structs copy shapes of real requests, and their tables sit between the tests because they
 * must be complete before the tests use them. Many checks compare whole messages or whole byte
 * strings, so a change of wording, key order or number format fails here. The last group holds
 * each direct writer to the bytes of a slower reference path.
 */
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/json/read.hpp"
#include "base/json/record.hpp"
#include "base/json/value_text.hpp"

namespace orvane::json {
namespace {

// ---- parsing ----

TEST(JsonParse, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Value::value_t type;
  };
  // Integers without a sign are unsigned up to 2^64 - 1, negative ones signed down to -2^63, and
  // whatever lies beyond turns into a double. "-0" becomes a double too, since an integer would
  // lose the sign. A fraction or exponent makes a double even for whole values such as "4e0".
  // "1e-400" is too small for a double and is still accepted, whereas the too large "1e999" is
  // refused in the next test.
  const std::vector<Case> cases = {
      {"0", Value::value_t::number_unsigned},
      {"4", Value::value_t::number_unsigned},
      {"18446744073709551615", Value::value_t::number_unsigned},
      {"18446744073709551616", Value::value_t::number_float},
      {"-1", Value::value_t::number_integer},
      {"-9223372036854775808", Value::value_t::number_integer},
      {"-9223372036854775809", Value::value_t::number_float},
      {"-0", Value::value_t::number_float},
      {"4.0", Value::value_t::number_float},
      {"4e0", Value::value_t::number_float},
      {"1E+2", Value::value_t::number_float},
      {"1e-400", Value::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // Stops the test on a failed parse, because the next line reads through the result.
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  auto minus_zero = parse("-0")->get<double>();
  EXPECT_EQ(minus_zero, 0.0);
  // The sign needs its own check: -0.0 == 0.0 is true, so the comparison above would pass without
  // it.
  EXPECT_TRUE(std::signbit(minus_zero));
}

TEST(JsonParse, RejectsMalformedText) {
  // The later entries are about text encoding: surrogate escapes without their partner, a raw tab
  // inside a string, a byte that never occurs in UTF-8, an overlong form of "/" and a surrogate
  // encoded as three bytes. The last entry gives its length, 5, because a plain literal would end
  // at the NUL byte.
  const std::vector<std::string> bad = {
      "",          "   ",       "{",         "[1,]",       "{\"a\":1,}", "01",      "1.",
      "-",         ".5",        "+1",        "1e",         "nul",        "[1 2]",   "{\"a\" 1}",
      "{1:2}",     "\"abc",     "\"\\x\"",   "\"\\u12\"",  "\"\\ud800\"", "\"\\udc00\"",
      "\"a\tb\"",  "1 2",       "1e999",     "\"\xff\"",   "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
      std::string("\"a\0b\"", 5),
  };
  for (const auto& text : bad) EXPECT_FALSE(parse(text)) << text;
}

TEST(JsonParse, ReadsStringsAndEscapes) {
  auto v = parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\ud83d\ude00", "caf\u00E9", "€"])");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ((*v)[0], "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)[2], "caf\xc3\xa9");
  EXPECT_EQ((*v)[3], "\xe2\x82\xac");
}

TEST(JsonParse, RepeatedKeysKeepTheLastUnlessRefused) {
  auto last = parse(R"({"id": "a", "id": "b"})");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["id"], "b");

  // The repeated key sits in an inner object, which shows that the option applies at depth and not
  // just to the top level. The message names the key, `k`, but not where it is.
  auto refused = parse(R"({"id": "a", "x": {"k": 1, "k": 2}})", {.reject_duplicate_keys = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "duplicate field `k`");
}

TEST(JsonParse, NestingIsLimited) {
  // 100 levels must work and 100000 must fail with an error instead of using up the stack. The
  // exact limit between the two is left open.
  const std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse(ok));
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonParse, ErrorsSayWhere) {
  auto v = parse("{\n  \"a\": tru\n}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "expected value at line 2 column 8");
  EXPECT_EQ(parse("").error().message, "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(parse("[1] x").error().message, "trailing characters at line 1 column 5");
}

TEST(JsonParse, FragmentedInputNeverCrashes) {
  const std::string text =
      R"({"id":"0190","size":18446744073709551615,"list":[1,-2,3.5,-0,"\u00e9\ud83d\ude00",null,true,{"x":[]}]})";
  ASSERT_TRUE(parse(text));
  // The outermost brace closes with the last byte, so every shorter prefix is incomplete and has
  // to be refused. The cuts also fall inside escapes, a surrogate pair, numbers and literals.
  for (std::size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(parse(std::string_view(text).substr(0, n))) << n;
  }
}

TEST(JsonDump, CompactWithReplacementAndNullForNonFinite) {
  // The keys are added as b, a, c, d and come out sorted. The stray byte 0xFF turns into U+FFFD,
  // written as the bytes EF BF BD, and infinity becomes null because JSON has no text for it.
  Value v = Value::object();
  v["b"] = std::numeric_limits<double>::infinity();
  v["a"] = std::string("x\xff" "y");
  v["c"] = std::numeric_limits<std::uint64_t>::max();
  v["d"] = -0.0;
  EXPECT_EQ(dump(v), "{\"a\":\"x\xef\xbf\xbdy\",\"b\":null,\"c\":18446744073709551615,\"d\":-0.0}");
}

// ---- descriptions and messages ----

TEST(JsonDescribe, NamesEveryKindOfValue) {
  struct Case {
    Value value;
    const char* description;
  };
  // Scalars are shown with their value, containers only by kind. Floats always show a point or an
  // exponent, so `4.0` can't be mistaken for an integer. Plain notation runs from 0.00001 up to
  // just below 1e16; outside that range the exponent form is used, without a plus sign. The text
  // is built from the parsed value, so "4e0" is also described as `4.0`.
  const std::vector<Case> cases = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {*parse("-5"), "integer `-5`"},
      {*parse("18446744073709551615"), "integer `18446744073709551615`"},
      {*parse("4.0"), "floating point `4.0`"},
      {*parse("4e0"), "floating point `4.0`"},
      {*parse("0.5"), "floating point `0.5`"},
      {*parse("1e16"), "floating point `1e16`"},
      {*parse("1.5e-7"), "floating point `1.5e-7`"},
      {*parse("-0"), "floating point `-0.0`"},
      {*parse("18446744073709551616"), "floating point `1.8446744073709552e19`"},
      {*parse("123456.789"), "floating point `123456.789`"},
      {*parse("0.00001"), "floating point `0.00001`"},
      {*parse("0.000001"), "floating point `1e-6`"},
      {*parse("9999999999999998.0"), "floating point `9999999999999998.0`"},
      {"abc", "string \"abc\""},
      {"a\"b\\c\n", "string \"a\\\"b\\\\c\\n\""},
      {Value::array(), "sequence"},
      {Value::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.value), c.description) << c.value.dump();
}

TEST(JsonDescribe, FloatTextsReadBack) {
  // The values include ones without an exact binary form, such as 0.1, and the largest double.
  // They stay clear of subnormals, for which std::stod can throw a range error although the text
  // is right. The comparison is exact on purpose: the text must keep every bit.
  for (double d : {0.1, 1.0 / 3, 2.5e-300, 1.7976931348623157e308, 123456789012345680.0, 1e15, -42.125}) {
    const std::string text = format_float(d);
    EXPECT_EQ(std::stod(text), d) << text;
  }
}

TEST(JsonMessages, VariantListsByCount) {
  constexpr std::array<std::string_view, 3> three{"a", "b", "c"};
  constexpr std::array<std::string_view, 2> two{"downloads", "settings"};
  constexpr std::array<std::string_view, 1> one{"only"};
  // The list is worded by its length: one name stands alone, two are joined by "or", and three or
  // more follow "one of" with commas.
  EXPECT_EQ(unknown_variant("x", three).message, "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("x", two).message, "unknown variant `x`, expected `downloads` or `settings`");
  EXPECT_EQ(unknown_variant("x", one).message, "unknown variant `x`, expected `only`");
}

// ---- the record kit ----

enum class Kind { Http, Ftp, Sftp, Hls, Dash, Media, Torrent };

struct IdParams {
  std::string id;
};

// `delete_files` is a plain bool with a default, not an optional: it may be missing, but null is
// refused.
struct RemoveParams {
  std::vector<std::string> ids;
  bool delete_files = false;
};

// With nothing required, null and `{}` are both complete requests. An empty array is not, because
// the array form needs its six places filled.
struct ListParams {
  std::optional<std::vector<std::string>> states;
  std::optional<std::int64_t> category;
  std::optional<std::int64_t> queue;
  std::optional<std::string> search;
  std::optional<std::uint32_t> offset;
  std::optional<std::uint32_t> limit;
};

// The shape of the engine's add record: 19 fields, only the first required.
struct AddParams {
  std::string url;
  std::optional<std::string> filename, dir;
  std::optional<std::int64_t> category, queue;
  std::optional<bool> start;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> cookies, referer;
  std::optional<std::uint32_t> connections;
  std::optional<std::uint64_t> speed_limit;
  std::optional<std::string> description;
  std::optional<bool> confirm;
  std::optional<std::string> checksum;
  std::optional<Kind> kind;
  std::optional<std::string> post_data, proxy, post_type;
  std::optional<std::vector<std::string>> mirrors;
};

struct BatchParams {
  std::vector<AddParams> items;
};

// One member for each number type, to test the range limits. The declared order differs from the
// sorted order of the keys, which makes the order of reading visible.
struct Numbers {
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  std::optional<std::int64_t> i64;
  std::optional<std::int32_t> i32;
  std::optional<double> f64;
  std::optional<std::uint16_t> u16;
};

struct Flattened {
  std::string url;
  std::optional<std::string> format;
};

}  // namespace

// The unnamed namespace is closed before the tables and opened again after them, since a
// specialization must stand in a namespace that encloses its template. The texts follow the order
// of the enumerators.
template <>
struct EnumNames<Kind> {
  static constexpr std::array<std::string_view, 7> names{"http", "ftp", "sftp", "hls", "dash", "media", "torrent"};
};

template <>
struct RecordSpec<IdParams> {
  static constexpr std::string_view name = "IdParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&IdParams::id>("id")};
    return f;
  }
};

template <>
struct RecordSpec<RemoveParams> {
  static constexpr std::string_view name = "RemoveParams";
  static const auto& fields() {
    // No default value is named in the table, so an absent key leaves `delete_files` false.
    static const auto f =
        std::tuple{required<&RemoveParams::ids>("ids"), defaulted<&RemoveParams::delete_files>("delete_files")};
    return f;
  }
};

template <>
struct RecordSpec<ListParams> {
  using L = ListParams;
  static constexpr std::string_view name = "ListParams";
  static const auto& fields() {
    static const auto f = std::tuple{optional<&L::states>("states"), optional<&L::category>("category"),
                                     optional<&L::queue>("queue"),   optional<&L::search>("search"),
                                     optional<&L::offset>("offset"), optional<&L::limit>("limit")};
    return f;
  }
};

template <>
struct RecordSpec<AddParams> {
  using A = AddParams;
  static constexpr std::string_view name = "AddParams";
  static const auto& fields() {
    // The position in this table is the position in the array form, and the number of entries, 19,
    // appears in the length messages below. Changing the table means changing those tests.
    static const auto f = std::tuple{
        required<&A::url>("url"),
        optional<&A::filename>("filename"),
        optional<&A::dir>("dir"),
        optional<&A::category>("category"),
        optional<&A::queue>("queue"),
        optional<&A::start>("start"),
        optional<&A::headers>("headers"),
        optional<&A::cookies>("cookies"),
        optional<&A::referer>("referer"),
        optional<&A::connections>("connections"),
        optional<&A::speed_limit>("speed_limit"),
        optional<&A::description>("description"),
        optional<&A::confirm>("confirm"),
        optional<&A::checksum>("checksum"),
        optional<&A::kind>("kind"),
        optional<&A::post_data>("post_data"),
        optional<&A::proxy>("proxy"),
        optional<&A::post_type>("post_type"),
        optional<&A::mirrors>("mirrors"),
    };
    return f;
  }
};

template <>
struct RecordSpec<BatchParams> {
  // The name in messages comes from here and not from the C++ type, so the two may differ.
  static constexpr std::string_view name = "AddBatchParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&BatchParams::items>("items")};
    return f;
  }
};

template <>
struct RecordSpec<Numbers> {
  using N = Numbers;
  static constexpr std::string_view name = "Numbers";
  static const auto& fields() {
    static const auto f = std::tuple{optional<&N::u32>("u32"), optional<&N::u64>("u64"), optional<&N::i64>("i64"),
                                     optional<&N::i32>("i32"), optional<&N::f64>("f64"), optional<&N::u16>("u16")};
    return f;
  }
};

template <>
struct RecordSpec<Flattened> {
  static constexpr std::string_view name = "MediaAddParams";
  // Turns the array form off: an array is then refused as the wrong type, not measured for its
  // length.
  static constexpr bool by_name_only = true;
  static const auto& fields() {
    static const auto f = std::tuple{required<&Flattened::url>("url"), optional<&Flattened::format>("format")};
    return f;
  }
};

namespace {

// Reads `text` as the wire does (repeated keys keep the last) and gives the reader's message, or "".
template <class R>
std::string error_of(std::string_view text) {
  auto v = parse(text);
  // The prefix keeps a typing slip in a test's JSON from passing as a message of the record
  // reader.
  if (!v) return "parse: " + v.error().message;
  auto r = read_record<R>(*v);
  return r ? "" : r.error().message;
}

TEST(RecordReader, MessagesOfTheParameterReader) {
  struct Case {
    // A plain function pointer is enough to pick the record type for each row, because every
    // `error_of<R>` has the same signature.
    std::string (*read)(std::string_view);
    const char* params;
    const char* message;
  };
  // "Invalid type" means the wrong kind of value, "invalid value" the right kind out of range. So
  // -1 for a u32 is an invalid value but 4.0 an invalid type. 2^63 for an i64 is still an integer,
  // hence a value error; 2^64 for a u64 was already parsed as a double, hence a type error.
  // Present keys are read before missing ones are reported: `{"connections": true}` complains
  // about the bool, not about `url`. Unknown keys are ignored, and an enum may also come as an
  // object with one key and null.
  const std::vector<Case> cases = {
      {error_of<ListParams>, "null", ""},
      {error_of<ListParams>, "{}", ""},
      {error_of<ListParams>, "[]", "invalid length 0, expected struct ListParams with 6 elements"},
      {error_of<IdParams>, "null", "missing field `id`"},
      {error_of<IdParams>, "[]", "invalid length 0, expected struct IdParams with 1 element"},
      {error_of<IdParams>, "\"x\"", "invalid type: string \"x\", expected struct IdParams"},
      {error_of<IdParams>, "5", "invalid type: integer `5`, expected struct IdParams"},
      {error_of<IdParams>, R"({"id": "a", "force": true})", ""},
      {error_of<IdParams>, R"({"ID": "a"})", "missing field `id`"},
      {error_of<IdParams>, R"(["a", "b"])", "invalid length 2, expected fewer elements in array"},
      {error_of<AddParams>, R"({"url": 5, "connections": "x"})", "invalid type: string \"x\", expected u32"},
      {error_of<AddParams>, R"({"url": "u", "connections": 4.0})", "invalid type: floating point `4.0`, expected u32"},
      {error_of<AddParams>, R"({"url": "u", "connections": -1})", "invalid value: integer `-1`, expected u32"},
      {error_of<AddParams>, R"({"url": "u", "connections": "4"})", "invalid type: string \"4\", expected u32"},
      {error_of<AddParams>, R"({"connections": 4})", "missing field `url`"},
      {error_of<AddParams>, R"({"connections": true})", "invalid type: boolean `true`, expected u32"},
      {error_of<AddParams>, R"({"url": null})", "invalid type: null, expected a string"},
      {error_of<AddParams>, R"({"url": "u", "filename": null})", ""},
      {error_of<AddParams>, R"({"url": "u", "kind": "HTTP"})",
       "unknown variant `HTTP`, expected one of `http`, `ftp`, `sftp`, `hls`, `dash`, `media`, `torrent`"},
      {error_of<AddParams>, R"({"url": "u", "kind": {"ftp": null}})", ""},
      {error_of<AddParams>, R"({"url": "u", "kind": {}})", "invalid value: map, expected map with a single key"},
      {error_of<AddParams>, R"({"url": "u", "kind": {"http": null, "ftp": null}})",
       "invalid value: map, expected map with a single key"},
      {error_of<AddParams>, R"({"url": "u", "kind": {"ftp": 1}})", "invalid type: integer `1`, expected unit"},
      {error_of<AddParams>, R"({"url": "u", "kind": 3})", "invalid type: integer `3`, expected string or map"},
      {error_of<AddParams>, R"({"url": "u", "headers": {"Accept": 1}})", "invalid type: integer `1`, expected a string"},
      {error_of<AddParams>, R"({"url": "u", "headers": [["Accept", "1"]]})",
       "invalid type: sequence, expected a map"},
      {error_of<AddParams>, R"(["u"])", "invalid length 1, expected struct AddParams with 19 elements"},
      {error_of<AddParams>,
       R"(["u",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 18, expected struct AddParams with 19 elements"},
      {error_of<AddParams>,
       R"(["u",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])", ""},
      {error_of<AddParams>,
       R"(["u",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 20, expected fewer elements in array"},
      {error_of<RemoveParams>, R"([["a"]])", ""},
      {error_of<RemoveParams>, R"({"ids": ["a"], "delete_files": null})", "invalid type: null, expected a boolean"},
      {error_of<RemoveParams>, R"({"ids": "a"})", "invalid type: string \"a\", expected a sequence"},
      {error_of<RemoveParams>, R"({"ids": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {error_of<RemoveParams>, R"({"ids": ["a"], "delete_files": 1})", "invalid type: integer `1`, expected a boolean"},
      {error_of<RemoveParams>, R"({"ids": ["a"], "delete_files": "true"})",
       "invalid type: string \"true\", expected a boolean"},
      {error_of<RemoveParams>, R"([null])", "invalid type: null, expected a sequence"},
      {error_of<BatchParams>, R"({"items": [{"url": "a"}, {"url": 1}]})",
       "invalid type: integer `1`, expected a string"},
      {error_of<BatchParams>, R"({"items": [{"url": "a"}, ["b"]]})",
       "invalid length 1, expected struct AddParams with 19 elements"},
      {error_of<BatchParams>, R"({"items": [7]})", "invalid type: integer `7`, expected struct AddParams"},
      {error_of<BatchParams>, R"({"items": []})", ""},
      {error_of<Numbers>, R"({"u32": 4294967295, "u64": 18446744073709551615, "i64": -9223372036854775808})", ""},
      {error_of<Numbers>, R"({"u32": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {error_of<Numbers>, R"({"i64": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {error_of<Numbers>, R"({"i32": -2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {error_of<Numbers>, R"({"u64": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {error_of<Numbers>, R"({"u64": -0})", "invalid type: floating point `-0.0`, expected u64"},
      {error_of<Numbers>, R"({"u16": 65536})", "invalid value: integer `65536`, expected u16"},
      {error_of<Numbers>, R"({"f64": 4})", ""},
      {error_of<Numbers>, R"({"f64": "4"})", "invalid type: string \"4\", expected f64"},
      // Keys are visited in byte order: i32 sorts before u32.
      {error_of<Numbers>, R"({"u32": "a", "i32": "b"})", "invalid type: string \"b\", expected i32"},
      {error_of<Flattened>, R"({"url": "u"})", ""},
      {error_of<Flattened>, R"(["u", null])", "invalid type: sequence, expected struct MediaAddParams"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.params), c.message) << c.params;
}

TEST(RecordReader, FillsValuesAndDefaults) {
  // The outer array is the record and the inner one its first member, `ids`; the second is left
  // off and takes its default.
  auto ids = read_record<RemoveParams>(*parse(R"([["a", "b"]])"));
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(ids->delete_files);

  auto last = read_record<IdParams>(*parse(R"({"id": "a", "id": "b"})"));
  ASSERT_TRUE(last);
  // The parser drops the first "a" before the reader sees it, so the reader needs no rule for
  // repeated keys.
  EXPECT_EQ(last->id, "b");

  auto add = read_record<AddParams>(
      *parse(R"({"url": " u ", "kind": {"ftp": null}, "headers": {"b": "2", "a": "1"}, "speed_limit": 0})"));
  ASSERT_TRUE(add);
  // Strings are kept as sent, spaces included; trimming is left to the caller.
  EXPECT_EQ(add->url, " u ");
  EXPECT_EQ(add->kind, Kind::Ftp);
  EXPECT_EQ(add->headers->begin()->first, "a");
  // An explicit 0 must stay distinct from an absent key, which would leave the optional empty.
  EXPECT_EQ(add->speed_limit, 0u);
  EXPECT_FALSE(add->filename);
}

// ---- the writers ----

struct Sample {
  // The names are chosen so that the declared order (zeta, alpha, mid, kinds) differs from the
  // sorted one; otherwise the two writers couldn't be told apart.
  std::string zeta;
  std::optional<std::uint64_t> alpha;
  double mid = 0;
  std::vector<Kind> kinds;
};

}  // namespace

template <>
struct RecordSpec<Sample> {
  static constexpr std::string_view name = "Sample";
  static const auto& fields() {
    static const auto f = std::tuple{required<&Sample::zeta>("zeta"), optional<&Sample::alpha>("alpha"),
                                     required<&Sample::mid>("mid"), required<&Sample::kinds>("kinds")};
    return f;
  }
};

namespace {

TEST(RecordWriter, ValueSortsTextKeepsDeclaredOrder) {
  // Covers the two ways to null: an empty optional and a NaN. Neither leaves its key out.
  const Sample s{"z", std::nullopt, std::nan(""), {Kind::Torrent, Kind::Http}};
  EXPECT_EQ(dump(to_json_value(s)), R"({"alpha":null,"kinds":["torrent","http"],"mid":null,"zeta":"z"})");
  EXPECT_EQ(to_json_text(s), R"({"zeta":"z","alpha":null,"mid":null,"kinds":["torrent","http"]})");

  const Sample full{"\x01\"", std::numeric_limits<std::uint64_t>::max(), 0.5, {}};
  EXPECT_EQ(to_json_text(full), R"({"zeta":"\u0001\"","alpha":18446744073709551615,"mid":0.5,"kinds":[]})");
}

TEST(RecordWriter, WrittenRecordsReadBack) {
  // 2.25 is exact in binary, and the double is finite, so plain equality holds after the round
  // trip. A NaN would be written as null and lost.
  const Sample s{"z", 7, 2.25, {Kind::Dash}};
  auto back = read_record<Sample>(*parse(to_json_text(s)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->zeta, "z");
  EXPECT_EQ(back->alpha, 7u);
  EXPECT_EQ(back->mid, 2.25);
  EXPECT_EQ(back->kinds, std::vector<Kind>{Kind::Dash});
}

// ---- the value writer's text, written without the value ----

// `dump` writes the compact text itself: the bytes must be the library's for every kind of value.
TEST(JsonDump, TheLibrarysCompactTextByteForByte) {
  // Parsed texts come first, then values that no JSON text can produce: broken UTF-8, NaN,
  // infinity and binary data. Among the numbers, 5e-324 is the smallest positive double and the
  // 30-digit integer has to fall back to a double.
  std::vector<Value> values;
  for (std::string_view text :
       {"null", "true", "false", "0", "-0", "-9223372036854775808", "18446744073709551615", "0.1", "1e308", "-2.5e-7",
        "5e-324", "123456789012345678901234567890", R"("")", R"("\u0000\u001f\u007f\"\\\/\b\f\n\r\t")",
        R"("\u00e9\u65e5\ud83d\ude00")", "[]", "{}", R"([[],{},[null,[1,[2.5]]]])",
        R"({"z":1,"a":{"y":[true,false],"b":""},"\u00e9":"x","":{}})"}) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    values.push_back(std::move(*v));
  }
  values.emplace_back("bad \xff\xc3 bytes \xed\xa0\x80 end \xe2\x82");
  values.emplace_back(std::nan(""));
  values.emplace_back(-std::numeric_limits<double>::infinity());
  values.push_back(Value::binary({1, 2, 3}));
  values.push_back(Value{{"k", Value::array({std::string("\x80"), 1.5, -1})}});
  for (const auto& v : values) {
    // The reference: -1 asks for no indentation, false leaves non-ASCII characters unescaped, and
    // `replace` writes U+FFFD for bad bytes where the default handler would throw.
    const auto library = v.dump(-1, ' ', false, Value::error_handler_t::replace);
    SCOPED_TRACE(library);
    EXPECT_EQ(dump(v), library);
    // The bracket put in first must survive, which shows that `dump_to` appends to the buffer and
    // doesn't clear it.
    std::string appended = "[";
    dump_to(appended, v);
    EXPECT_EQ(appended, "[" + library);
    // The ordered type goes through its own template instantiation, so it is checked as well.
    // Parsing the library's text works even for the odd values, since bad bytes and non-finite
    // numbers were already replaced in it.
    const Ordered ordered = Ordered::parse(library);
    EXPECT_EQ(dump(ordered), ordered.dump(-1, ' ', false, Ordered::error_handler_t::replace));
  }
}

// Compares the direct writer with the longer way through a Value. Callers never state the expected
// bytes; if both ways shared an error, this check would not see it, and the fixed strings in the
// tests above cover that.
template <class T>
void expect_value_bytes(const T& value) {
  EXPECT_EQ(to_value_text(value), dump(to_json_value(value)));
}

// The bad sequences differ in kind: a byte never used in UTF-8, a lone continuation byte, a lead
// byte at the end, an overlong NUL, an encoded surrogate, a code point above U+10FFFF and a
// three-byte character cut after two. Each could be replaced by a different number of U+FFFD, so
// the count has to agree too.
TEST(ValueText, StringsAreTheCompactWritersBytes) {
  // Escapes, control bytes, DEL, good UTF-8, and bad UTF-8 of every kind the writer replaces.
  const std::vector<std::string> texts{
      "",
      "plain",
      "quote\" back\\ slash/",
      "\b\f\n\r\t",
      std::string("\0\x01\x1f\x7f", 4),
      "\u00e9 \u00fc \u65e5\u672c \U0001F600",
      "\xff",
      "a\x80z",
      "\xc3",
      "\xc0\x80",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "cut \xe2\x82",
      "mixed \u00e9\n\"\xfe",
  };
  for (const auto& text : texts) {
    // The trace shows the dumped form, in which control bytes are escaped and bad ones replaced,
    // so a failure prints readably.
    SCOPED_TRACE(dump(Value(text)));
    expect_value_bytes(text);
  }
  // The "x" behind each byte is never a continuation byte, so all values from 128 up are malformed
  // here. It must also come out intact, which catches a writer that swallows the byte after a bad
  // one.
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    expect_value_bytes(std::string(1, static_cast<char>(byte)) + "x");
  }
}

TEST(ValueText, RecordsAreTheValueWritersBytes) {
  AddParams full;
  full.url = "http://h\u00e9/\"f\"";
  full.filename = "a\tb";
  full.dir = "";
  full.category = std::numeric_limits<std::int64_t>::min();
  full.queue = -1;
  full.start = false;
  // Map keys need the same escaping and replacement as values. In byte order they run "", "Zeta",
  // "alpha", "É": capitals sort before small letters, and non-ASCII comes last.
  full.headers = std::map<std::string, std::string>{{"Zeta", "1"}, {"alpha", "\x01"}, {"\u00c9", "\xff"}, {"", ""}};
  // Each assignment returns the optional it set, so one "x" is passed along to all seven.
  full.cookies = full.referer = full.description = full.checksum = full.post_data = full.proxy = full.post_type = "x";
  full.connections = std::numeric_limits<std::uint32_t>::max();
  full.speed_limit = std::numeric_limits<std::uint64_t>::max();
  full.confirm = true;
  full.kind = Kind::Torrent;
  full.mirrors = std::vector<std::string>{"m1", "\u65e5"};

  Numbers floats;
  floats.f64 = 0.1;
  // Filled by position, so it depends on the member order of Numbers: u32, u64, i64, i32, f64,
  // u16.
  Numbers extremes{0, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                   std::numeric_limits<std::int32_t>::min(), -0.0, std::numeric_limits<std::uint16_t>::max()};

  expect_value_bytes(full);
  // A default record has just its empty `url` and 18 nulls.
  expect_value_bytes(AddParams{});
  // An almost empty record between two full ones tests the separators and shows that nothing
  // carries over from one element to the next.
  expect_value_bytes(BatchParams{{full, AddParams{}, full}});
  expect_value_bytes(BatchParams{});
  expect_value_bytes(Numbers{});
  expect_value_bytes(floats);
  expect_value_bytes(extremes);
  // The extremes of the double range, a whole number that must keep its ".0", and two values that
  // become null.
  for (double d : {1e308, 5e-324, 1.0, -2.5e-7, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(d);
    expect_value_bytes(Sample{"z", 1, d, {Kind::Http, Kind::Media}});
  }
  // Values inside records keep their own writer's bytes, an ordered one sorted as a Value.
  expect_value_bytes(std::map<std::string, Value>{{"b", Value::parse(R"({"y":[1,2.5,null],"x":"\u00e9"})")}, {"a", nullptr}});
  // The members stand as z, a and, inside, d, c. On the way through a Value both levels are
  // sorted, so the direct writer has to give `[{"a":{"c":false,"d":true},"z":1}]`.
  expect_value_bytes(std::vector<Ordered>{Ordered::parse(R"({"z":1,"a":{"d":true,"c":false}})")});
}

}  // namespace
}  // namespace orvane::json
