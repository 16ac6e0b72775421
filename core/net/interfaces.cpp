/*
 * Reads the machine's network adapters, orders them for display, turns them into JSON and picks
 * the address to bind to for one adapter. The listing and the lookup by id alone read the adapters
 * afresh, while the overloads that take a vector work on what they are given. Separately, a
 * coroutine refreshes one process-wide metered flag, which readers get without waiting.
 */
#include "core/net/interfaces.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/unicode.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvane::core::net {
namespace {

// Relaxed loads and stores are enough because no other data is published through this flag.
std::atomic<bool> g_metered{false};

}  // namespace

std::vector<NetworkInterface> sort_for_display(std::vector<NetworkInterface> adapters) {
  for (auto& a : adapters) std::sort(a.addresses.begin(), a.addresses.end());
  std::vector<std::pair<std::string, NetworkInterface>> keyed;
  keyed.reserve(adapters.size());
  for (auto& a : adapters) {
    // The key is made once per adapter, so the sort does not lower-case names again at every
    // comparison.
    auto key = base::unicode_lower(a.name);
    keyed.emplace_back(std::move(key), std::move(a));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    if (x.second.up != y.second.up) return x.second.up;
    return x.first < y.first;
  });
  std::vector<NetworkInterface> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, a] : keyed) sorted.push_back(std::move(a));
  return sorted;
}

std::vector<NetworkInterface> list_network_interfaces() { return sort_for_display(platform::read_adapters()); }

std::optional<std::string> interface_address(const std::vector<NetworkInterface>& adapters, std::string_view id) {
  auto it = std::find_if(adapters.begin(), adapters.end(), [&](const auto& a) { return a.id == id && a.up; });
  if (it == adapters.end()) return std::nullopt;
  std::optional<std::string> v6;
  for (const auto& text : it->addresses) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
    in6_addr a6{};
    if (!v6 && inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
      // The prefix is ten bits long, so only the top two bits of the second byte count: febf::
      // matches (0xbf & 0xc0 is 0x80), fec0:: does not.
      const bool link_local = a6.s6_addr[0] == 0xfe && (a6.s6_addr[1] & 0xc0) == 0x80;
      if (!link_local) v6 = text;
    }
  }
  return v6;
}

std::optional<std::string> interface_address(std::string_view id) {
  return interface_address(platform::read_adapters(), id);
}

json::Value to_json_value(const NetworkInterface& a) {
  return json::Value{{"id", a.id},     {"name", a.name}, {"description", a.description},
                     {"kind", a.kind}, {"up", a.up},     {"addresses", a.addresses}};
}

json::Value to_json_value(const std::vector<NetworkInterface>& adapters) {
  auto list = json::Value::array();
  for (const auto& a : adapters) list.push_back(to_json_value(a));
  return list;
}

bool metered() { return g_metered.load(std::memory_order_relaxed); }

boost::asio::awaitable<void> metered_check_task(BlockingPool& pool, std::function<bool()> link) {
  auto answer = co_await pool.try_run(std::move(link));
  if (!answer) {
    // Keep the last answer.
    log::warn(log_target::kNet, "the metered check failed", {{"error", answer.error().display()}});
    co_return;
  }
  g_metered.store(*answer, std::memory_order_relaxed);
}

}  // namespace orvane::core::net
