// Private folders: the data folder and what is in it narrowed to the user, links left alone.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/dirs.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// The link itself is read, not its target, so an entry swapped for a link could not pass on its
// target's mode.
unsigned mode_of(const fs::path& path) { return static_cast<unsigned>(fs::symlink_status(path).permissions()); }

TEST(PrivateTree, NarrowsFoldersAndFilesButNotWhatLinksPointTo) {
  test::TempDir root;
  const fs::path outside = root.path() / "outside.txt";
  std::ofstream(outside) << "not ours to change";
  fs::permissions(outside, static_cast<fs::perms>(0644));
  const fs::path data = root.path() / "made" / "data";
  fs::create_directories(data / "reports");
  std::ofstream(data / "reports" / "log.txt") << "x";
  std::ofstream(data / "tool.sh") << "x";
  fs::permissions(data, static_cast<fs::perms>(0755));
  fs::permissions(data / "reports", static_cast<fs::perms>(0775));
  fs::permissions(data / "reports" / "log.txt", static_cast<fs::perms>(0664));
  fs::permissions(data / "tool.sh", static_cast<fs::perms>(0700));
  // If the walk followed this link, outside.txt would drop from 0644 to 0600 and the check on it
  // below would fail.
  fs::create_symlink(outside, data / "link");

  auto narrowed = make_private_tree(data);
  ASSERT_TRUE(narrowed) << narrowed.error().message();
  EXPECT_EQ(*narrowed, 3u);  // the folder, its subfolder and the log; the owner-only file was not open
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "reports"), 0700u);
  EXPECT_EQ(mode_of(data / "reports" / "log.txt"), 0600u);
  // tool.sh loses its execute bit, 0700 to 0600, yet is not among the 3: only entries that were
  // open to group or others are counted.
  EXPECT_EQ(mode_of(data / "tool.sh"), 0600u);
  EXPECT_EQ(mode_of(outside), 0644u);

  // Nothing is open to others any more, so the count falls from 3 to 0.
  auto again = make_private_tree(data);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(PrivateTree, ANewFolderIsPrivateWhateverTheUmask) {
  test::TempDir root;
  // A umask of 0 removes no bits, so 0700 has to come from make_private_dir itself. The old mask
  // goes back before the assertions, because a failing ASSERT returns at once and the umask
  // belongs to the whole process.
  const mode_t old = ::umask(0);
  auto made = make_private_dir(root.path() / "a" / "b");
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(mode_of(root.path() / "a" / "b"), 0700u);
  std::ofstream(root.path() / "file") << "x";
  auto not_a_folder = make_private_dir(root.path() / "file");
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error(), std::make_error_code(std::errc::not_a_directory));
}

}  // namespace
}  // namespace orvane::platform
