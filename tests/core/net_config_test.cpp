// Building the client from settings, proxy addresses, PAC, DNS over HTTPS, adapters and host limits.

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "log/log.hpp"
#include "tests/support/manager_view.hpp"
#include "core/net_config/build.hpp"
#include "core/net/doh.hpp"
#include "core/db/host_limits.hpp"
#include "core/net/interfaces.hpp"
#include "core/net/pac.hpp"
#include "tests/support/doh.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/proxies.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvane::test::HttpServer;
using orvane::test::run_coro;

// Both lookups answer with nothing, so a configuration built from this depends on the settings
// alone. With the real lookups, a proxy variable or an adapter on the test machine could change
// the expected values.
BuildEnvironment no_environment() {
  BuildEnvironment env;
  env.env = [](const char*) { return std::optional<std::string>(); };
  env.interface_address = [](std::string_view) { return std::optional<std::string>(); };
  return env;
}

TEST(ClientConfig, FromSettings) {
  struct Case {
    const char* settings;
    std::chrono::milliseconds connect;
    std::chrono::milliseconds read;
    bool verify;
  };
  // A value of the wrong type or range is ignored, not converted, and the default stands. The
  // string "90" for the read timeout gives 60 s, the default, and -3 and 1.5 also leave 15 s and
  // 60 s. For conn.verify_tls only the JSON boolean false turns checking off; the string "false"
  // leaves it on.
  const std::vector<Case> cases = {
      {"{}", 15s, 60s, true},
      {R"({"conn.connect_timeout":5,"conn.read_timeout":30})", 5s, 30s, true},
      {R"({"conn.connect_timeout":"15","conn.read_timeout":"90"})", 15s, 60s, true},
      {R"({"conn.connect_timeout":-3,"conn.read_timeout":1.5})", 15s, 60s, true},
      {R"({"conn.verify_tls":"false"})", 15s, 60s, true},
      {R"({"conn.verify_tls":false})", 15s, 60s, false},
  };
  for (const auto& c : cases) {
    const auto config = client_config(json::Value::parse(c.settings), no_environment());
    EXPECT_EQ(config.connect_timeout, c.connect) << c.settings;
    EXPECT_EQ(config.read_timeout, c.read) << c.settings;
    EXPECT_EQ(config.verify_tls, c.verify) << c.settings;
    // None of these settings names an adapter or a DNS provider, so both optionals must stay
    // empty.
    EXPECT_FALSE(config.local_address) << c.settings;
    EXPECT_FALSE(config.doh) << c.settings;
  }
}

TEST(ClientConfig, ProxyModes) {
  using Mode = ProxyRules::Mode;
  struct Case {
    const char* settings;
    Mode mode;
    const char* manual;  // the manual proxy's address, "" for none
    const char* bypass;
  };
  const std::vector<Case> cases = {
      {"{}", Mode::Environment, "", ""},
      {R"({"proxy.mode":"none"})", Mode::None, "", ""},
      {R"({"proxy.mode":"NONE"})", Mode::Environment, "", ""},
      {R"({"proxy.mode":"manual","proxy.url":""})", Mode::Environment, "", ""},
      {R"({"proxy.mode":"manual","proxy.url":"proxy.lan:3128"})", Mode::Manual, "http://proxy.lan:3128", ""},
      {R"({"proxy.mode":"manual","proxy.url":"10.0.0.1:8080"})", Mode::Manual, "http://10.0.0.1:8080", ""},
      {R"({"proxy.mode":"manual","proxy.url":"socks5://10.0.0.1"})", Mode::Manual, "socks5://10.0.0.1:1080", ""},
      {R"({"proxy.mode":"manual","proxy.url":"ftp://10.0.0.1"})", Mode::None, "", ""},
      {R"({"proxy.mode":"manual","proxy.url":"http://[::1"})", Mode::None, "", ""},
      {R"({"proxy.mode":"manual","proxy.url":"h:1","proxy.bypass":["a.lan"," .b.lan","10.0.0.0/8"]})", Mode::Manual,
       "http://h:1", "a.lan, .b.lan,10.0.0.0/8"},
      {R"({"proxy.mode":"manual","proxy.url":"h:1","proxy.bypass":"a.lan"})", Mode::Manual, "http://h:1", ""},
      {R"({"proxy.mode":"manual","proxy.url":"h:1","proxy.bypass":["a.lan",3]})", Mode::Manual, "http://h:1", ""},
      {R"({"proxy.mode":"pac","proxy.pac_url":""})", Mode::Environment, "", ""},
      {R"({"proxy.mode":"pac","proxy.pac_url":"http://127.0.0.1:1/p.pac"})", Mode::Pac, "", ""},
  };
  for (const auto& c : cases) {
    const auto config = client_config(json::Value::parse(c.settings), no_environment());
    EXPECT_EQ(config.proxy.mode, c.mode) << c.settings;
    EXPECT_EQ(config.proxy.manual ? config.proxy.manual->url : "", c.manual) << c.settings;
    EXPECT_EQ(config.proxy.bypass, c.bypass) << c.settings;
  }
}

// Records of the net module, collected from the first use on.
std::vector<std::pair<log::Level, std::string>>& net_log() {
  // The records are static because the sink stays registered after the test that installed it, and
  // it writes to them from then on. The lambda needs no capture, since static locals can be named
  // directly.
  static std::mutex mu;
  static std::vector<std::pair<log::Level, std::string>> records;
  // The initialiser of a static local runs once, so later calls reuse the same sink. A second sink
  // would store each message twice and break the tests that compare exact counts.
  static const bool installed = [] {
    log::add_sink([](const log::Record& r) {
      // Other modules log through the same sinks; without this filter their messages would be
      // counted too.
      if (r.target != "orvane_core::net") return;
      std::lock_guard lock(mu);
      records.emplace_back(r.level, std::string(r.message));
    });
    return true;
  }();
  (void)installed;
  return records;
}

TEST(ClientConfig, UnusableProxyMeansDirectAndIsLoggedAsAnError) {
  auto& records = net_log();
  // Earlier tests in the same process may already have logged here, so the list is emptied just
  // before the call whose messages are counted.
  records.clear();
  const auto config = client_config(json::Value{{"proxy.mode", "manual"}, {"proxy.url", "ftp://p.lan"}}, no_environment());
  EXPECT_EQ(config.proxy.mode, ProxyRules::Mode::None);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, log::Level::Error);
  EXPECT_EQ(records[0].second, "proxy.url is not a valid proxy address; connecting directly");

  records.clear();
  // The returned configuration is dropped because only the log matters here. Both conditions are
  // warnings, and the comparison by index fixes their order: certificate checking first, then the
  // adapter that is not found.
  client_config(json::Value{{"conn.verify_tls", false}, {"net.interface", "gone0"}}, no_environment());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], std::make_pair(log::Level::Warn, std::string("conn.verify_tls is off: certificates are not checked (the user's choice)")));
  EXPECT_EQ(records[1], std::make_pair(log::Level::Warn, std::string("the chosen network interface is not connected; using the default route")));
}

TEST(ClientConfig, ProxyCredentials) {
  auto env = no_environment();
  // The password is looked up under the fixed name "proxy"; any other name finds nothing, so a
  // wrong key would show up as an empty password below.
  env.secret = [](std::string_view ref) -> std::optional<std::string> {
    if (ref == "proxy") return "from-store";
    return std::nullopt;
  };
  // Credentials inside the address are percent-decoded, so u%20x becomes "u x" and p%40ss becomes
  // "p@ss". The empty proxy.username does not replace them, and the password is not "from-store",
  // so the stored one does not override the one in the address.
  auto config = client_config(
      json::Value::parse(R"({"proxy.mode":"manual","proxy.url":"http://u%20x:p%40ss@h:8","proxy.username":""})"), env);
  ASSERT_TRUE(config.proxy.manual);
  EXPECT_EQ(config.proxy.manual->url, "http://h:8");  // credentials never in the address
  EXPECT_EQ(config.proxy.manual->username, "u x");
  EXPECT_EQ(config.proxy.manual->password, "p@ss");

  // The address has no credentials here, so the user name comes from the settings and its password
  // from the store.
  config = client_config(json::Value::parse(R"({"proxy.mode":"manual","proxy.url":"h:8","proxy.username":"me"})"), env);
  EXPECT_EQ(config.proxy.manual->username, "me");
  EXPECT_EQ(config.proxy.manual->password, "from-store");

  env.secret = [](std::string_view) { return std::optional<std::string>(); };
  config = client_config(json::Value::parse(R"({"proxy.mode":"manual","proxy.url":"h:8","proxy.username":"me"})"), env);
  EXPECT_TRUE(config.proxy.manual->has_credentials);
  EXPECT_EQ(config.proxy.manual->password, "");  // nothing stored: an empty password
}

TEST(ClientConfig, ManualProxyOfOneDownload) {
  platform::MemoryCredentialStore store;
  ASSERT_TRUE(store.set("proxy", "secret"));
  // The settings hold a different mode, a user name and a bypass list, none of which may reach the
  // client: the given address alone decides. The store does hold a password under "proxy", so a
  // lookup would be able to succeed, and the zero count shows that none was made.
  const json::Value settings{{"proxy.mode", "pac"}, {"proxy.username", "me"}, {"proxy.bypass", {"a.lan"}}};
  auto client = set_manual_proxy(settings, "socks5h://10.1.1.1", store);
  EXPECT_EQ(client->config().proxy.mode, ProxyRules::Mode::Manual);
  EXPECT_EQ(client->config().proxy.manual->url, "socks5h://10.1.1.1:1080");
  EXPECT_FALSE(client->config().proxy.manual->has_credentials);
  EXPECT_EQ(client->config().proxy.bypass, "");
  EXPECT_EQ(store.get_count(), 0u);  // no user name: the store is not asked
}

TEST(ClientConfig, InterfaceBinding) {
  auto env = no_environment();
  // Only eth7 has an address. An unknown id and an empty id both leave local_address unset, so the
  // request is not bound to an adapter.
  env.interface_address = [](std::string_view id) -> std::optional<std::string> {
    if (id == "eth7") return "192.0.2.77";
    return std::nullopt;
  };
  EXPECT_EQ(client_config(json::Value{{"net.interface", "eth7"}}, env).local_address, "192.0.2.77");
  EXPECT_FALSE(client_config(json::Value{{"net.interface", "gone0"}}, env).local_address);
  EXPECT_FALSE(client_config(json::Value{{"net.interface", ""}}, env).local_address);
}

TEST(ClientConfig, DohProviders) {
  struct Case {
    const char* name;
    const char* url;
  };
  // Provider names must match exactly. A capital letter or a trailing space makes the name
  // unknown, and then DNS over HTTPS stays off instead of falling back to some provider.
  const std::vector<Case> cases = {
      {"cloudflare", "https://cloudflare-dns.com/dns-query"},
      {"google", "https://dns.google/dns-query"},
      {"quad9", "https://dns.quad9.net/dns-query"},
      {"Quad9", ""},
      {"cloudflare ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto config = client_config(json::Value{{"net.doh", c.name}}, no_environment());
    EXPECT_EQ(config.doh ? config.doh->url : "", c.url) << c.name;
    if (config.doh) {
      EXPECT_EQ(config.doh->resolve.size(), 1u);
    }
  }
}

TEST(ProxyAddress, Parsing) {
  struct Case {
    const char* text;
    const char* url;  // "" when unreadable
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"proxy.lan:3128", "http://proxy.lan:3128"},
      {"proxy.lan", "http://proxy.lan:80"},
      {"https://proxy.lan", "https://proxy.lan:443"},
      {"socks5://s", "socks5://s:1080"},
      {"socks5h://s:9", "socks5h://s:9"},
      {"socks4a://s", "socks4a://s:1080"},
      {"SOCKS4://S", "socks4://s:1080"},
      {"http://[::1]:8", "http://[::1]:8"},
      {"ftp://proxy.lan", ""},
      {"http://", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto target = parse_proxy_address(c.text);
    EXPECT_EQ(target ? target->url : "", c.url) << c.text;
  }
}

TEST(EnvironmentProxy, LowerCaseFirst) {
  // Only http is present in both spellings, and there the lower-case value must win. https and the
  // bypass list exist in upper case alone, which shows that the second spelling is still
  // consulted. A map stands in for the process environment, so the machine's own variables have no
  // effect.
  std::map<std::string, std::string> vars{{"http_proxy", "lower:1"},  {"HTTP_PROXY", "upper:1"},
                                          {"HTTPS_PROXY", "upper:2"}, {"all_proxy", "socks5://all"},
                                          {"NO_PROXY", "a.lan"}};
  auto rules = environment_proxy_rules([&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(rules.mode, ProxyRules::Mode::Environment);
  EXPECT_EQ(rules.http->url, "http://lower:1");
  EXPECT_EQ(rules.https->url, "http://upper:2");
  EXPECT_EQ(rules.all->url, "socks5://all:1080");
  EXPECT_EQ(rules.bypass, "a.lan");
}

// ---- PAC ----

TEST(Pac, FirstProxyOfTheAnswer) {
  struct Case {
    const char* answer;
    const char* proxy;  // "" for none
  };
  // Only the first entry counts. "DIRECT; PROXY a:1" therefore gives no proxy, although one
  // follows, and a leading SOCKS entry gives none either. The keyword is matched without regard to
  // case, extra spaces are dropped, and HTTPS yields the bare host and port just as PROXY does.
  const std::vector<Case> cases = {
      {"PROXY a:1; PROXY b:2", "a:1"},  {"PROXY a:1", "a:1"},  {"  PROXY   a:1 ;DIRECT", "a:1"},
      {"HTTPS s:443", "s:443"},         {"DIRECT", ""},        {"DIRECT; PROXY a:1", ""},
      {"", ""},                         {"SOCKS s:1080", ""},  {"proxy a:1", "a:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_pac_proxy(c.answer).value_or(""), c.proxy) << c.answer;
  }
}

TEST(Pac, EvaluationIsBoundedAndIsolated) {
  // The script calls dnsDomainIs without defining it, so the evaluator has to supply the PAC
  // helper functions. The answer comes back as the raw string; picking a proxy from it is left to
  // first_pac_proxy.
  const std::string pick = R"(function FindProxyForURL(url, host) {
    if (dnsDomainIs(host, ".corp")) return "PROXY p.corp:8080; DIRECT";
    return "DIRECT"; })";
  // Generous limits where the script must finish: forking is slow on a loaded machine.
  EXPECT_EQ(evaluate_pac(pick, "http://a.corp/x", "a.corp", 60s), "PROXY p.corp:8080; DIRECT");
  EXPECT_EQ(evaluate_pac(pick, "http://a.org/x", "a.org", 60s), "DIRECT");
  EXPECT_FALSE(evaluate_pac("function FindProxyForURL(", "http://a/", "a", 60s));  // not a script
  // The endless loop can end only through the 300 ms limit. The 5 s bound on the elapsed time is
  // loose enough for a slow machine, yet it fails if the call waits for the script.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(evaluate_pac("function FindProxyForURL(u, h) { for (;;) {} }", "http://a/", "a", 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A clock that moves only through advance, so expiry can be tested without waiting. The time point
// is shared: the function from clock() holds its own pointer to it, and a client built earlier
// sees every later advance.
struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1000h);
  PacCache::Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::seconds s) const { *now += s; }
};

class PacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The proxy's port is known only at run time, so the script is put together here, after the
    // members have been constructed. Its second entry points to port 1 and must not be the one
    // used, since the first entry decides.
    server_.serve("/proxy.pac", "function FindProxyForURL(url, host) {\n"
                                "  if (host == \"127.0.0.1\") return \"PROXY 127.0.0.1:" +
                                    std::to_string(proxy_.port()) + "; PROXY 127.0.0.1:1\";\n"
                                    "  return \"DIRECT\";\n}\n",
                  "application/x-ns-proxy-autoconfig");
  }

  SharedHttpClient pac_client() {
    BuildEnvironment env;
    env.pac_clock = clock_.clock();
    env.pac_evaluation_limit = std::chrono::seconds(60);  // a loaded test machine forks slowly
    return build_http_client(json::Value{{"proxy.mode", "pac"}, {"proxy.pac_url", server_.url("/proxy.pac")}}, env);
  }

  // The parameters are taken by value because they are then copied into the coroutine frame and
  // stay valid across each co_await, even when the caller passed a temporary string. Errors are
  // returned as text, so a failed request appears in the message of the failing check. The body is
  // limited to 1 MiB.
  asio::awaitable<std::string> echo(SharedHttpClient client, std::string url) {
    CancellationToken token;
    HttpRequest request;
    request.url = std::move(url);
    auto response = co_await client->send(std::move(request), token);
    if (!response) co_return "error: " + response.error().display();
    auto body = co_await response->read_all(token, 1 << 20);
    co_return body ? *body : "error: " + body.error().display();
  }

  std::string fetch_echo(const SharedHttpClient& client, const std::string& host) {
    return run_coro(io_, echo(client, "http://" + host + ":" + std::to_string(server_.port()) + "/echo"));
  }

  HttpServer server_;
  orvane::test::TinyProxy proxy_{"", ""};
  FakeClock clock_;
  asio::io_context io_;
};

TEST_F(PacTest, ScriptChoosesTheProxyOrDirect) {
  auto client = pac_client();
  const auto proxied = fetch_echo(client, "127.0.0.1");
  // The proxy leaves its name in the request that the server echoes back, which is the proof that
  // the request went through it.
  EXPECT_NE(proxied.find("(tinyproxy/"), std::string::npos) << proxied;
  const auto direct = fetch_echo(client, "localhost");
  EXPECT_EQ(direct.find("Via:"), std::string::npos) << direct;
  // An error text would contain no Via header either, so the check above could pass without any
  // request arriving. Finding the User-Agent shows that the server did answer.
  EXPECT_NE(direct.find("User-Agent: ORVANE"), std::string::npos) << direct;
  EXPECT_EQ(server_.hits("/proxy.pac"), 1u);  // the script is fetched once per client
}

TEST_F(PacTest, AnswersAreKeptPerHostFor300Seconds) {
  auto client = pac_client();
  // The cache belongs to the client's configuration, so this reference is valid only while client
  // is alive.
  auto& cache = *client->config().proxy.pac;
  fetch_echo(client, "127.0.0.1");
  EXPECT_EQ(cache.evaluations(), 1u);
  clock_.advance(299s);
  fetch_echo(client, "127.0.0.1");
  EXPECT_EQ(cache.evaluations(), 1u);
  fetch_echo(client, "localhost");  // another host: its own lookup
  EXPECT_EQ(cache.evaluations(), 2u);
  // The clock now stands 300 s after the first answer for 127.0.0.1. At 299 s that answer was
  // still reused; at exactly 300 s it has expired, and the third evaluation runs.
  clock_.advance(1s);
  const auto again = fetch_echo(client, "127.0.0.1");
  EXPECT_EQ(cache.evaluations(), 3u);
  EXPECT_NE(again.find("(tinyproxy/"), std::string::npos) << again;
}

TEST_F(PacTest, OversizedScriptIsNotRun) {
  // The script itself is valid and would choose the proxy. The padding alone is kPacScriptLimit
  // bytes, so together with the function the file is over the limit, and a script cut off at the
  // limit would still work if it were run. Hence both checks: no trace of the proxy, and no
  // evaluation.
  server_.serve("/huge.pac", "function FindProxyForURL(u, h) { return \"PROXY 127.0.0.1:" +
                                 std::to_string(proxy_.port()) + "\"; }\n" + std::string(kPacScriptLimit, ' '));
  BuildEnvironment env;
  env.pac_clock = clock_.clock();
  auto client = build_http_client(json::Value{{"proxy.mode", "pac"}, {"proxy.pac_url", server_.url("/huge.pac")}}, env);
  const auto body = fetch_echo(client, "127.0.0.1");
  EXPECT_EQ(body.find("(tinyproxy/"), std::string::npos) << body;
  EXPECT_EQ(client->config().proxy.pac->evaluations(), 0u);
}

TEST_F(PacTest, UnreachableScriptMeansDirectAndIsCachedToo) {
  BuildEnvironment env;
  env.pac_clock = clock_.clock();
  // A port on which nothing listens makes the download of the script fail, and the request must
  // then go out directly. evaluations() counts runs of a script, so it stays at 0 when there was
  // none to run.
  const orvane::test::ClosedPort closed;
  const auto missing = "http://127.0.0.1:" + std::to_string(closed.port()) + "/none.pac";
  auto client = build_http_client(json::Value{{"proxy.mode", "pac"}, {"proxy.pac_url", missing}}, env);
  const auto body = fetch_echo(client, "127.0.0.1");
  EXPECT_EQ(body.find("Via:"), std::string::npos) << body;
  EXPECT_NE(body.find("User-Agent"), std::string::npos) << body;
  fetch_echo(client, "127.0.0.1");
  EXPECT_EQ(client->config().proxy.pac->evaluations(), 0u);
}

// ---- DNS over HTTPS ----

class DohTest : public ::testing::Test {
 protected:
  // The override is set through a free function and is not tied to one client, so TearDown has to
  // clear it; otherwise later tests would still be sent to a resolver that no longer exists.
  void SetUp() override { set_doh_url_for_testing(resolver_.url()); }
  void TearDown() override { set_doh_url_for_testing(std::nullopt); }

  // Unlike the echo helper of the PAC tests, this keeps the error as a value, because a test below
  // checks its code and not just its text.
  asio::awaitable<proto::Result<std::string>> body_of(SharedHttpClient client, std::string url) {
    CancellationToken token;
    HttpRequest request;
    request.url = std::move(url);
    auto response = co_await client->send(std::move(request), token);
    if (!response) co_return std::unexpected(response.error());
    co_return co_await response->read_all(token, 1 << 20);
  }

  orvane::test::DohResolver resolver_{{{"files.orvane-test", {127, 0, 0, 1}}}};
  HttpServer files_;
  asio::io_context io_;
};

TEST_F(DohTest, NamesResolveThroughTheProvider) {
  auto client = build_http_client(json::Value{{"net.doh", "google"}, {"proxy.mode", "none"}}, no_environment());
  ASSERT_TRUE(client->config().doh);
  // The port comes from files_, while the name has to be resolved first. The expected five bytes
  // show that the request reached that server and not merely some address.
  auto body = run_coro(io_, body_of(client, "http://files.orvane-test:" + std::to_string(files_.port()) + "/bytes?n=5"));
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(*body, orvane::test::fixture_bytes(0, 5));
  EXPECT_GE(resolver_.queries(), 1);
}

TEST_F(DohTest, UnknownNameIsAConnectFailure) {
  auto client = build_http_client(json::Value{{"net.doh", "quad9"}, {"proxy.mode", "none"}}, no_environment());
  auto body = run_coro(io_, body_of(client, "http://unknown.orvane-test:" + std::to_string(files_.port()) + "/bytes?n=5"));
  ASSERT_FALSE(body);
  // A failed lookup has no code of its own: callers see the same "connect" code as for a
  // connection that could not be made.
  EXPECT_EQ(body.error().code(), "connect") << body.error().display();
}

TEST_F(DohTest, AddressesNeedNoQuery) {
  auto client = build_http_client(json::Value{{"net.doh", "cloudflare"}, {"proxy.mode", "none"}}, no_environment());
  auto body = run_coro(io_, body_of(client, files_.url("/bytes?n=3")));
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(resolver_.queries(), 0);
}

// ---- adapters ----

NetworkInterface adapter(std::string id, bool up, std::vector<std::string> addresses = {}) {
  NetworkInterface a;
  // The id is copied here and moved on the next line. Swapping the two would read a string that
  // has already been moved from.
  a.id = id;
  a.name = std::move(id);
  a.kind = "ethernet";
  a.up = up;
  a.addresses = std::move(addresses);
  return a;
}

TEST(Adapters, DisplayOrder) {
  struct Case {
    std::vector<NetworkInterface> in;
    std::vector<std::string> names;
  };
  // Adapters that are up come first, then names are compared without regard to case. In the first
  // case "ethernet" would sort before "Ethernet 2" by name, so the order there comes from the up
  // state. The x and X case shows the folding: plain byte order would put X first, while equal
  // keys keep their input order.
  const std::vector<Case> cases = {
      {{adapter("ethernet", false), adapter("Ethernet 2", true)}, {"Ethernet 2", "ethernet"}},
      {{adapter("b", true), adapter("A", true)}, {"A", "b"}},
      {{adapter("Éa", true), adapter("éb", true)}, {"Éa", "éb"}},
      {{adapter("x", true), adapter("X", true)}, {"x", "X"}},  // equal keys keep their order
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& a : sort_for_display(c.in)) names.push_back(a.name);
    EXPECT_EQ(names, c.names);
  }
  // The addresses inside an adapter are sorted too; here they are given in exactly the reverse of
  // the expected order.
  const auto sorted = sort_for_display({adapter("e", true, {"fe80::1", "192.0.2.9", "10.0.0.1"})});
  EXPECT_EQ(sorted[0].addresses, (std::vector<std::string>{"10.0.0.1", "192.0.2.9", "fe80::1"}));
}

TEST(Adapters, AddressToBindTo) {
  struct Case {
    std::vector<NetworkInterface> adapters;
    const char* want;  // "" for none
  };
  // An adapter counts only if its id matches and it is up, so a second entry with the same id can
  // still supply the address. Link-local IPv6 addresses are passed over, from fe80::1 up to
  // febf::1 near the end of that range, and so is text that is not an address. If nothing is left,
  // there is no address to bind to.
  const std::vector<Case> cases = {
      {{adapter("e", true, {"fe80::1", "192.0.2.1"})}, "192.0.2.1"},
      {{adapter("e", true, {"fe80::1", "2001:db8::5"})}, "2001:db8::5"},
      {{adapter("e", true, {"fe80::1"})}, ""},
      {{adapter("e", false, {"192.0.2.1"})}, ""},
      {{adapter("e", false, {"192.0.2.1"}), adapter("e", true, {"192.0.2.2"})}, "192.0.2.2"},
      {{adapter("f", true, {"192.0.2.1"})}, ""},
      {{adapter("e", true, {"bogus", "febf::1", "2001:db8::6"})}, "2001:db8::6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interface_address(c.adapters, "e").value_or(""), c.want);
  }
}

TEST(Adapters, MachineListHasNoLoopback) {
  // This reads the adapters of the machine running the test, so it can check only rules that hold
  // anywhere, not particular names. With no adapters the loop simply passes.
  for (const auto& a : list_network_interfaces()) {
    EXPECT_NE(a.id, "lo");
    EXPECT_EQ(a.id, a.name);
    for (const auto& address : a.addresses) {
      EXPECT_NE(address, "127.0.0.1");
      EXPECT_EQ(address.find('%'), std::string::npos);  // no zone index
    }
  }
}

// A request bound to an adapter's address leaves from it, as the server sees.
TEST(Adapters, BoundRequestLeavesFromTheAdapterAddress) {
  std::optional<NetworkInterface> chosen;
  for (const auto& a : list_network_interfaces()) {
    for (const auto& address : a.addresses) {
      // A colon appears in IPv6 text but not in IPv4 text, which is how the two are told apart.
      // The loops do not stop at the first match, so the last suitable adapter is used.
      if (a.up && address.find(':') == std::string::npos) chosen = a;
    }
  }
  if (!chosen) GTEST_SKIP() << "no adapter with an IPv4 address is up on this machine";
  // Listening on every address lets the server accept the connection whichever local address it
  // comes from.
  HttpServer server(HttpServer::Tls::Off, "0.0.0.0");
  asio::io_context io;
  // The default environment is needed here so that the adapter's real address is looked up;
  // no_environment() would report none and the request would go out unbound.
  auto client = build_http_client(json::Value{{"net.interface", chosen->id}, {"proxy.mode", "none"}}, BuildEnvironment{});
  ASSERT_TRUE(client->config().local_address);
  // The lambda captures nothing and takes its arguments by value. Captures would live in the
  // lambda object and not in the coroutine frame, so they could be gone when the coroutine
  // resumes.
  auto peer = [](SharedHttpClient client, std::string url) -> asio::awaitable<std::string> {
    CancellationToken token;
    HttpRequest request;
    request.url = std::move(url);
    auto response = co_await client->send(std::move(request), token);
    if (!response) co_return response.error().display();
    auto body = co_await response->read_all(token, 1000);
    co_return body ? *body : body.error().display();
  };
  const auto url = server.url("/peer");
  EXPECT_EQ(run_coro(io, peer(client, url)), *client->config().local_address);
  // The same request from an unbound client arrives from the loopback address, so the result above
  // is due to the binding and not to the route.
  EXPECT_EQ(run_coro(io, peer(static_http_client(), url)), "127.0.0.1");
}

// ---- host limits ----

class HostLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_database(dir_.path() / "orvane.db");
    ASSERT_TRUE(db) << db.error().display();
    db_ = std::move(*db);
  }
  // Writes a row directly, with any age, a zero count or a NULL limit, so the tests can start from
  // states that remember_host_limit would not produce on request. An existing row for the host is
  // replaced.
  void put(const std::string& host, std::optional<std::int64_t> max, std::int64_t learned) {
    auto stmt = db_.prepare("INSERT OR REPLACE INTO host_limits (host, max_conn, learned) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, host));
    if (max) {
      ASSERT_TRUE(stmt->bind_int64(2, *max));
    } else {
      ASSERT_TRUE(stmt->bind_null(2));
    }
    ASSERT_TRUE(stmt->bind_int64(3, learned));
    ASSERT_TRUE(stmt->run());
  }
  // Reads the stored time itself, because learned_host_limit returns only the limit and hides rows
  // that have expired. A missing row and a database error both give nullopt.
  std::optional<std::int64_t> learned_at(const std::string& host) {
    auto stmt = db_.prepare("SELECT learned FROM host_limits WHERE host=?1");
    if (!stmt || !stmt->bind_text(1, host)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto v = stmt->column_int64(0);
    return v ? std::optional(*v) : std::nullopt;
  }

  static constexpr std::int64_t kNow = 1'800'000'000;
  static constexpr std::int64_t kDay = 86400;
  // Members are destroyed in reverse order, so the database is closed before its directory is
  // removed. Keep dir_ above db_.
  orvane::test::TempDir dir_{"orvane-hosts-"};
  Database db_;
};

TEST_F(HostLimits, LearnLookUpAndExpire) {
  // The limit is stored per host name in lower case, without scheme, port or path. That is why the
  // http URL further down, with no port and another path, finds the same 4.
  const std::string url = "https://Files.Example.com:8443/a/b?c";
  EXPECT_FALSE(learned_host_limit(db_, url, kNow));
  remember_host_limit(db_, url, 4, kNow);
  EXPECT_EQ(learned_host_limit(db_, url, kNow), 4u);
  EXPECT_EQ(learned_host_limit(db_, "http://files.example.com/other", kNow), 4u);  // one row per host

  struct Case {
    std::int64_t old_count;
    std::int64_t age;
    std::uint32_t remembered;
    std::uint32_t stored;
  };
  // Within the window the smaller count wins: 4 stays when 6 is reported, and 2 replaces 4. After
  // 8 days the old 2 no longer holds and the reported 6 is taken, although it is larger.
  const std::vector<Case> cases = {
      {4, kDay, 6, 4},      // fresh: the smaller stays
      {4, kDay, 2, 2},
      {2, 8 * kDay, 6, 6},  // expired: the new count
  };
  for (const auto& c : cases) {
    put("h.example", c.old_count, kNow - c.age);
    remember_host_limit(db_, "http://h.example/", c.remembered, kNow);
    EXPECT_EQ(learned_host_limit(db_, "http://h.example/", kNow), c.stored) << c.old_count << " " << c.age;
    // The time is renewed even when the old count stays, so each report starts the window again.
    EXPECT_EQ(learned_at("h.example"), kNow);
  }
  put("old.example", 2, kNow - 8 * kDay);
  EXPECT_FALSE(learned_host_limit(db_, "http://old.example/", kNow));
  // A row whose age equals the window has already expired; one second younger, as in the last
  // check, it still counts.
  put("edge.example", 2, kNow - kHostLimitWindow);
  EXPECT_FALSE(learned_host_limit(db_, "http://edge.example/", kNow));
  put("edge.example", 2, kNow - kHostLimitWindow + 1);
  EXPECT_EQ(learned_host_limit(db_, "http://edge.example/", kNow), 2u);
}

TEST_F(HostLimits, FixedRowsAndOddValues) {
  // A learned time of 0 marks a fixed row. It does not expire, as the lookup 1000 days later
  // shows, and a new report changes neither its count nor its time. The time check is the telling
  // one, since the smaller count, 3, would win against 8 in any case.
  put("fixed.example", 3, 0);
  EXPECT_EQ(learned_host_limit(db_, "http://fixed.example/", kNow + 1000 * kDay), 3u);
  remember_host_limit(db_, "http://fixed.example/", 8, kNow);
  EXPECT_EQ(learned_host_limit(db_, "http://fixed.example/", kNow), 3u);
  EXPECT_EQ(learned_at("fixed.example"), 0);
  // A stored 0 is read as 1, so a host is not left without any connection.
  put("zero.example", 0, kNow);
  EXPECT_EQ(learned_host_limit(db_, "http://zero.example/", kNow), 1u);
  // NULL means that no limit is known. Such a row does not block learning: the next report fills
  // it in, even though there is no old count to compare with.
  put("null.example", std::nullopt, kNow);
  EXPECT_FALSE(learned_host_limit(db_, "http://null.example/", kNow));
  remember_host_limit(db_, "http://null.example/", 5, kNow);
  EXPECT_EQ(learned_host_limit(db_, "http://null.example/", kNow), 5u);
  // A data URL has no host to store a limit under, so the call has no effect and the lookup finds
  // nothing.
  remember_host_limit(db_, "data:text/plain,hi", 2, kNow);
  EXPECT_FALSE(learned_host_limit(db_, "data:text/plain,hi", kNow));
  EXPECT_EQ(host_key("http://[::1]:80/x"), "[::1]");
  EXPECT_FALSE(host_key("not a url"));
}

// ---- the manager's client ----

TEST(ManagerClient, RebuiltOnlyForNetworkSettings) {
  asio::io_context io;
  orvane::test::TempDir dir("orvane-mgr-");
  auto db = open_database(dir.path() / "orvane.db");
  ASSERT_TRUE(db);
  // Static, so the locks outlive the manager that is given them.
  static const PolicyLocks locks;
  auto manager = std::make_shared<ManagerCore>(io.get_executor(), dir.path(), std::move(*db), locks,
                                           std::make_unique<platform::MemoryCredentialStore>());
  auto& records = net_log();
  // Counts records that match in both level and full text, so other messages from the net module
  // do not disturb the numbers.
  const auto changed_notes = [&records] {
    return std::ranges::count(records, std::make_pair(log::Level::Info,
                                                      std::string("network settings changed; new downloads use them")));
  };
  // Cleared after the manager is built, so that only notes caused by the changes below are
  // counted.
  records.clear();
  auto first = manager->http_client();
  ASSERT_TRUE(first);
  ASSERT_TRUE(manager->set_settings(json::Value{{"speed.global_limit", 1000}}));
  // The same pointer must come back: speed.global_limit is not a network setting, so the client is
  // neither rebuilt nor announced.
  EXPECT_EQ(manager->http_client(), first);
  EXPECT_EQ(changed_notes(), 0);
  ASSERT_TRUE(manager->set_settings(json::Value{{"proxy.mode", "none"}}));
  // first is still held here, so its address cannot be reused and the comparison below really
  // tells two clients apart.
  auto second = manager->http_client();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->config().proxy.mode, ProxyRules::Mode::None);
  EXPECT_EQ(changed_notes(), 1);
  // Several network keys in one call: one note.
  ASSERT_TRUE(manager->set_settings(json::Value{{"conn.read_timeout", 30}, {"proxy.mode", "system"}, {"notify.sound", true}}));
  // The one call changed two network keys and one unrelated key, and the count of notes goes from
  // 1 to 2, not to 3.
  EXPECT_EQ(manager->http_client()->config().read_timeout, 30s);
  EXPECT_EQ(changed_notes(), 2);
}

}  // namespace
}  // namespace orvane::core::net
