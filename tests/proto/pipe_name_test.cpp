/*
 * Checks how a pipe name is chosen from the environment and how such a name is turned into a
 * single file name. The first part runs a table of variable settings against the chosen name, with
 * the passwd entry as last resort. The second part pins the percent escapes row by row, then
 * checks over a mixed set that no two names meet on a socket or a lock file.
 */
#include "proto/pipe_name.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/scoped_env.hpp"

namespace {

using orvane::proto::pipe_leaf;
using orvane::proto::pipe_name;

using orvane::test::ScopedEnv;

// getpwuid gives null when the uid has no entry; that becomes an empty text, which the fallback
// test uses as its reason to skip.
std::string passwd_name() {
  passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "";
}

// For the three variables nullopt means absent and "" means set but empty. The rows rely on the
// difference, since the two can lead to different names.
struct PipeNameCase {
  const char* label;
  std::optional<std::string> orvane_pipe;
  std::optional<std::string> username;
  std::optional<std::string> user;
  std::string expected;  // "<passwd>" stands for our passwd entry's name
};

TEST(PipeName, FollowsTheEnvironmentRules) {
  // The rows fix the order of choice: ORVANE_PIPE unless it is blank or invalid UTF-8, then
  // USERNAME, then USER, then passwd. An empty USERNAME is accepted and ends the name at the
  // hyphen, while an empty USER is passed over.
  const std::vector<PipeNameCase> cases = {
      {"full name kept", R"(\\.\pipe\custom)", "alice", "bob", R"(\\.\pipe\custom)"},
      {"bare name gets the prefix", "custom", "alice", "bob", R"(\\.\pipe\custom)"},
      {"not trimmed", "  custom ", "alice", "bob", R"(\\.\pipe\  custom )"},
      {"prefix test is on the raw value", R"( \\.\pipe\x)", "alice", "bob", R"(\\.\pipe\ \\.\pipe\x)"},
      {"prefix is case significant", R"(\\.\PIPE\x)", "alice", "bob", R"(\\.\pipe\\\.\PIPE\x)"},
      {"prefix alone is kept", R"(\\.\pipe\)", "alice", "bob", R"(\\.\pipe\)"},
      {"non-ASCII name", "t\xc3\xa9st", "alice", "bob", "\\\\.\\pipe\\t\xc3\xa9st"},
      {"blank ASCII", "  \t", "alice", "bob", R"(\\.\pipe\orvane-alice)"},
      {"blank U+3000 only", "\xe3\x80\x80", "alice", "bob", R"(\\.\pipe\orvane-alice)"},
      {"empty", "", "alice", "bob", R"(\\.\pipe\orvane-alice)"},
      {"invalid UTF-8", "pipe\xff", "alice", "bob", R"(\\.\pipe\orvane-alice)"},
      {"absent", std::nullopt, "alice", "bob", R"(\\.\pipe\orvane-alice)"},
      {"USERNAME empty stays empty", std::nullopt, "", "bob", R"(\\.\pipe\orvane-)"},
      {"USERNAME absent: USER", std::nullopt, std::nullopt, "bob", R"(\\.\pipe\orvane-bob)"},
      {"USERNAME invalid: USER", std::nullopt, "al\xff", "bob", R"(\\.\pipe\orvane-bob)"},
      {"no USERNAME nor USER: passwd", std::nullopt, std::nullopt, std::nullopt, "<passwd>"},
      {"USER empty: passwd", std::nullopt, std::nullopt, "", "<passwd>"},
      {"USER invalid: passwd", std::nullopt, std::nullopt, "b\xffob", "<passwd>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row states all three variables, absent ones included, so the shell that starts the
    // tests cannot decide the result.
    ScopedEnv pipe("ORVANE_PIPE", c.orvane_pipe);
    ScopedEnv username("USERNAME", c.username);
    ScopedEnv user("USER", c.user);
    std::string expected = c.expected == "<passwd>" ? R"(\\.\pipe\orvane-)" + passwd_name() : c.expected;
    EXPECT_EQ(pipe_name(), expected);
  }
}

TEST(PipeName, PasswdFallbackNamesTheRealUser) {
  // Guards the table above against a passwd lookup that silently yields "".
  if (passwd_name().empty()) GTEST_SKIP() << "no passwd entry for this uid";
  ScopedEnv pipe("ORVANE_PIPE", std::nullopt);
  ScopedEnv username("USERNAME", std::nullopt);
  ScopedEnv user("USER", std::nullopt);
  // The bare prefix is what an empty user name would produce.
  EXPECT_NE(pipe_name(), R"(\\.\pipe\orvane-)");
}

struct LeafCase {
  std::string name;
  std::string leaf;
};

TEST(PipeLeaf, MakesOneSafeFileName) {
  using namespace std::string_literals;
  // The prefix is removed once, then '%', '/' and NUL become a percent sign with two hex digits,
  // as do a leading dot and the dot of a final ".lock". So "../../etc/x" gives
  // "%2E.%2F..%2Fetc%2Fx", where later dots stay. An empty rest gives a lone "%", which no escape
  // can produce.
  const std::vector<LeafCase> cases = {
      {R"(\\.\pipe\orvane-alice)", "orvane-alice"},
      {"orvane-alice", "orvane-alice"},
      {R"(\\.\pipe\a/b)", "a%2Fb"},
      {R"(\\.\pipe\../../etc/x)", "%2E.%2F..%2Fetc%2Fx"},
      {R"(\\.\pipe\50%)", "50%25"},
      {R"(\\.\pipe\%2F)", "%252F"},
      {"\\\\.\\pipe\\a\0b"s, "a%00b"},
      {R"(\\.\pipe\)", "%"},
      {"", "%"},
      {R"(\\.\pipe\.)", "%2E"},
      {R"(\\.\pipe\..)", "%2E."},
      {R"(\\.\pipe\.hidden)", "%2Ehidden"},
      {R"(\\.\pipe\a..b.)", "a..b."},
      {R"(\\.\pipe\x.lock)", "x%2Elock"},
      {R"(\\.\pipe\.lock)", "%2Elock"},
      {R"(\\.\pipe\x.lock.lock)", "x.lock%2Elock"},
      {R"(\\.\pipe\x.locks)", "x.locks"},
      {R"(\\.\PIPE\x)", R"(\\.\PIPE\x)"},
      {R"(\\.\pipe\\\.\pipe\x)", R"(\\.\pipe\x)"},
      {"\\\\.\\pipe\\t\xc3\xa9st", "t\xc3\xa9st"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pipe_leaf(c.name), c.leaf);
  }
}

TEST(PipeLeaf, DistinctNamesNeverShareASocketOrALockFile) {
  using namespace std::string_literals;
  // Raw names stand beside their escaped look-alikes: "/" becomes "%2F", while "%2F" becomes
  // "%252F". The s suffix keeps the NUL name one character long; without it that entry would
  // repeat "".
  const std::vector<std::string> names = {
      "", ".", "..", "%", "%2E", "%25", "%00", "\0"s, "/", "%2F", "x", "x.lock", "x%2Elock",
      ".lock", "%2Elock", "a/b", "a%2Fb", "x.lock.lock",
  };
  std::set<std::string> files;
  for (const auto& n : names) {
    std::string leaf = pipe_leaf(n);
    EXPECT_EQ(leaf.find('/'), std::string::npos) << n;
    EXPECT_EQ(leaf.find('\0'), std::string::npos) << n;
    EXPECT_NE(leaf, ".") << n;
    EXPECT_NE(leaf, "..") << n;
    EXPECT_TRUE(files.insert(leaf).second) << "socket clash for " << n;
  }
  // This needs the complete set, hence a second pass. The name "x" locks with "x.lock", and the
  // name "x.lock" has the leaf "x%2Elock", so they stay apart.
  for (const auto& n : names) {
    EXPECT_EQ(files.count(pipe_leaf(n) + ".lock"), 0u) << "lock file of " << n << " is another name's socket";
  }
}

}  // namespace
