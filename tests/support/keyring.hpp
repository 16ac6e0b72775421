#pragma once
// A Secret Service of a sandbox's own: a private session bus and an unlocked keyring in the
// sandbox's home, so an engine started in it can keep `api.token` and other secrets. Needs the
// Debian packages dbus and gnome-keyring.

#include <memory>
#include <optional>
#include <string>

#include "tests/support/engine_process.hpp"

namespace orvane::test {

class SessionKeyring {
 public:
  // Starts both and points the sandbox's DBUS_SESSION_BUS_ADDRESS at the bus. `ready()` is false
  // when either is missing or never came up; `failure()` says why.
  explicit SessionKeyring(Sandbox& box);
  ~SessionKeyring();
  SessionKeyring(const SessionKeyring&) = delete;
  SessionKeyring& operator=(const SessionKeyring&) = delete;

  bool ready() const { return !failure_; }
  const std::string& failure() const { return *failure_; }

 private:
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> keyring_;
  std::optional<std::string> failure_;
};

}  // namespace orvane::test
