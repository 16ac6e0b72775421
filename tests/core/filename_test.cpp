/*
 * Runs the file name functions over tables of inputs and exact results, from a name's source to
 * the files on disk. A name is taken from a Content-Disposition header or an address, made usable
 * by `sanitize_filename`, given a free path by `unique_path`, and extended to the part and state
 * files beside it. The `UniquePath` tests create real files in a temporary folder of their own,
 * while the work file tests only compute paths. Fixed seeds drive two random tests that check
 * general rules instead of exact texts. The last sections cover media types and the collection of
 * links from a page.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "core/names/filename.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// `times` counts pieces, not bytes: "€" repeated 100 times is 300 bytes. The length tests below
// depend on that difference.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// ---- sanitize_filename ----

struct NameCase {
  std::string label;
  // A std::string and not a C string, because one case holds a NUL byte in the middle and would
  // otherwise end there.
  std::string input;
  std::string expected;
};

// Uses EXPECT so that one wrong name does not hide the results of the rows after it.
void expect_sanitized(const std::vector<NameCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(sanitize_filename(c.input), c.expected) << c.label;
}

// Trimming and dropping can use up a whole name, and an empty one cannot be created. The fallback
// is applied after those steps, so a name made only of direction marks also ends as "download".
TEST(SanitizeFilename, NothingLeftGivesDownload) {
  expect_sanitized({
      {"empty", "", "download"},
      {"blanks", "   ", "download"},
      {"dots", "...", "download"},
      {"dots and blanks", ". . .", "download"},
      {"unicode blanks", "\u3000\u00A0\u2003", "download"},
      {"only bidi marks", "\u202E\u200F", "download"},
  });
}

// Each forbidden or control character becomes one "_", direction marks disappear, and zero-width
// characters stay. A cut-off sequence such as E2 82 gives a single U+FFFD, but in E0 80 AF no two
// bytes form a valid beginning, so each byte is replaced by itself. The string literals are split
// after some escapes because a hex escape would otherwise swallow a following letter such as "b".
TEST(SanitizeFilename, Characters) {
  expect_sanitized({
      {"forbidden characters", "a:b*c?.txt", "a_b_c_.txt"},
      {"the other forbidden ones", "a\"b/c<d>e\\f|g", "a_b_c_d_e_f_g"},
      // Replacement comes before the trim, so edge controls become "_" instead of vanishing.
      {"tab inside", "a\tb.txt", "a_b.txt"},
      {"tab at the start", "\tname", "_name"},
      {"newline at the end", "name\n", "name_"},
      {"nul byte", "a\0b"s, "a_b"},
      {"DEL", "a\x7F", "a_"},
      {"C1 controls", "a\u0080b\u0085c\u009F", "a_b_c_"},
      {"right-to-left override dropped", "\u202Egpj.exe", "gpj.exe"},
      {"all bidi controls dropped",
       "a\u061Cb\u200Ec\u200Fd\u202Ae\u202Bf\u202Cg\u202Dh\u202Ei\u2066j\u2067k\u2068l\u2069m",
       "abcdefghijklm"},
      {"zero-width characters kept", "a\u200Bb\u200Dc", "a\u200Bb\u200Dc"},
      {"non-ASCII letters kept", "Café 東京 €.txt", "Café 東京 €.txt"},
      {"invalid UTF-8 becomes U+FFFD", "a\xFF" "b\xE2\x82" ".txt", "a\uFFFDb\uFFFD.txt"},
      // Overlong forms and surrogates must not decode to the characters they spell.
      {"overlong slash", "a\xE0\x80\xAF" "b", "a\uFFFD\uFFFD\uFFFDb"},
      {"encoded surrogate", "a\xED\xA0\x80" "b", "a\uFFFD\uFFFD\uFFFDb"},
  });
}

// Dots go only from the end, where they are removed together with blanks until neither is left.
// Dots at the start stay, so a hidden file keeps its name.
TEST(SanitizeFilename, Edges) {
  expect_sanitized({
      {"trailing dot and space", "report. ", "report"},
      {"leading space", " report", "report"},
      {"leading dots kept", "...report", "...report"},
      {"trailing dots and spaces repeatedly", "report . . ..", "report"},
      {"unicode white space trimmed", "\u3000report\u00A0", "report"},
      {"inner spaces kept", "my  report.txt", "my  report.txt"},
  });
}

// The part before the first dot is compared, without case, which is why "NUL.tar.gz" is caught. It
// must match as a whole and end in a single ASCII digit for COM and LPT, so "LPT10.txt" and
// "CONSOLE.txt" pass. The comparison comes after the trim: "prn..." matches only once its dots are
// gone.
TEST(SanitizeFilename, DeviceNames) {
  expect_sanitized({
      {"nul", "nul", "_nul"},
      {"NUL with extensions", "NUL.tar.gz", "_NUL.tar.gz"},
      {"com0", "com0.log", "_com0.log"},
      {"LPT9", "LPT9", "_LPT9"},
      {"con.txt", "con.txt", "_con.txt"},
      {"case kept", "Lpt1", "_Lpt1"},
      {"aux and prn", "Aux.c", "_Aux.c"},
      {"after trailing dots go", "prn...", "_prn"},
      {"after the trim", "  con  ", "_con"},
      {"nul1", "nul1", "nul1"},
      {"con-x", "con-x", "con-x"},
      {"COM alone", "COM", "COM"},
      {"LPT10", "LPT10.txt", "LPT10.txt"},
      {"CONSOLE", "CONSOLE.txt", "CONSOLE.txt"},
      {"COM10", "COM10", "COM10"},
      {"non-ASCII digit", "COM\u00B9", "COM\u00B9"},
      {"device name later in the name", "a.con", "a.con"},
  });
}

// The cap counts bytes. A tail of up to 16 bytes, dot included, counts as an extension and is
// kept: 239 + 16 = 255. One byte more and the name is cut as plain text. A dot at the very start
// opens no extension.
TEST(SanitizeFilename, LengthCap) {
  // 296 bytes, which reach 300 only with ".iso" added. The result keeps 255 - 4 = 251 of them.
  const std::string stem300 = repeat("a", 296);
  const std::string twenty_tail = "." + repeat("b", 19);
  expect_sanitized({
      {"255 bytes pass", repeat("a", 255), repeat("a", 255)},
      {"256 bytes without a dot", repeat("a", 256), repeat("a", 255)},
      {"short extension kept", stem300 + ".iso", repeat("a", 251) + ".iso"},
      {"16-byte extension kept", repeat("a", 300) + "." + repeat("e", 15),
       repeat("a", 239) + "." + repeat("e", 15)},
      {"17-byte tail not kept", repeat("a", 300) + "." + repeat("e", 16), repeat("a", 255)},
      {"20-byte tail not kept", repeat("a", 280) + twenty_tail, repeat("a", 255)},
      {"only dot at the start", "." + repeat("a", 300), "." + repeat("a", 254)},
      {"no trim after the cut", repeat("a", 254) + " b", repeat("a", 254) + " "},
  });
}

// When the cap falls inside a character, the whole character goes and the result is shorter than
// 255. "a" and 84 times "€" are 1 + 252 = 253 bytes, and a further "€" would end at 256. With
// ".iso" the stem has 251 bytes of room, so 83 fit, giving 1 + 249 + 4 = 254.
TEST(SanitizeFilename, CutNeverSplitsACharacter) {
  struct Case {
    std::string label;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"3-byte characters, aligned", repeat("€", 100), repeat("€", 85)},
      {"3-byte characters, offset by one", "a" + repeat("€", 100), "a" + repeat("€", 84)},
      {"4-byte characters", "ab" + repeat("😀", 80), "ab" + repeat("😀", 63)},
      {"3-byte stem before an extension", "a" + repeat("€", 100) + ".iso",
       "a" + repeat("€", 83) + ".iso"},
      {"multi-byte extension kept whole", repeat("x", 300) + ".東京", repeat("x", 248) + ".東京"},
  };
  for (const auto& c : cases) {
    const std::string out = sanitize_filename(c.input);
    EXPECT_EQ(out, c.expected) << c.label;
    // These two hold for every row whatever its expected text, so a row with a mistaken
    // expectation still cannot slip past the limit or the encoding rule.
    EXPECT_LE(out.size(), kMaxNameBytes) << c.label;
    EXPECT_TRUE(base::is_valid_utf8(out)) << c.label;
  }
}

TEST(SanitizeFilename, DevicePrefixStillWithinCap) {
  // The "_" makes 256 bytes, so the cap has to be applied with the prefix counted. The tail after
  // the dot is too long to be an extension, and the last "a" is dropped.
  const std::string out = sanitize_filename("con." + repeat("a", 251));  // 255 before the "_"
  EXPECT_EQ(out, "_con." + repeat("a", 250));
}

// Random names from troublesome pieces: whatever comes out must be usable as a file name.
TEST(SanitizeFilename, RandomNamesAreSafe) {
  // Mixes forbidden characters, blanks, device names and broken byte sequences. The two long
  // pieces, 40 and 60 bytes, push many names over the cap, so cutting meets all the other rules.
  const std::vector<std::string> pieces = {
      "a", "Z", ".", " ", "..", "/", "\\", ":", "*", "?", "\"", "<", ">", "|", "\t", "\n",
      "\0"s, "\x7F", "\u0085", "\u202E", "\u2066", "\u200E", "\u3000", "\u00A0", "€", "😀",
      "con", "NUL", "com1", "lpt9", ".txt", ".iso", "\xFF", "\xE2\x82", "\xC0\xAF", "%2F",
      repeat("x", 40), repeat("é", 30)};
  // The fixed seed repeats the same run each time, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // Zero is possible, so the empty name is among the inputs.
  std::uniform_int_distribution<int> count(0, 40);
  for (int round = 0; round < 5000; ++round) {
    std::string name;
    for (int n = count(rng); n > 0; --n) name += pieces[pick(rng)];
    const std::string out = sanitize_filename(name);
    // Printed in escaped form, since the raw name may hold control bytes or invalid UTF-8.
    SCOPED_TRACE(testing::PrintToString(name));
    ASSERT_FALSE(out.empty());
    ASSERT_LE(out.size(), kMaxNameBytes);
    ASSERT_TRUE(base::is_valid_utf8(out));
    // The `s` suffix makes the NUL byte part of the searched set. As a C string the set would end
    // just before it.
    ASSERT_EQ(out.find_first_of("/\\:*?\"<>|\0"s), std::string::npos);
    ASSERT_NE(out, ".");
    ASSERT_NE(out, "..");
  }
}

// ---- unique_path ----

// Creates a file the way the engine would; false when the system refuses the name.
bool create_file(const fs::path& p) {
  // Opening also succeeds, and truncates, when the file exists already. A true result therefore
  // means that the name is acceptable, not that it was free.
  std::ofstream out(p);
  return out.good();
}

// Gives each test a fresh, empty folder, so names taken by one test cannot disturb another.
class UniquePath : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the real
    // folder name is in `pattern` only after the call.
    std::string pattern = (fs::temp_directory_path() / "orvane-filename-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The overload with an error code is used so that a failed removal does not throw out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Occupies a name. A failed ASSERT here returns from this helper only, and the calling test goes
  // on.
  void take(const std::string& name) { ASSERT_TRUE(create_file(dir_ / name)) << name; }

  fs::path dir_;
};

// The lowest free number is used, starting at 1, and it goes before the last dot: "archive.tar.gz"
// becomes "archive.tar (1).gz". A leading dot does not split, so ".hidden" gets its number at the
// end.
TEST_F(UniquePath, NumberedVariants) {
  struct Case {
    std::string label;
    std::vector<std::string> taken;
    std::string name;
    std::string expected;
  };
  // The rows share one folder and their files stay. The free "a.txt" must therefore come before
  // the row that takes it, and a new row needs a name no earlier row has used.
  const std::vector<Case> cases = {
      {"free name", {}, "a.txt", "a.txt"},
      {"first and second taken", {"a.txt", "a (1).txt"}, "a.txt", "a (2).txt"},
      {"gap is reused", {"b.txt", "b (2).txt"}, "b.txt", "b (1).txt"},
      {"dot file", {".hidden"}, ".hidden", ".hidden (1)"},
      {"no dot", {"README"}, "README", "README (1)"},
      {"last dot splits", {"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {"ten taken", {"c.bin", "c (1).bin", "c (2).bin", "c (3).bin", "c (4).bin", "c (5).bin",
                     "c (6).bin", "c (7).bin", "c (8).bin", "c (9).bin"},
       "c.bin", "c (10).bin"},
  };
  for (const auto& c : cases) {
    for (const auto& t : c.taken) take(t);
    EXPECT_EQ(unique_path(dir_, c.name), dir_ / c.expected) << c.label;
  }
}

// Whatever holds the name counts, not just regular files. A lookup that follows links would report
// link.txt as missing and hand out its name.
TEST_F(UniquePath, DirectoriesAndDanglingLinksAreTaken) {
  fs::create_directory(dir_ / "sub");
  EXPECT_EQ(unique_path(dir_, "sub"), dir_ / "sub (1)");
  // rename(2) would not replace a link either, so a link to nothing still holds the name.
  fs::create_symlink(dir_ / "missing-target", dir_ / "link.txt");
  EXPECT_EQ(unique_path(dir_, "link.txt"), dir_ / "link (1).txt");
}

// With no folder to look into, the plain name comes back instead of an error or an endless search
// for a free number. Creating the folder remains the caller's task.
TEST_F(UniquePath, UnreadableFolderCountsAsFree) {
  const fs::path missing = dir_ / "no-such-folder";
  EXPECT_EQ(unique_path(missing, "a.txt"), missing / "a.txt");
}

// A name at the length cap still gets variants the file system accepts, with the extension kept.
TEST_F(UniquePath, LongNamesStayCreatable) {
  struct Case {
    std::string label;
    std::string name;
    std::string first_variant;
  };
  // " (1)" takes 4 bytes, and the stem gives them up: 247 + 4 + 4 = 255. In the "€" row the stem
  // has 247 bytes of room, and "xy" with 81 characters is 245, since one more would make 248. In
  // the last row the tail after the dot is too long for an extension, so the number goes to the
  // end.
  const std::vector<Case> cases = {
      {"255-byte name with extension", repeat("a", 251) + ".iso", repeat("a", 247) + " (1).iso"},
      {"255-byte name without dot", repeat("b", 255), repeat("b", 251) + " (1)"},
      {"3-byte characters at the cut", "xy" + repeat("€", 83) + ".iso",
       "xy" + repeat("€", 81) + " (1).iso"},
      {"overlong extension is not kept apart", "c." + repeat("d", 253), "c." + repeat("d", 249) + " (1)"},
  };
  for (const auto& c : cases) {
    // Shows that the name is already acceptable by itself, so the shortening seen below comes from
    // adding the number.
    ASSERT_EQ(sanitize_filename(c.name), c.name) << c.label;
    take(c.name);
    EXPECT_EQ(unique_path(dir_, c.name), dir_ / c.first_variant) << c.label;
  }
}

// The engine places a file, then the next download of the same name comes: every result, and
// its part and state files, must be a name the file system takes, and no two may clash.
TEST_F(UniquePath, RepeatedPlacementWithWorkFiles) {
  // The first name is exactly 255 bytes, the second 1 + 84 * 3 = 253 and made of 3-byte
  // characters, and the third needs no shortening.
  const std::vector<std::string> names = {repeat("n", 251) + ".mkv", "z" + repeat("東", 84), "short.txt"};
  for (const std::string& name : names) {
    std::vector<fs::path> placed;
    // Twelve rounds run from the plain name up to number 11, so the number grows from one digit to
    // two and the stem must give way once more.
    for (int round = 0; round < 12; ++round) {
      const fs::path p = unique_path(dir_, name);
      SCOPED_TRACE(p.filename().string());
      ASSERT_LE(p.filename().string().size(), kMaxNameBytes);
      ASSERT_TRUE(base::is_valid_utf8(p.filename().string()));
      // Work files are created first, then the final file, whose presence makes the next round
      // move on to another number. Since all of them stay, the folder fills as it would with many
      // downloads of one name.
      ASSERT_TRUE(create_file(part_path(p)));
      ASSERT_TRUE(create_file(state_path(p).string() + std::string(kTempSuffix)));
      ASSERT_TRUE(create_file(state_path(p)));
      ASSERT_TRUE(create_file(p));
      // Compared explicitly, because creating a file over an existing one succeeds and would not
      // reveal a repeated name.
      for (const auto& q : placed) ASSERT_NE(p, q);
      placed.push_back(p);
    }
  }
}

// ---- part and state files ----

TEST(FilenameWorkFiles, ShortNamesGetPlainSuffixes) {
  // The suffix follows the whole name, extension included, and the folder part is left as it is.
  struct Case {
    fs::path final_path;
    fs::path part;
    fs::path state;
  };
  const std::vector<Case> cases = {
      {"/d/video.mp4", "/d/video.mp4.orvanepart", "/d/video.mp4.orvanestate"},
      {"/d/x/.hidden", "/d/x/.hidden.orvanepart", "/d/x/.hidden.orvanestate"},
      {"name", "name.orvanepart", "name.orvanestate"},
      // 239 bytes still leave room for ".orvanestate.tmp": no shortening yet.
      {"/d/" + repeat("a", 235) + ".iso", "/d/" + repeat("a", 235) + ".iso.orvanepart",
       "/d/" + repeat("a", 235) + ".iso.orvanestate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(part_path(c.final_path), c.part);
    EXPECT_EQ(state_path(c.final_path), c.state);
  }
}

TEST(FilenameWorkFiles, LongNamesLeaveRoomForEverySuffix) {
  // 240 bytes is the shortest length that needs the cut: with the 16 bytes of ".orvanestate.tmp"
  // it would be 256. The name with ".tar.gz" has 1 + 252 + 7 = 260 bytes, so the functions also
  // have to cope with names above the cap.
  const std::vector<std::string> names = {
      repeat("a", 240),
      repeat("a", 251) + ".iso",
      repeat("b", 255),
      repeat("€", 85),
      "x" + repeat("😀", 63) + ".tar.gz",
      "c." + repeat("d", 253),
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const fs::path final_path = fs::path("/dl") / name;
    const std::string part = part_path(final_path).filename().string();
    const std::string state = state_path(final_path).filename().string();
    // Only the last component is shortened. The work files must stay in the folder of the final
    // file.
    EXPECT_EQ(part_path(final_path).parent_path(), "/dl");
    EXPECT_TRUE(part.ends_with(".orvanepart"));
    EXPECT_TRUE(state.ends_with(".orvanestate"));
    EXPECT_LE(part.size(), kMaxNameBytes);
    // The state file is also written under a name with the temporary suffix, so that longer form
    // has to fit too. The part name has no such extra.
    EXPECT_LE(state.size() + kTempSuffix.size(), kMaxNameBytes);
    EXPECT_TRUE(base::is_valid_utf8(part));
    EXPECT_TRUE(base::is_valid_utf8(state));
    // Part and state name stem from one shortened name.
    EXPECT_EQ(part.substr(0, part.size() - kPartSuffix.size()),
              state.substr(0, state.size() - kStateSuffix.size()));
  }
}

// The extension stays in front of the suffix, so a part file still shows what kind of file it
// belongs to.
TEST(FilenameWorkFiles, ShortenedNameKeepsTheExtension) {
  const std::string part = part_path(fs::path("/dl") / (repeat("a", 251) + ".iso")).filename().string();
  EXPECT_TRUE(part.ends_with(".iso.orvanepart")) << part;
}

// Resumes find their part file again only if the shortened name never changes between runs or
// builds, so pin one.
TEST(FilenameWorkFiles, ShortenedNameIsStable) {
  const fs::path final_path = fs::path("/dl") / (repeat("a", 251) + ".iso");
  EXPECT_EQ(part_path(final_path), part_path(final_path));
  // 226 + 9 for "~34bbcb51" + 4 for ".iso" make 239 bytes, the most that leaves 16 for the longest
  // suffix. Both the number of kept bytes and the marker are part of the promise, so changing
  // either would orphan part files already on disk.
  EXPECT_EQ(part_path(final_path).filename().string(),
            repeat("a", 226) + "~34bbcb51.iso.orvanepart");
}

// Names that agree up to the cut must not share (and corrupt) one part file.
TEST(FilenameWorkFiles, LongNamesDifferingAfterTheCutStayApart) {
  // Each full name has 248 bytes, above the 239 that fit. Going by the pinned name above, the cut
  // keeps 226 bytes of stem, which lie within the common 238, so only the marker can tell the two
  // apart.
  const std::string common = repeat("Season ", 34);  // 238 bytes
  const fs::path one = fs::path("/dl") / (common + "part01.rar");
  const fs::path two = fs::path("/dl") / (common + "part02.rar");
  EXPECT_NE(part_path(one), part_path(two));
  EXPECT_NE(state_path(one), state_path(two));
}

// The room depends on the suffix that is passed in. 230 bytes would fit the usual suffixes uncut,
// but with these 30 they would make 260.
TEST(FilenameWorkFiles, LongSuffixGetsItsOwnRoom) {
  const std::string suffix = "." + repeat("s", 29);
  const std::string name = work_file_path(fs::path("/dl") / repeat("a", 230), suffix).filename().string();
  EXPECT_TRUE(name.ends_with(suffix));
  EXPECT_LE(name.size(), kMaxNameBytes);
}

// ---- Content-Disposition ----

struct DispositionCase {
  std::string label;
  std::string header;
  // No value means that the header names no file. An empty name is reported this way too, not as
  // an empty string.
  std::optional<std::string> expected;
};

// Two kinds of parameter compete. Of several plain `filename` parameters the last one counts, even
// if it is empty and so gives nothing. A usable `filename*` beats them wherever it stands, and
// among those the first wins. An extended value without both quote marks, or with nothing after
// them, is passed over and the scan goes on.
TEST(ContentDisposition, Table) {
  // A plain value is percent-decoded only if the result is valid UTF-8, so "%FF%20x.txt" stays as
  // written. In an extended value only the charset UTF-8, in any case, is read as such, and all
  // others as Latin-1: `utf8''%C3%A9` therefore gives two characters. In the last row the opening
  // quote belongs to the charset, and the closing one stays in the name.
  const std::vector<DispositionCase> cases = {
      {"quoted", R"(attachment; filename="report.pdf")", "report.pdf"},
      {"bare", "attachment; filename=report.pdf", "report.pdf"},
      {"escaped quote kept as a quote", R"(attachment; filename="a\"b.txt")", "a\"b.txt"},
      {"escaped backslash", R"(attachment; filename="a\\b.txt")", "a\\b.txt"},
      {"backslash before the closing quote ends the value", R"(attachment; filename="abc\")", "abc"},
      {"semicolon inside quotes", R"(attachment; filename="a;b.txt"; size=3)", "a;b.txt"},
      {"escaped quote then semicolon", R"(attachment; filename="a\";b.txt")", "a\";b.txt"},
      {"unbalanced quote keeps the rest in one piece", R"(attachment; filename="x; filename*=UTF-8''y)",
       R"("x; filename*=UTF-8''y)"},
      {"a lone quote is a value", R"(attachment; filename=")", "\""},
      {"two quotes give nothing", R"(attachment; filename="")", std::nullopt},
      {"no parameters", "attachment", std::nullopt},
      {"empty header", "", std::nullopt},
      {"other parameters only", "inline; name=x.txt", std::nullopt},
      {"piece without =", "attachment; filename; x", std::nullopt},
      {"no disposition type", "filename=x.bin", "x.bin"},
      {"names ignore case and blanks", R"(attachment;  FileName  =  "X.TXT"  )", "X.TXT"},
      {"value trimmed", "attachment;filename=  spaced.txt  ", "spaced.txt"},
      {"later filename wins", "attachment; filename=a.txt; filename=b.txt", "b.txt"},
      {"later empty filename wins too", R"(attachment; filename=a.txt; filename="")", std::nullopt},
      {"percent-decoded when UTF-8", "attachment; filename=a%20b.zip", "a b.zip"},
      {"percent-decoded inside quotes", R"(attachment; filename="%C3%A9t%C3%A9.txt")", "été.txt"},
      {"stray percent left", "attachment; filename=50%.txt", "50%.txt"},
      {"decoding to invalid UTF-8 left alone", "attachment; filename=%FF%20x.txt", "%FF%20x.txt"},
      // RFC 5987 / 6266 extended notation.
      {"UTF-8 with empty language", "attachment; filename*=UTF-8''%E2%82%AC%20rates.pdf", "€ rates.pdf"},
      {"charset case ignored, lower-case hex", "attachment; filename*=utf-8''%e2%82%ac.txt", "€.txt"},
      {"language ignored", "attachment; filename*=UTF-8'de-DE'%C3%A4rger.txt", "ärger.txt"},
      {"ISO-8859-1", "attachment; filename*=iso-8859-1'en'%E9t%E9.txt", "été.txt"},
      {"any other charset is Latin-1", "attachment; filename*=windows-1252''%A3.txt", "£.txt"},
      {"utf8 without hyphen is Latin-1", "attachment; filename*=utf8''%C3%A9.txt", "Ã©.txt"},
      {"empty charset is Latin-1", "attachment; filename*=''%41%FF.txt", "Aÿ.txt"},
      {"invalid UTF-8 replaced", "attachment; filename*=UTF-8''%FF.bin", "\uFFFD.bin"},
      {"truncated sequence replaced once", "attachment; filename*=UTF-8''%E2%82.bin", "\uFFFD.bin"},
      {"stray percent in extended value", "attachment; filename*=UTF-8''100%.txt", "100%.txt"},
      {"raw UTF-8 in extended value", "attachment; filename*=UTF-8''日本.txt", "日本.txt"},
      {"extended wins when first", R"(attachment; filename*=UTF-8''real.txt; filename="plain.txt")",
       "real.txt"},
      {"extended wins when last", R"(attachment; filename="plain.txt"; filename*=UTF-8''real.txt)",
       "real.txt"},
      {"first usable extended wins", "attachment; filename*=UTF-8''one.txt; filename*=UTF-8''two.txt",
       "one.txt"},
      {"extended with one quote skipped", "attachment; filename*=UTF-8'x.txt; filename=b.txt", "b.txt"},
      {"extended without quotes skipped", "attachment; filename*=x.txt", std::nullopt},
      {"empty extended lets the scan go on", "attachment; filename*=UTF-8''; filename=b.txt", "b.txt"},
      {"extended name upper case", "attachment; FILENAME*=UTF-8''x.txt", "x.txt"},
      {"quote in extended charset is not stripped", R"(attachment; filename*="UTF-8''x.txt")",
       "x.txt\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filename_from_content_disposition(c.header), c.expected) << c.label << ": " << c.header;
  }
}

// The parser returns the name as the server meant it, quote included. Making it fit for the disk
// is left to `sanitize_filename`, so a caller has to run both, in this order.
TEST(ContentDisposition, EscapedQuoteBecomesUnderscoreOnDisk) {
  const auto name = filename_from_content_disposition(R"(attachment; filename="a\"b.txt")");
  ASSERT_TRUE(name);
  EXPECT_EQ(sanitize_filename(*name), "a_b.txt");
}

// Servers send anything: pieces of real headers spliced, cut and mixed with noise must never
// crash the parser, and a name it gives is never empty.
TEST(ContentDisposition, RandomFragmentsNeverCrash) {
  // Between them these carry quoted, escaped and extended values, so a cut can fall inside any of
  // those forms.
  const std::vector<std::string> headers = {
      R"(attachment; filename="report.pdf")",
      R"(attachment; filename*=UTF-8''%E2%82%AC%20rates.pdf)",
      R"(inline; filename="a\"b;c.txt"; filename*=iso-8859-1'en'%E9t%E9.txt)",
      R"(attachment; FILENAME="x\\y"; size=123; creation-date="Wed, 12 Feb 1997 16:29:51 -0500")",
      R"(form-data; name="field"; filename="C:\\path\\file.txt")",
      R"(attachment; filename*=UTF-8'de'%C3%A4rger%2Etxt; filename=fallback.txt)",
  };
  const std::vector<std::string> noise = {"\"", "\\", ";", "=", "'", "%", "%E", "%FF", "*", " ",
                                          "\t", "\xFF", "\xE2\x82", "\0"s, "filename", "filename*"};
  std::mt19937 rng(5987);
  // Gives 0 to n - 1. `n` must not be 0, because n - 1 would wrap round to the largest value. That
  // is why the calls with a computed length add 1.
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 20000; ++round) {
    std::string header;
    // One to four parts. About one in three is noise, the rest are slices of real headers.
    for (std::size_t parts = 1 + below(4); parts > 0; --parts) {
      if (below(3) == 0) {
        header += noise[below(noise.size())];
        continue;
      }
      const std::string& h = headers[below(headers.size())];
      // The start may equal the length, which gives an empty slice. Anything beyond it would make
      // substr throw.
      const std::size_t from = below(h.size() + 1);
      header += h.substr(from, below(h.size() - from + 1));
    }
    const auto name = filename_from_content_disposition(header);
    if (name) {
      ASSERT_FALSE(name->empty()) << testing::PrintToString(header);
    }
    // Runs the result through the next step as well. A header without a name takes the fallback,
    // so every round reaches the sanitizer.
    const std::string safe = sanitize_filename(name.value_or("download"));
    ASSERT_FALSE(safe.empty());
  }
}

// ---- media types ----

TEST(Mime, FromContentType) {
  // The type is what stands before the first ";", trimmed and in lower case. An empty result means
  // a readable value without a type, and no value means that a byte was refused. The refusal looks
  // at the whole value: "é" in a parameter is enough to lose "text/html". Tabs are accepted, line
  // ends are not.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"application/pdf", "application/pdf"},
      {"Text/HTML; charset=UTF-8", "text/html"},
      {"APPLICATION/XHTML+XML; charset=utf-8", "application/xhtml+xml"},
      {"  text/plain  ;x=y", "text/plain"},
      {"\ttext/css\t", "text/css"},
      {"", ""},
      {";charset=utf-8", ""},
      {"text/html\x01", std::nullopt},
      {"text/html\r\n", std::nullopt},
      {"text/html; name=\xC3\xA9", std::nullopt},
      {"text/\x7F", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(mime_from_content_type(value), expected) << testing::PrintToString(value);
  }
}

// Works on a map and on a list of pairs. The header name is compared without case and as a whole,
// so "x-content-type" does not count. In the list, the first match decides.
TEST(Mime, FromHeaders) {
  const std::map<std::string, std::string> lower = {{"content-length", "10"}, {"content-type", "Image/PNG"}};
  EXPECT_EQ(mime_from_headers(lower), "image/png");
  const std::vector<std::pair<std::string, std::string>> mixed = {
      {"Content-TYPE", "text/html; q=1"}, {"content-type", "text/plain"}};
  EXPECT_EQ(mime_from_headers(mixed), "text/html");
  const std::map<std::string, std::string> none = {{"content-length", "10"}, {"x-content-type", "a/b"}};
  EXPECT_EQ(mime_from_headers(none), std::nullopt);
  const std::map<std::string, std::string> binary = {{"Content-Type", "text/html\xFF"}};
  EXPECT_EQ(mime_from_headers(binary), std::nullopt);
}

// Compares the whole text apart from case, so a parameter or even a trailing blank makes it false.
// A raw Content-Type value has to pass through one of the functions above first.
TEST(Mime, IsHtml) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"text/html", true},
      {"TEXT/HTML", true},
      {"application/xhtml+xml", true},
      {"Application/XHTML+XML", true},
      {"text/html; charset=utf-8", false},
      {"text/html ", false},
      {"text/htm", false},
      {"text/htmlx", false},
      {"application/rss+xml", false},
      {"application/xml", false},
      {"text/plain", false},
      {"", false},
  };
  for (const auto& [mime, expected] : cases) EXPECT_EQ(is_html_mime(mime), expected) << mime;
  const std::map<std::string, std::string> headers = {
      {"Content-Type", "APPLICATION/XHTML+XML; charset=utf-8"}};
  // The usual chain of calls. A missing or refused header becomes "", which is not HTML.
  EXPECT_TRUE(is_html_mime(mime_from_headers(headers).value_or("")));
}

// ---- names from addresses ----

TEST(FilenameFromUrl, Table) {
  // The name is the last path segment that is not empty, percent-decoded, with query and fragment
  // left out. Dot segments are resolved first: "/dir/.." leaves just "/" and so no name. Addresses
  // without a path hierarchy, such as mailto and data, give none either, nor does anything that
  // does not parse as a full address.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://example.com/dir/file%20name.zip?x=1&n=a.txt#frag.pdf", "file name.zip"},
      {"https://example.com/dir/", "dir"},
      {"https://example.com/a//", "a"},
      {"https://example.com/", std::nullopt},
      {"https://example.com", std::nullopt},
      {"https://example.com/?file=a.zip", std::nullopt},
      {"foo://host", std::nullopt},
      {"/relative/file.zip", std::nullopt},
      {"not an address", std::nullopt},
      {"", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"data:text/plain,hello", std::nullopt},
      {"https://example.com/%E2%82%AC.txt", "€.txt"},
      {"https://example.com/r%C3%A9sum%C3%A9.pdf", "résumé.pdf"},
      {"https://example.com/%FF.bin", "\uFFFD.bin"},
      {"https://example.com/100%.txt", "100%.txt"},
      // The parser percent-encodes a raw space and non-ASCII; decoding brings them back.
      {"https://example.com/my file €.txt", "my file €.txt"},
      // An encoded slash stays inside the name here; sanitize_filename replaces it.
      {"https://example.com/a%2Fb.txt", "a/b.txt"},
      {"https://example.com/dir/..", std::nullopt},
      {"https://example.com/dir/sub/../f.iso", "f.iso"},
      {"ftp://files.example.com/pub/archive.tar.gz", "archive.tar.gz"},
      {"file:///home/user/notes.txt", "notes.txt"},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(filename_from_url(address), expected) << address;
}

// An encoded slash does not separate segments, so the whole tail is one name and decodes to
// "../../etc/passwd". Replacing its slashes turns it into a single harmless-looking component that
// cannot leave the folder.
TEST(FilenameFromUrl, EncodedSlashIsSafeAfterSanitize) {
  EXPECT_EQ(sanitize_filename(filename_from_url("https://h/..%2F..%2Fetc%2Fpasswd").value()),
            ".._.._etc_passwd");
}

// ---- link scan ----

// The grabber's own patterns: href/src values in groups 1-3, srcset lists in groups 1-2.
const re2::RE2& link_pattern() {
  // Compiled once, on first use. One of the three groups takes part in a match, depending on the
  // quoting. `src` must be followed by "=", which keeps `srcset` out of this pattern. The raw
  // string has its own delimiter because the pattern itself contains `)"`.
  static const re2::RE2 re(R"re((?i)\b(?:href|src)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))re");
  return re;
}
const re2::RE2& srcset_pattern() {
  // There is no unquoted form here, since a srcset list normally contains blanks.
  static const re2::RE2 re(R"re((?i)\bsrcset\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
  return re;
}

std::vector<std::string> scan(std::string_view page, std::string_view base_address) {
  const auto base = base::Url::parse(base_address);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. The next line then keeps a bad base from being dereferenced.
  EXPECT_TRUE(base) << base_address;
  if (!base) return {};
  return collect_regex_matches(page, *base, link_pattern(), srcset_pattern());
}

using Links = std::vector<std::string>;

// Each value is trimmed, has "&amp;" replaced in a single pass, is resolved against the base and
// loses its fragment. Values that are only a fragment, do not resolve or end up with a scheme
// other than http or https are dropped.
TEST(FilenameLinkScan, Table) {
  struct Case {
    std::string label;
    std::string page;
    std::string base;
    Links expected;
  };
  // In the first row "/img/a.png" starts at the host while "b.png" is placed under "/dir/". A
  // srcset list is split at commas, and each piece ends at its first blank, which may be a wide
  // Unicode one. The result is ordered by pattern and not by place on the page, so srcset values
  // follow all links, and repeated links are not merged.
  const std::vector<Case> cases = {
      {"fragment, mailto, src and srcset",
       R"(<a href="#top">x</a><a href="mailto:x">m</a>)"
       R"(<img src="/img/a.png"><img srcset="b.png 1x, c.png 2x">)",
       "https://example.com/dir/",
       {"https://example.com/img/a.png", "https://example.com/dir/b.png", "https://example.com/dir/c.png"}},
      {"fragment removed", R"(<a href="page.html#part2">)", "https://example.com/dir/",
       {"https://example.com/dir/page.html"}},
      {"empty fragment removed", R"(<a href="page.html#">)", "https://example.com/",
       {"https://example.com/page.html"}},
      {"&amp; read as &", R"(<a href="a?x=1&amp;y=2">)", "https://example.com/dir/",
       {"https://example.com/dir/a?x=1&y=2"}},
      {"&amp; replaced once only", R"(<a href="a?x=1&amp;amp;y=2">)", "https://example.com/",
       {"https://example.com/a?x=1&amp;y=2"}},
      {"single-quoted and bare values", R"(<a HREF='/files/a.pdf'><img src=pic.jpg>)", "http://h.test/p/",
       {"http://h.test/files/a.pdf", "http://h.test/p/pic.jpg"}},
      {"all srcset values after all links",
       R"(<img srcset='s.jpg 1x'><a href="late.html">)", "https://h.test/",
       {"https://h.test/late.html", "https://h.test/s.jpg"}},
      {"other schemes dropped",
       R"html(<a href="javascript:void(0)"><a href="ftp://h/x">)html"
       R"(<a href="data:text/plain,x"><a href="HTTP://Other.test/Y">)",
       "https://h.test/", {"http://other.test/Y"}},
      {"scheme-relative takes the base scheme", R"(<a href="//cdn.test/lib.js">)", "https://h.test/",
       {"https://cdn.test/lib.js"}},
      {"empty values dropped", R"(<a href=""><img srcset=" , ,">)", "https://h.test/", {}},
      {"blanks around a fragment", R"(<a href=" #top ">)", "https://h.test/", {}},
      {"duplicates stay", R"(<a href="x"><a href="x">)", "https://h.test/",
       {"https://h.test/x", "https://h.test/x"}},
      {"unresolvable dropped", R"(<a href="https://exa mple.com/">)", "https://h.test/", {}},
      {"srcset pieces with descriptors and blanks",
       "<img srcset=\"  a.png 480w,\n\tb.png\u3000800w , c.png\">", "https://h.test/d/",
       {"https://h.test/d/a.png", "https://h.test/d/b.png", "https://h.test/d/c.png"}},
      {"non-ASCII link", R"(<a href="/déjà vu.pdf">)", "https://h.test/",
       {"https://h.test/d%C3%A9j%C3%A0%20vu.pdf"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.page, c.base), c.expected) << c.label;
}

// Patterns come from the caller: fewer groups than three, and patterns that match empty text,
// must neither crash nor loop.
TEST(FilenameLinkScan, OddPatterns) {
  // Checked with ASSERT since every call below dereferences it.
  const auto base = base::Url::parse("https://h.test/");
  ASSERT_TRUE(base);
  const re2::RE2 one_group(R"re(href=(\S+))re");
  // Matches empty text at nearly every position, so the scan has to move on by itself after an
  // empty match.
  const re2::RE2 empty_matches(R"re((x*))re");
  // Matches without capturing anything. It has no value to offer, so its matches add no links.
  const re2::RE2 no_groups("a");
  EXPECT_EQ(collect_regex_matches("href=a.html href=b.html", *base, one_group, no_groups),
            (Links{"https://h.test/a.html", "https://h.test/b.html"}));
  // The multi-byte characters make the scan step over several bytes at a time between empty
  // matches.
  EXPECT_EQ(collect_regex_matches("€ab€", *base, empty_matches, empty_matches), Links{});
  // Of all the matches only "xx" has text, and it alone becomes a link.
  EXPECT_EQ(collect_regex_matches("axxb", *base, empty_matches, no_groups), Links{"https://h.test/xx"});
  // Group 1 took part with empty text: it is the value (and is dropped), group 2 is not looked at.
  const re2::RE2 empty_first(R"re(href=(x*)(\S*))re");
  EXPECT_EQ(collect_regex_matches("href=y.html", *base, empty_first, no_groups), Links{});
}

}  // namespace
}  // namespace orvane::core
