/*
 * Checks how two JSON policy sources become one map of locked settings, and how those locks act on
 * a settings store. The fixture writes the sources into a fresh temporary folder, load_policy
 * reads them, and the tests compare both the returned map and the log lines that a process-wide
 * sink captured. That capture is shared by the tests, so SetUp empties it before each fixture
 * test, and a test that counts lines over several loads has to empty it in between. The last
 * fixture test passes the locks on to a store over a real database file.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "log/log.hpp"
#include "core/settings/policy.hpp"
#include "core/settings/store.hpp"
#include "platform/credentials/credentials.hpp"
#include "tests/support/text.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

using orvane::test::j;

// An owning copy of a log record, so it can still be read after the sink call that delivered it
// has returned.
struct Logged {
  log::Level level;
  std::string message;
  std::map<std::string, std::string> fields;
};

// Records every policy log line; sinks live for the process, so one is installed once.
class PolicyLog {
 public:
  // The static initialiser runs once even with concurrent callers, so the sink is added a single
  // time. Lines logged before the first call are not captured; SetUp makes that call before a test
  // loads anything.
  static PolicyLog& get() {
    static PolicyLog* log = [] {
      static PolicyLog instance;
      log::add_sink([](const log::Record& r) {
        // Other targets are dropped, or a line logged elsewhere would upset the exact counts the
        // tests expect.
        if (r.target != "orvane_core::policy") return;
        Logged entry{r.level, std::string(r.message), {}};
        for (const auto& f : r.fields) entry.fields[std::string(f.key)] = f.value;
        std::lock_guard lock(instance.mutex_);
        instance.lines_.push_back(std::move(entry));
      });
      return &instance;
    }();
    return *log;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Returns a copy made under the lock, so callers can walk it while the sink goes on appending.
  std::vector<Logged> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<Logged> lines_;
};

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs this writable string, and dir_ takes
    // the name only once the folder exists.
    std::string pattern = (fs::temp_directory_path() / "orvane-policy-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    PolicyLog::get().clear();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // No value means the file is absent, while an empty string creates an empty file; the loader
  // treats the two differently. Files from an earlier call are removed first, so one test can call
  // this repeatedly. Each temporary stream closes at the end of its statement, so the text is on
  // disk before the paths are returned.
  PolicyPaths write(std::optional<std::string_view> file, std::optional<std::string_view> machine) {
    PolicyPaths paths{dir_ / "bin" / "policy.json", dir_ / "etc" / "policy.json"};
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "etc");
    std::error_code ec;
    fs::remove(*paths.file, ec);
    fs::remove(*paths.machine, ec);
    if (file) std::ofstream(*paths.file) << *file;
    if (machine) std::ofstream(*paths.machine) << *machine;
    return paths;
  }

  std::string machine_label() const { return (dir_ / "etc" / "policy.json").string(); }
  std::string file_label() const { return (dir_ / "bin" / "policy.json").string(); }

  std::vector<Logged> warnings() {
    std::vector<Logged> out;
    // Moving out of these entries is harmless because lines() returned a copy; the recorder keeps
    // its own.
    for (auto& l : PolicyLog::get().lines()) {
      if (l.level == log::Level::Warn) out.push_back(std::move(l));
    }
    return out;
  }

  fs::path dir_;
};

TEST(PolicyRegistryValue, ConvertsLikeTheRegistryKinds) {
  struct Case {
    std::string_view key;
    std::string_view typed;
    std::optional<std::string_view> value;  // JSON; none: ignored
  };
  // The key matters as well as the kind: a DWORD of 7 becomes true for api.enabled, but 8000 stays
  // a number for api.port. An unreadable number or text still yields 0 or an empty string, whereas
  // an unsupported kind, a bare value or an object without exactly one kind yields nothing.
  const Case cases[] = {
      {"api.enabled", R"({"REG_DWORD":1})", "true"},
      {"api.enabled", R"({"REG_DWORD":0})", "false"},
      {"api.enabled", R"({"REG_DWORD":7})", "true"},
      {"api.port", R"({"REG_DWORD":8000})", "8000"},
      {"api.port", R"({"REG_DWORD":"8000"})", "0"},        // unreadable
      {"api.port", R"({"REG_DWORD":4294967296})", "0"},    // beyond 32 bits
      {"api.port", R"({"REG_DWORD":-1})", "0"},
      {"api.port", R"({"REG_QWORD":7000})", "7000"},
      {"api.enabled", R"({"REG_QWORD":1})", "1"},          // only DWORD becomes a boolean
      {"speed.quota", R"({"REG_QWORD":18446744073709551615})", "18446744073709551615"},
      {"proxy.mode", R"({"REG_SZ":"none"})", R"("none")"},
      {"proxy.mode", R"({"REG_SZ":"none\u0000\u0000"})", R"("none")"},
      {"conn.verify_tls", R"({"REG_SZ":"false"})", "false"},
      {"api.port", R"({"REG_SZ":"7000"})", "7000"},
      {"browser.blocklist", R"({"REG_SZ":"[\"a.example\"]"})", R"(["a.example"])"},
      {"api.port", R"({"REG_SZ":"seven"})", R"("seven")"},
      {"net.interface", R"({"REG_SZ":"1"})", R"("1")"},     // a text default keeps the text
      {"security.av_path", R"({"REG_EXPAND_SZ":"$HOME/scan"})", R"("$HOME/scan")"},
      {"proxy.mode", R"({"REG_SZ":5})", R"("")"},           // unreadable text
      {"no.such", R"({"REG_DWORD":5})", "5"},
      {"no.such", R"({"REG_SZ":"true"})", "true"},
      {"api.port", R"({"REG_BINARY":"AAAA"})", std::nullopt},
      {"api.port", R"({"REG_MULTI_SZ":["a"]})", std::nullopt},
      {"api.port", "8000", std::nullopt},
      {"api.port", R"({"REG_DWORD":1,"REG_SZ":"1"})", std::nullopt},
      {"api.port", "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = registry_value(c.key, j(c.typed));
    if (!c.value) {
      EXPECT_EQ(got, std::nullopt) << c.key << " " << c.typed;
    } else {
      ASSERT_TRUE(got) << c.key << " " << c.typed;
      EXPECT_EQ(*got, j(*c.value)) << c.key << " " << c.typed;
    }
  }
}

TEST_F(PolicyTest, MachineFileWinsOverPolicyJson) {
  // The merge goes key by key: api.port is 7000 here and 8000 in the machine file, so 8000 wins,
  // while proxy.mode appears only here and survives.
  const auto locks = load_policy(write(R"({"api.port":7000,"api.enabled":false,"proxy.mode":"none"})",
                                       R"({"api.port":{"REG_DWORD":8000},"api.enabled":{"REG_DWORD":1}})"));
  EXPECT_EQ(locks, (PolicyLocks{{"api.enabled", true}, {"api.port", 8000}, {"proxy.mode", "none"}}));
  EXPECT_TRUE(warnings().empty());
  const auto lines = PolicyLog::get().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].message, "settings locked by policy");
  EXPECT_EQ(lines[0].fields.at("keys"), R"(["api.enabled","api.port","proxy.mode"])");
}

TEST_F(PolicyTest, EachSourceAlone) {
  EXPECT_EQ(load_policy(write(R"({"api.port":7000})", std::nullopt)), (PolicyLocks{{"api.port", 7000}}));
  EXPECT_EQ(load_policy(write(std::nullopt, R"({"proxy.mode":{"REG_SZ":"pac"}})")),
            (PolicyLocks{{"proxy.mode", "pac"}}));
}

TEST_F(PolicyTest, RefusedEntriesAreLoggedAndSkipped) {
  // api.token stands in both sources and is refused once for each, so it gives two warnings.
  const auto locks = load_policy(write(R"({"api.token":"abc","update.channel":"beta"})",
                                       R"({"api.port":{"REG_DWORD":80},"api.token":{"REG_SZ":"abc"},
                                           "proxy.password":{"REG_SZ":"pw"},"Api.Enabled":{"REG_DWORD":1},
                                           "net.doh":{"REG_SZ":"Google"},"proxy.mode":{"REG_SZ":"none"},
                                           "conn.per_download":{"REG_BINARY":"AA"}})"));
  EXPECT_EQ(locks, (PolicyLocks{{"proxy.mode", "none"}, {"update.channel", "beta"}}));

  struct Want {
    std::string message;
    std::map<std::string, std::string> fields;
  };
  const std::string file = file_label();
  const std::string machine = machine_label();
  // Order counts: policy.json's warning comes first, then the machine file's. There the
  // unsupported kind precedes the rest, though conn.per_download sorts after api.token, and the
  // others follow in byte order, which puts the capital of Api.Enabled first.
  const std::vector<Want> want = {
      {"secrets cannot be set by policy; ignored", {{"key", "api.token"}, {"source", file}}},
      {"policy value has no supported registry kind; ignored", {{"key", "conn.per_download"}, {"source", machine}}},
      {"policy names an unknown setting; ignored", {{"key", "Api.Enabled"}, {"source", machine}}},
      {"policy value is not valid; ignored",
       {{"key", "api.port"}, {"source", machine}, {"error", "api.port must be 1024–65535"}}},
      {"secrets cannot be set by policy; ignored", {{"key", "api.token"}, {"source", machine}}},
      {"policy value is not valid; ignored",
       {{"key", "net.doh"}, {"source", machine}, {"error", "net.doh must be one of: , cloudflare, google, quad9"}}},
      {"policy names an unknown setting; ignored", {{"key", "proxy.password"}, {"source", machine}}},
  };
  const auto got = warnings();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].message, want[i].message) << i;
    EXPECT_EQ(got[i].fields, want[i].fields) << i;
  }
}

TEST_F(PolicyTest, AFileThatIsNotAnObjectIsIgnoredWhole) {
  const std::string_view bad_files[] = {R"(["api.port",7000])", "7000", "{not json", ""};
  for (const auto text : bad_files) {
    // SetUp clears only once per test, so without this the second round would count two warnings.
    PolicyLog::get().clear();
    // The valid machine entry shows that a broken policy.json does not stop the other source from
    // applying.
    const auto locks = load_policy(write(text, R"({"api.port":{"REG_DWORD":8000}})"));
    EXPECT_EQ(locks, (PolicyLocks{{"api.port", 8000}})) << text;
    const auto got = warnings();
    ASSERT_EQ(got.size(), 1u) << text;
    EXPECT_EQ(got[0].message, "policy file is not a JSON object; ignored");
    EXPECT_EQ(got[0].fields.at("path"), file_label());
    EXPECT_FALSE(got[0].fields.at("error").empty());
  }
}

TEST_F(PolicyTest, NoSourcesNoLocksNoLines) {
  EXPECT_TRUE(load_policy(write(std::nullopt, std::nullopt)).empty());
  EXPECT_TRUE(load_policy(PolicyPaths{}).empty());
  EXPECT_TRUE(load_policy(write("{}", "{}")).empty());
  // Covers all three loads above, since nothing was cleared between them; with no locks even the
  // info line is absent.
  EXPECT_TRUE(PolicyLog::get().lines().empty());
}

TEST_F(PolicyTest, UnreadablePolicyFileIsSilent) {
  auto paths = write(std::nullopt, std::nullopt);
  // Unlike an empty file, which is warned about, a path that cannot be read as a file leaves no
  // line.
  fs::create_directories(*paths.file);  // a folder where the file should be
  EXPECT_TRUE(load_policy(paths).empty());
  EXPECT_TRUE(PolicyLog::get().lines().empty());
}

TEST_F(PolicyTest, LocksOverrideStoredSettingsAndRefuseWrites) {
  const auto locks = load_policy(write(R"({"api.port":7000,"queue.main_concurrency":5})",
                                       R"({"api.port":{"REG_DWORD":8000}})"));
  auto db = open_database(dir_ / "orvane.db");
  ASSERT_TRUE(db) << db.error().display();
  ASSERT_TRUE(db->exec(R"(INSERT INTO settings VALUES ('api.port','9000'),('queue.main_concurrency','2'))"));
  std::mutex mutex;
  platform::MemoryCredentialStore credentials;
  SettingsStore store(*db, mutex, locks, credentials);
  // Carries the locked 5 into the built-in queue's row, which the query at the end reads back.
  ASSERT_TRUE(store.apply_locked_main_concurrency());
  EXPECT_EQ(store.setting("api.port"), 8000);
  EXPECT_EQ(store.setting("queue.main_concurrency"), 5);
  // Refused even though 8000 equals the locked value: the lock is on the key, not on a differing
  // value.
  EXPECT_EQ(store.set_settings(j(R"({"api.port":8000})")).error(), proto::EngineError::policy_locked("api.port"));
  EXPECT_EQ(store.locked_settings(), (std::vector<std::string>{"api.port", "queue.main_concurrency"}));
  auto q = db->prepare("SELECT concurrency FROM queues WHERE builtin=1");
  ASSERT_TRUE(q && q->step().value_or(false));
  EXPECT_EQ(q->column_int64(0).value(), 5);
}

TEST(PolicyPathsDefault, FileSitsBesideTheExecutable) {
  const auto paths = default_policy_paths();
  ASSERT_TRUE(paths.file);
  EXPECT_EQ(paths.file->filename(), "policy.json");
  // Finding the test binary in the same folder proves the path follows the executable, so this
  // depends on the binary being called core_test.
  EXPECT_TRUE(fs::exists(paths.file->parent_path() / "core_test"));
  EXPECT_EQ(paths.machine, fs::path("/etc/Quindel/ORVANE/policy.json"));
}

}  // namespace
}  // namespace orvane::core
