#pragma once
// robots.txt: the parser, the longest-match test, and one job's cache of the rules by origin.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/url.hpp"
#include "async/cancel.hpp"
#include "core/net/http_client.hpp"

namespace orvane::core::grabber {

// A robots.txt is read up to this much; the rest is not looked at.
inline constexpr std::size_t kRobotsLimit = 500 * 1024;
inline constexpr std::chrono::seconds kMaxCrawlDelay{60};

struct RobotsRule {
  bool allow = false;
  std::string path;  // never empty
  bool operator==(const RobotsRule&) const = default;
};

struct RobotsRules {
  std::vector<RobotsRule> rules;
  std::chrono::nanoseconds crawl_delay{0};
  bool operator==(const RobotsRules&) const = default;
};

// The groups that apply to this program ("*" or a user agent naming "orvane"), merged.
RobotsRules parse_robots(std::string_view text);
bool robots_rules_allow(const std::vector<RobotsRule>& rules, std::string_view path);

struct RobotsAnswer {
  bool allowed = true;
  std::chrono::nanoseconds crawl_delay{0};
};

// One job's robots.txt rules by origin, each fetched at most once. `client` gives the engine's
// current HTTP client; `guard` vets each connected peer (none: no guard).
class RobotsCache {
 public:
  RobotsCache(std::function<net::SharedHttpClient()> client,
              std::function<bool(std::string_view, int)> guard, CancellationToken cancel)
      : client_(std::move(client)), guard_(std::move(guard)), cancel_(std::move(cancel)) {}

  boost::asio::awaitable<RobotsAnswer> check(const base::Url& page);

 private:
  boost::asio::awaitable<RobotsRules> fetch(const base::Url& page);

  std::function<net::SharedHttpClient()> client_;
  std::function<bool(std::string_view, int)> guard_;
  CancellationToken cancel_;
  std::map<std::string, RobotsRules> cache_;
};

}  // namespace orvane::core::grabber
