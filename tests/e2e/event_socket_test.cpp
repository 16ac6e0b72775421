// The event socket of a real engine at /api/v1/events, followed by a Python WebSocket client.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/rest_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

class EventSocket : public RestEngine {};

// The engine drops a client whose send has waited 10 s; the bound only limits a failure.
constexpr auto kEventSendTimeoutBound = std::chrono::seconds(60);

TEST_F(EventSocket, PythonClientFollowsADownloadAndNeverSeesTheToken) {
  enable_api(free_loopback_port());
  Nginx server("2m");
  server.put("files/data.bin", fixture_bytes(1, 1 << 20));
  const fs::path dl = box_.root() / "dl";
  fs::create_directories(dl);
  ChildProcess client("/usr/bin/python3",
                      {std::string(ORVANE_SOURCE_DIR) + "/tests/e2e/event_socket_client.py", std::to_string(port_),
                       token_, server.url("/files/data.bin"), dl.string()},
                      box_.environment());
  ASSERT_TRUE(client.wait_for_line("waiting for the token change")) << client.output();
  const std::string fresh(64, 'c');
  ASSERT_EQ(call("settings.set", json::Value{{"values", {{"api.token", fresh}}}})["result"]["ok"], true);
  auto exit = client.wait_exit();
  ASSERT_TRUE(exit && exit->exited_with(0)) << client.output();
  EXPECT_NE(client.output().find("closed by the restart"), std::string::npos) << client.output();
  EXPECT_EQ(client.output().find(fresh), std::string::npos);
}

TEST_F(EventSocket, AFrameOverSixteenMiBOrAMessageOverSixtyFourEndsTheConnection) {
  enable_api(free_loopback_port());
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    std::string name;
    std::vector<std::size_t> frames;  // one message in these frames
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"a frame of 16 MiB", {16 * kMiB}, "open"},
      {"a frame one byte over", {16 * kMiB + 1}, "closed"},
      {"a message of 40 MiB in frames of 10", {10 * kMiB, 10 * kMiB, 10 * kMiB, 10 * kMiB}, "open"},
      {"a message over 64 MiB in frames of 13", {13 * kMiB, 13 * kMiB, 13 * kMiB, 13 * kMiB, 13 * kMiB}, "closed"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{std::string(ORVANE_SOURCE_DIR) + "/tests/e2e/event_socket_frames.py",
                                  std::to_string(port_), token_};
    for (auto n : c.frames) args.push_back(std::to_string(n));
    ChildProcess client("/usr/bin/python3", args, box_.environment());
    auto exit = client.wait_exit();
    ASSERT_TRUE(exit && exit->exited_with(0)) << c.name << "\n" << client.output();
    EXPECT_EQ(client.output(), c.outcome + "\n") << c.name;
  }
}

// The engine's resident memory in KiB.
std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// Whether a connection from 127.0.0.1:`server` to 127.0.0.1:`client` is still established.
bool established(int server, int client) {
  char want[64];
  std::snprintf(want, sizeof want, "0100007F:%04X 0100007F:%04X 01", server, client);
  std::ifstream in("/proc/net/tcp");
  for (std::string line; std::getline(in, line);) {
    if (line.find(want) != std::string::npos) return true;
  }
  return false;
}

class EventSocketStall : public RestEngine {
 protected:
  void SetUp() override {
    // Freed memory goes back at once, so that the resident size shows what the engine holds.
    const char* given = std::getenv("ASAN_OPTIONS");
    box_.set("ASAN_OPTIONS", std::string(given ? given : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    RestEngine::SetUp();
  }
};

TEST_F(EventSocketStall, AClientThatNeverReadsIsDroppedAndHoldsNoMemory) {
  enable_api(free_loopback_port());
  ChildProcess stall("/usr/bin/python3",
                     {std::string(ORVANE_SOURCE_DIR) + "/tests/e2e/event_socket_stall.py", std::to_string(port_), token_},
                     box_.environment());
  ASSERT_TRUE(stall.wait_for_line("stalled ")) << stall.output();
  const int client_port = std::stoi(stall.output().substr(stall.output().find("stalled ") + 8));
  ASSERT_TRUE(established(port_, client_port));

  // First the channel's 1024 events, so that what it holds counts in the baseline; then 32 MiB
  // more, far more than the socket buffers hold.
  std::string agent(8192, 'a');
  auto emit = [&](int i) {
    agent[static_cast<std::size_t>(i % 8192)] = static_cast<char>('b' + i % 20);
    return call("settings.set", json::Value{{"values", {{"conn.user_agent", agent}}}})["result"]["ok"] == true;
  };
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(emit(i));
  const auto before = rss_kib(engine_->pid());
  for (int i = 1024; i < 1024 + 4096; ++i) ASSERT_TRUE(emit(i));
  const auto after = rss_kib(engine_->pid());
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_after_kib", std::to_string(after));
  EXPECT_LT(after, before + 16 * 1024) << before << " KiB before, " << after << " KiB after";

  // Its send waited too long: the engine let the connection go, and serves the others.
  EXPECT_TRUE(wait_until([&] { return !established(port_, client_port); }, kEventSendTimeoutBound));
  EXPECT_EQ(curl("GET", "/api/v1/queues").status, 200);
}

}  // namespace
}  // namespace orvane::test
