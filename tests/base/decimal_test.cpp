/*
 * Checks the decimal parser with tables of texts and expected results, nullopt standing for a
 * refusal. One test covers the grammar and the 64-bit limit, the other the limits of narrower
 * types.
 */
#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "base/decimal.hpp"

namespace orvane::base {
namespace {

TEST(ParseDecimal, ReadsDigitsAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // Leading zeros don't count towards overflow. The two values just past the maximum fail at
  // different steps: for ...616 the multiplication by ten still fits and adding the 6 overflows,
  // for ...620 the multiplication itself does. Without a check they would wrap to 0 and 4.
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"1048576", 1048576},
      {"007", 7},
      {"0000000000000000000000000018446744073709551615", 18446744073709551615ull},
      {"18446744073709551615", 18446744073709551615ull},  // 2^64 - 1
      {"18446744073709551616", std::nullopt},             // 2^64
      {"18446744073709551620", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"184467440737095516150", std::nullopt},
      {"+5", 5},
      {"+0", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"-5", std::nullopt},
      {"-0", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5\n", std::nullopt},
      {"12abc", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {std::string_view("1\0" "2", 3), std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not a digit here
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(ParseDecimal, RefusesWhatOverflowsTheNarrowerType) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> value;
  };
  // 4294967296 is 2^32 and would wrap to 0 if it were parsed wider and then cut.
  const Case cases[] = {
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"10000000000", std::nullopt},
      {"+04294967295", 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal<std::uint32_t>(c.text), c.value) << c.text;
  EXPECT_EQ(parse_decimal<std::uint8_t>("255"), 255);
  EXPECT_EQ(parse_decimal<std::uint8_t>("256"), std::nullopt);
}

}  // namespace
}  // namespace orvane::base
