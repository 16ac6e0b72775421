#pragma once
// Reading proxy addresses, exception lists and the proxy variables of the environment.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "core/net/http_client.hpp"

namespace orvane::core::net {

// A proxy address: parsed as an absolute address, again with "http://" in front when it names no
// scheme. Served schemes: http, https, socks4, socks4a, socks5, socks5h; a missing port is the
// scheme's (80, 443, SOCKS 1080). Credentials written into it (percent-encoded) are taken out of the
// address and decoded. None when it cannot be read.
std::optional<ProxyTarget> parse_proxy_address(std::string_view text);

// The entries of a `proxy.bypass` value joined with ","; anything but an array of texts counts as
// no exception.
std::string join_bypass(const json::Value& list);

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment; empty values count as unset.
std::optional<std::string> process_env(const char* name);

// The "system" mode: http_proxy, https_proxy, all_proxy and no_proxy, each in lower case first,
// then upper case. The http_proxy variables are ignored while REQUEST_METHOD is set (a CGI
// process, whose HTTP_PROXY a client can set). Unreadable addresses are left out.
ProxyRules environment_proxy_rules(const EnvLookup& env);

}  // namespace orvane::core::net
