/*
 * Compares manifest entries with hosts and addresses, and finds entries a manifest may not
 * contain. One process-wide switch, off at start, records whether local hosts are allowed;
 * `local_manifest_host` reports them regardless, and its caller consults the switch.
 */
#include "core/plugins/patterns.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include "base/unicode.hpp"
#include "core/net/private_address.hpp"

namespace orvane::core::plugins {
namespace {

std::atomic<bool> g_local_hosts{false};

bool entry_invalid(const std::string& entry) {
  return base::trim(entry).empty() || entry == "*" || entry.find('/') != std::string::npos;
}

}  // namespace

bool host_pattern_matches(std::string_view pattern, std::string_view host) {
  const auto p = base::ascii_lower(pattern);
  const auto h = base::ascii_lower(host);
  if (p.starts_with("*.")) {
    const std::string_view domain = std::string_view(p).substr(2);
    // For "*.example.com" the domain is "example.com" (11 characters). The host "a.example.com"
    // (13) has a dot at index 13 - 11 - 1 = 1 and matches; "badexample.com" (14) has "d" at index
    // 2 and does not.
    return h == domain || (h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.');
  }
  return p == h;
}

bool plugin_match_fits(std::string_view entry, const base::Url& url) {
  if (entry.ends_with(':')) return base::ascii_iequals(entry.substr(0, entry.size() - 1), url.scheme());
  return host_pattern_matches(entry, url.hostname());
}

bool manifest_entries_invalid(const proto::PluginInfo& info) {
  return std::any_of(info.matches.begin(), info.matches.end(), entry_invalid) ||
         std::any_of(info.hosts.begin(), info.hosts.end(), entry_invalid);
}

void allow_local_plugin_hosts(bool allow) { g_local_hosts = allow; }
bool local_plugin_hosts_allowed() { return g_local_hosts; }

std::string_view local_manifest_host(const proto::PluginInfo& info) {
  for (const auto& host : info.hosts) {
    std::string_view name = host;
    if (name.starts_with("*.")) name.remove_prefix(2);
    // The returned view is the whole entry, "*." included, and points into `info`, which must
    // outlive it.
    if (net::is_local_host_literal(name)) return host;
  }
  return {};
}

}  // namespace orvane::core::plugins
