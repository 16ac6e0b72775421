#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <gtest/gtest.h>

#include "platform/credentials/credentials.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVariable = "ORVANE_KEYRING_CHILD";

TEST(CredentialsMemory, StoresReplacesAndRemoves) {
  MemoryCredentialStore store;
  EXPECT_EQ(store.get("a").value(), std::nullopt);
  ASSERT_TRUE(store.set("a", "one"));
  ASSERT_TRUE(store.set("b", "two"));
  ASSERT_TRUE(store.set("a", "three"));
  EXPECT_EQ(store.get("a").value(), "three");
  EXPECT_EQ(store.get("b").value(), "two");
  ASSERT_TRUE(store.remove("a"));
  ASSERT_TRUE(store.remove("a"));
  EXPECT_EQ(store.get("a").value(), std::nullopt);
  EXPECT_EQ(store.get("b").value(), "two");
}

TEST(CredentialsMemory, RefusedWritesFailAsTheKeychain) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.set("a", "one"));
  store.fail_writes(true);
  EXPECT_EQ(store.set("a", "two").error(), proto::EngineError::remote("keychain_failed"));
  EXPECT_EQ(store.remove("a").error().code(), "keychain_failed");
  EXPECT_EQ(store.get("a").value(), "one");
}

TEST(CredentialsSecretService, WithoutAServiceReadsFindNothingAndWritesFail) {
  orvane::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-test-bus");
  SecretServiceStore store;
  EXPECT_EQ(store.get("orvane-test/none").value(), std::nullopt);
  EXPECT_EQ(store.set("orvane-test/none", "x").error(), proto::EngineError::remote("keychain_failed"));
  EXPECT_EQ(store.remove("orvane-test/none").error(), proto::EngineError::remote("keychain_failed"));
}

std::optional<fs::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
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

std::string variable(std::string_view name, std::string_view value) {
  std::string out(name);
  out += '=';
  out += value;
  return out;
}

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

// The secret of the item whose schema attribute is `schema_name`, searched without any schema.
std::optional<std::string> lookup_by_schema_attribute(const char* schema_name, const char* ref) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>(schema_name));
  g_hash_table_insert(attributes, const_cast<char*>("secret_ref"), const_cast<char*>(ref));
  GError* error = nullptr;
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  GList* items = secret_service_search_sync(nullptr, nullptr, attributes, flags, nullptr, &error);
  g_hash_table_unref(attributes);
  g_clear_error(&error);
  std::optional<std::string> out;
  if (items) {
    if (SecretValue* value = secret_item_get_secret(SECRET_ITEM(items->data))) {
      if (const gchar* text = secret_value_get_text(value)) out = text;
      secret_value_unref(value);
    }
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

bool lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  g_clear_error(&error);
  if (!service) return false;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_clear_error(&error);
  gint locked = 0;
  if (collection) {
    GList* objects = g_list_append(nullptr, collection);
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_clear_error(&error);
    g_list_free(objects);
    g_object_unref(collection);
  }
  g_object_unref(service);
  return locked == 1;
}

// Inside the private session bus: an unlocked keyring of our own, then the real store.
void run_against_real_keyring() {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  std::vector<std::string> args{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
  auto argv = pointers(args);
  pid_t daemon = 0;
  const int spawned = ::posix_spawnp(&daemon, "gnome-keyring-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ASSERT_EQ(spawned, 0);
  const std::string_view password = "orvane-test-password";
  ASSERT_EQ(::write(in[1], password.data(), password.size()), static_cast<ssize_t>(password.size()));
  ::close(in[1]);

  // Readiness, not timing: wait (bounded) until the daemon owns the service name.
  const bool ready = test::wait_until(&secrets_name_owned, std::chrono::seconds(10));

  if (ready) {
    SecretServiceStore store;
    EXPECT_EQ(store.get("orvane-test/a").value(), std::nullopt);
    ASSERT_TRUE(store.set("orvane-test/a", "s3cret"));
    ASSERT_TRUE(store.set("orvane-test/b", "other"));
    EXPECT_EQ(store.get("orvane-test/a").value(), "s3cret");
    ASSERT_TRUE(store.set("orvane-test/a", "replaced"));
    EXPECT_EQ(store.get("orvane-test/a").value(), "replaced");
    EXPECT_EQ(lookup_by_schema_attribute("ORVANE", "orvane-test/a"), "replaced");
    EXPECT_EQ(lookup_by_schema_attribute("other", "orvane-test/a"), std::nullopt);
    ASSERT_TRUE(store.remove("orvane-test/a"));
    EXPECT_EQ(store.get("orvane-test/a").value(), std::nullopt);
    ASSERT_TRUE(store.remove("orvane-test/a"));
    EXPECT_EQ(store.get("orvane-test/b").value(), "other");

    // Locked: no one can answer the unlock prompt here, so the item is out of reach.
    ASSERT_TRUE(lock_default_collection());
    EXPECT_EQ(store.get("orvane-test/b").value(), std::nullopt);
    EXPECT_EQ(store.set("orvane-test/c", "x").error(), proto::EngineError::remote("keychain_failed"));
  }
  ::kill(daemon, SIGTERM);
  wait_for(daemon);
  ASSERT_TRUE(ready) << "gnome-keyring-daemon did not take the Secret Service name";
}

TEST(CredentialsRealKeyring, StoresReadsReplacesAndRemoves) {
  if (std::getenv(kChildVariable)) {
    run_against_real_keyring();
    return;
  }
  if (!find_program("dbus-run-session") || !find_program("gnome-keyring-daemon")) {
    GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon (Debian packages dbus, gnome-keyring)";
  }
  std::string pattern = (fs::temp_directory_path() / "orvane-keyring-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path home(pattern);
  fs::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);

  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  std::vector<std::string> args{"dbus-run-session", "--", self.string(),
                                "--gtest_filter=CredentialsRealKeyring.StoresReadsReplacesAndRemoves"};
  auto argv = pointers(args);
  // A private home: the test keyring never touches the user's own.
  auto env = environment_with({variable(kChildVariable, "1"), variable("HOME", home.string()),
                               variable("XDG_DATA_HOME", (home / "data").string()),
                               variable("XDG_CONFIG_HOME", (home / "config").string()),
                               variable("XDG_RUNTIME_DIR", (home / "run").string()), "DBUS_SESSION_BUS_ADDRESS",
                               "GTEST_OUTPUT", "DISPLAY", "WAYLAND_DISPLAY"});
  auto envp = pointers(env);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, argv.data(), envp.data()), 0);
  const int code = wait_for(pid);
  fs::remove_all(home, ec);
  EXPECT_EQ(code, 0) << "the run under dbus-run-session failed; its output is above";
}

}  // namespace
}  // namespace orvane::platform
