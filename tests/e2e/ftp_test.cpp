// FTP and FTPS downloads through the engine's socket from vsftpd on 127.0.0.1: several connections
// with REST at their offsets, a server killed and restarted midway, a server that is gone.

#include <filesystem>
#include <regex>
#include <set>

#include "core/post/checksum.hpp"
#include "tests/e2e/remote_fixture.hpp"
#include "tests/support/ftp_servers.hpp"
#include "tests/support/proxies.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

std::string sha256_of(const fs::path& path) { return core::hash_file(path, "sha256").value_or("unreadable"); }

// The offsets of the REST commands in a vsftpd protocol log.
std::vector<std::uint64_t> rest_offsets(const std::string& log) {
  static const std::regex rest(R"re("REST (\d+)")re");
  std::vector<std::uint64_t> offsets;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), rest); it != std::sregex_iterator(); ++it) {
    offsets.push_back(std::stoull((*it)[1]));
  }
  return offsets;
}

struct Certificates {
  TestCa ca;
  TestCa::Issued server = ca.issue("server", {"127.0.0.1"});
};
Certificates& certificates() {
  static Certificates c;
  return c;
}

// The engine trusts the test's CA alone.
class FtpDownload : public RemoteDownloadRpc {
 protected:
  void SetUp() override {
    box_.set("SSL_CERT_FILE", certificates().ca.ca_file().string());
    box_.set("SSL_CERT_DIR", "/nonexistent");
    start_subscribed();
  }
};

TEST_F(FtpDownload, FileArrivesWholeOverFourConnections) {
  const std::string content = unique_bytes(64 * kMiB);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "ftps" : "ftp");
    Vsftpd server(tls ? std::optional(certificates().server) : std::nullopt);
    server.put("big.bin", content);
    seen_.clear();
    const auto id = add(server.url("/big.bin", tls ? "ftps" : "ftp"), json::Value{{"filename", tls ? "s.bin" : "p.bin"}});
    ASSERT_TRUE(ends_as(id, "completed")) << server.log();
    const fs::path file = dl_ / (tls ? "s.bin" : "p.bin");
    EXPECT_EQ(sha256_of(file), sha256_of(server.root() / "big.bin"));
    const auto got = call("download.get", json::Value{{"id", id}})["result"];
    EXPECT_EQ(got["size"], content.size());
    // Every range but the first starts with REST at its offset.
    const auto offsets = rest_offsets(server.log());
    EXPECT_GE(offsets.size(), 3u) << server.log();
    for (auto offset : offsets) EXPECT_TRUE(offset > 0 && offset < content.size()) << offset;
    if (tls) { EXPECT_NE(server.log().find("\"PROT P\""), std::string::npos); }
  }
}

TEST_F(FtpDownload, ServerKilledAndRestartedMidFileResumes) {
  const std::string content = unique_bytes(64 * kMiB);
  Vsftpd server;
  server.put("big.bin", content);
  // Slow enough to be caught midway: 8 MiB of real time a second, about 8 s in all (the limiter
  // reads the engine's clock, which runs 64 times faster).
  const auto id = add(server.url("/big.bin"), json::Value{{"speed_limit", 8 * kMiB / 64}});
  ASSERT_TRUE(seen_or_await(seen_, [&](const json::Value& e) {
    return e["type"] == "download.progress" && e["id"] == id && e["downloaded"].get<std::uint64_t>() > 16 * kMiB;
  }));
  server.stop();
  const std::size_t before = server.log().size();
  server.start();
  ASSERT_TRUE(ends_as(id, "completed")) << server.log();
  EXPECT_EQ(sha256_of(dl_ / "big.bin"), sha256_of(server.root() / "big.bin"));
  // The ranges opened after the restart start where the first server left them.
  const auto after = rest_offsets(server.log().substr(before));
  ASSERT_FALSE(after.empty()) << server.log().substr(before);
  EXPECT_GT(*std::min_element(after.begin(), after.end()), 0u);
}

TEST_F(FtpDownload, ADeadServerEndsAfterItsRetries) {
  ASSERT_EQ(call("settings.set", json::Value{{"values", {{"conn.max_retries", 3}}}})["result"]["ok"], true);
  const ClosedPort closed;
  const auto id = add("ftp://127.0.0.1:" + std::to_string(closed.port()) + "/gone.bin");
  ASSERT_TRUE(ends_as(id, "failed"));
  const auto got = call("download.get", json::Value{{"id", id}})["result"];
  EXPECT_EQ(got["error_code"], "truncated") << got.dump();
  EXPECT_TRUE(engine_->wait_for_lines("ftp/sftp connection failed, retrying", 3));
  EXPECT_EQ(engine_->count_lines("ftp/sftp connection failed, retrying"), 3u);
}

}  // namespace
}  // namespace orvane::test
