#include "tests/support/keyring.hpp"

#include <csignal>
#include <fstream>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

const fs::path kBusDaemon = "/usr/bin/dbus-daemon";
const fs::path kKeyring = "/usr/bin/gnome-keyring-daemon";
const fs::path kBusSend = "/usr/bin/dbus-send";

// Whether the Secret Service name has its owner on the bus of `environment`.
bool secrets_owned(const std::vector<std::string>& environment) {
  ChildProcess ask(kBusSend,
                   {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                    "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                   environment);
  if (!ask.wait_exit()) return false;
  return ask.output().find("boolean true") != std::string::npos;
}


// Whether the unlocked login keyring is the default collection yet: the name is taken before it
// is, and a secret stored in between waits on a prompt nobody answers.
bool default_collection_ready(const std::vector<std::string>& environment) {
  ChildProcess ask(kBusSend,
                   {"--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                    "org.freedesktop.Secret.Service.ReadAlias", "string:default"},
                   environment);
  if (!ask.wait_exit()) return false;
  return ask.output().find("/org/freedesktop/secrets/collection/") != std::string::npos;
}

}  // namespace

SessionKeyring::SessionKeyring(Sandbox& box) {
  for (const auto& program : {kBusDaemon, kKeyring, kBusSend}) {
    if (!fs::exists(program)) {
      failure_ = "needs " + program.string() + " (Debian packages dbus and gnome-keyring)";
      return;
    }
  }
  const std::string address = "unix:path=" + (box.runtime_dir() / "bus").string();
  bus_ = std::make_unique<ChildProcess>(kBusDaemon,
                                        std::vector<std::string>{"--session", "--nofork", "--print-address=1",
                                                                 "--address=" + address},
                                        box.environment());
  if (!bus_->wait_for_line("unix:path=")) {
    failure_ = "the session bus did not start:\n" + bus_->output();
    return;
  }
  box.set("DBUS_SESSION_BUS_ADDRESS", address);
  // The keyring's password comes on standard input; it unlocks the login keyring it creates.
  const fs::path password = box.root() / "keyring-password";
  std::ofstream(password) << "orvane-test-password";
  keyring_ = std::make_unique<ChildProcess>(
      kKeyring, std::vector<std::string>{"--foreground", "--unlock", "--components=secrets"}, box.environment(),
      password);
  const auto environment = box.environment();
  if (!wait_until([&] { return secrets_owned(environment); })) {
    failure_ = "the keyring never took the Secret Service name:\n" + keyring_->output();
  } else if (!wait_until([&] { return default_collection_ready(environment); })) {
    failure_ = "the keyring never made its login collection the default:\n" + keyring_->output();
  }
}

SessionKeyring::~SessionKeyring() {
  if (keyring_) keyring_->send_signal(SIGTERM);
  if (bus_) bus_->send_signal(SIGTERM);
}

}  // namespace orvane::test
