#pragma once
// Hosts that name this machine or a private network by their text alone, with no name lookup: IP
// literals of the loopback, private, link-local, shared and unspecified ranges (IPv4 written in
// IPv6 form included) and the names reserved for local use.

#include <string_view>

namespace orvane::core::net {

// `host` as a URL gives it (IPv6 in brackets or not); letter case does not matter.
bool is_local_host_literal(std::string_view host);

}  // namespace orvane::core::net
