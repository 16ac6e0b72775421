// Looking up header names without regard to letter case: response headers and a download's own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/net/http_client.hpp"
#include "core/transfer/headers.hpp"

namespace orvane::test {
namespace {

using core::net::Header;

// Set-Cookie appears twice in different case, and the first X-Bin holds bytes outside ASCII, so a
// lookup that took the last match or skipped an unreadable one would give a different answer.
const std::vector<Header> kHeaders = {
    {"Content-Type", "text/html"},
    {"set-cookie", "a=1"},
    {"Set-Cookie", "b=2"},
    {"X-Bin", "caf\xC3\xA9"},
    {"X-Bin", "plain"},
    {"ETag", "\"v1\""},
};

// The whole name has to match: a prefix, a trailing space and an empty name all find nothing, and
// a miss is a null pointer.
TEST(FindHeaderTest, FirstOfTheNameInAnyCase) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> value;
  };
  const std::vector<Case> cases = {
      {"Content-Type", "text/html"},
      {"content-type", "text/html"},
      {"CONTENT-TYPE", "text/html"},
      {"Set-Cookie", "a=1"},  // the first sent, whatever its case
      {"etag", "\"v1\""},
      {"Content", std::nullopt},
      {"Content-Type ", std::nullopt},
      {"Location", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const Header* found = core::net::find_header(kHeaders, c.name);
    EXPECT_EQ(found ? std::optional<std::string_view>(found->value) : std::nullopt, c.value) << c.name;
  }
  EXPECT_EQ(core::net::find_header({}, "Content-Type"), nullptr);
}

TEST(FindHeaderTest, TextHeaderReadsOnlyTheFirstAndOnlyAsVisibleText) {
  EXPECT_EQ(core::transfer::text_header(kHeaders, "SET-COOKIE"), "a=1");
  // The first X-Bin is not visible ASCII; the second is not read in its place.
  EXPECT_EQ(core::transfer::text_header(kHeaders, "x-bin"), std::nullopt);
  // The plural form leaves out the unreadable value and keeps the rest, where the single form
  // gives up.
  EXPECT_EQ(core::transfer::text_headers(kHeaders, "x-bin"), (std::vector<std::string_view>{"plain"}));
}

// Assigning through `[]` replaces the value but keeps the first spelling of the key. `emplace`
// does nothing when the name is already there, so c.test is dropped and two entries remain.
TEST(FindHeaderTest, ADownloadsHeadersHoldOneValuePerNameInAnyCase) {
  core::HeaderMap headers{{"Referer", "https://a.test/"}};
  headers["referer"] = "https://b.test/";
  headers.emplace("REFERER", "https://c.test/");
  headers.emplace("User-Agent", "ua");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.begin()->first, "Referer");
  EXPECT_EQ(headers.at("rEfErEr"), "https://b.test/");
  EXPECT_EQ(headers.count("user-agent"), 1u);
  EXPECT_EQ(headers.count("User"), 0u);
}

}  // namespace
}  // namespace orvane::test
