// robots.txt: which groups apply, the rules they give, and the longest-match decision.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/grabber/robots.hpp"

namespace orvane::core::grabber {
namespace {

using namespace std::chrono_literals;

// Feeds short robots.txt texts to parse_robots and asks robots_rules_allow about paths under the
// rules that come out. Parsing keeps only the rules of groups that apply, and merges the star
// group with the product's own. The longest matching rule then decides, allow wins a tie, and a
// path that no rule matches is allowed. The crawl delay comes from the same parse as a single
// value.
TEST(GrabberRobots, AllowTable) {
  const struct {
    const char* label;
    std::string file;
    std::vector<std::pair<std::string, bool>> paths;
  } cases[] = {
      {"disallow slash forbids everything", "User-agent: *\nDisallow: /\n", {{"/", false}, {"/a/b", false}}},
      {"longer allow wins over slash", "User-agent: *\nAllow: /pub/\nDisallow: /\n",
       {{"/pub/x.html", true}, {"/priv/x", false}, {"/pub", false}}},
      {"equal length: allow decides", "User-agent: *\nDisallow: /a\nAllow: /a\n", {{"/a/x", true}}},
      {"trailing star counts toward the length", "User-agent: *\nDisallow: /a*\nAllow: /ab\n",
       {{"/abc", true}, {"/ax", false}}},
      {"star inside and dollar are plain characters", "User-agent: *\nDisallow: /a*b\nDisallow: /x$\n",
       {{"/a*bc", false}, {"/axb", true}, {"/x$", false}, {"/x", true}}},
      {"other robot's group does not apply", "User-agent: other\nDisallow: /\n\nUser-agent: *\nDisallow: /private/\n",
       {{"/", true}, {"/private/x", false}}},
      {"consecutive agents form one group", "User-agent: other\nUser-agent: *\nDisallow: /x\n", {{"/x", false}}},
      {"star and product groups merge", "User-agent: *\nDisallow: /a\n\nUser-agent: ORVANE/1.0\nDisallow: /b\n",
       {{"/a", false}, {"/b", false}, {"/c", true}}},
      {"field names in any case, values keep theirs", "USER-AGENT: *\nDisAllow: /Private\n",
       {{"/Private/x", false}, {"/private/x", true}}},
      {"empty disallow forbids nothing and ends the agent run",
       "User-agent: *\nDisallow:\nUser-agent: other\nDisallow: /\n", {{"/", true}}},
      {"query plays no part", "User-agent: *\nDisallow: /a?b\n", {{"/a", true}}},
      {"CR LF and comments", "User-agent: * # all\r\nDisallow: /tmp # not /\r\n", {{"/tmp/x", false}, {"/", true}}},
      {"rules before any agent are ignored", "Disallow: /\nUser-agent: *\nDisallow: /x\n", {{"/", true}, {"/x", false}}},
      {"a last line without line feed counts", "User-agent: *\nDisallow: /end", {{"/end", false}}},
      {"empty agent does not match", "User-agent:\nDisallow: /\n", {{"/", true}}},
  };
  for (const auto& c : cases) {
    // One parse serves every path of the case. With "Allow: /pub/" and "Disallow: /", the path
    // "/pub" is forbidden: the allow rule needs the final slash, so only "/" matches it.
    const auto rules = parse_robots(c.file);
    for (const auto& [path, allowed] : c.paths) {
      EXPECT_EQ(robots_rules_allow(rules.rules, path), allowed) << c.label << ": " << path;
    }
  }
}

// The value must read as a number to its end, so "5s" and "0x10" give zero. What does read is held
// between 0 and 60 seconds: "120" and "inf" give 60, and "-3" gives 0.
TEST(GrabberRobots, CrawlDelayTable) {
  const struct {
    std::string value;
    std::chrono::nanoseconds delay;
  } cases[] = {
      {"120", 60s},      {"-3", 0s},       {"0.25", 250ms}, {"5s", 0s},  {"nan", 0s},
      {"inf", 60s},      {"1e1", 10s},     {"+2", 2s},      {"", 0s},    {"0x10", 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_robots("User-agent: *\nCrawl-delay: " + c.value + "\n").crawl_delay, c.delay) << c.value;
  }
  // A later line of an applying group replaces an earlier one; one that does not read keeps it.
  EXPECT_EQ(parse_robots("User-agent: *\nCrawl-delay: 3\nCrawl-delay: 7\nCrawl-delay: x\n").crawl_delay, 7s);
  // A delay in a group for another robot is not taken, so the result stays at its zero default.
  EXPECT_EQ(parse_robots("User-agent: other\nCrawl-delay: 9\n").crawl_delay, 0s);
}

TEST(GrabberRobots, UnusableLinesAreSkipped) {
  const auto rules = parse_robots("garbage\n: value\nUser-agent: *\n\x01\xff\nSitemap: /s.xml\nDisallow: /d\n");
  // The unreadable bytes and the Sitemap line stand between the agent line and the rule, yet the
  // group goes on and "/d" still belongs to it.
  ASSERT_EQ(rules.rules.size(), 1u);
  EXPECT_EQ(rules.rules[0], (RobotsRule{false, "/d"}));
}

}  // namespace
}  // namespace orvane::core::grabber
