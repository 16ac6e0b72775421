#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unicode.hpp"

namespace orvane::base {
namespace {

TEST(UnicodeSpace, WhiteSpacePropertyOnly) {
  struct Case {
    char32_t c;
    bool space;
  };
  const std::vector<Case> cases = {
      {0x0009, true},  {0x000A, true},  {0x000B, true},  {0x000C, true},  {0x000D, true},
      {0x0020, true},  {0x0085, true},  {0x00A0, true},  {0x1680, true},  {0x2000, true},
      {0x2005, true},  {0x200A, true},  {0x2028, true},  {0x2029, true},  {0x202F, true},
      {0x205F, true},  {0x3000, true},
      // Neighbours of the ranges, and look-alikes that are not White_Space.
      {0x0000, false}, {0x0008, false}, {0x000E, false}, {0x001F, false}, {0x0021, false},
      {0x0084, false}, {0x0086, false}, {0x00A1, false}, {0x180E, false}, {0x1FFF, false},
      {0x200B, false}, {0x2027, false}, {0x202A, false}, {0x2060, false}, {0x3001, false},
      {0xFEFF, false}, {0x10FFFF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_unicode_space(c.c), c.space) << std::hex << "U+" << static_cast<std::uint32_t>(c.c);
  }
}

TEST(UnicodeTrim, Table) {
  struct Case {
    std::string text;
    std::string start;
    std::string end;
    std::string both;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"a", "a", "a", "a"},
      {"  a b  ", "a b  ", "  a b", "a b"},
      {"\t\n\v\f\r a \r\n", "a \r\n", "\t\n\v\f\r a", "a"},
      {"\u3000name\u3000", "name\u3000", "\u3000name", "name"},
      {"\u00A0x\u00A0", "x\u00A0", "\u00A0x", "x"},
      {"\u0085x\u0085", "x\u0085", "\u0085x", "x"},
      {"\u00A0", "", "", ""},
      {"\u00A0\u00A0\u00A0", "", "", ""},
      {" \u2028\u2029\u202F\u205F\u1680\u2000\u200A", "", "", ""},
      // Inner space stays.
      {"a\u00A0b", "a\u00A0b", "a\u00A0b", "a\u00A0b"},
      // Not white space, so they stop the trim.
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"\uFEFF x", "\uFEFF x", "\uFEFF x", "\uFEFF x"},
      // Non-ASCII text next to the space is kept whole.
      {" \u00E9t\u00E9 ", "\u00E9t\u00E9 ", " \u00E9t\u00E9", "\u00E9t\u00E9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_start(c.text), c.start) << c.text;
    EXPECT_EQ(trim_end(c.text), c.end) << c.text;
    EXPECT_EQ(trim(c.text), c.both) << c.text;
  }
}

TEST(UnicodeTrim, InvalidBytesAreNeverRemoved) {
  struct Case {
    std::string text;
    std::string both;
  };
  const std::vector<Case> cases = {
      // A lone 0x85 or 0xA0 is a continuation byte, not U+0085 / U+00A0.
      {"\x85", "\x85"},
      {"\xA0", "\xA0"},
      {" \x85 ", "\x85"},
      {" a\xA0", "a\xA0"},
      // Truncated U+3000 at either end.
      {"\xE3\x80 x \xE3\x80", "\xE3\x80 x \xE3\x80"},
      // Overlong space and overlong NBSP.
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {"\xE0\x82\xA0x", "\xE0\x82\xA0x"},
      // A stray continuation byte before a real trailing space must not be decoded with it.
      {"x\x80\xC2\xA0", "x\x80"},
      {"\xFF \xFF", "\xFF \xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.both);
  }
}

TEST(UnicodeTrim, ResultViewsTheInput) {
  const std::string text = "\u3000ab ";
  const std::string_view t = trim(text);
  ASSERT_EQ(t, "ab");
  EXPECT_EQ(t.data(), text.data() + 3);
}

TEST(Utf8, Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {std::string("a\0b", 3), true},
      {"\x7F", true},
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xED\x9F\xBF", true},  // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},  // U+E000, just above
      {"\xEF\xBF\xBF", true},
      {"\xF0\x90\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\u00E9\u3000\U0001F600", true},
      // Overlong forms.
      {"\xC0\x80", false},
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},
      {"\xF0\x8F\xBF\xBF", false},
      // Surrogates.
      {"\xED\xA0\x80", false},
      {"\xED\xBF\xBF", false},
      {"\xED\xA0\xBD\xED\xB8\x80", false},  // a CESU-8 pair
      // Past U+10FFFF, and lead bytes that never occur.
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},
      {"\xFE", false},
      {"\xFF", false},
      // Broken sequences.
      {"\x80", false},
      {"\xBF", false},
      {"\xC2", false},
      {"\xE3\x80", false},
      {"\xF0\x9F\x98", false},
      {"\xC2\x41", false},
      {"\xE3\x80\x41", false},
      {"a\xC2", false},
      {"\xC2\x80\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
  }
}

TEST(AsciiCase, LowerTouchesOnlyAsciiLetters) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"HTTPS://Example.ORG/A", "https://example.org/a"},
      {"@[`{", "@[`{"},
      {"\u00C4\u00D6", "\u00C4\u00D6"},  // bytes above 0x7F unchanged
      {"\xC4", "\xC4"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.text), c.lower) << c.text;
  }
}

TEST(AsciiCase, Iequals) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"magnet:", "MAGNET:", true},
      {"MiXeD", "mIxEd", true},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      // Folding by OR-ing 0x20 would match these.
      {"@", "`", false},
      {"[", "{", false},
      {"]", "}", false},
      // Latin-1 capitals are not ASCII letters.
      {"\xC4", "\xE4", false},
      {"\u00C4", "\u00E4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

// The order header maps keep: that of the lower-cased names, bytes compared unsigned.
TEST(AsciiCase, Iless) {
  struct Case {
    std::string a;
    std::string b;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"", "a"},
      {"Accept", "accept"},
      {"Accept", "accept-encoding"},
      {"Range", "referer"},
      {"ETag", "etag"},
      {"Z", "a"},  // after once folded, before as bytes
      {"_", "A"},  // before once folded, after as bytes
      {"[", "a"},
      {"\x7f", "\x80"},  // a signed compare would put 0x80 first
      {"\xC4", "a"},
      {"a\xE4", "A\xC4"},
  };
  for (const auto& c : cases) {
    const auto la = ascii_lower(c.a);
    const auto lb = ascii_lower(c.b);
    EXPECT_EQ(ascii_iless(c.a, c.b), la < lb) << c.a << " vs " << c.b;
    EXPECT_EQ(ascii_iless(c.b, c.a), lb < la) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace orvane::base
