// The REST task on a manager in this process: what it does when no token can be made, and that
// a token it makes is stored and leads to a listener.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/spawn.hpp"
#include "log/log.hpp"
#include "daemon/rest/rest_task.hpp"
#include "tests/core/manager_fixture.hpp"
#include "tests/support/ports.hpp"

namespace orvane::daemon::rest {
namespace {

// Messages of the REST task's target, as every sink sees them.
class RestLog {
 public:
  // One for the process: a sink cannot be taken off again.
  static RestLog& get() {
    // The sink registered in the constructor captures this, so the object has to outlive all
    // logging. A function-local static does: it is built once, even when threads race to the first
    // call, and it stays until the process ends.
    static RestLog log;
    return log;
  }
  // Takes the mutex the sink appends under, so a test can poll while another thread logs. Lines
  // are never removed, so a match may come from an earlier test in the same process.
  bool has(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  RestLog() {
    log::add_sink([this](const log::Record& r) {
      if (r.target != "orvaned::rest") return;
      std::lock_guard lock(mutex_);
      lines_.push_back(log::render_fields(r.message, r.fields));
    });
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class RestTask : public core::test::ManagerTest {
 protected:
  void SetUp() override {
    // Comes before the base set-up so that messages logged while the manager is being made are
    // caught too.
    RestLog::get();
    ManagerTest::SetUp();
  }
};

TEST_F(RestTask, NoRandomSourceWarnsAndStoresNothing) {
  set("api.enabled", true);
  // Stands in for the random source and fails at once. Its error text must turn up at the end of
  // the warning awaited below.
  auto failing = [](std::span<unsigned char>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no entropy here"));
  };
  core::spawn_detached(io_, run_rest_server(manager_, timers_, manager_->shutdown_token(), failing), "REST task");
  // The warning marks the point where the task has given up on a token; the setting is read after
  // it, when an empty value means something.
  ASSERT_TRUE(eventually([] { return RestLog::get().has("REST API: no random source: no entropy here"); }));
  EXPECT_EQ(manager_->settings().setting("api.token"), "");
}

TEST_F(RestTask, AMadeTokenIsStoredAndTheNextPassListens) {
  set("api.port", test::free_loopback_port());
  set("api.enabled", true);
  // Without a fourth argument the task uses its default random source.
  core::spawn_detached(io_, run_rest_server(manager_, timers_, manager_->shutdown_token()), "REST task");
  ASSERT_TRUE(eventually([] { return RestLog::get().has("REST API listening on 127.0.0.1"); }));
  const auto token = manager_->settings().setting("api.token").get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  // The token is a secret and must not show up in the messages collected so far.
  EXPECT_FALSE(RestLog::get().has(token));
}

TEST_F(RestTask, TheTokenIsReadFromTheKeyringOnlyWhileTheApiIsOn) {
  // A cast to a reference throws when the fixture holds another kind of store, so the counts below
  // cannot come from the wrong object.
  auto& keyring = dynamic_cast<platform::MemoryCredentialStore&>(manager_->credentials());
  set("api.token", std::string(64, 'a'));
  const auto read = [&] {
    auto future = boost::asio::co_spawn(io_, read_api_settings(manager_), boost::asio::use_future);
    EXPECT_TRUE(eventually([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return future.get();
  };
  // The last row repeats "off" after a token has been read, so a token remembered from the "on"
  // pass would show.
  const struct {
    bool enabled;
    std::size_t keyring_reads;
    std::string token;
  } cases[] = {{false, 0, ""}, {true, 1, std::string(64, 'a')}, {false, 0, ""}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.enabled ? "on" : "off");
    set("api.enabled", tc.enabled);
    // Taken after the setting is changed, so reads made by that change do not count. The counter
    // runs on through the cases, hence the difference.
    const auto before = keyring.get_count();
    const auto settings = read();
    EXPECT_EQ(keyring.get_count() - before, tc.keyring_reads);
    EXPECT_EQ(settings.enabled, tc.enabled);
    EXPECT_EQ(settings.token, tc.token);
  }
}

}  // namespace
}  // namespace orvane::daemon::rest
