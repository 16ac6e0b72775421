// Whole-file writes: a new private file is never an old one and never reached through a link.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/io_thread.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WriteNewFile, CreatesPrivateFilesOnly) {
  test::TempDir dir;
  test::ScopedUmask open_umask(0);
  const auto path = dir.path() / "secret.txt";
  ASSERT_TRUE(write_new_file(path, "k=v\n"));
  EXPECT_EQ(contents(path), "k=v\n");
  EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions()), 0600u);

  // An existing file is neither truncated nor reused.
  const auto again = write_new_file(path, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(contents(path), "k=v\n");

  // A planted link, dangling or not, is not followed.
  const auto target = dir.path() / "target";
  fs::create_symlink(target, dir.path() / "dangling");
  EXPECT_FALSE(write_new_file(dir.path() / "dangling", "x"));
  EXPECT_FALSE(fs::exists(target));
  std::ofstream(target) << "theirs";
  fs::create_symlink(target, dir.path() / "link");
  EXPECT_FALSE(write_new_file(dir.path() / "link", "x"));
  EXPECT_EQ(contents(target), "theirs");

  // A failed write leaves nothing behind.
  EXPECT_FALSE(write_new_file(dir.path() / "missing" / "f", "x"));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The user's own files beside the target, whatever their names, are none of the write's business;
// and a write, done or failed, leaves nothing of its own behind.
TEST(WriteFileReplacing, ReplacesWholeAndTouchesNothingElse) {
  test::TempDir dir;
  const auto path = dir.path() / "state";
  std::ofstream(dir.path() / "state.tmp") << "the user's";
  ASSERT_TRUE(replace_file(path, "one"));
  ASSERT_TRUE(replace_file(path, "two, longer"));
  EXPECT_EQ(contents(path), "two, longer");
  EXPECT_EQ(contents(dir.path() / "state.tmp"), "the user's");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"state", "state.tmp"}));

  // A folder at the target: the rename fails, and nothing is left.
  fs::create_directories(dir.path() / "taken" / "inner");
  EXPECT_FALSE(replace_file(dir.path() / "taken", "x"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"state", "state.tmp", "taken"}));
}

TEST(WriteFileReplacing, CreatesTheFileWithItsMode) {
  test::TempDir dir;
  test::ScopedUmask open_umask(0);
  const auto path = dir.path() / "private";
  ASSERT_TRUE(replace_file(path, "k", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A whole-file write ends in a sync: on a thread that runs an io loop it would hold up the loop,
// so checked builds stop there. The mark ends with its scope.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
TEST(WriteFileReplacingDeathTest, OnAnIoThreadItStopsTheProcess) {
  test::TempDir dir;
  EXPECT_DEATH(
      {
        const IoThreadMark mark;
        (void)replace_file(dir.path() / "state", "x");
      },
      "blocking disk work on an io thread");
  {
    const IoThreadMark mark;
    EXPECT_TRUE(on_io_thread());
  }
  EXPECT_FALSE(on_io_thread());
  EXPECT_TRUE(replace_file(dir.path() / "state", "x"));
}
#endif

}  // namespace
}  // namespace orvane::platform
