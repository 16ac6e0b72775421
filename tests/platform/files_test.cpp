// Whole-file writes: a new private file is never an old one and never reached through a link.

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/files.hpp"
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

TEST(WriteFileReplacing, ReplacesWholeAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const auto path = dir.path() / "state";
  ASSERT_TRUE(write_file_replacing(path, "one"));
  ASSERT_TRUE(write_file_replacing(path, "two, longer"));
  EXPECT_EQ(contents(path), "two, longer");
  EXPECT_FALSE(fs::exists(dir.path() / "state.tmp"));
}

}  // namespace
}  // namespace orvane::platform
