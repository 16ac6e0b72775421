/*
 * Checks that the in-memory credential store and the one on the Secret Service behave alike: a
 * missing entry reads as an empty optional, not as an error, and a write that cannot be done fails
 * with keychain_failed. The memory store and the case of no reachable service run directly. The
 * real keyring needs a private session bus, so that test starts itself again inside one and judges
 * the exit code. There, two helpers go past the store to libsecret, one to look up an item by its
 * attributes and one to lock the collection.
 */
#include <optional>
#include <string>

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <gtest/gtest.h>

#include "platform/credentials/credentials.hpp"
#include "tests/support/keyring_session.hpp"
#include "tests/support/scoped_env.hpp"

namespace orvane::platform {
namespace {

TEST(CredentialsMemory, StoresReplacesAndRemoves) {
  MemoryCredentialStore store;
  EXPECT_EQ(store.get("a").value(), std::nullopt);
  ASSERT_TRUE(store.set("a", "one"));
  ASSERT_TRUE(store.set("b", "two"));
  ASSERT_TRUE(store.set("a", "three"));
  EXPECT_EQ(store.get("a").value(), "three");
  EXPECT_EQ(store.get("b").value(), "two");
  // Removing twice must succeed both times: an absent entry is no failure.
  ASSERT_TRUE(store.remove("a"));
  ASSERT_TRUE(store.remove("a"));
  EXPECT_EQ(store.get("a").value(), std::nullopt);
  EXPECT_EQ(store.get("b").value(), "two");
}

TEST(CredentialsMemory, RefusedWritesFailAsTheKeychain) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.set("a", "one"));
  // From here both kinds of write are refused while reads go on, and the last check proves that
  // the refused set left "one" in place.
  store.fail_writes(true);
  EXPECT_EQ(store.set("a", "two").error(), proto::EngineError::remote("keychain_failed"));
  EXPECT_EQ(store.remove("a").error().code(), "keychain_failed");
  EXPECT_EQ(store.get("a").value(), "one");
}

TEST(CredentialsSecretService, WithoutAServiceReadsFindNothingAndWritesFail) {
  // Set before the store is used, so that connecting to the bus meets a socket path that does not
  // exist.
  orvane::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-test-bus");
  SecretServiceStore store;
  EXPECT_EQ(store.get("orvane-test/none").value(), std::nullopt);
  EXPECT_EQ(store.set("orvane-test/none", "x").error(), proto::EngineError::remote("keychain_failed"));
  EXPECT_EQ(store.remove("orvane-test/none").error(), proto::EngineError::remote("keychain_failed"));
}

// The secret of the item whose schema attribute is `schema_name`, searched without any schema.
std::optional<std::string> lookup_by_schema_attribute(const char* schema_name, const char* ref) {
  // Made without free functions: the table only borrows its keys and values, which is why the
  // casts from const are harmless and unref leaves the strings alone.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>(schema_name));
  g_hash_table_insert(attributes, const_cast<char*>("secret_ref"), const_cast<char*>(ref));
  GError* error = nullptr;
  // Without SECRET_SEARCH_LOAD_SECRETS the items found would come without their secret, and the
  // lookup would give nothing.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  GList* items = secret_service_search_sync(nullptr, nullptr, attributes, flags, nullptr, &error);
  g_hash_table_unref(attributes);
  // A failed search is not told apart from one without a match: both end in an empty result.
  g_clear_error(&error);
  std::optional<std::string> out;
  if (items) {
    if (SecretValue* value = secret_item_get_secret(SECRET_ITEM(items->data))) {
      // The text belongs to the value, so it is copied before the value is released.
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
  // The error must be null again before its address is handed to the next call.
  g_clear_error(&error);
  gint locked = 0;
  if (collection) {
    GList* objects = g_list_append(nullptr, collection);
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_clear_error(&error);
    // Frees only the list cell; the collection it points to is released separately on the next
    // line.
    g_list_free(objects);
    g_object_unref(collection);
  }
  g_object_unref(service);
  // The call returns how many objects were locked, and only the one collection was passed.
  return locked == 1;
}

// Inside the private session bus: an unlocked keyring of our own, then the real store.
void run_against_real_keyring() {
  orvane::test::UnlockedKeyring keyring;
  const bool ready = keyring.ready();
  // If the keyring did not come up, the checks are skipped and the assertion at the end gives the
  // one clear reason.
  if (ready) {
    SecretServiceStore store;
    EXPECT_EQ(store.get("orvane-test/a").value(), std::nullopt);
    ASSERT_TRUE(store.set("orvane-test/a", "s3cret"));
    ASSERT_TRUE(store.set("orvane-test/b", "other"));
    EXPECT_EQ(store.get("orvane-test/a").value(), "s3cret");
    ASSERT_TRUE(store.set("orvane-test/a", "replaced"));
    EXPECT_EQ(store.get("orvane-test/a").value(), "replaced");
    // Shows that the store files its items under the schema name "ORVANE" with the key in
    // secret_ref. The next check, with another schema name, makes sure the search really filters
    // on it.
    EXPECT_EQ(lookup_by_schema_attribute("ORVANE", "orvane-test/a"), "replaced");
    EXPECT_EQ(lookup_by_schema_attribute("other", "orvane-test/a"), std::nullopt);
    ASSERT_TRUE(store.remove("orvane-test/a"));
    EXPECT_EQ(store.get("orvane-test/a").value(), std::nullopt);
    ASSERT_TRUE(store.remove("orvane-test/a"));
    EXPECT_EQ(store.get("orvane-test/b").value(), "other");

    // Locked: no one can answer the unlock prompt here, so the item is out of reach.
    ASSERT_TRUE(lock_default_collection());
    // The item still exists, as the check before locking showed, yet reads as absent and not as an
    // error; a write in the same state does fail.
    EXPECT_EQ(store.get("orvane-test/b").value(), std::nullopt);
    EXPECT_EQ(store.set("orvane-test/c", "x").error(), proto::EngineError::remote("keychain_failed"));
  }
  ASSERT_TRUE(ready) << "gnome-keyring-daemon did not take the Secret Service name";
}

TEST(CredentialsRealKeyring, StoresReadsReplacesAndRemoves) {
  // True in the inner run only, which does the real work; the outer run goes on to start it.
  if (orvane::test::in_keyring_session()) {
    run_against_real_keyring();
    return;
  }
  if (!orvane::test::keyring_tools_present()) {
    GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon (Debian packages dbus, gnome-keyring)";
  }
  // The text names this very test, so renaming the test means changing it here too.
  const int code = orvane::test::rerun_in_keyring_session("CredentialsRealKeyring.StoresReadsReplacesAndRemoves");
  EXPECT_EQ(code, 0) << "the run under dbus-run-session failed; its output is above";
}

}  // namespace
}  // namespace orvane::platform
