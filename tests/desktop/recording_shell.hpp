/*
 * Stands in for the desktop ports so that tests can read back what the core asked for and choose
 * how calls turn out. Work handed to post waits in a queue until a test drains it with run_until
 * or run_posted, which makes the test's thread act as the main thread. The queue and the emitted
 * events share one mutex because they can be reached from other threads; the plain call logs have
 * no lock and belong to the draining thread. The tray, opener and settings doubles follow the same
 * pattern of recording first and then answering with a preset result.
 */
#pragma once
// The windowing layer as the core tests see it: every call recorded, windows as a set of labels,
// and the work posted to the "main thread" kept until the test runs it on its own thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/core/shell_port.hpp"
#include "tests/support/wait.hpp"

namespace orvane::test {

using desktop::Monitor;
using desktop::Outcome;
using desktop::Point;
using desktop::WindowSpec;

struct Emitted {
  std::optional<std::string> label;  // none: every window
  std::string event;
  std::string payload;
  bool operator==(const Emitted&) const = default;
};

class RecordingShell : public desktop::ShellPort {
 public:
  // Queues the work and wakes a waiting run_until; the work is not run here, even when the caller
  // is already on the test's thread.
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
    changed_.notify_all();
  }

  // Runs posted work on the calling thread until `done` holds; false at the deadline.
  bool run_until(const std::function<bool()>& done, Clock::duration limit = kDeadline) {
    // The deadline is fixed once, so a steady flow of posted work cannot keep extending the wait.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      // The condition is checked without the lock held, so it may itself call emitted_copy.
      if (done()) return true;
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        // After a timeout the condition gets one last look, since it may have come true without
        // anything being posted.
        if (!changed_.wait_until(lock, deadline, [&] { return !posted_.empty(); })) return done();
        work = std::move(posted_.front());
        posted_.pop_front();
      }
      // The work runs after the lock is released. It may post or emit, and both take the same
      // non-recursive mutex.
      work();
    }
  }
  // Runs what is posted now, nothing that it posts in turn.
  void run_posted() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex_);
      // Swapping the queue out fixes the batch: work posted while it runs lands in the emptied
      // queue and waits for the next call.
      now.swap(posted_);
    }
    for (auto& work : now) work();
  }

  bool has_window(std::string_view label) override { return windows.contains(std::string(label)); }
  Outcome create_window(const WindowSpec& spec) override {
    // The attempt is logged before the failure check. With fail_creates at 2, the first two calls
    // are recorded and fail, and the third adds the window.
    created.push_back(spec);
    calls.push_back("create " + spec.label);
    if (fail_creates > 0) {
      --fail_creates;
      return std::unexpected("no window: test");
    }
    windows.insert(spec.label);
    return {};
  }
  // These calls succeed for any label, including one that is not in windows; a test checks the log
  // instead.
  Outcome show(std::string_view label) override { return record("show", label); }
  Outcome unminimize(std::string_view label) override { return record("unminimize", label); }
  Outcome focus(std::string_view label) override { return record("focus", label); }
  Outcome move_to(std::string_view label, Point p) override {
    return record(fmt::format("move {},{}", p.x, p.y), label);
  }

  void emit(std::optional<std::string_view> label, std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    // The arguments are views, so owned copies are stored that stay valid after the caller's text
    // is gone.
    emitted.push_back({label ? std::optional<std::string>(*label) : std::nullopt, std::string(event), std::string(payload)});
  }
  std::vector<Emitted> emitted_copy() const {
    std::lock_guard lock(mutex_);
    return emitted;
  }

  void run_operation(std::string_view label, std::string_view operation, std::string_view args,
                     std::function<void(std::string)> reply) override {
    calls.push_back(fmt::format("operation {} {} {}", label, operation, args));
    // The reply comes before this call returns, so a caller's callback runs inside its own
    // request.
    reply(R"({"ok":"done"})");
  }

  std::optional<Point> pointer_position() override { return pointer; }
  std::optional<Monitor> monitor_at(Point) override { return under_pointer; }
  std::optional<Monitor> primary_monitor() override { return primary; }

  Outcome popup_menu(std::string_view label) override {
    // Logged even when menu_failure is set, so a test can see the attempt as well as the error.
    calls.push_back(fmt::format("menu {}", label));
    if (menu_failure) return std::unexpected(*menu_failure);
    return {};
  }
  void quit(int code) override { calls.push_back(fmt::format("quit {}", code)); }

  std::set<std::string> windows = {"main"};
  int fail_creates = 0;
  std::optional<std::string> menu_failure;
  std::optional<Point> pointer;
  std::optional<Monitor> under_pointer;
  std::optional<Monitor> primary;

  std::vector<std::string> calls;  // main-thread calls only
  std::vector<WindowSpec> created;
  std::vector<Emitted> emitted;    // under mutex_: the supervisor's emits arrive through post

 private:
  Outcome record(std::string what, std::string_view label) {
    calls.push_back(what + " " + std::string(label));
    return {};
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> posted_;
};

class RecordingTray : public desktop::TrayPort {
 public:
  Outcome create(std::span<const desktop::MenuItem> menu) override {
    // Entries are appended, so a second create adds its menu after the first; creates tells how
    // many calls there were.
    for (const auto& item : menu) items.push_back({std::string(item.id), std::string(item.label)});
    ++creates;
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> items;
  int creates = 0;
  std::optional<std::string> failure;
};

class RecordingOpener : public desktop::Opener {
 public:
  Outcome open_uri(std::string_view uri) override { return record("open " + std::string(uri)); }
  Outcome reveal(std::string_view path) override { return record("reveal " + std::string(path)); }
  std::vector<std::string> calls;
  std::optional<std::string> failure;

 private:
  Outcome record(std::string call) {
    calls.push_back(std::move(call));
    if (failure) return std::unexpected(*failure);
    return {};
  }
};

// apply_settings as the supervisor calls it, in a log shared with the emits when given one.
class RecordingSettings : public desktop::SettingsPort {
 public:
  void apply(const json::Value& values) override {
    std::lock_guard lock(mutex_);
    applied_.push_back(values);
    // The callback runs with the mutex held, so it must not call applied(). In return, the
    // callbacks come in the same order as the recorded values.
    if (on_apply) on_apply(values);
  }
  std::vector<json::Value> applied() const {
    std::lock_guard lock(mutex_);
    return applied_;
  }
  std::function<void(const json::Value&)> on_apply;

 private:
  mutable std::mutex mutex_;
  std::vector<json::Value> applied_;
};

}  // namespace orvane::test
