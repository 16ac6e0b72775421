#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace orvane::base {
namespace {

struct Vector {
  std::string bytes;
  std::string text;
};

// RFC 4648 section 10 and the section 9 examples, plus bytes that use the last two symbols and every high bit.
const std::vector<Vector> kVectors = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xFB\xFF", "+/8="},
    {"\xFF\xFF\xFF", "////"},
    {std::string("\0\0\0", 3), "AAAA"},
    {std::string("\0", 1), "AA=="},
    {"\x14\xFB\x9C\x03\xD9\x7E", "FPucA9l+"},
    {"\x14\xFB\x9C\x03\xD9", "FPucA9k="},
    {"\x14\xFB\x9C\x03", "FPucAw=="},
};

TEST(Base64, EncodesVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(base64_encode(v.bytes), v.text) << v.text;
  }
}

TEST(Base64, DecodesVectors) {
  for (const auto& v : kVectors) {
    auto decoded = base64_decode(v.text);
    ASSERT_TRUE(decoded) << v.text;
    EXPECT_EQ(*decoded, v.bytes) << v.text;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Three lengths so each padding form carries arbitrary bytes.
  for (std::size_t cut : {all.size(), all.size() - 1, all.size() - 2}) {
    const std::string bytes = all.substr(0, cut);
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded) << cut;
    EXPECT_EQ(*decoded, bytes) << cut;
  }
}

TEST(Base64, RejectsMalformedText) {
  const std::vector<std::string> bad = {
      // Length not a multiple of four, including missing padding.
      "Z", "Zg", "Zg=", "Zm8", "Zm9vY", "Zg===",
      // Padding anywhere but the end.
      "====", "A===", "=AAA", "Zg==Zg==", "Zm=v", "Z=8=",
      // White space.
      "Zm9v ", " Zm9v", "Zm9v\n", "Zm 9v", "Zm9v\r\nYmFy", "Zg==\n",
      // URL-safe and other characters.
      "-_8=", "Zm9-", "Zm9_", "Zm9v.", "Zm9\x80", std::string("Zm9\0", 4),
      // Non-zero unused bits in the last symbol.
      "Zh==", "Zv==", "Zm9=", "Zm+=", "AB==", "AAB=",
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(base64_decode(text)) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace orvane::base
