// A robots.txt from a crawled site: the rules that apply to us and the decision for paths. The input
// is split at its first NUL into the file and a path to test.

#include <string>

#include "core/grabber/robots.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  const auto [file, path] = fuzz::split_at_nul(fuzz::text(data, size));
  const auto rules = core::grabber::parse_robots(file);
  ORVANE_FUZZ_REQUIRE(rules.crawl_delay >= std::chrono::nanoseconds(0) &&
                      rules.crawl_delay <= core::grabber::kMaxCrawlDelay);
  for (const auto& rule : rules.rules) ORVANE_FUZZ_REQUIRE(!rule.path.empty());
  const bool allowed = core::grabber::robots_rules_allow(rules.rules, path);
  // Without a matching rule every path is allowed: the empty rule list allows all.
  ORVANE_FUZZ_REQUIRE(core::grabber::robots_rules_allow({}, path));
  // An added allow rule for the whole path can only widen what is allowed.
  auto widened = rules.rules;
  widened.push_back({true, std::string(path) + "*"});
  if (!path.empty() && allowed) ORVANE_FUZZ_REQUIRE(core::grabber::robots_rules_allow(widened, path));
  return 0;
}
