#pragma once
// The adapters for "net.interfaces" and `net.interface`, and the metered flag.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.hpp"
#include "async/blocking.hpp"
#include "platform/network.hpp"

namespace orvane::core::net {

using platform::NetworkInterface;

// Each adapter's addresses in byte order; adapters that are up first, then by lower-cased name
// (stable, so equal keys keep the system's order).
std::vector<NetworkInterface> sort_for_display(std::vector<NetworkInterface> adapters);
// `platform::read_adapters`, sorted for display. Blocks.
std::vector<NetworkInterface> list_network_interfaces();

// The address to bind to for adapter `id` among `adapters`: the first adapter with that id that is
// up; its first IPv4 address, else its first IPv6 address outside fe80::/10, else none.
std::optional<std::string> interface_address(const std::vector<NetworkInterface>& adapters, std::string_view id);
// The same over the machine's adapters. Blocks.
std::optional<std::string> interface_address(std::string_view id);

json::Value to_json_value(const NetworkInterface& adapter);
json::Value to_json_value(const std::vector<NetworkInterface>& adapters);

// The last answer of `metered_check_task`; false until the first.
bool metered();
// Asks `link` in `pool` and stores the answer; a failed job leaves the flag as it was.
boost::asio::awaitable<void> metered_check_task(BlockingPool& pool, std::function<bool()> link);

}  // namespace orvane::core::net
