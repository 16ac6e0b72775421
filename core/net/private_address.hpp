#pragma once
// Whether an address or a host points into the user's own machine or network, for fetches that a
// remote page chooses (the site grabber's links, a plugin's requests).
//
//   PrivateHostCheck check(resolver, own_addresses());
//   if (co_await check.host_resolves_private(url)) skip(url);
//   request.allow_peer = private_peer_guard(own_addresses());  // every hop, redirects too
//
// Two lists. `is_listed_local_address` is the fixed list a written host is judged by (what a link
// says). `is_private_address` is the wider one for addresses a name resolves to or a connection
// reaches: it adds IPv4 written in IPv6 form (::ffff:a.b.c.d), the shared carrier range
// 100.64.0.0/10, 0.0.0.0/8, the broadcast address, multicast, and every address of the machine's
// own interfaces, so no route leads to a service of this machine or its network.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/url.hpp"
#include "async/blocking.hpp"

namespace orvane::core::net {

using IpAddress = boost::asio::ip::address;

// 0.0.0.0, 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16; ::, ::1, fc00::/7, fe80::/10.
bool is_listed_local_address(const IpAddress& address);

// The listed ones, the wider ranges above, and any of `own` (the machine's interface addresses).
bool is_private_address(const IpAddress& address, const std::vector<IpAddress>& own = {});

// The addresses of this machine's interfaces, read now.
std::vector<IpAddress> own_addresses();

// A host as a URL writes it that names this machine or a private network by its text alone, with no
// lookup: an IP literal on the wider list, or a name reserved for local use (localhost, .local,
// .lan, .internal, .home.arpa); letter case does not matter.
bool is_local_host_literal(std::string_view host);

// A host text as a URL writes it ("10.0.0.1", "[::1]"); none when it is a name.
std::optional<IpAddress> host_ip(std::string_view host);

// A guard for `HttpRequest::allow_peer`: true when the connected address is not private.
std::function<bool(std::string_view ip, int port)> private_peer_guard(std::vector<IpAddress> own);

// Name resolution with a time limit; none when the lookup failed or ran out of time.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  virtual boost::asio::awaitable<std::optional<std::vector<IpAddress>>> resolve(std::string host,
                                                                                std::uint16_t port) = 0;
};

// The system's resolver (getaddrinfo) on the blocking pool, at most `limit` per lookup.
class SystemResolver final : public HostResolver {
 public:
  explicit SystemResolver(BlockingPool& pool, std::chrono::milliseconds limit = std::chrono::seconds(5))
      : pool_(pool), limit_(limit) {}
  boost::asio::awaitable<std::optional<std::vector<IpAddress>>> resolve(std::string host, std::uint16_t port) override;

 private:
  BlockingPool& pool_;
  std::chrono::milliseconds limit_;
};

// One owner's cache of answers by host text (ports and schemes share an entry).
class PrivateHostCheck {
 public:
  PrivateHostCheck(std::shared_ptr<HostResolver> resolver, std::vector<IpAddress> own)
      : resolver_(std::move(resolver)), own_(std::move(own)) {}

  // True: no host, or one of its addresses is private. A lookup that fails or runs out of time
  // gives false; the connection's own guard (`private_peer_guard`) still refuses a private peer.
  boost::asio::awaitable<bool> host_resolves_private(const base::Url& url);

 private:
  std::shared_ptr<HostResolver> resolver_;
  std::vector<IpAddress> own_;
  std::unordered_map<std::string, bool> cache_;
};

}  // namespace orvane::core::net
