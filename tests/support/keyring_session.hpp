#pragma once
// A real Secret Service for tests: the test program runs itself again inside a private session bus
// (dbus-run-session) with a private home, and there starts an unlocked gnome-keyring of its own.
// Nothing touches the user's own keyring.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvane::test {

// True inside the run that `rerun_in_keyring_session` started.
bool in_keyring_session();

// Whether dbus-run-session and gnome-keyring-daemon are on PATH (Debian packages dbus, gnome-keyring).
bool keyring_tools_present();

// Runs this test program again under dbus-run-session with only the tests of `gtest_filter`, and
// gives that run's exit code (0: they passed). Its output goes to this process's output.
int rerun_in_keyring_session(std::string_view gtest_filter);

// gnome-keyring-daemon, unlocked, on the session bus of this process; ended when this ends.
class UnlockedKeyring {
 public:
  UnlockedKeyring();
  UnlockedKeyring(const UnlockedKeyring&) = delete;
  UnlockedKeyring& operator=(const UnlockedKeyring&) = delete;
  ~UnlockedKeyring();

  // Once the daemon owns the Secret Service name (waited for, bounded).
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace orvane::test
