#pragma once
// The one engine fixture of the end-to-end tests: engines started in sandboxes, whose output a
// failing test shows, and (`EngineRpc`) a running engine with one client connection that makes
// calls and collects the event notifications that arrive meanwhile.

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/engine_process.hpp"
#include "tests/support/eventually.hpp"

namespace orvane::test {

inline const std::filesystem::path kEngine = std::filesystem::path(ORVANE_BIN_DIR) / "orvaned";

// A client connection to the engine's socket; throws when nothing listens there.
inline FrameClient connect_engine(const std::filesystem::path& socket) {
  auto c = FrameClient::connect(socket);
  if (!c) throw std::runtime_error("connect " + socket.string() + ": " + c.error().message());
  return std::move(*c);
}

// One request on a client that is not subscribed: the next message is its answer.
inline json::Value call_unsubscribed(FrameClient& client, std::string_view method, const json::Value& params) {
  static int id = 0;
  if (!client.send(json::Value{{"id", ++id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}})) {
    throw std::runtime_error("the request could not be sent");
  }
  auto reply = client.read_message();
  if (!reply) throw std::runtime_error(reply.error());
  return std::move(*reply);
}

// The engine's start-up log entries ("orvaned ready ...", newest first) once the log writer has
// stored `runs` of them: the data folder keeps those of earlier runs. Tests subscribe only after
// that, so the events they see are their own. Throws at the deadline.
inline json::Value await_startup_log_entries(FrameClient& client, std::size_t runs = 1) {
  json::Value entries;
  const bool stored = wait_until([&] {
    entries = call_unsubscribed(client, "log.query", json::Value{{"search", "orvaned ready"}})["result"];
    return entries.size() >= runs;
  });
  if (!stored) throw std::runtime_error("the start-up log entry was never stored");
  return entries;
}

// Engines started by a test; their output is shown when it fails.
class EngineFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& e : engines_) std::cerr << "---- orvaned pid " << e->pid() << " ----\n" << e->output() << "\n";
  }

  // Starts orvaned in `box` without waiting.
  ChildProcess& launch(const Sandbox& box, const std::vector<std::string>& args = {}) {
    engines_.push_back(start_program(kEngine, box, args));
    return *engines_.back();
  }

  // Starts orvaned and waits for its ready line; throws when it never comes.
  ChildProcess& start(const Sandbox& box, const std::vector<std::string>& args = {}) {
    ChildProcess& e = launch(box, args);
    if (!e.wait_for_line(kReadyLine)) throw std::runtime_error("orvaned never became ready:\n" + e.output());
    return e;
  }

  std::vector<std::unique_ptr<ChildProcess>> engines_;
};

class EngineRpc : public EngineFixture {
 protected:
  void SetUp() override { start_engine(); }

  // Ends the engine with `signal`; `last_exit_` tells how it ended.
  void stop_engine(int signal) {
    client_.reset();
    ASSERT_TRUE(engine_->send_signal(signal));
    last_exit_ = engine_->wait_exit();
    engine_ = nullptr;
    ASSERT_TRUE(last_exit_) << "the engine did not end";
  }

  // A new engine on the same sandbox (data folder, socket); the client connects to it anew and is
  // not subscribed.
  void start_engine_again() { start_engine(); }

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
  ChildProcess* engine_ = nullptr;  // the running one, among `engines_`
  std::optional<FrameClient> client_;
  int id_ = 0;
  std::optional<ExitStatus> last_exit_;

 private:
  void start_engine() {
    engine_ = &start(box_);
    client_.emplace(connect_engine(box_.socket()));
    await_startup_log_entries(*client_, engines_.size());
  }
};

}  // namespace orvane::test
