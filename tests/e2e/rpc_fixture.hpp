#pragma once
// A running engine in its own sandbox and one client connection that makes calls and collects the
// event notifications that arrive meanwhile.

#include <chrono>
#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/engine_process.hpp"

namespace orvane::test {

inline const std::filesystem::path kEngine = std::filesystem::path(ORVANE_BIN_DIR) / "orvaned";

class EngineRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = start_program(kEngine, box_);
    ASSERT_TRUE(engine_->wait_for_line(kReadyLine)) << engine_->output();
    auto c = FrameClient::connect(box_.socket());
    ASSERT_TRUE(c) << c.error().message();
    client_.emplace(std::move(*c));
    await_startup_log_entry();
  }

  // The engine announces its own start-up log entry once the log writer has stored it; tests
  // subscribe only after that, so the events they see are their own. The data folder keeps the
  // entries of earlier runs: the `runs`-th one is this engine's.
  void await_startup_log_entry(std::size_t runs = 1) {
    const auto deadline = Clock::now() + kDeadline;
    while (Clock::now() < deadline) {
      if (call("log.query", json::Value{{"search", "orvaned ready"}})["result"].size() >= runs) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the start-up log entry was never stored";
  }

  // Ends the engine with `signal`; `last_exit_` tells how it ended.
  void stop_engine(int signal) {
    client_.reset();
    ASSERT_TRUE(engine_->send_signal(signal));
    last_exit_ = engine_->wait_exit();
    earlier_output_ += engine_->output();
    engine_.reset();
    ASSERT_TRUE(last_exit_) << "the engine did not end";
  }

  // A new engine on the same sandbox (data folder, socket); the client connects to it anew and is
  // not subscribed.
  void start_engine_again() {
    engine_ = start_program(kEngine, box_);
    ASSERT_TRUE(engine_->wait_for_line(kReadyLine)) << engine_->output();
    auto c = FrameClient::connect(box_.socket());
    ASSERT_TRUE(c) << c.error().message();
    client_.emplace(std::move(*c));
    await_startup_log_entry(++runs_);
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << earlier_output_ << (engine_ ? engine_->output() : std::string());
  }

  // Sends one request and gives the next message that is not an event notification.
  json::Value call(std::string_view method, const json::Value& params, std::vector<json::Value>* events = nullptr) {
    json::Value request{{"id", ++id_}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    EXPECT_TRUE(client_->send(request));
    for (;;) {
      auto m = client_->read_message();
      if (!m) {
        ADD_FAILURE() << m.error();
        return nullptr;
      }
      if (m->contains("method")) {
        // The speed loop's events come four times a second whatever the test does.
        const auto& type = (*m)["params"]["type"];
        const bool tick = type == "speed.total" || type == "download.progress";
        if (events && !tick) events->push_back((*m)["params"]);
        continue;
      }
      return *m;
    }
  }

  // Reads notifications until `done` accepts one; the events seen go to `seen`.
  bool await_event(const std::function<bool(const json::Value&)>& done, std::vector<json::Value>* seen = nullptr) {
    const auto deadline = Clock::now() + kDeadline;
    while (Clock::now() < deadline) {
      auto m = client_->read_message();
      if (!m) {
        ADD_FAILURE() << m.error();
        return false;
      }
      if (!m->contains("method")) continue;
      const auto& event = (*m)["params"];
      if (seen) seen->push_back(event);
      if (done(event)) return true;
    }
    ADD_FAILURE() << "the event never came";
    return false;
  }

  // The event among those a call already collected, else the next that comes.
  bool seen_or_await(std::vector<json::Value>& seen, const std::function<bool(const json::Value&)>& done) {
    if (std::any_of(seen.begin(), seen.end(), done)) return true;
    return await_event(done, &seen);
  }

  Sandbox box_;
  std::unique_ptr<ChildProcess> engine_;
  std::optional<FrameClient> client_;
  int id_ = 0;
  std::size_t runs_ = 1;        // engines started on this sandbox
  std::string earlier_output_;  // of the engines `stop_engine` ended
  std::optional<ExitStatus> last_exit_;
};

}  // namespace orvane::test
