// Site logins through the real engine and a real Secret Service: the password lives only in the
// keyring, goes only to the login's own host, never as Basic over plain http unless the login
// allows it, and never shows in an answer, the database, its journal or a log.

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/base64.hpp"
#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/keyring_session.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using Request = HttpServer::Request;
using Response = HttpServer::Response;

constexpr std::string_view kPassword = "Tr0ub4dor-site";
constexpr std::string_view kProxyPassword = "pr0xy-Secret";

Response challenge(std::string value) {
  Response r;
  r.status = 401;
  r.headers.emplace_back("WWW-Authenticate", std::move(value));
  return r;
}

// `file` behind a Digest login of ann; anything else gets the challenge.
HttpServer::Script behind_digest(const std::string& file) {
  return [=](const Request& req) {
    const auto auth = req.header("Authorization");
    if (auth && digest_answer_fits(*auth, req.method, "ann", "files", std::string(kPassword))) {
      return HttpServer::file_reply(req, file);
    }
    return challenge(R"(Digest realm="files", nonce="n-1", qop="auth")");
  };
}

HttpServer::Script behind_basic(const std::string& file) {
  const std::string expected = "Basic " + base::base64_encode("ann:" + std::string(kPassword));
  return [=](const Request& req) {
    if (req.header("Authorization") == expected) return HttpServer::file_reply(req, file);
    return challenge(R"(Basic realm="files")");
  };
}

class Logins : public EngineRpc {
 protected:
  void SetUp() override {
    dl_ = box_.root() / "dl";
    fs::create_directories(dl_);
    EngineRpc::SetUp();
    ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  }

  // The download's end: "completed" or "failed".
  std::string download(const std::string& url) {
    std::vector<json::Value> seen;
    const auto added = call("download.add", json::Value{{"url", url}, {"dir", dl_.string()}}, &seen);
    if (!added["result"].contains("id")) return "not added: " + added.dump();
    const std::string id = added["result"]["id"];
    std::string state;
    EXPECT_TRUE(seen_or_await(seen, [&](const json::Value& e) {
      if (e["type"] != "download.updated" || e["download"]["id"] != id) return false;
      state = e["download"]["state"];
      return state == "completed" || state == "failed";
    }));
    return state;
  }

  // Every file of the data folder (database, journal, logs) and the engine's output.
  std::string everything_written() {
    std::string all = engine_->output();
    for (const auto& entry : fs::recursive_directory_iterator(box_.data_dir())) {
      if (entry.is_regular_file()) all += read_file(entry.path());
    }
    return all;
  }

  fs::path dl_;
};

class LoginsInKeyring : public Logins {
 protected:
  void SetUp() override {
    // Outside the session the test only starts its own run inside one.
    if (!in_keyring_session()) return;
    keyring_.emplace();
    ASSERT_TRUE(keyring_->ready()) << "gnome-keyring-daemon did not take the Secret Service name";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    box_.set("DBUS_SESSION_BUS_ADDRESS", std::string(bus));
    Logins::SetUp();
  }

  // Runs the current test again inside a private session bus; false when this is that run.
  bool rerun_in_session() {
    if (in_keyring_session()) return false;
    if (!keyring_tools_present()) {
      ADD_FAILURE() << "needs dbus-run-session and gnome-keyring-daemon (Debian packages dbus, gnome-keyring)";
      return true;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    EXPECT_EQ(rerun_in_keyring_session(name), 0) << "the run under dbus-run-session failed; its output is above";
    return true;
  }

  std::optional<UnlockedKeyring> keyring_;
};

TEST_F(LoginsInKeyring, SavedLoginsLogInOnlyWhereTheyMayAndThePasswordStaysInTheKeyring) {
  if (rerun_in_session()) return;
  const std::string file = fixture_bytes(0, 200'000);
  HttpServer own;
  HttpServer other(HttpServer::Tls::Off, "127.0.0.2");
  own.script("/digest.bin", behind_digest(file));
  own.script("/basic.bin", behind_basic(file));
  other.script("/away.bin", behind_digest(file));
  own.script("/moved.bin", [&](const Request&) {
    Response r;
    r.status = 302;
    r.headers.emplace_back("Location", other.url("/away.bin"));
    return r;
  });

  const auto saved = call("logins.set", json::Value{{"pattern", " 127.0.0.1 "}, {"username", " ann "}, {"password", kPassword}});
  ASSERT_TRUE(saved["result"].contains("id")) << saved.dump();
  const auto id = saved["result"]["id"].get<std::int64_t>();
  const auto listed = call("logins.list", nullptr);
  EXPECT_EQ(listed["result"], json::Value::array({json::Value{
                                  {"cleartext", false}, {"id", id}, {"pattern", "127.0.0.1"}, {"username", "ann"}}}))
      << listed.dump();

  // Refusals, in the words clients show.
  const struct {
    json::Value params;
    json::Value error;
  } refusals[] = {
      {{{"pattern", "127.0.0.1:80"}, {"username", "ann"}},
       {{"code", -32000},
        {"message", "the site must be a host such as files.example.com or *.files.example.com"},
        {"reason", "invalid"}}},
      {{{"pattern", "a.example"}, {"username", "  "}},
       {{"code", -32000}, {"message", "the user name is empty"}, {"reason", "invalid"}}},
      {{{"id", 999}, {"pattern", "a.example"}, {"username", "u"}},
       {{"code", -32000}, {"message", "not found: 999"}, {"reason", "not_found"}}},
  };
  for (const auto& r : refusals) EXPECT_EQ(call("logins.set", r.params)["error"], r.error) << r.params.dump();

  EXPECT_EQ(download(own.url("/digest.bin")), "completed");
  EXPECT_TRUE(read_file(dl_ / "digest.bin") == file);
  // Basic over plain http shows the password to the path: refused until the login allows it.
  EXPECT_EQ(download(own.url("/basic.bin")), "failed");
  for (const auto& req : own.requests("/basic.bin")) EXPECT_FALSE(req.header("Authorization"));
  ASSERT_EQ(call("logins.set", json::Value{{"id", id}, {"pattern", "127.0.0.1"}, {"username", "ann"}, {"cleartext", true}})
                ["result"]["id"],
            id);
  EXPECT_EQ(download(own.url("/basic.bin")), "completed") << "the stored password stays when none is given";
  // A redirect to another host takes no credentials along.
  EXPECT_EQ(download(own.url("/moved.bin")), "failed");
  EXPECT_FALSE(other.requests("/away.bin").empty());
  for (const auto& req : other.requests("/away.bin")) EXPECT_FALSE(req.header("Authorization"));

  // The proxy password: none to delete is the store's refusal.
  const json::Value keychain_failed{{"code", -32000}, {"message", "server: keychain_failed"}, {"reason", "keychain_failed"}};
  EXPECT_EQ(call("logins.setProxyPassword", json::Value::object())["error"], keychain_failed);
  EXPECT_EQ(call("logins.setProxyPassword", json::Value{{"password", kProxyPassword}})["result"]["ok"], true);
  EXPECT_EQ(call("logins.setProxyPassword", json::Value{{"password", ""}})["result"]["ok"], true);
  EXPECT_EQ(call("logins.setProxyPassword", json::Value{{"password", 5}})["error"], keychain_failed);

  EXPECT_EQ(call("logins.delete", json::Value{{"id", id}})["result"]["ok"], true);
  EXPECT_EQ(call("logins.list", nullptr)["result"], json::Value::array());
  EXPECT_EQ(call("logins.delete", json::Value{{"id", id}})["result"]["ok"], true);
  EXPECT_EQ(download(own.url("/digest.bin")), "failed") << "a deleted login is never used";

  const std::string written = everything_written();
  EXPECT_EQ(written.find(kPassword), std::string::npos) << "the site password was written in the clear";
  EXPECT_EQ(written.find(kProxyPassword), std::string::npos) << "the proxy password was written in the clear";
}

TEST_F(Logins, WithoutASecretServiceAPasswordIsRefusedAndNoLoginIsUsed) {
  const std::string file = fixture_bytes(0, 1000);
  HttpServer server;
  server.script("/digest.bin", behind_digest(file));
  const json::Value keychain_failed{{"code", -32000}, {"message", "server: keychain_failed"}, {"reason", "keychain_failed"}};
  EXPECT_EQ(call("logins.set", json::Value{{"pattern", "127.0.0.1"}, {"username", "ann"}, {"password", kPassword}})["error"],
            keychain_failed);
  // The row stays without a password, and so is never sent.
  EXPECT_EQ(call("logins.list", nullptr)["result"].size(), 1u);
  EXPECT_EQ(download(server.url("/digest.bin")), "failed");
  EXPECT_EQ(call("logins.setProxyPassword", json::Value{{"password", kProxyPassword}})["error"], keychain_failed);
  // A password written into the proxy's address stays in memory; answers and files show "***".
  const auto set = call("settings.set", json::Value{{"values", {{"proxy.url", "http://pu:" + std::string(kProxyPassword) + "@proxy.test:3128"}}}});
  EXPECT_EQ(set["result"]["ok"], true) << set.dump();
  const auto got = call("settings.get", json::Value{{"keys", json::Value::array({"proxy.url"})}});
  EXPECT_EQ(got["result"]["proxy.url"], "http://pu:***@proxy.test:3128/") << got.dump();
  const std::string written = everything_written();
  EXPECT_EQ(written.find(kPassword), std::string::npos);
  EXPECT_EQ(written.find(kProxyPassword), std::string::npos);
}

}  // namespace
}  // namespace orvane::test
