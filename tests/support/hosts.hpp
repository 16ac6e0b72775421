#pragma once
// A host name (not "localhost" itself) that this machine's /etc/hosts maps to a loopback address,
// such as its own name: a name that only a lookup shows to be local.

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace orvane::test {

inline std::optional<std::string> loopback_name_from_hosts() {
  std::ifstream in("/etc/hosts");
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, name;
    if (!(words >> address) || !(address.starts_with("127.") || address == "::1")) continue;
    while (words >> name) {
      if (name != "localhost" && !name.ends_with(".localhost") && !name.starts_with("ip6-")) return name;
    }
  }
  return std::nullopt;
}

}  // namespace orvane::test
