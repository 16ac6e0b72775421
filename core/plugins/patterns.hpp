#pragma once
// The pattern language of a manifest's `matches` and `hosts`: "*.example.com" for a domain and
// every sub-domain, a plain host for itself alone, "magnet:" for a scheme (in `matches` only).

#include <string_view>

#include "base/url.hpp"
#include "proto/plugin_records.hpp"

namespace orvane::core::plugins {

bool host_pattern_matches(std::string_view pattern, std::string_view host);

// One `matches` entry against an added address.
bool plugin_match_fits(std::string_view entry, const base::Url& url);

// An entry of `matches` or `hosts` that is blank, exactly "*" or holds a "/".
bool manifest_entries_invalid(const proto::PluginInfo& info);

// Tests on 127.0.0.1 let a plugin's hosts and fetches name this machine; nothing else turns it on.
void allow_local_plugin_hosts(bool allow);
bool local_plugin_hosts_allowed();

// The first entry of `hosts` that names this machine or a private network, or empty.
std::string_view local_manifest_host(const proto::PluginInfo& info);

}  // namespace orvane::core::plugins
