// The sandbox of one export call: limits, fuel, host functions and the restricted fetch, against
// modules compiled from tests/core/plugins/wat and a real nginx on 127.0.0.1.

#include <cstring>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/plugins/patterns.hpp"
#include "core/plugins/runtime.hpp"
#include "tests/core/plugins/plugin_fixture.hpp"
#include "tests/support/doh.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/nginx.hpp"

namespace orvane::test {
namespace {

namespace asio = boost::asio;
using core::plugins::call_plugin_export;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string error_of(const proto::Result<std::string>& r) { return r ? std::string("<ok>") : r.error().display(); }

// Reads the first n 32-bit numbers a fixture left at the start of its output. WebAssembly memory
// is little-endian, so the plain copy suits a little-endian machine. An output shorter than n * 4
// bytes gives zeros instead of a read past its end.
std::vector<std::int32_t> codes(const std::string& output, std::size_t n) {
  std::vector<std::int32_t> out(n);
  if (output.size() >= n * 4) std::memcpy(out.data(), output.data(), n * 4);
  return out;
}

// One export call that must fail. The flag decides whether an input is passed at all, which is not
// the same as passing an empty one: with an input the plugin must also export alloc.
struct FailureCase {
  const char* fixture;
  const char* export_name;
  bool with_input;
  const char* error;  // the whole display text, or its start when it ends in "..."
};

class PluginFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PluginFailure, EndsTheCallWithItsText) {
  const auto& c = GetParam();
  const std::string input = "x";
  // The handle made here is a temporary that lives until the end of the whole expression, so the
  // plugin outlasts the call. No client is given, so these calls have no way to fetch.
  auto out = call_plugin_export(*fixture_plugin(c.fixture), std::nullopt, c.export_name, c.with_input ? &input : nullptr);
  std::string want = c.error;
  if (want.ends_with("...")) {
    // Drops the three dots and compares the start: "plugin: t: ..." checks no more than "plugin:
    // t: ".
    EXPECT_THAT(error_of(out), StartsWith(want.substr(0, want.size() - 3)));
  } else {
    EXPECT_EQ(error_of(out), want);
  }
}

// The cases cover fuel, size limits, imports, the output range and host functions given bad
// ranges. A module over a limit fails by its declared initial size: 1025 pages against 1024, which
// is 64 MiB. The "exact" case fails only because it passes an input and the fixture has no alloc;
// the same export succeeds without one further down. Some texts name the plugin id and some do
// not, and the comparison holds both forms fixed.
INSTANTIATE_TEST_SUITE_P(
    Sandbox, PluginFailure,
    ::testing::Values(
        FailureCase{"spin", "manifest", false, "plugin: t: out of fuel"},
        FailureCase{"spin", "resolve", true, "plugin: t: out of fuel"},
        FailureCase{"spin_start", "manifest", false, "plugin: t: out of fuel"},
        FailureCase{"recurse", "manifest", false, "plugin: t: out of fuel"},
        FailureCase{"big_memory", "manifest", false,
                    "plugin: t: the memory's initial size of 1025 pages is over the limit of 1024 pages"},
        FailureCase{"huge_table", "manifest", false,
                    "plugin: t: the table's initial size of 4294967295 elements is over the limit of 10000000 elements"},
        FailureCase{"foreign_import", "manifest", false, "plugin: t: unknown import \"env.now\""},
        FailureCase{"unknown_import", "manifest", false, "plugin: t: unknown import \"orvane.exec\""},
        FailureCase{"wrong_signature", "manifest", false, "plugin: t: ..."},
        FailureCase{"no_memory", "manifest", false, "plugin: the plugin exports no memory"},
        FailureCase{"output", "over", false, "plugin: output too large"},
        FailureCase{"output", "outside", false, "plugin: out of bounds memory access..."},
        FailureCase{"output", "high", false, "plugin: out of bounds memory access..."},
        FailureCase{"output", "traps", false, "plugin: t: unreachable..."},
        FailureCase{"output", "wrong", false, "plugin: t: the export \"wrong\" has another signature"},
        FailureCase{"output", "nothing", false, "plugin: t: the plugin has no export \"nothing\""},
        FailureCase{"output", "exact", true, "plugin: t: the plugin has no export \"alloc\""},
        FailureCase{"fetch", "get_outside", true, "plugin: t: out of bounds memory access..."},
        FailureCase{"fetch", "log_outside", true, "plugin: t: out of bounds memory access..."}));

TEST(PluginSandbox, LogWithoutMemoryDuringTheManifestCallNamesNoId) {
  auto out = call_plugin_export(*fixture_plugin("no_memory", {}, ""), std::nullopt, "logs", nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), proto::ErrorKind::Plugin);
  // The second "plugin:" stands where the other errors have an id, as in "plugin: t:". The text
  // also differs from that of the no_memory case in the table, which calls another export.
  EXPECT_EQ(out.error().display(), "plugin: plugin: no memory");
}

TEST(PluginSandbox, OutputUpToTheLimitIsCopiedOut) {
  auto plugin = fixture_plugin("output");
  auto exact = call_plugin_export(*plugin, std::nullopt, "exact", nullptr);
  ASSERT_TRUE(exact) << error_of(exact);
  // This is 1 MiB, the largest output that passes; the "over" export in the table fails with
  // "output too large".
  EXPECT_EQ(exact->size(), 1'048'576u);
  auto empty = call_plugin_export(*plugin, std::nullopt, "empty", nullptr);
  ASSERT_TRUE(empty) << error_of(empty);
  EXPECT_EQ(*empty, "");
}

TEST(PluginSandbox, GrowthPastTheLimitGivesMinusOneAndRunsOn) {
  auto grown = call_plugin_export(*fixture_plugin("grow"), std::nullopt, "manifest", nullptr);
  ASSERT_TRUE(grown) << error_of(grown);
  // The -1 is the usual WebAssembly answer to a refused growth, not a trap. The second number
  // shows that the module went on and returned normally afterwards.
  EXPECT_EQ(codes(*grown, 2), (std::vector<std::int32_t>{-1, 1}));
  auto table = call_plugin_export(*fixture_plugin("table_grow"), std::nullopt, "manifest", nullptr);
  ASSERT_TRUE(table) << error_of(table);
  EXPECT_EQ(codes(*table, 1), std::vector<std::int32_t>{-1});
}

TEST(PluginSandbox, EveryCallStartsFromTheModulesInitialState) {
  // "grow" leaves its memory grown; a second call sees the first pages again, so it grows alike.
  auto plugin = fixture_plugin("grow");
  // Both calls share one compiled module, so equal results mean that the memory belongs to the
  // call and not to the plugin.
  auto first = call_plugin_export(*plugin, std::nullopt, "manifest", nullptr);
  auto second = call_plugin_export(*plugin, std::nullopt, "manifest", nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
}

// ---- fetches ----

class PluginFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = std::make_unique<Nginx>();  // shared by the suite: one start for all its cases
    nginx_->put("hello.txt", "hello");
    nginx_->put("empty.txt", "");
    // One file of exactly the largest body and one a single byte longer, so the test meets both
    // sides of the limit.
    nginx_->put("limit.bin", std::string(core::plugins::kMaxFetchBody, 'a'));
    nginx_->put("over.bin", std::string(core::plugins::kMaxFetchBody + 1, 'a'));
  }
  static void TearDownTestSuite() {
    // Stops the server here, while the test program is still running, and does not leave it to the
    // destruction of static objects at exit.
    nginx_.reset();
  }

  void SetUp() override {
    core::plugins::allow_local_plugin_hosts(true);
    // call_plugin_export hands its result back directly, so the test thread waits while a fetch is
    // under way. The client's network work therefore needs another thread to run on, or the call
    // would never end.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The switch is global, so it goes back off before another test can depend on it. Releasing
    // the work guard then lets run() return once nothing is pending; joining first would wait
    // forever. The thread has to end before io_ is destroyed.
    core::plugins::allow_local_plugin_hosts(false);
    work_.reset();
    thread_.join();
  }

  core::plugins::PluginClient client() {
    return {std::make_shared<const core::net::HttpClient>(core::net::ClientConfig{}), io_.get_executor()};
  }

  // Calls one export of the "fetch" fixture under a given host list. Without a client the call
  // gets nullopt, the same as a manifest call.
  proto::Result<std::string> run(const std::string& export_name, const std::string& input,
                                 std::vector<std::string> hosts = {"127.0.0.1"}, bool with_client = true) {
    auto plugin = fixture_plugin("fetch", std::move(hosts));
    std::optional<core::plugins::PluginClient> c;
    if (with_client) c = client();
    return call_plugin_export(*plugin, c, export_name, &input);
  }

  static std::unique_ptr<Nginx> nginx_;
  asio::io_context io_;
  // Keeps io_.run() from returning while no fetch is pending; declared after io_ because it is
  // built from it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

std::unique_ptr<Nginx> PluginFetch::nginx_;

TEST_F(PluginFetch, GivesTheLengthOrMinusTheStatusAndHandsTheBodyToRead) {
  struct Case {
    std::string path;
    std::int32_t code;
  };
  // A served page gives its body length, so 5 for "hello" and 0 for an empty file. An HTTP error
  // gives the negated status, and a body one byte over the limit gives -2, not a cut text.
  for (const auto& c : std::vector<Case>{{"/hello.txt", 5},
                                         {"/empty.txt", 0},
                                         {"/missing", -404},
                                         {"/limit.bin", static_cast<std::int32_t>(core::plugins::kMaxFetchBody)},
                                         {"/over.bin", -2}}) {
    SCOPED_TRACE(c.path);
    auto out = run("code", nginx_->url(c.path));
    ASSERT_TRUE(out) << error_of(out);
    EXPECT_EQ(codes(*out, 1)[0], c.code);
  }
  auto hello = run("resolve", nginx_->url("/hello.txt"));
  ASSERT_TRUE(hello);
  // The fixture puts the four-byte code first and the body after it, so the text starts at offset
  // 4.
  EXPECT_EQ(hello->substr(4), "hello");
}

TEST_F(PluginFetch, RefusesWhatTheManifestDoesNotAllow) {
  struct Case {
    const char* what;
    std::string address;
    std::vector<std::string> hosts;
    bool with_client;
  };
  const auto ok = nginx_->url("/hello.txt");
  // The address works in the cases that use "ok", so the host list or the lack of a client is the
  // one thing that can cause the refusal there. The last two addresses fail although their host
  // list is in order or does not matter.
  for (const auto& c : std::vector<Case>{{"host not listed", ok, {"example.com"}, true},
                                         {"no hosts at all", ok, {}, true},
                                         {"ftp", "ftp://127.0.0.1/hello.txt", {"127.0.0.1"}, true},
                                         {"not an address", "hello", {"127.0.0.1"}, true},
                                         {"no client (the manifest call)", ok, {"127.0.0.1"}, false}}) {
    SCOPED_TRACE(c.what);
    const auto before = PluginLog::get().size();
    auto out = run("resolve", c.address, c.hosts, c.with_client);
    ASSERT_TRUE(out) << error_of(out);
    // A refusal is a code for the plugin to handle: it gets -1 and the export still returns
    // normally, which is why the call itself must succeed.
    EXPECT_EQ(codes(*out, 1)[0], -1);
    const auto lines = PluginLog::get().since(before);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    // The same message serves each reason, so the url and plugin fields are what a log reader has
    // to go on.
    EXPECT_EQ(lines[0].message, "plugin fetch refused (host not in its manifest, or too many fetches)");
    EXPECT_EQ(lines[0].field("plugin"), "t");
    EXPECT_EQ(lines[0].field("url"), c.address);
  }
}

TEST_F(PluginFetch, ThisMachineIsRefusedUnlessTestsAllowIt) {
  // Undoes what SetUp switched on. The host list does allow the address, once literally and once
  // by wildcard, so the refusal must come from the rule about this machine.
  core::plugins::allow_local_plugin_hosts(false);
  for (const char* host : {"127.0.0.1", "*.0.0.1"}) {
    auto out = run("resolve", nginx_->url("/hello.txt"), {host});
    ASSERT_TRUE(out) << error_of(out);
    EXPECT_EQ(codes(*out, 1)[0], -1) << host;
  }
}

// A manifest host whose name the resolver answers with 127.0.0.2, where a server counts its
// connections: refused before any connection unless tests let plugins reach this machine.
TEST_F(PluginFetch, ANameThatResolvesToThisMachineIsRefusedBeforeConnecting) {
  // The name is on the plugin's host list and only its resolved address points at this machine, so
  // checking the text of the url cannot catch it.
  DohResolver resolver({{"files.orvane-test", {127, 0, 0, 2}}});
  HttpServer inside(HttpServer::Tls::Off, "127.0.0.2");
  inside.serve("/hello.txt", "hello");
  core::net::ClientConfig config;
  config.doh = core::net::DohSettings{resolver.url(), {}, false};
  const core::plugins::PluginClient resolving{std::make_shared<const core::net::HttpClient>(std::move(config)),
                                              io_.get_executor()};
  const std::string url = "http://files.orvane-test:" + std::to_string(inside.port()) + "/hello.txt";
  struct Case {
    const char* what;
    bool local_allowed;
    std::int32_t code;
    std::size_t connections;  // the server's count after the fetch
  };
  // The refused case has to come first, as the server's count adds up: 0 after it, then 1 after
  // the allowed fetch. The code is -2 and not -1 because the url passes the host check and the
  // fetch fails later, once the name is resolved.
  for (const auto& c : {Case{"refused", false, -2, 0}, Case{"allowed for tests", true, 5, 1}}) {
    SCOPED_TRACE(c.what);
    core::plugins::allow_local_plugin_hosts(c.local_allowed);
    auto plugin = fixture_plugin("fetch", {"files.orvane-test"});
    auto out = call_plugin_export(*plugin, resolving, "code", &url);
    ASSERT_TRUE(out) << error_of(out);
    EXPECT_EQ(codes(*out, 1)[0], c.code);
    EXPECT_EQ(inside.connections(), c.connections);
  }
  EXPECT_GE(resolver.queries(), 2);  // the name was resolved both times
}

TEST_F(PluginFetch, ServesThirtyTwoFetchesPerCall) {
  const auto before = PluginLog::get().size();
  // The second call must get its full 32 again, so the allowance belongs to one call and not to
  // the plugin.
  for (int call = 0; call < 2; ++call) {
    auto out = run("many", nginx_->url("/hello.txt"));
    ASSERT_TRUE(out) << error_of(out);
    const auto got = codes(*out, 40);
    EXPECT_EQ(std::count(got.begin(), got.begin() + 32, 5), 32) << "call " << call;
    // The fixture tries 40 fetches: the first 32 return 5, the length of "hello", and the other 8
    // are refused with -1. Each refusal logs one warning, so two calls leave 16.
    EXPECT_EQ(std::count(got.begin() + 32, got.end(), -1), 8) << "call " << call;
  }
  const auto lines = PluginLog::get().since(before);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.level == log::Level::Warn; }), 16);
}

TEST_F(PluginFetch, ARefusedFetchLeavesTheEarlierBodyPending) {
  auto out = run("keep", nginx_->url("/hello.txt"));
  ASSERT_TRUE(out) << error_of(out);
  // The first fetch succeeds and the second is refused. The body of the first must still be there
  // to read, and it starts at offset 8, behind the two four-byte codes.
  EXPECT_EQ(codes(*out, 2), (std::vector<std::int32_t>{5, -1}));
  EXPECT_EQ(out->substr(8), "hello");
}

TEST_F(PluginFetch, ABodyThatDoesNotFitTrapsTheCall) {
  auto out = run("read_outside", nginx_->url("/hello.txt"));
  // Unlike a refused or failed fetch, which hands the plugin a negative code, a bad target range
  // ends the whole call with an error.
  EXPECT_THAT(error_of(out), StartsWith("plugin: t: out of bounds memory access"));
}

TEST_F(PluginFetch, RedirectsAreFollowedOnlyToListedHosts) {
  HttpServer server;
  server.script("/away", [&](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 302;
    r.headers = {{"Location", "http://localhost:" + std::to_string(server.port()) + "/bytes?n=3"}};
    return r;
  });
  server.script("/near", [&](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 302;
    r.headers = {{"Location", "/bytes?n=3"}};
    return r;
  });
  auto away = run("resolve", server.url("/away"));
  ASSERT_TRUE(away) << error_of(away);
  EXPECT_EQ(codes(*away, 1)[0], -2);
  // Shows that the target was not contacted at all, beyond the result being an error. It has to be
  // checked before the "/near" run, which does reach "/bytes".
  EXPECT_EQ(server.hits("/bytes"), 0u);
  auto near = run("resolve", server.url("/near"));
  ASSERT_TRUE(near) << error_of(near);
  // The relative target stays on the listed host, so the redirect is followed and gives the length
  // of the three bytes asked for.
  EXPECT_EQ(codes(*near, 1)[0], 3);
}

TEST_F(PluginFetch, LogWritesTheTextWithThePluginsId) {
  const auto before = PluginLog::get().size();
  // The two bytes of the accented letter are valid UTF-8 and must be kept; the lone 0xff is not,
  // and comes out as the replacement character U+FFFD, three bytes long.
  auto out = run("say", std::string("caf\xc3\xa9 \xff"));
  ASSERT_TRUE(out) << error_of(out);
  const auto lines = PluginLog::get().since(before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].message, "caf\xc3\xa9 \xef\xbf\xbd");
  EXPECT_EQ(lines[0].field("plugin"), "t");
}

TEST_F(PluginFetch, AHostTextIsCutAtSixtyFourKiB) {
  std::string address = nginx_->url("/");
  // Pads to 70,000 bytes in total, however long the server's own address is. It is used as a text
  // to log and is not fetched.
  address += std::string(70'000 - address.size(), 'a');
  const auto before = PluginLog::get().size();
  auto out = run("say", address);
  ASSERT_TRUE(out) << error_of(out);
  const auto lines = PluginLog::get().since(before);
  ASSERT_EQ(lines.size(), 1u);
  // The text is plain ASCII, so the cut falls between characters and the size is exactly 64 KiB.
  // An over-long text is shortened and the call still succeeds.
  EXPECT_EQ(lines[0].message.size(), 65'536u);
}

}  // namespace
}  // namespace orvane::test
