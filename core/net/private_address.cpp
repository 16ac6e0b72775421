#include "core/net/private_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/unicode.hpp"

namespace orvane::core::net {
namespace {

bool private_v4(const std::uint8_t* a) {
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 100 && (a[1] & 0xc0) == 64) ||
         (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

bool private_v6(const std::uint8_t* a) {
  static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, kMapped.data(), kMapped.size()) == 0) return private_v4(a + 12);
  bool zero_prefix = true;
  for (int i = 0; i < 15; ++i) zero_prefix = zero_prefix && a[i] == 0;
  if (zero_prefix && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  return (a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);  // fc00::/7, fe80::/10
}

bool local_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  for (std::string_view suffix : {"localhost", "local", "lan", "internal", "home.arpa"}) {
    if (name == suffix) return true;
    if (name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_local_host_literal(std::string_view host) {
  const std::string text = base::ascii_lower(host);
  std::string_view bare = text;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  const std::string address(bare);
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) return private_v4(bytes.data());
  if (inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) return private_v6(bytes.data());
  return local_name(bare);
}

}  // namespace orvane::core::net
