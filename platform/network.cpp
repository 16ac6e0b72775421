/*
 * Lists the network adapters by walking the getifaddrs list once, merging its entries by interface
 * name, and takes the kind and driver from sysfs. A separate query asks GIO whether the connection
 * is metered, unless an environment variable answers first. A sysfs entry that cannot be read does
 * not drop the adapter: its kind becomes "other" or its driver text stays empty.
 */
#include "platform/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <filesystem>
#include <optional>

#include <gio/gio.h>

#include "platform/files.hpp"
#include "platform/glib_lane.hpp"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

std::string read_line(const fs::path& path) {
  const auto text = read_file(path).value_or("");
  return text.substr(0, text.find('\n'));
}

std::string kind_of(const std::string& name) {
  const fs::path dir = fs::path("/sys/class/net") / name;
  std::error_code ec;
  // Tested before the type number, because Wi-Fi interfaces usually report the Ethernet type as
  // well and would come out as "ethernet".
  if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) return "wifi";
  const std::string type = read_line(dir / "type");
  if (type.empty()) return "other";
  int t = -1;
  try {
    // stoi throws on text that does not start with a number and on one outside the range of int;
    // both end as "other".
    t = std::stoi(type);
  } catch (...) {
    return "other";
  }
  switch (t) {
    case ARPHRD_ETHER:
      return "ethernet";
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
      return "tunnel";
    default:
      return "other";
  }
}

std::string driver_of(const std::string& name) {
  std::error_code ec;
  // The last part of the link's target is the driver's name: a target ending in drivers/e1000e
  // gives "e1000e". An interface without a device has no such link.
  const auto target = fs::read_symlink(fs::path("/sys/class/net") / name / "device" / "driver", ec);
  return ec ? std::string() : target.filename().string();
}

std::optional<std::string> address_text(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace

std::vector<NetworkInterface> read_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<NetworkInterface> adapters;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const std::string name = it->ifa_name;
    // The list has an entry per address, so an interface with two addresses turns up more than
    // once. The first entry creates the adapter, later ones only add to it.
    auto found = std::find_if(adapters.begin(), adapters.end(), [&](const auto& a) { return a.id == name; });
    if (found == adapters.end()) {
      NetworkInterface adapter;
      adapter.id = name;
      adapter.name = name;
      adapter.description = driver_of(name);
      adapter.kind = kind_of(name);
      adapter.up = (it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_RUNNING) != 0;
      adapters.push_back(std::move(adapter));
      // push_back may move the elements, which invalidates `found`, so it is taken anew.
      found = std::prev(adapters.end());
    }
    // The adapter is already in the list here, so one without an address still shows. Entries of
    // other families, such as link-layer ones, add no text.
    if (it->ifa_addr == nullptr) continue;
    if (auto text = address_text(it->ifa_addr)) found->addresses.push_back(std::move(*text));
  }
  ::freeifaddrs(list);
  return adapters;
}

bool is_metered_connection() {
  // The machine's answer overridden, for tests and for a link the system does not know is metered.
  if (const char* forced = std::getenv("ORVANE_METERED")) {
    const std::string_view answer(forced);
    // Another value, such as "yes", is ignored and the system is asked.
    if (answer == "1" || answer == "0") return answer == "1";
  }
  // NetworkManager's monitor when it runs; GIO's fallback monitor answers false.
  return on_glib_lane([] {
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    return monitor != nullptr && g_network_monitor_get_network_metered(monitor) != FALSE;
  });
}

}  // namespace orvane::platform
