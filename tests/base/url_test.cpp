#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/url.hpp"

namespace orvane::base {
namespace {

Url parsed(std::string_view input) {
  auto url = Url::parse(input);
  EXPECT_TRUE(url) << input;
  return url ? *url : *Url::parse("invalid:");
}

// Every accessor of `url` equals that of its href parsed afresh: the offsets a setter
// computes must be the ones the parser would.
void expect_consistent(const Url& url) {
  const auto again = Url::parse(url.href());
  ASSERT_TRUE(again) << url.href();
  EXPECT_EQ(again->href(), url.href());
  EXPECT_EQ(again->protocol(), url.protocol()) << url.href();
  EXPECT_EQ(again->username(), url.username()) << url.href();
  EXPECT_EQ(again->password(), url.password()) << url.href();
  EXPECT_EQ(again->host(), url.host()) << url.href();
  EXPECT_EQ(again->hostname(), url.hostname()) << url.href();
  EXPECT_EQ(again->port(), url.port()) << url.href();
  EXPECT_EQ(again->pathname(), url.pathname()) << url.href();
  EXPECT_EQ(again->search(), url.search()) << url.href();
  EXPECT_EQ(again->hash(), url.hash()) << url.href();
  EXPECT_EQ(again->has_opaque_path(), url.has_opaque_path()) << url.href();
}

TEST(UrlAccessors, PortsSchemesAndCredentials) {
  struct Case {
    std::string_view input;
    std::string_view scheme;
    std::optional<std::uint16_t> port;
    std::uint16_t port_or_default;
    bool special;
    bool credentials;
    bool opaque;
  };
  const std::vector<Case> cases = {
      {"http://h/", "http", {}, 80, true, false, false},
      {"http://h:80/", "http", {}, 80, true, false, false},
      {"http://h:8080/", "http", 8080, 8080, true, false, false},
      {"https://h/", "https", {}, 443, true, false, false},
      {"https://h:80/", "https", 80, 80, true, false, false},
      {"ws://h/", "ws", {}, 80, true, false, false},
      {"wss://h:443/", "wss", {}, 443, true, false, false},
      {"ftp://u@h/", "ftp", {}, 21, true, true, false},
      {"ftp://h:0/", "ftp", 0, 0, true, false, false},
      {"file:///x", "file", {}, 0, true, false, false},
      {"sftp://u:p@h/", "sftp", {}, 0, false, true, false},
      {"sftp://h:22/", "sftp", 22, 22, false, false, false},
      {"http://:p@h/", "http", {}, 80, true, true, false},
      {"magnet:?xt=urn:btih:x", "magnet", {}, 0, false, false, true},
      {"data:,x", "data", {}, 0, false, false, true},
      {"sc:/x", "sc", {}, 0, false, false, false},
  };
  for (const auto& c : cases) {
    const Url url = parsed(c.input);
    EXPECT_EQ(url.scheme(), c.scheme) << c.input;
    EXPECT_EQ(url.protocol(), std::string(c.scheme) + ":") << c.input;
    EXPECT_EQ(url.port(), c.port) << c.input;
    EXPECT_EQ(url.port_or_default(), c.port_or_default) << c.input;
    EXPECT_EQ(url.is_special(), c.special) << c.input;
    EXPECT_EQ(url.has_credentials(), c.credentials) << c.input;
    EXPECT_EQ(url.has_opaque_path(), c.opaque) << c.input;
  }
}

TEST(UrlAccessors, EmptyQueryAndFragmentStayInHref) {
  const Url url = parsed("http://h/p?#");
  EXPECT_EQ(url.href(), "http://h/p?#");
  EXPECT_EQ(url.pathname(), "/p");
  EXPECT_EQ(url.search(), "");
  EXPECT_EQ(url.hash(), "");
}

TEST(UrlParse, IllFormedUtf8ReadsAsReplacementCharacter) {
  struct Case {
    std::string input;
    std::optional<std::string> href;
  };
  const std::vector<Case> cases = {
      {"http://h/\xFF", "http://h/%EF%BF%BD"},
      {"http://h/?\xC3", "http://h/?%EF%BF%BD"},
      {"http://h/#\xED\xA0\x80", "http://h/#%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // a UTF-8 surrogate
      {"sc:\xF0\x9F\x98", "sc:%EF%BF%BD"},
      {"http://h\xFF/", {}},         // U+FFFD is no host code point
      {"http://h%FF/", {}},          // nor as a percent-encoded byte
      {"sc://h\xFF/", "sc://h%EF%BF%BD/"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    EXPECT_EQ(url ? std::optional(url->href()) : std::nullopt, c.href) << c.input;
  }
}

TEST(UrlParse, NulInTheMiddleIsData) {
  const std::string input("http://h/a\0b", 12);
  EXPECT_EQ(parsed(input).pathname(), "/a%00b");
  EXPECT_FALSE(Url::parse(std::string("http://h\0/", 10)));
}

TEST(UrlResolve, Table) {
  struct Case {
    std::string_view input;
    std::string_view base;
    std::optional<std::string_view> href;
  };
  const std::vector<Case> cases = {
      {"b.zip", "http://h/dir/a.html", "http://h/dir/b.zip"},
      {"../b.zip", "http://h/dir/sub/a.html", "http://h/dir/b.zip"},
      {"//mirror/x", "https://h/a", "https://mirror/x"},
      {"?page=2", "http://h/list?page=1#top", "http://h/list?page=2"},
      {"#top", "http://h/list?page=1", "http://h/list?page=1#top"},
      {"", "http://h/list?page=1#top", "http://h/list?page=1"},
      {"x", "not a url", {}},
      {"", "", {}},
      {"x", "sc:opaque", {}},
      {"#f", "sc:opaque", "sc:opaque#f"},
      {"https://other/", "not a url", {}},  // the base must parse even when unused
      {"/x", "file:///C:/dir/", "file:///C:/x"},
  };
  for (const auto& c : cases) {
    const auto url = resolve(c.input, c.base);
    EXPECT_EQ(url ? std::optional<std::string_view>(url->href()) : std::nullopt, c.href)
        << c.input << " against " << c.base;
  }
}

TEST(UrlSetters, CredentialsAreEncodedOrRefused) {
  struct Case {
    std::string_view input;
    std::string_view username;
    std::string_view password;
    bool applied;
    std::string_view href;
  };
  const std::vector<Case> cases = {
      {"http://h/", "user", "pass", true, "http://user:pass@h/"},
      {"http://h/", "a b@c:d", "p@ss/;=", true, "http://a%20b%40c%3Ad:p%40ss%2F%3B%3D@h/"},
      {"http://h/", "ü", "", true, "http://%C3%BC@h/"},
      {"http://h/", "", "only", true, "http://:only@h/"},
      {"http://u:p@h:81/x", "", "", true, "http://h:81/x"},
      {"sftp://h/x", "me", "pw", true, "sftp://me:pw@h/x"},
      {"file:///x", "u", "p", false, "file:///x"},
      {"file://server/x", "u", "p", false, "file://server/x"},
      {"sc:///x", "u", "p", false, "sc:///x"},
      {"sc:/x", "u", "p", false, "sc:/x"},
      {"magnet:?xt=1", "u", "p", false, "magnet:?xt=1"},
  };
  for (const auto& c : cases) {
    Url url = parsed(c.input);
    EXPECT_EQ(url.set_username(c.username), c.applied) << c.input;
    EXPECT_EQ(url.set_password(c.password), c.applied) << c.input;
    EXPECT_EQ(url.href(), c.href) << c.input;
    expect_consistent(url);
  }
}

TEST(UrlSetters, SearchAndHash) {
  enum class Part { search, hash };
  struct Case {
    std::string_view input;
    Part part;
    std::string_view value;
    std::string_view href;
  };
  const std::vector<Case> cases = {
      {"http://h/p", Part::search, "a=1", "http://h/p?a=1"},
      {"http://h/p", Part::search, "?a=1", "http://h/p?a=1"},
      {"http://h/p", Part::search, "??a", "http://h/p??a"},
      {"http://h/p", Part::search, "?", "http://h/p?"},
      {"http://h/p?x#f", Part::search, "", "http://h/p#f"},
      // The value is all query: '#' is data, and ' is encoded for special schemes only.
      {"http://h/p#f", Part::search, "a b'c#d\t\n", "http://h/p?a%20b%27c%23d#f"},
      {"sc://h/p#f", Part::search, "a b'c#d", "sc://h/p?a%20b'c%23d#f"},
      {"http://h/p", Part::hash, "x", "http://h/p#x"},
      {"http://h/p", Part::hash, "#x y`<>", "http://h/p#x%20y%60%3C%3E"},
      {"http://h/p", Part::hash, "#", "http://h/p#"},
      {"http://h/p#x", Part::hash, "", "http://h/p"},
      {"http://h/p?q#x", Part::hash, "ü#", "http://h/p?q#%C3%BC#"},
      // Opaque paths lose their trailing spaces once nothing follows them.
      {"sc:a #x", Part::hash, "", "sc:a"},
      {"sc:a ?q#x", Part::hash, "", "sc:a ?q"},
      {"sc:a ?q", Part::search, "", "sc:a"},
      {"sc:a ?q#x", Part::search, "", "sc:a #x"},
      {"magnet:?xt=1", Part::search, "xt=2&dn=a b", "magnet:?xt=2&dn=a%20b"},
  };
  for (const auto& c : cases) {
    Url url = parsed(c.input);
    if (c.part == Part::search) {
      url.set_search(c.value);
    } else {
      url.set_hash(c.value);
    }
    EXPECT_EQ(url.href(), c.href) << c.input << " with " << c.value;
    expect_consistent(url);
  }
}

TEST(UrlSetters, WithoutCredentials) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"http://u:p@h/x?q#f", "http://h/x?q#f"},
      {"ftp://:p@h:2121/", "ftp://h:2121/"},
      {"sftp://u@[::1]/x", "sftp://[::1]/x"},
      {"http://h/", "http://h/"},
      {"magnet:?xt=1", "magnet:?xt=1"},
  };
  for (const auto& [input, href] : cases) {
    const Url original = parsed(input);
    const Url stripped = original.without_credentials();
    EXPECT_EQ(stripped.href(), href) << input;
    EXPECT_FALSE(stripped.has_credentials()) << input;
    EXPECT_EQ(original.href(), parsed(input).href()) << "the original must not change";
    expect_consistent(stripped);
  }
}

// Inputs broken at random: the parser must not crash, and whatever it accepts must
// serialise to an address that parses back to itself.
TEST(UrlParse, RandomlyBrokenInputsRoundTrip) {
  const std::vector<std::string> seeds = {
      "http://user:pass@example.com:8080/dir/file name.zip?q=1&r=%20#frag",
      "https://[2001:db8::1]:443/a/./b/../c",
      "ftp://0x7f.1/pub/%2e%2e/x",
      "file:///C:/Users/me/../x.exe",
      "file://server/share\\dir\\x",
      "sc://h:1/a?b#c",
      "sc:/.//x",
      "magnet:?xt=urn:btih:abc&dn=x y",
      "http://bücher.de/例え",
      "data:text/plain,hello world",
      "\t//h\\x/..\\y?z#w",
  };
  const std::string_view alphabet = "/\\:@?#[].%2e0x7fF \t\n\x01\x7f" "\xC3\xBC\xFF\xE2\x80";
  const auto base = *Url::parse("http://base.example/a/b?c#d");
  std::mt19937 random(20240229);  // fixed: failures reproduce
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string input = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const std::size_t at = random() % (input.size() + 1);
      switch (random() % 3) {
        case 0: input.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        case 1: input.erase(std::min(at, input.size() - 1), 1); break;
        default: input.resize(at); break;
      }
    }
    for (const Url* against : {static_cast<const Url*>(nullptr), &base}) {
      const auto url = Url::parse(input, against);
      if (!url) continue;
      ++accepted;
      expect_consistent(*url);
      if (::testing::Test::HasFailure()) {
        FAIL() << "input " << ::testing::PrintToString(input) << (against ? " against the base" : "");
      }
    }
  }
  EXPECT_GT(accepted, 5000);
}

}  // namespace
}  // namespace orvane::base
