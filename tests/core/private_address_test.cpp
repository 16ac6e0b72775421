// Which addresses count as the user's own machine or network, the per-owner host check, and the
// HTTP client's check of the address each hop actually connects to.

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/net_config/build.hpp"
#include "core/net/http_client.hpp"
#include "core/net/private_address.hpp"
#include "tests/support/doh.hpp"
#include "tests/support/hosts.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run_coro.hpp"

namespace orvane::core::net {
namespace {

namespace asio = boost::asio;
using orvane::test::HttpServer;
using orvane::test::run_coro;

IpAddress ip(const char* text) { return asio::ip::make_address(text); }

TEST(PrivateAddress, Table) {
  const struct {
    const char* address;
    bool listed;   // the written-host list
    bool private_; // the wider list of resolved and connected addresses
  } cases[] = {
      {"10.1.2.3", true, true},          {"172.20.0.1", true, true},      {"192.168.1.1", true, true},
      {"169.254.1.1", true, true},       {"127.0.0.2", true, true},       {"0.0.0.0", true, true},
      {"172.15.0.1", false, false},      {"172.32.0.1", false, false},    {"8.8.8.8", false, false},
      {"100.64.0.1", false, true},       {"100.127.255.255", false, true}, {"100.128.0.1", false, false},
      {"0.1.2.3", false, true},          {"255.255.255.255", false, true}, {"224.0.0.1", false, true},
      {"::1", true, true},               {"::", true, true},              {"fd12::1", true, true},
      {"fe80::1", true, true},           {"2001:db8::1", false, false},   {"::ffff:127.0.0.1", false, true},
      {"::ffff:10.0.0.1", false, true},  {"::ffff:8.8.8.8", false, false}, {"ff02::1", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_listed_local_address(ip(c.address)), c.listed) << c.address;
    EXPECT_EQ(is_private_address(ip(c.address)), c.private_) << c.address;
  }
  // The machine's own addresses count, also written in IPv6 form.
  const std::vector<IpAddress> own{ip("203.0.113.7")};
  EXPECT_TRUE(is_private_address(ip("203.0.113.7"), own));
  EXPECT_TRUE(is_private_address(ip("::ffff:203.0.113.7"), own));
  EXPECT_FALSE(is_private_address(ip("203.0.113.8"), own));
}

// Answers from a table, counting the lookups.
class TableResolver final : public HostResolver {
 public:
  std::map<std::string, std::optional<std::vector<IpAddress>>> answers;
  std::vector<std::string> asked;
  asio::awaitable<std::optional<std::vector<IpAddress>>> resolve(std::string host, std::uint16_t port) override {
    asked.push_back(host + ":" + std::to_string(port));
    auto it = answers.find(host);
    co_return it == answers.end() ? std::nullopt : it->second;
  }
};

TEST(PrivateHostCheck, ResolvesOncePerHostAndJudgesEveryAddress) {
  auto resolver = std::make_shared<TableResolver>();
  resolver->answers["mixed.test"] = std::vector{ip("93.184.216.34"), ip("192.168.0.9")};
  resolver->answers["public.test"] = std::vector{ip("93.184.216.34")};
  resolver->answers["mapped.test"] = std::vector{ip("::ffff:127.0.0.1")};
  PrivateHostCheck check(resolver, {});
  asio::io_context io;
  auto ask = [&](const char* text) {
    auto url = base::Url::parse(text);
    return run_coro(io, check.host_resolves_private(*url));
  };
  EXPECT_TRUE(ask("http://mixed.test/"));
  EXPECT_FALSE(ask("http://public.test/"));
  EXPECT_TRUE(ask("http://mapped.test/"));
  EXPECT_FALSE(ask("http://nowhere.test/"));   // no answer: public, the connection guard remains
  EXPECT_FALSE(ask("http://nowhere.test:81/"));
  EXPECT_FALSE(ask("https://public.test:8443/x"));
  EXPECT_TRUE(ask("http://10.0.0.1/"));        // literal addresses need no lookup
  EXPECT_TRUE(ask("http://[::ffff:127.0.0.1]/"));
  EXPECT_FALSE(ask("http://8.8.8.8/"));
  EXPECT_EQ(resolver->asked, (std::vector<std::string>{"mixed.test:80", "public.test:80", "mapped.test:80",
                                                       "nowhere.test:80"}));
}

TEST(PrivateHostCheck, SystemResolverSeesLoopbackNames) {
  const auto name = orvane::test::loopback_name_from_hosts();
  if (!name) GTEST_SKIP() << "/etc/hosts maps no name but localhost to a loopback address";
  asio::io_context io;
  BlockingPool pool(1);
  PrivateHostCheck check(std::make_shared<SystemResolver>(pool), {});
  // A name, not the literal "localhost": the written-host test lets it pass, the lookup does not.
  auto url = base::Url::parse("http://" + *name + "/");
  EXPECT_TRUE(run_coro(io, check.host_resolves_private(*url))) << *name;
  auto none = base::Url::parse("http://name.invalid/");
  EXPECT_FALSE(run_coro(io, check.host_resolves_private(*none)));
}

struct Fetched {
  int status = 0;
  std::optional<proto::EngineError> error;
};

asio::awaitable<Fetched> fetch(HttpRequest request, ClientConfig config = {}) {
  auto client = std::make_shared<const HttpClient>(std::move(config));
  auto response = co_await client->send(std::move(request), CancellationToken());
  if (!response) co_return Fetched{0, response.error()};
  co_return Fetched{response->status(), std::nullopt};
}

TEST(PeerGuard, EveryHopIsCheckedBeforeItsRequestGoesOut) {
  HttpServer first;
  HttpServer second;
  first.script("/go", [&](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 302;
    r.headers = {{"Location", second.url("/target")}};
    return r;
  });
  second.serve("/target", "secret");
  asio::io_context io;

  HttpRequest refused;
  refused.url = first.url("/go");
  refused.allow_peer = private_peer_guard({});
  EXPECT_TRUE(run_coro(io, fetch(refused)).error);
  EXPECT_EQ(first.hits("/go"), 0u);

  // Only the first server's port passes: its redirect to the second is refused on connecting.
  HttpRequest redirected;
  redirected.url = first.url("/go");
  redirected.allow_peer = [port = first.port()](std::string_view, int peer_port) { return peer_port == port; };
  EXPECT_TRUE(run_coro(io, fetch(redirected)).error);
  EXPECT_EQ(first.hits("/go"), 1u);
  EXPECT_EQ(second.hits("/target"), 0u);
}

// A server on 127.0.0.2, reached by its address, by a name the resolver answers with it, or by a
// redirect to either: a guard that refuses the address keeps every connection from being opened.
TEST(PeerGuard, ARefusedAddressIsNeverConnectedTo) {
  orvane::test::DohResolver resolver({{"inside.orvane-test", {127, 0, 0, 2}}});
  HttpServer inside(HttpServer::Tls::Off, "127.0.0.2");
  inside.serve("/target", "inside");
  const std::string by_name = "http://inside.orvane-test:" + std::to_string(inside.port()) + "/target";
  HttpServer first;  // the one peer let through
  auto redirect_to = [&](const std::string& path, const std::string& location) {
    first.script(path, [location](const HttpServer::Request&) {
      HttpServer::Response r;
      r.status = 302;
      r.headers = {{"Location", location}};
      return r;
    });
  };
  redirect_to("/to-address", inside.url("/target"));
  redirect_to("/to-name", by_name);
  ClientConfig config;
  config.doh = DohSettings{resolver.url(), {}, false};
  asio::io_context io;

  struct Case {
    std::string name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"the address", inside.url("/target")},
      {"a name that resolves to it", by_name},
      {"a redirect to the address", first.url("/to-address")},
      {"a redirect to the name", first.url("/to-name")},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = c.url;
    request.allow_peer = [port = first.port()](std::string_view ip, int peer_port) {
      return ip == "127.0.0.1" && peer_port == port;
    };
    EXPECT_TRUE(run_coro(io, fetch(request, config)).error) << c.name;
    EXPECT_EQ(inside.connections(), 0u) << c.name;
  }
  EXPECT_EQ(first.hits("/to-address"), 1u);
  EXPECT_EQ(first.hits("/to-name"), 1u);
  EXPECT_GE(resolver.queries(), 2);  // the names were resolved: the guard, not the lookup, stopped them

  // Without a guard the same name reaches the server.
  HttpRequest open;
  open.url = by_name;
  EXPECT_EQ(run_coro(io, fetch(open, config)).status, 200);
  EXPECT_EQ(inside.connections(), 1u);
}

TEST(PeerGuard, BasicAuthStaysWithItsOrigin) {
  HttpServer first;
  HttpServer second;
  first.script("/go", [&](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 302;
    r.headers = {{"Location", second.url("/echo")}};
    return r;
  });
  second.script("/echo", [](const HttpServer::Request&) { return HttpServer::Response{}; });
  asio::io_context io;
  HttpRequest request;
  request.url = first.url("/go");
  request.basic_auth.emplace("user", "pw");
  EXPECT_EQ(run_coro(io, fetch(request)).status, 200);
  ASSERT_EQ(first.requests("/go").size(), 1u);
  EXPECT_EQ(first.requests("/go")[0].header("Authorization"), "Basic dXNlcjpwdw==");
  ASSERT_EQ(second.requests("/echo").size(), 1u);
  EXPECT_FALSE(second.requests("/echo")[0].header("Authorization"));
}

}  // namespace
}  // namespace orvane::core::net
