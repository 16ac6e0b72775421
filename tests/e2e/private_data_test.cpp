// The data folder holds addresses, cookies and form bodies: whatever the umask, and also when an
// earlier version left it open, the engine keeps it and all it writes there to the user alone.

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/rpc_fixture.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNarrowedLine = "the data folder was open to other users; made it private";

class PrivateDataFolder : public EngineRpc {
 protected:
  void SetUp() override {
    old_mask_ = ::umask(022);
    // What an earlier engine left: a folder, a report and a crash file all readable by anyone.
    fs::create_directories(box_.data_dir() / "reports" / "report-old");
    fs::create_directories(box_.data_dir() / "crashes");
    std::ofstream(box_.data_dir() / "reports" / "report-old" / "log.txt") << "old";
    std::ofstream(box_.data_dir() / "crashes" / "crash-20261215-000000.txt") << "crash";
    fs::permissions(box_.data_dir(), static_cast<fs::perms>(0755));
    EngineRpc::SetUp();
  }
  void TearDown() override {
    EngineRpc::TearDown();
    ::umask(old_mask_);
  }

  // Every entry below the data folder, the folder itself included, whose mode is not the private one.
  std::vector<std::string> open_entries() const {
    std::vector<std::string> open;
    const auto check = [&](const fs::path& path) {
      const auto status = fs::symlink_status(path);
      const auto mode = static_cast<unsigned>(status.permissions());
      const bool folder = status.type() == fs::file_type::directory;
      if ((folder && mode != 0700) || (status.type() == fs::file_type::regular && mode != 0600)) {
        open.push_back(path.string() + " " + std::to_string(mode >> 6) + std::to_string((mode >> 3) & 7) +
                       std::to_string(mode & 7));
      }
    };
    check(box_.data_dir());
    for (const auto& entry : fs::recursive_directory_iterator(box_.data_dir())) check(entry.path());
    return open;
  }

  mode_t old_mask_ = 0;
};

TEST_F(PrivateDataFolder, EverythingTheEngineKeepsIsTheUsersAlone) {
  // Rows and a report of its own: the database, its journals and a new report folder.
  ASSERT_EQ(call("settings.set", json::Value{{"values", {{"conn.user_agent", "private-test"}}}})["result"],
            (json::Value{{"ok", true}}));
  const auto report = call("log.report", nullptr);
  ASSERT_TRUE(report["result"].is_object()) << report.dump();
  const fs::path folder = report["result"]["path"].get<std::string>();
  EXPECT_TRUE(fs::exists(folder / "log.txt"));
  EXPECT_TRUE(fs::exists(box_.data_dir() / "orvane.db-wal"));
  EXPECT_EQ(open_entries(), std::vector<std::string>{});
  EXPECT_EQ(engine_->count_lines(kNarrowedLine), 1u) << engine_->output();

  // Nothing was open any more: a second start has nothing to say about it.
  stop_engine(SIGTERM);
  start_engine_again();
  EXPECT_EQ(engine_->count_lines(kNarrowedLine), 0u) << engine_->output();
  EXPECT_EQ(open_entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvane::test
