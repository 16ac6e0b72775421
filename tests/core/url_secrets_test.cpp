// Hiding and restoring the password of an address: what is stored and shown, and what the transfer
// gets back.

#include <gtest/gtest.h>

#include "core/secrets/url_secrets.hpp"

namespace orvane::core {
namespace {

TEST(UrlSecrets, HideAndRevealRoundTrip) {
  struct Case {
    std::string address;
    std::string shown;
    std::optional<std::string> password;
  };
  const std::vector<Case> cases = {
      {"http://user:pa55@h.test/f", "http://user:***@h.test/f", "pa55"},
      {"https://u:p%40ss%3Aw@h.test:8443/f?q=1", "https://u:***@h.test:8443/f?q=1", "p%40ss%3Aw"},
      {"http://:only@h.test/f", "http://:***@h.test/f", "only"},
      {"http://user@h.test/f", "http://user@h.test/f", std::nullopt},  // nothing secret to hide
      {"http://h.test/f", "http://h.test/f", std::nullopt},
      {"not an address", "not an address", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto hidden = hide_password(c.address);
    EXPECT_EQ(hidden.shown, c.shown) << c.address;
    EXPECT_EQ(hidden.password, c.password) << c.address;
    EXPECT_EQ(has_hidden_password(hidden.shown), c.password.has_value()) << c.address;
    EXPECT_EQ(revealed_address(hidden.shown, hidden.password), c.address) << c.address;
  }
}

TEST(UrlSecrets, AnUnknownPasswordIsLeftOutAndUserinfoCanBeDropped) {
  EXPECT_EQ(revealed_address("http://user:***@h.test/f", std::nullopt), "http://user@h.test/f");
  EXPECT_EQ(revealed_address("http://user:other@h.test/f", std::string("pa55")), "http://user:other@h.test/f");
  EXPECT_EQ(without_userinfo("http://user:pa55@h.test:81/f#x"), "http://h.test:81/f#x");
  EXPECT_EQ(without_userinfo("http://h.test/f"), "http://h.test/f");
}

}  // namespace
}  // namespace orvane::core
