#include "tests/support/keyring_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <gio/gio.h>

#include "tests/support/wait.hpp"

extern char** environ;

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVariable = "ORVANE_KEYRING_CHILD";

bool on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The environment with `changes` applied ("NAME=value" replaces NAME; "NAME" alone removes it).
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& c : changes) replaced = replaced || name_of(c) == name_of(entry);
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& c : changes) {
    if (c.find('=') != std::string::npos) out.push_back(c);
  }
  return out;
}

std::string variable(std::string_view name, const fs::path& value) { return std::string(name) + "=" + value.string(); }

int wait_for(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool secrets_name_owned() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

bool in_keyring_session() { return std::getenv(kChildVariable) != nullptr; }

bool keyring_tools_present() { return on_path("dbus-run-session") && on_path("gnome-keyring-daemon"); }

int rerun_in_keyring_session(std::string_view gtest_filter) {
  std::string pattern = (fs::temp_directory_path() / "orvane-keyring-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return -1;
  const fs::path home(pattern);
  fs::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return -1;
  std::vector<std::string> args{"dbus-run-session", "--", self.string(), "--gtest_filter=" + std::string(gtest_filter)};
  auto argv = pointers(args);
  // A private home: the test keyring never touches the user's own.
  auto env = environment_with({std::string(kChildVariable) + "=1", variable("HOME", home),
                               variable("XDG_DATA_HOME", home / "data"), variable("XDG_CONFIG_HOME", home / "config"),
                               variable("XDG_RUNTIME_DIR", home / "run"), "DBUS_SESSION_BUS_ADDRESS", "GTEST_OUTPUT",
                               "DISPLAY", "WAYLAND_DISPLAY"});
  auto envp = pointers(env);
  pid_t pid = 0;
  const int code = ::posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, argv.data(), envp.data()) == 0
                       ? wait_for(pid)
                       : -1;
  fs::remove_all(home, ec);
  return code;
}

UnlockedKeyring::UnlockedKeyring() {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  std::vector<std::string> args{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
  auto argv = pointers(args);
  const int spawned = ::posix_spawnp(&pid_, "gnome-keyring-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (spawned != 0) {
    pid_ = -1;
    ::close(in[1]);
    return;
  }
  const std::string_view password = "orvane-test-password";
  const bool written = ::write(in[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
  ::close(in[1]);
  // Readiness, not timing: wait (bounded) until the daemon owns the service name.
  ready_ = written && wait_until(&secrets_name_owned, std::chrono::seconds(10));
}

UnlockedKeyring::~UnlockedKeyring() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  wait_for(pid_);
}

}  // namespace orvane::test
