/*
 * Decides whether an address or host belongs to this machine or a private network. Literal
 * addresses and reserved names are judged from their text; other names go through a resolver with
 * a time limit, and the addresses found are tested one by one. The range tests build on each
 * other: the wider IPv4 test includes the listed one, and the full test adds multicast and the
 * machine's own addresses. Host checks remember their answers by host text, while the peer guard
 * tests the address a connection reached.
 */
#include "core/net/private_address.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "base/unicode.hpp"
#include "platform/network.hpp"

namespace orvane::core::net {
namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::address_v6;

bool in_v4(const address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == net;
}

bool in_v6(const address_v6& a, std::uint8_t first, std::uint8_t first_mask, std::uint8_t second = 0,
           std::uint8_t second_mask = 0) {
  const auto b = a.to_bytes();
  // With the default second mask of 0 the second byte always matches, which suits prefixes of up
  // to eight bits.
  return (b[0] & first_mask) == first && (b[1] & second_mask) == second;
}

bool listed_v4(const address_v4& a) {
  return a.to_uint() == 0 || in_v4(a, 0x0A000000, 8) || in_v4(a, 0x7F000000, 8) || in_v4(a, 0xAC100000, 12) ||
         in_v4(a, 0xC0A80000, 16) || in_v4(a, 0xA9FE0000, 16);
}

bool listed_v6(const address_v6& a) {
  // The mask 0xFE lets both fc and fd through for fc00::/7; 0xC0 on the second byte limits
  // fe80::/10 to fe80 through febf.
  return a.is_unspecified() || a.is_loopback() || in_v6(a, 0xFC, 0xFE) || in_v6(a, 0xFE, 0xFF, 0x80, 0xC0);
}

bool wider_v4(const address_v4& a) {
  return listed_v4(a) || in_v4(a, 0x00000000, 8) || in_v4(a, 0x64400000, 10) || a.is_multicast() ||
         a.to_uint() == 0xFFFFFFFF;
}

// One address as the wider test sees it: IPv4 in IPv6 form is the IPv4 address.
IpAddress unmapped(const IpAddress& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  // The error_code overload reports bad text without throwing; callers rely on that to tell names
  // from addresses.
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool local_name(std::string_view name) {
  // A fully qualified name may end in a dot, so "nas.lan." is treated like "nas.lan". The name
  // must already be in lower case.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  for (std::string_view suffix : {"localhost", "local", "lan", "internal", "home.arpa"}) {
    if (name == suffix) return true;
    // The character before the suffix must be a dot: "nas.lan" matches, "plan" does not. The size
    // test keeps that index in range.
    if (name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// getaddrinfo_a state for one lookup: freed by whoever sees it last.
struct Lookup {
  // The request holds raw pointers to these strings and to the hints, so the whole struct must
  // stay at one address until the lookup ends.
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb request{};
  ~Lookup() {
    if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
  }
};

std::vector<IpAddress> addresses_of(const addrinfo* list) {
  std::vector<IpAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      // Copying into a local struct avoids reading the generic sockaddr through a pointer of
      // another type.
      sockaddr_in sin{};
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      // address_v4 takes its number in host byte order, hence ntohl; address_v6 takes the bytes in
      // network order as they are.
      out.emplace_back(address_v4(ntohl(sin.sin_addr.s_addr)));
    } else if (ai->ai_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
      address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
      out.emplace_back(address_v6(bytes));
    }
  }
  return out;
}

// A blocking lookup that gives up after `limit`; a lookup still running then is cancelled, or left
// to finish on glibc's own thread with its state kept alive.
std::optional<std::vector<IpAddress>> lookup_with_limit(std::string host, std::uint16_t port,
                                                        std::chrono::milliseconds limit) {
  auto state = std::make_unique<Lookup>();
  state->host = std::move(host);
  state->service = std::to_string(port);
  // Asking for one socket type keeps the resolver from returning the same address once per type.
  state->hints.ai_socktype = SOCK_STREAM;
  state->request.ar_name = state->host.c_str();
  state->request.ar_service = state->service.c_str();
  state->request.ar_request = &state->hints;
  std::array<gaicb*, 1> list{&state->request};
  if (getaddrinfo_a(GAI_NOWAIT, list.data(), 1, nullptr) != 0) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  // timespec wants less than a full second in its nanosecond part: 1500 ms becomes 1 s and
  // 500,000,000 ns.
  timespec wait{static_cast<time_t>(seconds.count()),
                static_cast<long>(std::chrono::nanoseconds(limit - seconds).count())};
  std::array<const gaicb*, 1> waiting{&state->request};
  for (;;) {
    const int r = gai_suspend(waiting.data(), 1, &wait);
    if (r == EAI_INTR) continue;  // the remaining time is not tracked: a signal is rare here
    break;
  }
  // The request's own status decides, not the result of the wait, so a lookup that finished right
  // at the limit is still used.
  const int status = gai_error(&state->request);
  if (status == EAI_INPROGRESS) {
    // EAI_CANCELED means glibc has given up the request, so the unique_ptr can free the state on
    // return.
    if (gai_cancel(&state->request) != EAI_CANCELED) {
      // glibc still writes into the request; it is left to it rather than freed under it.
      static_cast<void>(state.release());
    }
    return std::nullopt;
  }
  if (status != 0) return std::nullopt;
  return addresses_of(state->request.ar_result);
}

}  // namespace

bool is_listed_local_address(const IpAddress& address) {
  return address.is_v4() ? listed_v4(address.to_v4()) : listed_v6(address.to_v6());
}

bool is_private_address(const IpAddress& address, const std::vector<IpAddress>& own) {
  const IpAddress a = unmapped(address);
  const bool wide = a.is_v4() ? wider_v4(a.to_v4()) : (listed_v6(a.to_v6()) || a.to_v6().is_multicast());
  if (wide) return true;
  for (const auto& mine : own) {
    // Both sides are unmapped, so an own IPv4 address is recognized in either form.
    if (unmapped(mine) == a) return true;
  }
  return false;
}

std::vector<IpAddress> own_addresses() {
  std::vector<IpAddress> out;
  for (const auto& adapter : platform::read_adapters()) {
    for (const auto& text : adapter.addresses) {
      if (auto a = parse_ip(text)) out.push_back(*a);
    }
  }
  return out;
}

bool is_local_host_literal(std::string_view host) {
  const std::string text = base::ascii_lower(host);
  // An address literal is settled here, public or private, and never reaches the name test.
  if (auto ip = host_ip(text)) return is_private_address(*ip);
  std::string_view bare = text;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  return local_name(bare);
}

std::optional<IpAddress> host_ip(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return parse_ip(host);
}

std::function<bool(std::string_view, int)> private_peer_guard(std::vector<IpAddress> own) {
  // The guard owns its copy of the addresses and can outlive the caller. Text that is not an
  // address gives false, so such a peer is refused.
  return [own = std::move(own)](std::string_view ip, int) {
    auto address = parse_ip(ip);
    return address && !is_private_address(*address, own);
  };
}

asio::awaitable<std::optional<std::vector<IpAddress>>> SystemResolver::resolve(std::string host, std::uint16_t port) {
  // The lambda is mutable so that it can move its host into the lookup.
  auto job = [host = std::move(host), port, limit = limit_]() mutable {
    return lookup_with_limit(std::move(host), port, limit);
  };
  auto r = co_await pool_.try_run(std::move(job));
  // Two layers can fail: the pool's job, tested here, and the lookup inside it, whose empty
  // optional is passed on.
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

asio::awaitable<bool> PrivateHostCheck::host_resolves_private(const base::Url& url) {
  const std::string host(url.hostname());
  if (host.empty()) co_return true;
  if (auto it = cache_.find(host); it != cache_.end()) co_return it->second;
  bool answer = false;
  if (auto literal = host_ip(host)) {
    answer = is_private_address(*literal, own_);
  } else {
    const std::uint16_t port = url.port_or_default() != 0 ? url.port_or_default() : 80;
    // The brackets of an IPv6 host are the URL's, not the resolver's.
    auto found = co_await resolver_->resolve(host, port);
    if (found) {
      for (const auto& a : *found) {
        if (is_private_address(a, own_)) {
          answer = true;
          break;
        }
      }
    }
  }
  // While this call was suspended, another may have stored the same host; emplace then keeps that
  // entry. The map has no lock, so calls on one object must not run in parallel threads.
  cache_.emplace(host, answer);
  co_return answer;
}

}  // namespace orvane::core::net
