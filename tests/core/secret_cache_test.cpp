// The secret cache over the in-process credential store: what it reads from the store and when,
// what a refused write leaves, and that a set comes back whole from the store.

#include <functional>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/manager/secret_cache.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;

DownloadSecrets full_set() {
  DownloadSecrets s;
  s.headers = {{"Authorization", "Bearer t"}, {"Cookie", "a=1"}};
  s.proxy_password = "pp";
  s.url_password = "up";
  s.mirror_passwords = {{"http://u:***@m.test/f", "mp"}};
  return s;
}

bool same(const DownloadSecrets& a, const DownloadSecrets& b) {
  return a.headers == b.headers && a.proxy_password == b.proxy_password && a.url_password == b.url_password &&
         a.mirror_passwords == b.mirror_passwords;
}

class SecretCacheTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.restart();
    io_.run();
    return done.get();
  }

  std::optional<std::string> stored(const std::string& id) { return store_.get(secret_key(id)).value_or(std::nullopt); }

  asio::io_context io_;
  platform::MemoryCredentialStore store_;
  BlockingPool pool_{1};
  SecretCache cache_{store_, pool_};
};

TEST_F(SecretCacheTest, TheStoreIsAskedOnlyForRowsThatMarkSecretsAndOnlyOnce) {
  ASSERT_TRUE(store_.set(secret_key("a"), json::dump(secrets_blob(full_set()))));
  EXPECT_TRUE(cache_.get("a", false).empty()) << "the row marks none";
  EXPECT_EQ(store_.get_count(), 0u);
  EXPECT_TRUE(same(cache_.get("a", true), full_set()));
  EXPECT_TRUE(same(cache_.get("a", true), full_set()));
  EXPECT_TRUE(same(cache_.get("a", false), full_set())) << "what memory holds is used as it is";
  EXPECT_EQ(store_.get_count(), 1u);
  EXPECT_TRUE(cache_.holds("a"));

  EXPECT_TRUE(cache_.get("none", true).empty());
  EXPECT_FALSE(cache_.holds("none")) << "an empty set found is remembered but holds nothing";
  EXPECT_TRUE(cache_.get("none", true).empty());
  EXPECT_EQ(store_.get_count(), 2u);

  cache_.forget("a");
  EXPECT_FALSE(cache_.holds("a"));
  EXPECT_TRUE(same(cache_.get("a", true), full_set())) << "read again after forgetting";
  EXPECT_EQ(store_.get_count(), 3u);
}

TEST_F(SecretCacheTest, AStoredSetComesBackWholeAndAnEmptyOneRemovesIt) {
  EXPECT_TRUE(run(cache_.store("a", full_set())));
  SecretCache fresh(store_, pool_);  // the next engine run
  EXPECT_TRUE(same(fresh.get("a", true), full_set()));
  EXPECT_TRUE(run(cache_.store("a", DownloadSecrets{})));
  EXPECT_EQ(stored("a"), std::nullopt);

  ASSERT_TRUE(run(cache_.store("b", full_set())));
  EXPECT_TRUE(run(cache_.remove_stored("b")).has_value());
  EXPECT_EQ(stored("b"), std::nullopt);
  EXPECT_TRUE(run(cache_.remove_stored("never")).has_value()) << "nothing to remove is no failure";
}

TEST_F(SecretCacheTest, ARefusedWriteKeepsTheSetInMemoryOnly) {
  store_.fail_writes(true);
  cache_.put("a", full_set());
  EXPECT_FALSE(run(cache_.store("a", full_set())));
  EXPECT_EQ(stored("a"), std::nullopt);
  EXPECT_TRUE(same(cache_.get("a", true), full_set()));
  EXPECT_EQ(store_.get_count(), 1u) << "only the check of this test";
}

// A refused set waits in memory until the store takes it: by a flush, or by the next write that
// the store takes. Only the newest set of a download is written, and none of one forgotten.
TEST_F(SecretCacheTest, ARefusedSetIsWrittenOnceTheStoreAnswers) {
  DownloadSecrets newer;
  newer.headers = {{"Cookie", "b=2"}};
  struct Case {
    const char* name;
    std::function<void(SecretCache&)> then;  // after the refusal, with the store answering again
    std::optional<DownloadSecrets> expected;  // stored under "a" at the end
  };
  const Case cases[] = {
      {"a flush", [&](SecretCache& c) { EXPECT_TRUE(run(c.flush())); }, full_set()},
      {"another download's write", [&](SecretCache& c) { EXPECT_TRUE(run(c.store("b", newer))); }, full_set()},
      {"a newer set of its own", [&](SecretCache& c) {
         EXPECT_TRUE(run(c.store("a", newer)));
         EXPECT_TRUE(run(c.flush()));
       }, newer},
      {"the download removed", [&](SecretCache& c) {
         c.forget("a");
         EXPECT_TRUE(run(c.flush()));
       }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MemoryCredentialStore store;
    SecretCache cache(store, pool_);
    store.fail_writes(true);
    EXPECT_FALSE(run(cache.store("a", full_set())));
    EXPECT_FALSE(run(cache.flush())) << "the store still refuses";
    EXPECT_TRUE(cache.has_unsaved());
    store.fail_writes(false);
    c.then(cache);
    EXPECT_FALSE(cache.has_unsaved());
    SecretCache next_run(store, pool_);
    const auto text = store.get(secret_key("a")).value_or(std::nullopt);
    if (c.expected) {
      EXPECT_TRUE(same(next_run.get("a", true), *c.expected));
    } else {
      EXPECT_EQ(text, std::nullopt);
    }
  }
}

TEST(DownloadSecrets, HiddenMirrorPasswordsAndTheirMarks) {
  DownloadSecrets s;
  EXPECT_EQ(hide_mirror_password("http://u:pw@m.test/f", s), "http://u:***@m.test/f");
  EXPECT_EQ(s.mirror_passwords, (std::map<std::string, std::string>{{"http://u:***@m.test/f", "pw"}}));
  EXPECT_EQ(hide_mirror_password("http://m.test/g", s), "http://m.test/g");
  EXPECT_EQ(s.mirror_passwords.size(), 1u);
  EXPECT_TRUE(stores_hidden_password(std::nullopt, R"(["http://u:***@m.test/f"])"));
  EXPECT_FALSE(stores_hidden_password("http://m.test/g", R"(["http://m.test/g"])"));
}

}  // namespace
}  // namespace orvane::core
