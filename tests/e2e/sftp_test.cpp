// SFTP downloads through the engine's socket from OpenSSH's sshd on 127.0.0.1: four segments over
// one SSH connection, the server's key kept on first use and a changed key refused, and the
// server's refusals.

#include <filesystem>
#include <regex>

#include "core/post/checksum.hpp"
#include "tests/e2e/remote_fixture.hpp"
#include "tests/support/sftp_servers.hpp"
#include "tests/support/text.hpp"

namespace orvane::test::sftp_e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::string_view kRetrying = "ftp/sftp connection failed, retrying";

std::string sha256_of(const fs::path& path) { return core::hash_file(path, "sha256").value_or("unreadable"); }

std::size_t count_of(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), {}));
}

// Established TCP connections of this machine to `port`.
std::size_t connections_to(int port) {
  const std::string out =
      output_of("/usr/bin/ss", {"-Htn", "state", "established", "( dport = :" + std::to_string(port) + " )"});
  return count_of(out, "\n");
}

class SftpEngineDownload : public RemoteDownloadRpc {
 protected:
  void SetUp() override {
    if (const auto why = sshd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    start_subscribed();
  }

  json::Value got(const std::string& id) { return call("download.get", json::Value{{"id", id}})["result"]; }
  std::string known_hosts() const { return read_file(box_.data_dir() / "known_hosts"); }
};

TEST_F(SftpEngineDownload, FourSegmentsArriveOverOneConnectionAndTheKeyIsKept) {
  const std::string content = unique_bytes(64 * kMiB);
  Sshd server;
  server.put("big.bin", content);
  // About 24 MiB of real time a second (the limiter reads the engine's clock), so the transfer is
  // caught while its segments run.
  const auto id = add(server.url("big.bin"), json::Value{{"speed_limit", 24 * kMiB / 64}});
  ASSERT_TRUE(seen_or_await(seen_, [&](const json::Value& e) {
    return e["type"] == "download.progress" && e["id"] == id && e["downloaded"].get<std::uint64_t>() > 8 * kMiB;
  }));
  EXPECT_EQ(connections_to(server.port()), 1u);
  ASSERT_TRUE(ends_as(id, "completed")) << server.log();
  EXPECT_EQ(sha256_of(dl_ / "big.bin"), sha256_of(server.root() / "big.bin"));
  EXPECT_EQ(got(id)["size"], content.size());
  // One login and one SFTP session for the whole download.
  EXPECT_EQ(count_of(server.log(), "Accepted password for orvane-sftp"), 1u) << server.log();
  EXPECT_EQ(count_of(server.log(), "Starting session: subsystem 'sftp'"), 1u) << server.log();

  // The one line of the server: its key text and the fingerprint OpenSSH shows for the key.
  const std::string fingerprint = output_of("/usr/bin/ssh-keygen", {"-lf", server.public_key().string(), "-E", "sha256"});
  std::smatch shown;
  ASSERT_TRUE(std::regex_search(fingerprint, shown, std::regex(R"(SHA256:\S+)"))) << fingerprint;
  EXPECT_EQ(known_hosts(), "127.0.0.1:" + std::to_string(server.port()) + " " + shown.str() + "\n");
}

TEST_F(SftpEngineDownload, AChangedHostKeyIsRefusedWithoutRetrying) {
  Sshd server;
  server.put("f.bin", unique_bytes(100000));
  const auto first = add(server.url("f.bin"));
  ASSERT_TRUE(ends_as(first, "completed")) << server.log();
  const std::string stored = known_hosts();

  server.restart_with_new_key();
  const auto second = add(server.url("f.bin"), json::Value{{"filename", "again.bin"}});
  ASSERT_TRUE(ends_as(second, "failed"));
  EXPECT_EQ(got(second)["error_code"], "host_key_changed") << got(second).dump();
  // The failure's own line comes after every line of its attempts: once it is read, so are they.
  ASSERT_TRUE(engine_->wait_for_line("download failed"));
  EXPECT_EQ(engine_->count_lines("SFTP host key changed; refusing to connect"), 1u);
  EXPECT_EQ(engine_->count_lines(kRetrying), 0u);
  EXPECT_EQ(known_hosts(), stored);
  EXPECT_FALSE(fs::exists(dl_ / "again.bin"));
}

TEST_F(SftpEngineDownload, RefusalsEndTheDownloadAfterOneAttempt) {
  Sshd server;
  server.put("f.bin", unique_bytes(1000));
  struct Case {
    std::string what;
    std::string url;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"wrong password", server.url_with_password("f.bin", "wrong"), "login_failed"},
      {"missing file", server.url("missing.bin"), "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = add(c.url);
    ASSERT_TRUE(ends_as(id, "failed"));
    EXPECT_EQ(got(id)["error_code"], c.code) << got(id).dump();
  }
  EXPECT_EQ(engine_->count_lines(kRetrying), 0u);
}

}  // namespace
}  // namespace orvane::test::sftp_e2e
