/*
 * Answers whether a page may be visited and how long to wait between requests, from its origin's
 * robots.txt. RobotsCache::check looks the origin up, fetches and parses the file on a miss, then
 * tests the page's path against the stored rules. Parsing goes line by line, with a small group
 * state carried from one line to the next. A fetch that fails or is not answered with a 2xx status
 * gives empty rules, which allow everything and are cached like others.
 */
#include "core/grabber/robots.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/unicode.hpp"
#include "core/grabber/body.hpp"

namespace orvane::core::grabber {
namespace {

namespace asio = boost::asio;

// The ASCII white space a robots.txt line is trimmed of.
std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Seconds as written, clamped to 0..60; none for a value that is not a number.
std::optional<std::chrono::nanoseconds> read_delay(std::string_view value) {
  // strtod would take the empty text as 0 with nothing left over, so it is turned away first.
  if (value.empty()) return std::nullopt;
  const std::string text(value);
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || std::isnan(seconds)) return std::nullopt;
  // strtod also reads hexadecimal numbers; robots.txt speaks decimal.
  if (text.find_first_of("xX") != std::string::npos) return std::nullopt;
  // Clamping comes before the conversion, so a huge value cannot overflow the integer: "1e300"
  // becomes 60 s, "-3" becomes 0 and "2.5" becomes 2500000000 ns.
  const double clamped = std::clamp(seconds, 0.0, 60.0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(clamped * 1e9)));
}

// Whether the current group is for this program, and whether its user-agent lines are already
// followed by a rule.
struct GroupState {
  bool applies = false;
  bool had_rule = false;
};

void read_line(std::string_view line, GroupState& g, RobotsRules& out) {
  line = trim_ascii(line.substr(0, line.find('#')));
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string field = base::ascii_lower(trim_ascii(line.substr(0, colon)));
  const std::string_view value = trim_ascii(line.substr(colon + 1));
  if (field.empty()) return;
  if (field == "user-agent") {
    // User-agent lines in a row share one group, so "*" followed by "foo" still applies. After a
    // rule, the next user-agent line opens a new group and the match starts afresh.
    if (g.had_rule) g.applies = false;
    const std::string agent = base::ascii_lower(value);
    if (agent == "*" || agent.find("orvane") != std::string::npos) g.applies = true;
    g.had_rule = false;
  } else if (field == "allow" || field == "disallow") {
    if (!g.applies) return;
    // An empty "Disallow:" forbids nothing and adds no rule, but it still ends the run of
    // user-agent lines.
    if (!value.empty()) out.rules.push_back({field == "allow", std::string(value)});
    g.had_rule = true;
  } else if (field == "crawl-delay") {
    if (!g.applies) return;
    if (auto delay = read_delay(value)) out.crawl_delay = *delay;
    g.had_rule = true;
  }
}

}  // namespace

RobotsRules parse_robots(std::string_view text) {
  RobotsRules out;
  GroupState group;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    read_line(text.substr(0, lf), group, out);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

bool robots_rules_allow(const std::vector<RobotsRule>& rules, std::string_view path) {
  const RobotsRule* best = nullptr;
  for (const auto& rule : rules) {
    std::string_view prefix = rule.path;
    while (!prefix.empty() && prefix.back() == '*') prefix.remove_suffix(1);
    if (!path.starts_with(prefix)) continue;
    // The longest rule wins, and allow wins a tie. For "/docs/x", "Allow: /docs/" (6) beats
    // "Disallow: /do" (3). Trailing stars are dropped for matching but count in the length.
    if (best == nullptr || rule.path.size() > best->path.size() ||
        (rule.path.size() == best->path.size() && rule.allow)) {
      best = &rule;
    }
  }
  return best == nullptr || best->allow;
}

asio::awaitable<RobotsAnswer> RobotsCache::check(const base::Url& page) {
  const std::string origin = page.origin();
  auto it = cache_.find(origin);
  if (it == cache_.end()) it = cache_.emplace(origin, co_await fetch(page)).first;
  co_return RobotsAnswer{robots_rules_allow(it->second.rules, page.pathname()), it->second.crawl_delay};
}

asio::awaitable<RobotsRules> RobotsCache::fetch(const base::Url& page) {
  // The leading slash replaces the page's whole path, so the file is taken from the root of the
  // same origin.
  auto target = base::Url::parse("/robots.txt", &page);
  if (!target) co_return RobotsRules{};
  net::HttpRequest request;
  request.url = target->href();
  request.allow_peer = guard_;
  auto client = client_();
  auto response = co_await client->send(std::move(request), cancel_);
  if (!response || response->status() < 200 || response->status() > 299) co_return RobotsRules{};
  std::string body = co_await read_body(*response, cancel_, kRobotsLimit);
  // The cut comes before the UTF-8 repair, since it can split a character.
  body.resize(std::min(body.size(), kRobotsLimit));
  co_return parse_robots(base::to_valid_utf8(body));
}

}  // namespace orvane::core::grabber
