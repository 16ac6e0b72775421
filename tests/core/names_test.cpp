// The one place download names are reserved: what makes a name taken, the numbering, and that no
// two downloads ever get paths that meet, also when they ask at the same moment.

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/names/filename.hpp"
#include "core/manager/names.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

// Asks NameReservations for names and checks the answers when files on disk, other downloads'
// reservations or stored rows stand in the way. reserve returns the wanted name or the first
// numbered one whose paths are free; hold claims one exact name or refuses it, release gives it
// up, and held_by tells which paths an id has. The fixture gives each test fresh folders and an
// empty set of reservations, and the table tests make a new set and folder per case so that
// nothing carries over.
class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.path() / "dl";
    work_ = root_.path() / "work";
    fs::create_directories(dir_);
    fs::create_directories(work_);
  }

  // Both folders are dir_, so work files lie beside the final file. Tests that need a separate
  // work folder build the NameRequest themselves.
  NameRequest request(std::string id, std::string wanted, bool replace_final = false) const {
    return NameRequest{std::move(id), dir_, dir_, std::move(wanted), replace_final};
  }
  // The stream is a temporary, so the file is written and closed before touch returns.
  static void touch(const fs::path& path) { std::ofstream(path) << "x"; }

  orvane::test::TempDir root_{"orvane-names-"};
  fs::path dir_;
  fs::path work_;
  NameReservations names_;
};

TEST_F(Names, WhatMakesANameTaken) {
  struct Case {
    std::string what;
    std::vector<std::string> on_disk;
    std::optional<std::string> held;    // by another download's reservation
    std::optional<std::string> stored;  // in another download's row
    bool replace_final = false;
    std::string expected;
  };
  // In the last case each source blocks one number: the final file takes a.bin, a part file takes
  // (1), the reservation takes (2) and the row takes (3), which leaves (4) as the first free name.
  const std::vector<Case> cases{
      {"nothing", {}, {}, {}, false, "a.bin"},
      {"the final file", {"a.bin"}, {}, {}, false, "a (1).bin"},
      {"a part file", {"a.bin.orvanepart"}, {}, {}, false, "a (1).bin"},
      {"a state file", {"a.bin.orvanestate"}, {}, {}, false, "a (1).bin"},
      {"a file that may be replaced", {"a.bin"}, {}, {}, true, "a.bin"},
      {"a part file where the final file may be replaced", {"a.bin.orvanepart"}, {}, {}, true, "a (1).bin"},
      {"another download's reservation", {}, "a.bin", {}, false, "a (1).bin"},
      {"another download's row", {}, {}, "a.bin", false, "a (1).bin"},
      {"each in turn", {"a.bin", "a (1).bin.orvanepart"}, "a (2).bin", "a (3).bin", false, "a (4).bin"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    NameReservations names;
    const auto dir = root_.path() / ("case-" + std::to_string(i));
    fs::create_directories(dir);
    for (const auto& f : c.on_disk) touch(dir / f);
    if (c.held) {
      ASSERT_TRUE(names.hold("other", dir, dir, *c.held));
    }
    std::vector<NamePaths> stored;
    if (c.stored) stored.push_back(name_paths(dir, dir, *c.stored));
    EXPECT_EQ(names.reserve({"me", dir, dir, "a.bin", c.replace_final}, stored), c.expected);
  }
}

TEST_F(Names, ANameMeetsAnotherWhereOnesWorkFileIsTheOthersFile) {
  struct Case {
    std::string held;  // by another download
    std::string wanted;
    std::string expected;
  };
  // The number goes before the last extension, so a wanted a.bin.orvanepart becomes a.bin
  // (1).orvanepart. In the first case the held a.bin has a.bin.orvanepart as its part file, which
  // is exactly the final file being asked for.
  const std::vector<Case> cases{
      {"a.bin", "a.bin.orvanepart", "a.bin (1).orvanepart"},                        // its part file
      {"a.bin.orvanepart", "a.bin", "a (1).bin"},                                   // my part file
      {"a.bin.orvanestate", "a.bin", "a (1).bin"},                                  // my state file
      {"a.bin.orvanepart.orvanepart", "a.bin.orvanepart", "a.bin (1).orvanepart"},  // my part file
      // Alike but for their suffixes, with no file in common.
      {"a.orvanepart", "a.orvanestate", "a.orvanestate"},
      {"a.bin", "a", "a"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.held + " / " + c.wanted);
    NameReservations names;
    const auto dir = root_.path() / ("meet-" + std::to_string(i));
    fs::create_directories(dir);
    ASSERT_TRUE(names.hold("other", dir, dir, c.held));
    EXPECT_EQ(names.reserve({"me", dir, dir, c.wanted, false}, {}), c.expected);
  }
}

TEST_F(Names, ANameHeldStaysItsOwnersWhateverItsWorkFilesShow) {
  ASSERT_EQ(names_.reserve(request("a", "clip.bin"), {}), "clip.bin");
  touch(dir_ / "clip.bin.orvanepart");
  touch(dir_ / "clip.bin.orvanestate");
  // These work files would block the name for a newcomer, but a already holds it. Otherwise a
  // download asking again would be renamed because of its own files.
  EXPECT_EQ(names_.reserve(request("a", "clip.bin"), {}), "clip.bin");
  EXPECT_EQ(names_.reserve(request("b", "clip.bin"), {}), "clip (1).bin");
}

TEST_F(Names, AReleasedNameIsFreeAgainAndANewOneReplacesTheOld) {
  ASSERT_EQ(names_.reserve(request("a", "x.bin"), {}), "x.bin");
  ASSERT_EQ(names_.reserve(request("b", "x.bin"), {}), "x (1).bin");
  names_.release("a");
  EXPECT_EQ(names_.reserve(request("c", "x.bin"), {}), "x.bin");
  // b's second name ends its first.
  ASSERT_EQ(names_.reserve(request("b", "y.bin"), {}), "y.bin");
  EXPECT_EQ(names_.reserve(request("d", "x (1).bin"), {}), "x (1).bin");
  // a has no name since its release, although c now holds the same one: holdings go by id, not by
  // name.
  EXPECT_FALSE(names_.held_by("a"));
}

TEST_F(Names, ManyNamesInOneFolderReleasedAndTakenAgain) {
  constexpr int kCount = 200;
  const auto name_of = [](int n) { return n == 0 ? std::string("f.bin") : numbered_name("f.bin", n); };
  // After the release loop every third number belongs to a new id: the holder for n = 3 is new-3,
  // while n = 4 stays with id-4.
  const auto holder = [](int n) { return (n % 3 == 0 ? "new-" : "id-") + std::to_string(n); };
  for (int n = 0; n < kCount; ++n) ASSERT_EQ(names_.reserve(request("id-" + std::to_string(n), "f.bin"), {}), name_of(n));
  for (int n = 0; n < kCount; n += 3) names_.release("id-" + std::to_string(n));
  // The freed names come back lowest first; the others stay with their holders.
  for (int n = 0; n < kCount; n += 3) EXPECT_EQ(names_.reserve(request(holder(n), "f.bin"), {}), name_of(n));
  EXPECT_EQ(names_.reserve(request("last", "f.bin"), {}), name_of(kCount));
  for (int n = 0; n < kCount; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(names_.held_by(holder(n)), name_paths(dir_, dir_, name_of(n)));
    EXPECT_FALSE(names_.hold("other", dir_, dir_, name_of(n)));
    // Spelled otherwise, the folder gives the same paths.
    EXPECT_FALSE(names_.hold("other", dir_ / "sub" / "..", dir_, name_of(n)));
    if (n % 3 == 0) {
      EXPECT_FALSE(names_.held_by("id-" + std::to_string(n)));
    }
  }
  for (int n = 0; n < kCount; ++n) names_.release(holder(n));
  names_.release("last");
  EXPECT_FALSE(names_.held_by(holder(1)));
  // Numbers depend only on what is free at the moment, so after the full release f (7).bin can be
  // asked for directly and f.bin comes back without a number.
  EXPECT_EQ(names_.reserve(request("again", "f (7).bin"), {}), "f (7).bin");
  EXPECT_EQ(names_.reserve(request("again too", "f.bin"), {}), "f.bin");
}

TEST_F(Names, OneWorkFolderForAllMakesNamesInOtherFoldersMeet) {
  const auto other_dir = root_.path() / "other";
  // The final files of a and b land in different folders, but both would use the same part file in
  // work_, so b is numbered. c keeps the plain name because its work files go to its own folder.
  ASSERT_EQ(names_.reserve({"a", dir_, work_, "same.bin", false}, {}), "same.bin");
  EXPECT_EQ(names_.reserve({"b", other_dir, work_, "same.bin", false}, {}), "same (1).bin");
  EXPECT_EQ(names_.reserve({"c", other_dir, other_dir, "same.bin", false}, {}), "same.bin");
  // A row in another folder but with the shared work folder holds its work files there.
  EXPECT_EQ(names_.reserve({"d", root_.path(), work_, "row.bin", false}, {name_paths(other_dir, work_, "row.bin")}),
            "row (1).bin");
}

TEST_F(Names, HoldRefusesANameAnotherDownloadHolds) {
  ASSERT_TRUE(names_.hold("first", dir_, dir_, "clip.bin"));
  EXPECT_FALSE(names_.hold("second", dir_, dir_, "clip.bin"));
  // The owner may hold its name again; only other ids are refused.
  EXPECT_TRUE(names_.hold("first", dir_, dir_, "clip.bin"));
  EXPECT_EQ(names_.reserve(request("second", "clip.bin"), {}), "clip (1).bin");
}

TEST_F(Names, ALongNameKeepsItsNumberWithinTheLimit) {
  // 300 letters and .bin exceed the limit, so sanitize_filename cuts the name to exactly
  // kMaxNameBytes. Adding " (1)" would then overflow, so the stem has to give up bytes for the
  // number.
  const std::string stem(300, 'n');
  const std::string wanted = sanitize_filename(stem + ".bin");
  ASSERT_EQ(wanted.size(), kMaxNameBytes);
  ASSERT_EQ(names_.reserve(request("a", wanted), {}), wanted);
  const auto second = names_.reserve(request("b", wanted), {});
  EXPECT_LE(second.size(), kMaxNameBytes);
  EXPECT_TRUE(second.ends_with(" (1).bin")) << second;
  // The transfer makes the name safe again; the number must survive that.
  EXPECT_EQ(sanitize_filename(second), second);
  const auto third = names_.reserve(request("c", wanted), {});
  EXPECT_TRUE(third.ends_with(" (2).bin")) << third;
}

TEST_F(Names, ManyAtOnceGetNamesThatNeverMeet) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends only to its own got[t], sized beforehand, so names_ is the one object
      // they all change. The ids never repeat: thread 1 uses 25 to 49. A repeated id would replace
      // its earlier reservation and free that name for another thread.
      for (int i = 0; i < kEach; ++i) got[t].push_back(names_.reserve(request(std::to_string(t * kEach + i), "export"), {}));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& names : got) all.insert(names.begin(), names.end());
  // A name given out twice would collapse in the set and leave fewer than 200 entries.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace orvane::core
