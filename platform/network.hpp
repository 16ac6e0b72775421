#pragma once
// The machine's network adapters (getifaddrs and /sys/class/net) and whether the connection is
// metered (NetworkManager's flag through GIO). Both block briefly; neither reports errors: no
// answer is an empty list, or not metered.

#include <string>
#include <vector>

namespace orvane::platform {

struct NetworkInterface {
  std::string id;           // the interface name, the value `net.interface` holds
  std::string name;         // the same name
  std::string description;  // the driver's name, or ""
  std::string kind;         // "ethernet", "wifi", "tunnel" or "other"
  bool up = false;          // administratively up and running
  std::vector<std::string> addresses;  // IPv4 dotted, IPv6 compressed without zone
  bool operator==(const NetworkInterface&) const = default;
};

// Every adapter but the loopback ones, in the order the system lists them; an empty list when it
// cannot answer.
std::vector<NetworkInterface> read_adapters();

// NetworkManager says the connection is metered (yes, or guessed yes); without it, false.
// `ORVANE_METERED` set to "1" or "0" answers instead.
bool is_metered_connection();

}  // namespace orvane::platform
