// The pure parts of the page's commands and of the start: flags, popup sizes, the text-file rule,
// placement.

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include <gtest/gtest.h>

#include "tests/desktop/support.hpp"

#include "desktop/core/commands.hpp"
#include "desktop/core/desktop.hpp"
#include "desktop/core/placement.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane::desktop;
using orvane::json::Value;

// An argument is taken as a flag only when it equals a known one exactly. Otherwise it moves on to
// `links` in its original order, so a padded or differently cased flag ends up there instead of
// being refused.
TEST(StartFlags, ComparedWholeAndByteForByte) {
  struct Case {
    std::vector<std::string_view> args;
    bool hidden, autostarted;
    std::vector<std::string> links;
  };
  const std::vector<Case> cases = {
      {{"orvane-desktop"}, false, false, {}},
      {{"orvane-desktop", "--background"}, true, false, {}},
      {{"orvane-desktop", "--autostart"}, true, true, {}},
      {{"orvane-desktop", "--background", "--autostart"}, true, true, {}},
      {{"orvane-desktop", "--Autostart"}, false, false, {"--Autostart"}},
      {{"orvane-desktop", "--autostart=1"}, false, false, {"--autostart=1"}},
      {{"orvane-desktop", " --background"}, false, false, {" --background"}},
      {{"orvane-desktop", "--background "}, false, false, {"--background "}},
      {{"--autostart"}, false, false, {}},  // the program's own path is never a flag
      {{"orvane-desktop", "orvane://add?url=x", "--background", "b"}, true, false, {"orvane://add?url=x", "b"}},
  };
  for (const auto& c : cases) {
    auto flags = parse_flags(c.args, false);
    // The last argument names the failing case, so each case needs at least one argument.
    ASSERT_TRUE(flags) << c.args.back();
    EXPECT_EQ(flags->start_hidden, c.hidden) << c.args.back();
    EXPECT_EQ(flags->autostarted, c.autostarted) << c.args.back();
    EXPECT_EQ(flags->links, c.links) << c.args.back();
    EXPECT_FALSE(flags->automation);
    EXPECT_FALSE(flags->version);
  }
  // "--version" ends the program before it claims the single instance, wherever it stands.
  for (const std::vector<std::string_view>& args : {std::vector<std::string_view>{"orvane-desktop", "--version"},
                                                   {"orvane-desktop", "orvane://add?url=x", "--version"}}) {
    auto flags = parse_flags(args, false);
    ASSERT_TRUE(flags);
    EXPECT_TRUE(flags->version);
  }
}

// The second parameter of parse_flags tells whether automation is built in. Without it
// `--automation` is an error, not a link as other unmatched arguments are.
TEST(StartFlags, AutomationOnlyWhenBuiltIn) {
  const std::vector<std::string_view> args = {"orvane-desktop", "--automation"};
  auto refused = parse_flags(args, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown option --automation");
  auto taken = parse_flags(args, true);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->automation);
  EXPECT_FALSE(taken->start_hidden);
  EXPECT_TRUE(taken->links.empty());
}

// The lookup needs an object whose `kind` is a text in exact lower case. Other members are
// ignored, and whatever doesn't match gets 620 by 520, including a bare "video" text.
TEST(PopupSize, ByTheTextOfKind) {
  struct Case {
    std::string dialog;
    double width, height;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"video"})", 660, 660},    {R"({"kind":"playlist","x":1})", 800, 720},
      {R"({"kind":"fileinfo"})", 640, 580}, {R"({"kind":"grabber"})", 900, 760},
      {R"({"kind":"batch"})", 720, 680},    {R"({"kind":"Video"})", 620, 520},
      {R"({"kind":5})", 620, 520},          {R"({"kind":null})", 620, 520},
      {R"({"kind":"add"})", 620, 520},      {R"({})", 620, 520},
      {R"("video")", 620, 520},             {R"(["video"])", 620, 520},
      {"null", 620, 520},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so each dialog must be valid JSON. The text
    // `null` parses to a value and is a real case, not a failed parse.
    Size s = popup_size(*orvane::json::parse(c.dialog));
    EXPECT_EQ(s.width, c.width) << c.dialog;
    EXPECT_EQ(s.height, c.height) << c.dialog;
  }
}


// Only the last extension counts, whatever its case: `d.tar.log` passes and `notes.txt.bak` does
// not. A leading dot starts a hidden name, not an extension, so `.txt` is refused while
// `.hidden.txt` is accepted.
TEST(SaveText, OnlyTextAndLogFiles) {
  orvane::test::TempDir dir;
  struct Case {
    std::string name;
    bool written;
  };
  const std::vector<Case> cases = {
      {"a.txt", true},      {"b.LOG", true},       {"c.TxT", true},     {"d.tar.log", true},
      {"notes.txt.bak", false}, {".txt", false},   {"noext", false},    {"final.", false},
      {"x.txt ", false},    {"x.text", false},     {"x.lo", false},     {".hidden.txt", true},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / c.name;
    auto saved = save_text(path, "héllo\n");
    if (c.written) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() is read
      // only if there is one.
      EXPECT_TRUE(saved) << c.name << ": " << saved.error();
      EXPECT_EQ(orvane::test::file_text(path), "héllo\n") << c.name;
    } else {
      ASSERT_FALSE(saved) << c.name;
      EXPECT_EQ(saved.error(), "only .txt or .log files") << c.name;
      // The name is checked before the file is opened, so a refusal leaves no empty file behind.
      EXPECT_FALSE(fs::exists(path)) << c.name;
    }
  }
  EXPECT_EQ(text_extension("/a.b/c"), "");  // a dot in a folder is no extension
  EXPECT_EQ(text_extension("/a/.."), "");
  EXPECT_EQ(text_extension("."), "");
}

TEST(SaveText, ReplacesAWholeFileAndReportsTheSystemsError) {
  orvane::test::TempDir dir;
  const fs::path path = dir.path() / "log.txt";
  ASSERT_TRUE(save_text(path, std::string(10000, 'x')));
  // Five bytes over ten thousand: any tail left from the longer text would show in the comparison
  // below.
  ASSERT_TRUE(save_text(path, "short"));
  EXPECT_EQ(orvane::test::file_text(path), "short");
  // No folder is made for it.
  auto missing = save_text(dir.path() / "no/such/x.log", "t");
  ASSERT_FALSE(missing);
  // The text joins the system's message with its error number, 2 being ENOENT on Linux.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

// The popup's size is multiplied by the monitor's scale before centring. At scale 1.5 the 900 wide
// grabber takes 1350 pixels, which leaves (1366 - 1350) / 2 = 8 on the left.
TEST(Placement, CentredOnTheMonitorUnderThePointer) {
  const Monitor wide{{0, 0, 1366, 720}, 1.0};
  const Monitor scaled{{0, 0, 1366, 720}, 1.5};
  const Monitor left{{-1920, 100, 1920, 1040}, 1.0};
  const Size grabber{900, 760};
  struct Case {
    std::optional<Monitor> under, primary;
    Size size;
    std::optional<Point> at;
  };
  // At scale 1, x is (1366 - 900) / 2 = 233, while y would be (720 - 760) / 2 = -20 and is held at
  // the monitor's edge, 0. Half pixels are cut: (1001 - 100) / 2 = 450.5 gives 450. Without any
  // monitor there is no position at all.
  const std::vector<Case> cases = {
      {wide, std::nullopt, grabber, Point{233, 0}},
      {scaled, std::nullopt, grabber, Point{8, 0}},
      {std::nullopt, wide, grabber, Point{233, 0}},   // no monitor at the pointer: the primary one
      {left, wide, {620, 520}, Point{-1920 + 650, 100 + 260}},
      {std::nullopt, std::nullopt, grabber, std::nullopt},
      {Monitor{{0, 0, 1000, 1000}, 1.0}, std::nullopt, {2000, 2000}, Point{0, 0}},  // larger: the corner
      {Monitor{{10, 20, 1001, 801}, 1.0}, std::nullopt, {100, 100}, Point{10 + 450, 20 + 350}},  // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(centre_on_monitor(c.under, c.primary, c.size), c.at);
}

// Converting a double that is out of range to an integer is undefined in C++, so such values are
// held at the nearest limit and NaN becomes 0. Values in range lose their fraction towards zero.
TEST(Placement, SaturatingTruncation) {
  EXPECT_EQ(saturate_i32(1.9), 1);
  EXPECT_EQ(saturate_i32(-1.9), -1);
  EXPECT_EQ(saturate_i32(std::nan("")), 0);
  EXPECT_EQ(saturate_i32(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_i32(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturate_i32(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int32_t>::max());
}

TEST(Placement, TheClipWindowSits24PixelsFromTheWorkAreasCorner) {
  // The window is 380 by 112, so with the margin it needs 380 + 24 = 404 and 112 + 24 = 136. At
  // scale 2 the margin doubles along with the window, giving 808 and 272.
  EXPECT_EQ(clip_position(Monitor{{0, 0, 1920, 1040}, 1.0}), (Point{1920 - 404, 1040 - 136}));
  EXPECT_EQ(clip_position(Monitor{{0, 0, 3840, 2080}, 2.0}), (Point{3840 - 808, 2080 - 272}));
  EXPECT_EQ(clip_position(std::nullopt), std::nullopt);
}

// Encoding works on the UTF-8 bytes and keeps the slashes. A percent sign already in a name is
// encoded again, since a path is taken as plain text and not as a half-encoded URI.
TEST(Paths, FileUrisAndTheFolderToOpen) {
  EXPECT_EQ(file_uri("/home/u/My File#1?.mp4"), "file:///home/u/My%20File%231%3F.mp4");
  EXPECT_EQ(file_uri("/a/é"), "file:///a/%C3%A9");
  EXPECT_EQ(file_uri("/a/%41"), "file:///a/%2541");
  EXPECT_EQ(folder_to_open("/no/such/file.bin"), "/no/such");
  // A bare file name has no parent folder, so the path itself comes back instead of an empty one.
  EXPECT_EQ(folder_to_open("file.bin"), "file.bin");
  EXPECT_EQ(folder_to_open("/"), "/");
}

TEST(Replies, RpcErrorsKeepTheirMemberOrder) {
  // Whole texts are compared because a parsed object would not show the member order. An absent
  // reason is written as null, not left out.
  EXPECT_EQ(rpc_error_text(-32099, "the ORVANE engine is not connected", std::nullopt),
            R"({"code":-32099,"message":"the ORVANE engine is not connected","reason":null})");
  EXPECT_EQ(rpc_error_text(-32000, "m", "not_found"), R"({"code":-32000,"message":"m","reason":"not_found"})");
  EXPECT_EQ(err_text_reply("a \"b\""), R"({"err":"a \"b\""})");
}

}  // namespace
