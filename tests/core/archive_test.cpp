// Archive extraction: which names are archives, the folder they unpack into, the entry-name check,
// the in-process ZIP reader against hostile archives, and the outside tools chosen by PATH.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/archive/extract.hpp"
#include "core/archive/names.hpp"
#include "core/archive/tool.hpp"
#include "core/archive/zip.hpp"
#include "tests/support/archives.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

// The table fixes how split RAR names are judged. Parts 0 and 1, with or without leading zeros,
// count as archives, while part 2 and later do not, so a set is offered once. `part+3` is refused
// like a later part, but `partx`, a bare `part` and 99999999999, which is above the 32-bit limit
// of 4294967295, leave the name an ordinary archive.
TEST(ArchiveNames, WhichNamesAreExtracted) {
  struct Case {
    std::string_view name;
    bool extracted;
  };
  // Endings match in either case, and just the last path component is judged: `/dl/box.zip/a.txt`
  // is a text file inside a folder that happens to be called box.zip.
  const Case cases[] = {
      {"a.zip", true},          {"Photos.ZIP", true},       {"x.7z", true},          {"x.rar", true},
      {"set.part1.rar", true},  {"set.part01.rar", true},   {"set.part001.rar", true}, {"set.part0.rar", true},
      {"set.part2.rar", false}, {"set.PART2.RAR", false},   {"set.part+3.rar", false}, {"set.part.rar", true},
      {"set.partx.rar", true},  {"set.part99999999999.rar", true}, {"x.tar.gz", false}, {"x.tgz", false},
      {".zip", true},           {"zip", false},             {"/dl/box.zip/a.txt", false}, {"/dl/A.Zip", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_extractable_archive(c.name), c.extracted) << c.name;
}

// The part number is dropped just for a lower-case `.partN`, so `x.PART1.rar` keeps it, although
// `set.PART2.RAR` above is still recognised as a later part. A name that is nothing but an ending
// would leave an empty folder name, so `.zip` falls back to `extracted`.
TEST(ArchiveNames, FolderNameDropsTheEndingAndThePartNumber) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Photos.ZIP", "Photos"},  {"set.part1.rar", "set"}, {"set.part001.rar", "set"}, {"a.b.7z", "a.b"},
      {".zip", "extracted"},     {"x.PART1.rar", "x.PART1"}, {"notes.txt", "notes.txt"}, {"set.partx.rar", "set.partx"},
  };
  for (const auto& [name, folder] : cases) EXPECT_EQ(archive_folder_name(name), folder) << name;
}

TEST(ArchiveNames, EntryPathsStayInsideTheFolder) {
  // 255 is the longest path component accepted, so the last two rows test both sides of the limit:
  // 255 characters pass unchanged and 256 are refused.
  const std::string long_part(255, 'a');
  // Three results must be told apart: a cleaned path, an empty path for an empty name, and nullopt
  // for a refusal. `..` may cancel an earlier component, so `a/../b` gives `b`, but `a/../../evil`
  // climbs one level too far. Backslashes separate components too, and the explicit length 8 keeps
  // the embedded zero byte in the string.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"/etc/passwd", "etc/passwd"},
      {"C:\\Windows\\x.dll", "Windows/x.dll"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"dir/", "dir"},
      {"", ""},
      {"../evil", std::nullopt},
      {"a/../../evil", std::nullopt},
      {"a\\..\\..\\evil", std::nullopt},
      {"con.txt", std::nullopt},
      {"a/AUX", std::nullopt},
      {"LPT1", std::nullopt},
      {"x/a:b", std::nullopt},
      {"D:rel.txt", "rel.txt"},
      {"what?", std::nullopt},
      {"trail.", std::nullopt},
      {"trail ", std::nullopt},
      {"bell\x07", std::nullopt},
      {std::string("nul\0byte", 8), std::nullopt},
      {long_part, long_part},
      {long_part + "a", std::nullopt},
  };
  for (const auto& [name, enclosed] : cases) EXPECT_EQ(enclosed_entry_path(name), enclosed) << name;
}

TEST(ArchiveNames, LinksThatLeaveTheFolder) {
  // Targets are resolved from the folder holding the link, not from the top. For `a/link`,
  // `../b.txt` lands at the top and stays inside, while `../../b.txt` goes one level above it. An
  // empty target counts as leaving, as do absolute ones.
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"link", "target.txt", false}, {"a/link", "../b.txt", false}, {"a/link", "../../b.txt", true},
      {"link", "/etc/passwd", true}, {"link", "..", true},           {"a/b/link", "../../c", false},
      {"link", "", true},            {"link", "C:\\x", true},
  };
  for (const auto& [entry, target, leaves] : cases) EXPECT_EQ(link_leaves_folder(entry, target), leaves) << entry << " -> " << target;
}

class ZipReader : public ::testing::Test {
 protected:
  // The path is the same for every call, so a test should finish with one archive before it builds
  // the next.
  fs::path zip(const std::vector<ZipEntry>& entries) {
    const auto path = dir_.path() / "in.zip";
    test::write_zip(path, entries);
    return path;
  }
  // May be called again in the same test: create_directories accepts a folder that already exists.
  fs::path out() {
    const auto p = dir_.path() / "out";
    fs::create_directories(p);
    return p;
  }
  test::TempDir dir_;
};

TEST_F(ZipReader, UnpacksFoldersAndFilesAndDropsALeadingSlash) {
  const auto folder = out();
  // The third argument is the free space in bytes that the unpacked sizes are held against;
  // nullopt gives the reader no such figure.
  ASSERT_TRUE(unpack_zip(zip({{"docs/", ""}, {"docs/a.txt", "alpha"}, {"/root.txt", "root"}}), folder, std::nullopt));
  EXPECT_EQ(test::read_file(folder / "docs/a.txt"), "alpha");
  EXPECT_EQ(test::read_file(folder / "root.txt"), "root");
}

TEST_F(ZipReader, HostileEntriesAreRefused) {
  struct Case {
    std::string label;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  // In the first case a good entry comes before the bad one, so refusal must not depend on the
  // first name. In the second, the error names the link itself, not the file placed beneath it:
  // the link is refused before anything can be written through it. S_IFLNK in the mode marks an
  // entry as a symbolic link whose content is its target.
  const Case cases[] = {
      {"climbing name", {{"ok.txt", "x"}, {"../evil.txt", "evil"}}, "unsafe path in the archive: ../evil.txt"},
      {"link out of the folder", {{"link", "../../outside", S_IFLNK | 0777}, {"link/evil.txt", "e"}},
       "unsafe path in the archive: link"},
      {"absolute link", {{"abs", "/etc", S_IFLNK | 0777}}, "unsafe path in the archive: abs"},
      {"device name", {{"sub/CON", "x"}}, "unsafe path in the archive: sub/CON"},
  };
  for (const auto& c : cases) {
    // Each case unpacks directly below the temporary folder, so `../evil.txt` would land exactly
    // where the last check of the loop looks.
    const auto folder = dir_.path() / c.label;
    fs::create_directories(folder);
    auto done = unpack_zip(zip(c.entries), folder, std::nullopt);
    ASSERT_FALSE(done) << c.label;
    EXPECT_EQ(done.error().display(), c.error) << c.label;
    EXPECT_FALSE(fs::exists(dir_.path() / "evil.txt")) << c.label;
  }
}

TEST_F(ZipReader, ALinkInsideTheFolderIsSkipped) {
  const auto folder = out();
  ASSERT_TRUE(unpack_zip(zip({{"a.txt", "a"}, {"link", "a.txt", S_IFLNK | 0777}}), folder, std::nullopt));
  EXPECT_TRUE(fs::exists(folder / "a.txt"));
  // symlink_status does not follow links, so a link that was created would be noticed even if its
  // target were missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "link")));
}

TEST_F(ZipReader, UnpackedSizesBeyondTheFreeSpaceWriteNothing) {
  const auto folder = out();
  // Eight MiB of zeros shrink to a few KiB. With 1 MiB free, small.txt alone would fit, yet the
  // folder must stay empty, so the sizes have to be added up before the first write. The same
  // archive passes once 16 MiB are allowed.
  const auto bomb = zip({{"small.txt", "s"}, {"zeros.bin", std::string(8 << 20, '\0')}});
  // Makes sure the archive itself is far below the limit, so the refusal can come just from the
  // unpacked sizes.
  ASSERT_LT(fs::file_size(bomb), 64u * 1024);
  auto done = unpack_zip(bomb, folder, 1 << 20);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), proto::ErrorKind::DiskFull);
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(unpack_zip(bomb, folder, 16 << 20));
}

TEST_F(ZipReader, DamagedAndEncryptedArchives) {
  const auto whole = zip({{"a.txt", std::string(5000, 'a')}});
  const auto bytes = test::read_file(whole);
  const auto cut = dir_.path() / "cut.zip";
  // A ZIP keeps its directory at the end, so cutting away the second half removes the index, not
  // merely some file data. The temporary stream closes at the end of the statement, before the
  // reader opens the file.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  auto damaged = unpack_zip(cut, out(), std::nullopt);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().display().starts_with("damaged zip: ")) << damaged.error().display();

  std::ofstream(dir_.path() / "s.txt") << "secret";
  const auto enc = dir_.path() / "enc.zip";
  test::run_tool({"/usr/bin/zip", "-q", "-j", "-P", "pw", enc.string(), (dir_.path() / "s.txt").string()});
  auto locked = unpack_zip(enc, out(), std::nullopt);
  ASSERT_FALSE(locked);
  // The prefix differs from the one for damage because extract_archive treats the two differently:
  // an unsupported ZIP is passed on to an outside tool, as the Extraction tests show.
  EXPECT_TRUE(locked.error().display().starts_with("unsupported zip: ")) << locked.error().display();
}

// extract_archive with PATH limited to the given tools.
class Extraction : public ::testing::Test {
 protected:
  proto::Result<fs::path> extract(const fs::path& archive, const std::vector<std::string>& tools) {
    // A new numbered folder per call keeps the tools of an earlier call out of this one's PATH.
    const auto bin = test::tool_folder(dir_.path() / ("bin" + std::to_string(++runs_)), tools);
    // Must stay in scope until run_coro has returned, because the tools are looked up while the
    // coroutine runs.
    test::ScopedEnv path("PATH", bin.string());
    boost::asio::io_context io;
    return test::run_coro(io, extract_archive(pool_, archive));
  }
  // Sources go under `src`, apart from `dl`, so the checks on what extraction left in `dl` do not
  // meet the inputs.
  fs::path file(const std::string& name, const std::string& content) {
    const auto p = src_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  void SetUp() override {
    fs::create_directories(dl_);
    fs::create_directories(src_);
  }

  // Declared first because the initialisers of `dl_` and `src_` read its path, and members are
  // initialised in declaration order.
  test::TempDir dir_;
  fs::path dl_ = dir_.path() / "dl";
  fs::path src_ = dir_.path() / "src";
  BlockingPool pool_{2};
  int runs_ = 0;
};

// The empty tool list shows that a plain ZIP needs no outside program. The second run finds
// `Photos` taken and must leave the first result alone.
TEST_F(Extraction, AZipTwiceGivesANumberedSecondFolder) {
  test::write_zip(dl_ / "Photos.ZIP", {{"a.jpg", "jpeg"}});
  auto first = extract(dl_ / "Photos.ZIP", {});
  auto second = extract(dl_ / "Photos.ZIP", {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, dl_ / "Photos");
  EXPECT_EQ(*second, dl_ / "Photos (1)");
  EXPECT_EQ(test::read_file(*second / "a.jpg"), "jpeg");
}

TEST_F(Extraction, AFailedZipLeavesNoFolderAndNothingOutside) {
  // The first entry is harmless, so a file may already be on disk when the second one fails, and
  // the folder has to go with it. From `dl/slip`, `../../evil.txt` would reach the temporary
  // folder itself; the last check covers a climb of one level.
  test::write_zip(dl_ / "slip.zip", {{"first.txt", "1"}, {"../../evil.txt", "e"}});
  auto done = extract(dl_ / "slip.zip", {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "unsafe path in the archive: ../../evil.txt");
  EXPECT_FALSE(fs::exists(dl_ / "slip"));
  EXPECT_FALSE(fs::exists(dir_.path() / "evil.txt"));
  EXPECT_FALSE(fs::exists(dl_ / "evil.txt"));
}

TEST_F(Extraction, SevenZipFilesGoToTheToolsOnPath) {
  file("box/inner.txt", "inside");
  test::run_tool({"/usr/bin/7zz", "a", "-bso0", (dl_ / "box.7z").string(), (src_ / "box").string()});
  struct Case {
    std::vector<std::string> tools;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{"7zz"}, std::nullopt},
      {{"bsdtar"}, std::nullopt},
      {{}, std::string(kSevenZipNeeded)},
  };
  for (const auto& c : cases) {
    auto done = extract(dl_ / "box.7z", c.tools);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().display(), *c.error);
      EXPECT_FALSE(fs::exists(dl_ / "box")) << "the folder is removed";
    } else {
      ASSERT_TRUE(done) << done.error().display();
      EXPECT_EQ(test::read_file(*done / "box/inner.txt"), "inside");
      // Frees the name `box` for the next case; otherwise its folder would be numbered and the
      // check that no `box` remains would see this one.
      fs::remove_all(*done);
    }
  }
}

TEST_F(Extraction, RelativePathFoldersAreNeverSearched) {
  file("box/inner.txt", "inside");
  test::run_tool({"/usr/bin/7zz", "a", "-bso0", (dl_ / "box.7z").string(), (src_ / "box").string()});
  // Holds a working bsdtar, so extraction would succeed if the relative folder were searched.
  const auto rogue = test::tool_folder(dir_.path() / "rogue", {"bsdtar"});
  const auto relative = fs::relative(rogue, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  // The leading colon adds an empty PATH entry, which by convention means the current folder, so
  // both entries are relative. The `extract` helper cannot be used here because it sets a PATH of
  // its own.
  test::ScopedEnv path("PATH", ":" + relative.string());
  boost::asio::io_context io;
  auto done = test::run_coro(io, extract_archive(pool_, dl_ / "box.7z"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), kSevenZipNeeded);
}

TEST_F(Extraction, TheFirstRarPartGoesToBsdtarWhenSevenZipLacksRar) {
  test::write_stored_rar(dl_ / "set.part1.rar", {{"movie.txt", "frames"}});
  // Both tools are offered, so success depends on going on to bsdtar when 7zz cannot read the
  // format.
  auto done = extract(dl_ / "set.part1.rar", {"7zz", "bsdtar"});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, dl_ / "set");
  EXPECT_EQ(test::read_file(*done / "movie.txt"), "frames");
}

TEST_F(Extraction, AnUnsupportedZipIsHandedOverIntoAnEmptiedFolder) {
  // The first entry is stored, the second uses PPMd, which the in-process reader lacks.
  file("a.txt", "plain");
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "hello world ";
  file("b.txt", text);
  const auto archive = dl_ / "mixed.zip";
  // zip creates the archive and 7zz then adds to it, so a.txt comes first and may be written
  // in-process before b.txt proves unsupported. If the folder were not emptied, 7zz would meet an
  // existing a.txt.
  test::run_tool({"/usr/bin/zip", "-q", "-j", archive.string(), (src_ / "a.txt").string()});
  test::run_tool({"/usr/bin/7zz", "a", "-bso0", "-tzip", "-mm=PPMd", archive.string(), (src_ / "b.txt").string()});
  auto done = extract(archive, {"7zz"});
  ASSERT_TRUE(done) << done.error().display();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(*done)) names.push_back(e.path().filename().string());
  // directory_iterator gives entries in no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"})) << "no entry is stored twice";
  EXPECT_EQ(test::read_file(*done / "b.txt"), text);
}

// A split set ("set.zip" with "set.z01" and on) is beyond the in-process reader: 7-Zip unpacks it,
// and without 7-Zip the user is told what is needed.
TEST_F(Extraction, ASplitZipSetGoesToSevenZip) {
  // Pseudo-random bytes hardly compress, so 200 KiB stay well above the 64k volume size and the
  // set really splits. Unsigned arithmetic wraps, and the top byte is used because the low bits of
  // such a generator repeat quickly: the first state is 0x41C67EA6, giving 0x41.
  std::string bytes(200 * 1024, '\0');
  std::uint32_t state = 1;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 24);
  }
  file("big.bin", bytes);
  test::run_tool({"/usr/bin/zip", "-q", "-j", "-s", "64k", (dl_ / "set.zip").string(), (src_ / "big.bin").string()});
  ASSERT_TRUE(fs::exists(dl_ / "set.z01"));
  auto done = extract(dl_ / "set.zip", {"7zz"});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, dl_ / "set");
  // Compared with == inside EXPECT_TRUE so that a failure does not print 200 KiB of binary data.
  EXPECT_TRUE(test::read_file(*done / "big.bin") == bytes) << "the unpacked file differs";

  auto without = extract(dl_ / "set.zip", {});
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().display(), kSevenZipNeeded);
  // `set` still exists from the first extraction, so a leftover of the failed one would be called
  // `set (1)`.
  EXPECT_FALSE(fs::exists(dl_ / "set (1)"));
}

TEST_F(Extraction, EncryptedZipsAndLinkEscapesThroughTheTools) {
  file("s.txt", "secret");
  test::run_tool({"/usr/bin/zip", "-q", "-j", "-P", "pw", (dl_ / "enc.zip").string(), (src_ / "s.txt").string()});
  // The in-process reader reports encryption as unsupported, so 7zz gets its turn and fails for
  // want of a password; the error seen is therefore the tool's.
  auto locked = extract(dl_ / "enc.zip", {"7zz"});
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().display().starts_with("could not extract: ")) << locked.error().display();
  EXPECT_FALSE(fs::exists(dl_ / "enc"));

  fs::create_directories(src_ / "trap");
  // Unpacked, the link sits in `dl/trap/trap`, so three steps up lead to the temporary folder,
  // outside `dl/trap`. The target need not exist. The `-snl` switch below stores the link itself
  // instead of what it points to.
  fs::create_symlink("../../../outside", src_ / "trap/link");
  test::run_tool({"/usr/bin/7zz", "a", "-bso0", "-snl", (dl_ / "trap.7z").string(), (src_ / "trap").string()});
  for (const std::vector<std::string>& tools : {std::vector<std::string>{"7zz"}, std::vector<std::string>{"bsdtar"}}) {
    auto done = extract(dl_ / "trap.7z", tools);
    ASSERT_FALSE(done) << tools.front();
    EXPECT_FALSE(fs::exists(dl_ / "trap")) << tools.front();
  }
}

}  // namespace
}  // namespace orvane::core
