/*
 * Turns proxy settings, written as text or held in environment variables, into normalized targets
 * and rules. An address is parsed as a URL, checked against a table of supported schemes and
 * rebuilt with an explicit port, its credentials held apart from the URL. The environment rules
 * pass each proxy variable through that same parser, using a lookup function supplied by the
 * caller.
 */
#include "core/net/proxy.hpp"

#include <array>
#include <cstdlib>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "base/url_detail.hpp"

namespace orvane::core::net {
namespace {

struct Scheme {
  std::string_view name;
  std::uint16_t port;
};

constexpr std::array<Scheme, 6> kServed{{
    {"http", 80},
    {"https", 443},
    {"socks4", 1080},
    {"socks4a", 1080},
    {"socks5", 1080},
    {"socks5h", 1080},
}};

std::optional<base::Url> parse_absolute(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return base::Url::parse(text);
  // "host:port" parses as a URL whose scheme is the host; no "://" means no scheme was meant.
  const std::string prefixed = "http://" + std::string(text);
  return base::Url::parse(prefixed);
}

}  // namespace

std::optional<ProxyTarget> parse_proxy_address(std::string_view text) {
  auto url = parse_absolute(text);
  if (!url || url->hostname().empty()) return std::nullopt;
  const Scheme* scheme = nullptr;
  for (const auto& s : kServed) {
    if (s.name == url->scheme()) scheme = &s;
  }
  if (scheme == nullptr) return std::nullopt;
  ProxyTarget target;
  const auto port = url->port().value_or(scheme->port);
  // SOCKS addresses are not special URLs, so their hosts keep the letter case they were written in.
  target.url = std::string(scheme->name) + "://" + base::ascii_lower(url->hostname()) + ":" + std::to_string(port);
  if (url->has_credentials()) {
    // Credentials are percent-encoded in a URL, so "p%40ss" has to become "p@ss" before use.
    target.username = base::url_detail::percent_decode(url->username());
    target.password = base::url_detail::percent_decode(url->password());
    target.has_credentials = true;
  }
  return target;
}

std::string join_bypass(const json::Value& list) {
  if (!list.is_array()) return {};
  std::string joined;
  for (const auto& entry : list) {
    // One entry that is not a string voids the whole list, including the entries already joined.
    if (!entry.is_string()) return {};
    if (!joined.empty()) joined += ',';
    joined += entry.get<std::string>();
  }
  return joined;
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, which lets the upper-case name be tried after an empty
  // lower-case one.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

ProxyRules environment_proxy_rules(const EnvLookup& env) {
  auto either = [&](const char* lower, const char* upper) -> std::optional<std::string> {
    if (auto v = env(lower)) return v;
    return env(upper);
  };
  auto proxy = [&](const char* lower, const char* upper) -> std::optional<ProxyTarget> {
    // The choice between the names is made before parsing: a lower-case value that does not parse
    // gives no proxy, and the upper-case one is not tried.
    auto text = either(lower, upper);
    if (!text) return std::nullopt;
    return parse_proxy_address(*text);
  };
  ProxyRules rules;
  rules.mode = ProxyRules::Mode::Environment;
  // Under CGI, REQUEST_METHOD is set and a request's "Proxy" header arrives as HTTP_PROXY, so the
  // variable may not be a setting at all. Both spellings are then ignored.
  if (!env("REQUEST_METHOD")) rules.http = proxy("http_proxy", "HTTP_PROXY");
  rules.https = proxy("https_proxy", "HTTPS_PROXY");
  rules.all = proxy("all_proxy", "ALL_PROXY");
  rules.bypass = either("no_proxy", "NO_PROXY").value_or("");
  return rules;
}

}  // namespace orvane::core::net
