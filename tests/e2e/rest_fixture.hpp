#pragma once
// The REST listener of a real engine: the engine runs with a keyring of its own (the token lives
// in the credential store), the API is turned on through the socket, and requests go out through
// the curl program, as a script's would.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/ports.hpp"

namespace orvane::test {

struct HttpAnswer {
  int curl_exit = -1;  // 0 when an answer came; 7 when nothing listened
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// Splits curl's "-i" output of one answer.
inline HttpAnswer parse_curl_output(std::string out, int exit_code) {
  // Interim answers (100 Continue) come first.
  while (out.starts_with("HTTP/1.1 1") && out.find("\r\n\r\n") != std::string::npos) {
    out.erase(0, out.find("\r\n\r\n") + 4);
  }
  HttpAnswer a;
  a.curl_exit = exit_code;
  const auto end = out.find("\r\n\r\n");
  if (end == std::string::npos || !out.starts_with("HTTP/")) return a;
  a.status = std::stoi(out.substr(out.find(' ') + 1, 3));
  std::size_t at = out.find("\r\n") + 2;
  while (at < end) {
    const auto eol = out.find("\r\n", at);
    const std::string line = out.substr(at, eol - at);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers.emplace(std::move(name), std::move(value));
    at = eol + 2;
  }
  a.body = out.substr(end + 4);
  return a;
}

class RestEngine : public EngineRpc {
 protected:
  void SetUp() override {
    keyring_.emplace(box_);
    ASSERT_TRUE(keyring_->ready()) << keyring_->failure();
    EngineRpc::SetUp();
  }

  // Turns the API on at `port` and waits until it listens; gives the token it made.
  std::string enable_api(int port) {
    port_ = port;
    auto set = call("settings.set", json::Value{{"values", {{"api.enabled", true}, {"api.port", port}}}});
    EXPECT_EQ(set["result"]["ok"], true) << set.dump();
    EXPECT_TRUE(engine_->wait_for_line("REST API listening on 127.0.0.1 port=" + std::to_string(port)))
        << engine_->output();
    auto read = call("settings.get", json::Value{{"keys", {"api.token"}}});
    token_ = read["result"].value("api.token", "");
    return token_;
  }

  // One request with curl: `args` go before the address; the token unless `with_token` is false.
  HttpAnswer curl(const std::string& method, const std::string& path, std::vector<std::string> args = {},
                  bool with_token = true, int port = 0) {
    std::vector<std::string> all{"-s", "-i", "--max-time", "20", "-X", method};
    if (method == "HEAD") all = {"-s", "-i", "--max-time", "20", "-I"};
    if (with_token) all.insert(all.end(), {"-H", "Authorization: Bearer " + token_});
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("http://127.0.0.1:" + std::to_string(port ? port : port_) + path);
    ChildProcess run("/usr/bin/curl", all, box_.environment());
    auto exit = run.wait_exit();
    const int code = exit ? WEXITSTATUS(exit->raw) : -1;
    return parse_curl_output(run.output(), code);
  }

  // A JSON body with its content type.
  static std::vector<std::string> json_args(const std::string& body) {
    return {"-H", "Content-Type: application/json", "--data-binary", body};
  }

  std::optional<SessionKeyring> keyring_;
  std::string token_;
  int port_ = 0;
};

}  // namespace orvane::test
