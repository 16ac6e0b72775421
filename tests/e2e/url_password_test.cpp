// A password written in a download's address or mirror: the transfer logs in with it, while the
// engine's answers, its events and its database file only ever show "user:***@".

#include <algorithm>
#include <filesystem>

#include "base/base64.hpp"
#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// The file behind a Basic login of `user` and `password`; anything else gets the challenge.
HttpServer::Script behind_login(const std::string& user, const std::string& password, const std::string& file) {
  const std::string expected = "Basic " + base::base64_encode(user + ":" + password);
  return [=](const HttpServer::Request& req) {
    if (req.header("Authorization") == expected) return HttpServer::file_reply(req, file);
    HttpServer::Response r;
    r.status = 401;
    r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"files\"");
    return r;
  };
}

// The URL's userinfo, as the engine shows it.
std::string shown(const HttpServer& server, const std::string& user, const std::string& path) {
  return "http://" + user + ":***@" + server.base_url().substr(7) + path;
}

class UrlPassword : public EngineRpc {
 protected:
  void SetUp() override {
    dl_ = box_.root() / "dl";
    fs::create_directories(dl_);
    EngineRpc::SetUp();
  }

  // The database and its journal as they lie on disk.
  std::string stored_bytes() const {
    std::string bytes;
    for (const char* name : {"orvane.db", "orvane.db-wal"}) {
      if (fs::exists(box_.data_dir() / name)) bytes += read_file(box_.data_dir() / name);
    }
    return bytes;
  }

  fs::path dl_;
};

TEST_F(UrlPassword, TheTransferLogsInWhileEveryAnswerAndTheDatabaseHideThePassword) {
  // Several 2 MiB units, so the ranges go to the mirror too.
  const std::string file = fixture_bytes(0, (9 << 20) + 321);
  HttpServer main_server;
  HttpServer mirror_server(HttpServer::Tls::Off, "127.0.0.2");
  main_server.script("/f.bin", behind_login("user", "pa55", file));
  mirror_server.script("/f.bin", behind_login("m", "mirr0r", file));
  const std::string address = "http://user:pa55@" + main_server.base_url().substr(7) + "/f.bin";
  const std::string mirror = "http://m:mirr0r@" + mirror_server.base_url().substr(7) + "/f.bin";
  const std::string shown_address = shown(main_server, "user", "/f.bin");
  const std::string shown_mirror = shown(mirror_server, "m", "/f.bin");
  ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);

  std::vector<json::Value> seen;
  const auto added = call("download.add",
                          json::Value{{"url", address}, {"dir", dl_.string()}, {"mirrors", json::Value::array({mirror})}},
                          &seen);
  ASSERT_TRUE(added["result"].contains("id")) << added.dump();
  const std::string id = added["result"]["id"];
  ASSERT_TRUE(seen_or_await(seen, [&](const json::Value& e) {
    return e["type"] == "download.updated" && e["download"]["id"] == id &&
           (e["download"]["state"] == "completed" || e["download"]["state"] == "failed");
  }));

  const auto got = call("download.get", json::Value{{"id", id}})["result"];
  EXPECT_EQ(got["state"], "completed") << got.dump();
  EXPECT_TRUE(read_file(dl_ / "f.bin") == file) << "the file differs from the server's";
  EXPECT_EQ(got["url"], shown_address);
  EXPECT_EQ(got["mirrors"], json::Value::array({shown_mirror}));
  EXPECT_EQ(got["final_url"], main_server.url("/f.bin"));
  const auto listed = call("download.list", nullptr)["result"];
  ASSERT_EQ(listed["total"], 1) << listed.dump();
  EXPECT_EQ(listed["items"][0]["url"], shown_address);

  std::vector<std::string> answers{got.dump(), listed.dump()};
  for (const auto& e : seen) answers.push_back(e.dump());
  for (const auto& text : answers) {
    EXPECT_EQ(text.find("pa55"), std::string::npos) << text;
    EXPECT_EQ(text.find("mirr0r"), std::string::npos) << text;
  }
  const std::string stored = stored_bytes();
  EXPECT_NE(stored.find(shown_address), std::string::npos) << "the row holds the shown address";
  EXPECT_EQ(stored.find("pa55"), std::string::npos) << "the password is in the database file";
  EXPECT_EQ(stored.find("mirr0r"), std::string::npos) << "the mirror's password is in the database file";

  // Both servers saw only logged-in range requests after their first answer.
  EXPECT_GE(mirror_server.requests("/f.bin").size(), 1u) << "the mirror served no range";
  for (const auto* server : {&main_server, &mirror_server}) {
    for (const auto& req : server->requests("/f.bin")) EXPECT_TRUE(req.header("Authorization")) << req.path;
  }
}

}  // namespace
}  // namespace orvane::test
