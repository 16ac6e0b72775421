// Site logins: the pattern rules, the choice among fitting logins, and the saved logins whose
// passwords live only in the credential store.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/logins/logins.hpp"
#include "core/manager/login_host.hpp"
#include "tests/core/manager_fixture.hpp"
#include "tests/support/run_coro.hpp"

namespace orvane::core::test {
namespace {

using orvane::test::run_coro;

TEST(LoginPatterns, NormalizeKeepsHostsAndRefusesTheRest) {
  const std::string host253(253, 'a');
  const struct {
    std::string input;
    std::optional<std::string> normalized;  // none: refused
  } cases[] = {
      {"  Files.Example.COM ", "files.example.com"},
      {"*.Example.com", "*.example.com"},
      {"a-b.c9", "a-b.c9"},
      {".", "."},
      {"a..b", "a..b"},
      {"*." + host253, "*." + host253},
      {"*." + host253 + "a", std::nullopt},
      {host253 + "a", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"*", std::nullopt},
      {"*.", std::nullopt},
      {"*.*.example.com", std::nullopt},
      {"a*.example.com", std::nullopt},
      {"under_score.com", std::nullopt},
      {"host.com:8080", std::nullopt},
      {"host.com/path", std::nullopt},
      {"a b.com", std::nullopt},
      {"b\xc3\xbc" "cher.de", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = normalize_login_pattern(c.input);
    if (c.normalized) {
      ASSERT_TRUE(got) << c.input;
      EXPECT_EQ(*got, *c.normalized) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error(), proto::EngineError::invalid(
                                 "the site must be a host such as files.example.com or *.files.example.com"));
    }
  }
}

TEST(LoginPatterns, WildcardsFitTheHostAndItsSubdomainsOnly) {
  const struct {
    std::string_view pattern;
    std::string_view host;
    bool fits;
  } cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", false},
      {"*.example.com", "example.com", true},
      {"*.example.com", "www.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "badexample.com", false},
      {"*.example.com", "example.com.evil.net", false},
      {"www.example.com", "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(login_pattern_matches(c.pattern, c.host), c.fits) << c.pattern << " " << c.host;
}

TEST(LoginPatterns, ExactBeatsWildcardAndTheLastOfAKindWins) {
  const LoginRow exact{"files.example.com", "exact", "r1", false};
  const LoginRow wide{"*.example.com", "wide", "r2", false};
  const LoginRow narrow{"*.files.example.com", "narrow", "r3", false};
  const LoginRow exact_again{"files.example.com", "exact-again", "r4", false};
  const struct {
    std::vector<LoginRow> rows;
    std::string_view host;
    std::optional<std::string> chosen;
  } cases[] = {
      {{exact, wide}, "files.example.com", "exact"},
      {{wide, exact}, "files.example.com", "exact"},
      {{narrow, wide}, "files.example.com", "wide"},  // the later row, not the longer suffix
      {{wide, narrow}, "files.example.com", "narrow"},
      {{exact, exact_again}, "files.example.com", "exact-again"},
      {{exact, narrow}, "other.example.com", std::nullopt},
      {{}, "files.example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = best_login_match(c.rows, c.host);
    EXPECT_EQ(got ? std::optional<std::string>(got->username) : std::nullopt, c.chosen) << c.host;
  }
}

TEST(LoginLookup, AnyAddressWithAHostAndAStoredPassword) {
  const std::vector<LoginRow> rows{{"*.example.com", "wide", "r-wide", false},
                                   {"nopass.example.com", "nopass", "r-none", false},
                                   {"plain.example.com", "plain", "r-plain", true}};
  const SecretReader secrets = [](std::string_view ref) -> std::optional<std::string> {
    if (ref == "r-wide") return "pw-wide";
    if (ref == "r-plain") return "pw-plain";
    return std::nullopt;
  };
  const struct {
    std::string_view address;
    std::optional<std::string> user;
    bool cleartext = false;
  } cases[] = {
      {"https://Dl.EXAMPLE.com/f.bin", "wide"},
      {"ftp://dl.example.com/pub/f.bin", "wide"},
      {"sftp://example.com:2222/f", "wide"},
      {"http://plain.example.com/f", "plain", true},
      {"https://nopass.example.com/f", std::nullopt},  // a fitting login without a password is never used
      {"https://example.org/f", std::nullopt},
      {"not an address", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = login_for_address(c.address, rows, secrets);
    ASSERT_EQ(got.has_value(), c.user.has_value()) << c.address;
    if (!got) continue;
    EXPECT_EQ(got->username, *c.user) << c.address;
    EXPECT_EQ(got->password, "pw-" + *c.user) << c.address;
    EXPECT_EQ(got->cleartext, c.cleartext) << c.address;
  }
}

class SavedLogins : public ManagerTest {
 protected:
  LoginHost& host() { return host_.emplace(*manager_); }
  platform::MemoryCredentialStore& store() {
    return dynamic_cast<platform::MemoryCredentialStore&>(manager_->credentials());
  }
  proto::Result<std::int64_t> save(proto::LoginSetParams p) { return run_coro(io_, save_site_login(host(), std::move(p))); }
  proto::Result<void> remove(std::int64_t id) { return run_coro(io_, delete_site_login(host(), id)); }
  proto::Result<void> proxy(std::optional<std::string> pw) { return run_coro(io_, set_proxy_password(host(), std::move(pw))); }
  std::vector<LoginRow> rows() {
    return manager_->with_database([](Database& db) { return read_login_rows(db); }).value_or(std::vector<LoginRow>{});
  }
  std::optional<SiteLogin> lookup(std::string_view address) { return site_login_for_url(*manager_, address); }

  std::optional<ManagerLoginHost> host_;
};

TEST_F(SavedLogins, SaveListUpdateAndDeleteKeepThePasswordInTheStoreOnly) {
  auto id = save({.id = {}, .pattern = " *.Example.com ", .username = "  ann ", .password = "s3cret", .cleartext = {}});
  ASSERT_TRUE(id) << id.error().display();
  auto listed = list_site_logins(host());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].pattern, "*.example.com");
  EXPECT_EQ((*listed)[0].username, "ann");
  const auto ref = rows().at(0).secret_ref;
  EXPECT_TRUE(ref.starts_with("login-")) << ref;
  EXPECT_EQ(ref.size(), 6u + 36u);
  EXPECT_EQ(store().get(ref).value(), "s3cret");
  EXPECT_EQ(lookup("https://dl.example.com/f")->password, "s3cret");

  // An update without a password keeps the reference and the stored password.
  ASSERT_TRUE(save({.id = *id, .pattern = "dl.example.com", .username = "bob", .password = {}, .cleartext = true}));
  EXPECT_EQ(rows().at(0).secret_ref, ref);
  const auto updated = lookup("https://dl.example.com/f");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->username, "bob");
  EXPECT_EQ(updated->password, "s3cret");
  EXPECT_TRUE(updated->cleartext);
  EXPECT_FALSE(lookup("https://other.example.com/f"));

  ASSERT_TRUE(remove(*id));
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(store().get(ref).value(), std::nullopt);
  EXPECT_TRUE(remove(*id)) << "deleting a login that is gone answers ok";
}

TEST_F(SavedLogins, RefusalsWriteNothingOrKeepTheRow) {
  const struct {
    std::string_view what;
    proto::LoginSetParams params;
    proto::EngineError error;
  } cases[] = {
      {"blank user name", {.id = {}, .pattern = "a.com", .username = " \t", .password = "pw", .cleartext = {}},
       proto::EngineError::invalid("the user name is empty")},
      {"bad pattern", {.id = {}, .pattern = "a.com:80", .username = "u", .password = "pw", .cleartext = {}},
       proto::EngineError::invalid("the site must be a host such as files.example.com or *.files.example.com")},
      {"unknown id", {.id = 77, .pattern = "a.com", .username = "u", .password = "pw", .cleartext = {}},
       proto::EngineError::not_found("77")},
  };
  for (const auto& c : cases) {
    auto got = save(c.params);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
    EXPECT_TRUE(rows().empty()) << c.what;
  }

  // A store that refuses: the row stays, without a password it is never used.
  store().fail_writes(true);
  auto refused = save({.id = {}, .pattern = "a.com", .username = "u", .password = "pw", .cleartext = {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), proto::EngineError::remote("keychain_failed"));
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_FALSE(lookup("https://a.com/f"));
  store().fail_writes(false);
  ASSERT_TRUE(save({.id = list_site_logins(host())->at(0).id, .pattern = "a.com", .username = "u", .password = "", .cleartext = {}}));
  EXPECT_EQ(lookup("https://a.com/f")->password, "") << "an empty password is a password";
}

TEST_F(SavedLogins, TheProxyPasswordIsWrittenAndDeletedAndAMissingOneIsARefusal) {
  const auto missing = proxy(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), proto::EngineError::remote("keychain_failed"));
  ASSERT_TRUE(proxy("pr0xy"));
  EXPECT_EQ(store().get("proxy").value(), "pr0xy");
  ASSERT_TRUE(proxy(""));  // empty counts as none: a delete
  EXPECT_EQ(store().get("proxy").value(), std::nullopt);
  EXPECT_FALSE(proxy(""));
}

}  // namespace
}  // namespace orvane::core::test
