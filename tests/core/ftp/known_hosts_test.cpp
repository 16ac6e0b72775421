// Trust on first use of SSH server keys in `known_hosts`: what is stored, what decides, and that
// nothing the file holds is lost.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "base/base64.hpp"
#include "core/ftp/known_hosts.hpp"
#include "tests/core/transfer/fixture.hpp"
#include "tests/support/engine_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text.hpp"

namespace orvane::core::sftp {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

using namespace std::string_literals;
const std::string kKeyA = "\x00\x00\x00\x0bssh-ed25519 first key bytes"s;
const std::string kKeyB = "\x00\x00\x00\x0bssh-ed25519 other key bytes"s;

void spit(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

class KnownHosts : public testing::Test {
 protected:
  HostKeyCheck check(const std::string& key_text, const std::string& key) {
    return check_sftp_host_key(dir_.path() / "data", key_text, key, changed_);
  }
  fs::path file() const { return dir_.path() / "data" / "known_hosts"; }
  void seed(std::string_view content) {
    fs::create_directories(dir_.path() / "data");
    spit(file(), content);
  }

  test::TempDir dir_;
  std::atomic<bool> changed_{false};
};

TEST_F(KnownHosts, FingerprintMatchesTheOpenSshTool) {
  test::TempDir keys;
  const auto key = keys.path() / "key";
  const std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  {
    test::ChildProcess gen("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key.string()}, env);
    ASSERT_TRUE(gen.wait_exit() && gen.wait_exit()->exited_with(0)) << gen.output();
  }
  test::ChildProcess list("/usr/bin/ssh-keygen", {"-l", "-E", "sha256", "-f", key.string() + ".pub"}, env);
  ASSERT_TRUE(list.wait_exit() && list.wait_exit()->exited_with(0)) << list.output();
  // "256 SHA256:... comment (ED25519)"; the public file holds "type base64 comment".
  const std::string listed = list.output();
  const std::string expected = listed.substr(listed.find(' ') + 1, listed.find(' ', listed.find(' ') + 1) - listed.find(' ') - 1);
  const std::string pub = test::read_file(key.string() + ".pub");
  const auto first = pub.find(' ') + 1;
  const auto blob = base::base64_decode(pub.substr(first, pub.find(' ', first) - first));
  ASSERT_TRUE(blob);
  EXPECT_EQ(host_key_fingerprint(*blob), expected);
  EXPECT_EQ(expected.size(), 7u + 43u);
}

TEST_F(KnownHosts, FirstUseStoresAndTheSameKeyIsAcceptedUnchanged) {
  EXPECT_EQ(check("host:22", kKeyA), HostKeyCheck::Accepted);
  const std::string stored = "host:22 " + host_key_fingerprint(kKeyA) + "\n";
  EXPECT_EQ(test::read_file(file()), stored);
  EXPECT_EQ(check("host:22", kKeyA), HostKeyCheck::Accepted);
  EXPECT_EQ(test::read_file(file()), stored);
  // Another port and another letter case are other servers.
  EXPECT_EQ(check("host:2222", kKeyB), HostKeyCheck::Accepted);
  EXPECT_EQ(check("Host:22", kKeyB), HostKeyCheck::Accepted);
  EXPECT_EQ(test::read_file(file()), stored + "host:2222 " + host_key_fingerprint(kKeyB) + "\nHost:22 " +
                               host_key_fingerprint(kKeyB) + "\n");
  EXPECT_FALSE(changed_);
}

TEST_F(KnownHosts, AChangedKeyIsRefusedOnceWarnedAndTheOldLineStays) {
  const std::string stored = "host:22 " + host_key_fingerprint(kKeyA) + "\n";
  seed(stored);
  LogCapture::instance().clear();
  EXPECT_EQ(check("host:22", kKeyB), HostKeyCheck::Refused);
  EXPECT_TRUE(changed_);
  const auto warnings = LogCapture::instance().with_message("SFTP host key changed; refusing to connect");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields.at("host"), "host:22");
  EXPECT_EQ(test::read_file(file()), stored);
}

struct FileCase {
  std::string name;
  std::string content;  // "%A" and "%B" stand for the fingerprints of the two keys
  HostKeyCheck result;
  bool appended;
};

std::string expand(std::string text) {
  for (const auto& [mark, key] : {std::pair{"%A", kKeyA}, std::pair{"%B", kKeyB}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, 2, host_key_fingerprint(key));
    }
  }
  return text;
}

TEST_F(KnownHosts, ReadsTheFileByItsRules) {
  const std::vector<FileCase> cases = {
      {"CRLF line ends", "other:22 %B\r\nhost:22 %A\r\n", HostKeyCheck::Accepted, false},
      {"blanks after the fingerprint", "host:22 %A \t \n", HostKeyCheck::Accepted, false},
      {"last line without a break", "host:22 %A", HostKeyCheck::Accepted, false},
      {"the first line decides", "host:22 %A\nhost:22 %B\n", HostKeyCheck::Accepted, false},
      {"the first line decides against", "host:22 %B\nhost:22 %A\n", HostKeyCheck::Refused, false},
      {"a host alone does not count", "host:22\n", HostKeyCheck::Accepted, true},
      {"no comments", "#host:22 %B\n", HostKeyCheck::Accepted, true},
      {"the host field is not trimmed", " host:22 %B\n", HostKeyCheck::Accepted, true},
      {"letter case counts", "HOST:22 %B\n", HostKeyCheck::Accepted, true},
      {"not UTF-8", "\xff\xfe host:22 %B\n", HostKeyCheck::Accepted, true},
      {"empty", "", HostKeyCheck::Accepted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = expand(c.content);
    seed(before);
    changed_ = false;
    EXPECT_EQ(check("host:22", kKeyA), c.result);
    EXPECT_EQ(changed_, c.result == HostKeyCheck::Refused);
    const std::string after = test::read_file(file());
    if (!c.appended) {
      EXPECT_EQ(after, before);
      continue;
    }
    // What was there stays byte for byte; the new entry is a line of its own.
    const std::string line = "host:22 " + host_key_fingerprint(kKeyA) + "\n";
    ASSERT_TRUE(after.starts_with(before));
    EXPECT_EQ(after.substr(before.size()), (before.empty() || before.ends_with('\n') ? "" : "\n") + line);
  }
  // A line without its break gets one before the new entry.
  seed("other:22 " + host_key_fingerprint(kKeyB));
  EXPECT_EQ(check("host:22", kKeyA), HostKeyCheck::Accepted);
  EXPECT_EQ(test::read_file(file()), "other:22 " + host_key_fingerprint(kKeyB) + "\nhost:22 " + host_key_fingerprint(kKeyA) + "\n");
}

TEST_F(KnownHosts, FirstConnectionsAtOnceKeepEveryLine) {
  constexpr int kHosts = 16;
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < kHosts; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      std::atomic<bool> changed{false};
      (void)check_sftp_host_key(dir_.path() / "data", "h" + std::to_string(i) + ":22", kKeyA, changed);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  const std::string content = test::read_file(file());
  for (int i = 0; i < kHosts; ++i) {
    EXPECT_TRUE(stored_fingerprint(content, "h" + std::to_string(i) + ":22")) << i;
  }
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), kHosts);
}

TEST_F(KnownHosts, AnUnwritableFolderAcceptsEveryTimeAndStoresNothing) {
  // A file where the data folder should be: nothing can be created below it.
  spit(dir_.path() / "data", "not a folder");
  EXPECT_EQ(check("host:22", kKeyA), HostKeyCheck::Accepted);
  EXPECT_EQ(check("host:22", kKeyB), HostKeyCheck::Accepted);
  EXPECT_FALSE(changed_);
  EXPECT_EQ(test::read_file(dir_.path() / "data"), "not a folder");
}

TEST_F(KnownHosts, WhereNothingCanBeStoredEveryKeyIsAcceptedWithAWarning) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"data folder is a file", [&] { spit(dir_.path() / "data", "not a folder"); }},
      // Neither readable nor writable as a file.
      {"known_hosts is a folder", [&] { fs::create_directories(file() / "inside"); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(dir_.path() / "data");
    make();
    LogCapture::instance().clear();
    EXPECT_EQ(check("host:22", kKeyA), HostKeyCheck::Accepted);
    EXPECT_EQ(check("host:22", kKeyB), HostKeyCheck::Accepted);
    EXPECT_FALSE(changed_);
    const auto warnings =
        LogCapture::instance().with_message("SFTP host key accepted but not stored; a changed key will go unnoticed");
    ASSERT_EQ(warnings.size(), 2u);  // one for each connection
    EXPECT_EQ(warnings[0].fields.at("host"), "host:22");
    EXPECT_TRUE(LogCapture::instance().with_message("SFTP host key changed; refusing to connect").empty());
  }
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

}  // namespace
}  // namespace orvane::core::sftp
