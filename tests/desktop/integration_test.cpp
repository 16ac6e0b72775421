// The desktop's own settings, second starts, the single instance and the session entries, with a
// recording windowing layer and fake bridges in temporary folders.

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/config/config.hpp"
#include "desktop/core/desktop.hpp"
#include "desktop/core/package.hpp"
#include "desktop/integration/deep_links.hpp"
#include "desktop/integration/settings.hpp"
#include "desktop/integration/single_instance.hpp"
#include "desktop/integration/system.hpp"
#include "tests/desktop/recording_shell.hpp"
#include "tests/desktop/support.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane::test;
using namespace orvane::desktop;
using orvane::json::Value;
using Calls = std::vector<std::string>;

// Every test's session entries land in its own folders.
struct Session {
  // The folder is declared first because the variables below build their values from its path
  // while the struct is being constructed.
  TempDir root{"orvane-integ-"};
  ScopedEnv home{"HOME", (root.path() / "home").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (root.path() / "config").string()};
  ScopedEnv data{"XDG_DATA_HOME", (root.path() / "data").string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", (root.path() / "run").string()};
  // Points at a name inside the run folder that the constructor does not create, so nothing is
  // there when a test begins.
  ScopedEnv pipe{"ORVANE_PIPE", (root.path() / "run" / "no-engine").string()};
  // Only home and run are made here. The config and data folders stay missing, so code that writes
  // an entry there has to create its folders first. The run folder is cut down to its owner, as
  // the XDG rules ask of a runtime directory.
  Session() {
    fs::create_directories(root.path() / "home");
    fs::create_directories(root.path() / "run");
    ::chmod((root.path() / "run").c_str(), 0700);
  }
};

// Writes into the shell's own call list instead of keeping a second one, so a test can compare the
// order of calls across both ports, such as a create followed by a shape. It holds a reference, so
// the shell has to outlive it.
class RecordingFloating : public FloatingPort {
 public:
  explicit RecordingFloating(RecordingShell& shell) : shell_(shell) {}
  std::optional<std::vector<Rect>> monitors() override { return screens; }
  Outcome set_always_on_top(std::string_view label, bool on) override {
    shell_.calls.push_back(fmt::format("on_top {} {}", label, on));
    return {};
  }
  // Takes the window out of the shell's set as well as recording the call. Otherwise the shell
  // would still hold a closed window, and switching the setting on again could not be tested as a
  // new creation.
  Outcome close(std::string_view label) override {
    shell_.calls.push_back(fmt::format("close {}", label));
    shell_.windows.erase(std::string(label));
    return {};
  }
  Outcome shape_circle(std::string_view label) override {
    shell_.calls.push_back(fmt::format("shape {}", label));
    return {};
  }
  // Tests replace this to add or remove a monitor; nullopt stands for a system that cannot report
  // its monitors.
  std::optional<std::vector<Rect>> screens = std::vector<Rect>{{0, 0, 1920, 1080}};

 private:
  RecordingShell& shell_;
};

// Member order matters: the floating port refers to the shell, and the desktop refers to the
// settings, so each is declared after what it uses and destroyed before it. The callbacks given to
// the settings write into the lists of this fixture.
class SettingsTest : public testing::Test {
 protected:
  Session session_;
  RecordingShell shell_;
  RecordingFloating floating_{shell_};
  RecordingTray tray_;
  RecordingOpener opener_;
  WatchChannel watch_;
  std::vector<std::optional<std::string>> published_;
  std::vector<bool> autostart_;
  std::optional<std::string> floating_file_;
  std::unique_ptr<DesktopSettings> settings_;
  std::unique_ptr<Desktop> desktop_;

  // Builds a fresh pair of settings and desktop, as after a program start, while the recorders,
  // the watch channel and the saved floating file carry over. A test that calls it repeatedly has
  // to clear the lists it compares.
  void make(bool autostarted = false, bool dev_build = false) {
    shell_.primary = Monitor{{0, 0, 1920, 1040}, 1};
    // The old desktop was built on the old settings object, so it has to go before the next line
    // replaces that object.
    desktop_.reset();
    settings_ = std::make_unique<DesktopSettings>(SettingsDeps{
        .shell = shell_,
        .floating = floating_,
        .watch = watch_,
        .dev_build = dev_build,
        .set_autostart = [this](bool on) { autostart_.push_back(on); },
        .read_floating_file = [this] { return floating_file_; },
    });
    Flags flags;
    flags.autostarted = autostarted;
    flags.start_hidden = autostarted;
    desktop_ = std::make_unique<Desktop>(Ports{shell_, tray_, opener_, *settings_}, flags);
    // The two objects need each other: the desktop takes the settings in its constructor, so the
    // settings can only learn of the desktop afterwards.
    settings_->attach(*desktop_);
    watch_.subscribe([this](const std::optional<std::string>& v) { published_.push_back(v); });
    // Drops whatever subscribing itself may have delivered, leaving just the values that later
    // calls publish.
    published_.clear();
  }

  // Sends one settings change and returns the windowing calls it caused. Posted work is run before
  // the list is read, since calls made from there would otherwise be missed. The parse result is
  // dereferenced unchecked, so the text has to be valid JSON, though it need not be an object.
  Calls apply(std::string_view json_text) {
    shell_.calls.clear();
    settings_->apply(*orvane::json::parse(json_text));
    shell_.run_posted();
    return shell_.calls;
  }
};

// The steps run in order against one desktop, so each builds on the values merged so far and on
// the window left by the step before.
TEST_F(SettingsTest, FloatingWindowFollowsTheMergedSettings) {
  make();
  struct Step {
    std::string values;
    std::function<void()> before;
    Calls calls;
  };
  // Keep-above switched back on while the window is closed causes no call, as there is no window
  // to change. The text "yes" is not the boolean true, so it closes the window, and an array
  // changes nothing.
  const std::vector<Step> steps = {
      {R"({"general.floating_window":true})", {}, {"create floating", "shape floating"}},
      // A change without the key keeps the window, and sets its keep-above again.
      {R"({"browser.watch_clipboard":true})", {}, {"on_top floating true"}},
      {R"({"general.floating_on_top":false})", {}, {"on_top floating false"}},
      {R"({"general.floating_window":false})", {}, {"close floating"}},
      {R"({"general.floating_on_top":true})", {}, {}},
      // Back on: at the place the last move saved.
      {R"({"general.floating_window":true})", [this] { floating_file_ = R"({"x":100,"y":200})"; },
       {"create floating", "move 100,200 floating", "shape floating"}},
      // Closed by someone else: the next call brings it back.
      {"null", [this] { shell_.windows.erase("floating"); }, {"create floating", "move 100,200 floating", "shape floating"}},
      {R"({"general.floating_window":"yes"})", {}, {"close floating"}},
      {"[1,2]", {}, {}},
  };
  for (const auto& step : steps) {
    // The saved file or the window set has to change before the settings are applied, because that
    // call is what reads them.
    if (step.before) step.before();
    EXPECT_EQ(apply(step.values), step.calls) << step.values;
  }
  // Stops the test here if a window is missing, since the checks below index the first two
  // entries.
  ASSERT_GE(shell_.created.size(), 2u);
  const WindowSpec& first = shell_.created[0];
  EXPECT_EQ(first.size.width, 64);
  EXPECT_EQ(first.size.height, 64);
  EXPECT_FALSE(first.decorated);
  EXPECT_FALSE(first.shadow);
  EXPECT_TRUE(first.transparent);
  EXPECT_TRUE(first.skip_taskbar);
  EXPECT_FALSE(first.focus_on_map);
  // The first step sent no general.floating_on_top, so this is the value used when the key is
  // missing.
  EXPECT_TRUE(first.always_on_top);
  // The work area is 1920 wide at scale 1: less 64 for the window and 24 for the margin, x is
  // 1832, with the same margin of 24 from the top.
  EXPECT_EQ(first.position, (Point{1920 - 64 - 24, 24}));
  EXPECT_EQ(shell_.created[1].position, std::nullopt);  // moved to the saved place instead
}

// Switches the window off and on between the parts, because the place is chosen when a window is
// created, and a window that is already open would just have its keep-above set again.
TEST_F(SettingsTest, SavedPlaceOffEveryMonitorFallsBackToTheDefault) {
  make();
  floating_file_ = R"({"x":-1920,"y":0})";
  // The second monitor lies left of the first and covers x from -1920 up to but not including 0,
  // so the saved corner is its top left pixel.
  floating_.screens = std::vector<Rect>{{0, 0, 1920, 1080}, {-1920, 0, 1920, 1080}};
  EXPECT_EQ(apply(R"({"general.floating_window":true})"), (Calls{"create floating", "move -1920,0 floating", "shape floating"}));
  apply(R"({"general.floating_window":false})");
  // With the left monitor gone the same saved file no longer fits: no move follows the creation,
  // and the window keeps the default place of 1832,24.
  floating_.screens = std::vector<Rect>{{0, 0, 1920, 1080}};
  EXPECT_EQ(apply(R"({"general.floating_window":true})"), (Calls{"create floating", "shape floating"}));
  EXPECT_EQ(shell_.created.back().position, (Point{1832, 24}));
  apply(R"({"general.floating_window":false})");
  floating_.screens = std::nullopt;  // the system cannot tell
  // This place would fit the usual monitor, but without a list of monitors it cannot be checked,
  // so it is not used.
  floating_file_ = R"({"x":5,"y":5})";
  EXPECT_EQ(apply(R"({"general.floating_window":true})"), (Calls{"create floating", "shape floating"}));
}

// The failed attempt is recorded as a create without a shape. The second call carries no keys at
// all, yet the merged setting still asks for a window and none exists, so creation is tried again.
TEST_F(SettingsTest, FailedCreationIsTriedAgainOnTheNextCall) {
  make();
  shell_.fail_creates = 1;
  EXPECT_EQ(apply(R"({"general.floating_window":true})"), (Calls{"create floating"}));
  EXPECT_EQ(apply(R"({})"), (Calls{"create floating", "shape floating"}));
}

// The published value is the extension list while watching is on and nullopt while it is off,
// worked out from the merged settings and not just from the keys of the latest call.
TEST_F(SettingsTest, ClipboardChannelIsPublishedOnEveryCall) {
  make();
  using P = std::optional<std::string>;
  struct Step {
    std::string values;
    P published;
  };
  // The extensions sent while watching is off are remembered: "zip" arrives in the second step and
  // is published in the third, which only switches watching on. A number in place of the text
  // gives an empty list but does not stop the watch.
  const std::vector<Step> steps = {
      {"null", std::nullopt},
      {R"({"browser.extensions":"zip"})", std::nullopt},
      {R"({"browser.watch_clipboard":true})", P("zip")},
      {R"({"general.autostart":true})", P("zip")},  // unchanged, published again
      {R"({"browser.extensions":7})", P("")},
      {R"({"browser.watch_clipboard":"true"})", std::nullopt},  // only the boolean true
      {R"({"browser.watch_clipboard":true,"browser.extensions":".mp4 iso"})", P(".mp4 iso")},
      {R"({"browser.watch_clipboard":false})", std::nullopt},
  };
  for (const auto& step : steps) {
    published_.clear();
    apply(step.values);
    // Comparing with a list of one value also catches a call that publishes twice or not at all.
    EXPECT_EQ(published_, std::vector<P>{step.published}) << step.values;
  }
}

// A case is one program start followed by its settings calls. The first call is special: it
// switches autostart on unless the key is false, and it alone decides whether an autostarted,
// hidden main window is shown.
TEST_F(SettingsTest, AutostartAndTheAutostartedWindow) {
  struct Case {
    std::string name;
    bool autostarted, dev_build;
    std::vector<std::string> calls;
    std::vector<bool> autostart;
    bool main_shown;
  };
  // In the case of later calls, {} switches on because the key is missing, false switches off,
  // {"x":1} lacks the key and changes nothing, and 1 counts as true, which gives true, false,
  // true. A false in the first call records nothing, as the second case shows.
  const std::vector<Case> cases = {
      {"missing key switches on", false, false, {"{}", "{}"}, {true}, false},
      {"false is left alone at first", false, false, {R"({"general.autostart":false})", "{}"}, {}, false},
      {"another type counts as true", false, false, {R"({"general.autostart":"no"})"}, {true}, false},
      {"later calls follow the key", false, false,
       {"{}", R"({"general.autostart":false})", R"({"x":1})", R"({"general.autostart":1})"}, {true, false, true}, false},
      {"development build never", false, true, {"{}", R"({"general.autostart":false})"}, {}, false},
      {"autostarted, start_minimized false", true, false, {R"({"general.start_minimized":false})"}, {true}, true},
      {"autostarted, start_minimized true", true, false, {R"({"general.start_minimized":true})"}, {true}, false},
      {"autostarted, start_minimized missing", true, false, {"{}"}, {true}, false},
      {"autostarted, only the first call looks", true, false,
       {"{}", R"({"general.start_minimized":false})"}, {true}, false},
      {"not autostarted", false, false, {R"({"general.start_minimized":false})"}, {true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    autostart_.clear();
    shell_.calls.clear();
    make(c.autostarted, c.dev_build);
    bool shown = false;
    for (const auto& values : c.calls) {
      auto calls = apply(values);
      // Gathered over the calls of the case, because apply clears the shell's list each time and a
      // show in an early call would be lost.
      shown = shown || std::ranges::find(calls, "show main") != calls.end();
    }
    EXPECT_EQ(autostart_, c.autostart);
    EXPECT_EQ(shown, c.main_shown);
    desktop_.reset();
  }
}

// One watch goes through the steps in order. A read gives an offer when its text differs from the
// previous read and its link has a watched extension; the first read after switching on only sets
// what to compare with.
TEST(ClipboardWatch, OffersNewlyCopiedLinksAfterTheBaseline) {
  // Each step: a channel value ("on:<extensions>", "off") or a read ("read:<text>", "none").
  struct Step {
    std::string event;
    std::optional<std::string> offer;
  };
  const std::string link = "https://x.test/Movie.Mp4?a";
  // Changing the extensions while on keeps the last text, so a.zip is offered at once after
  // "on:zip". Going off and on again forgets it: b.zip becomes the new baseline and c.zip is the
  // first offer.
  const std::vector<Step> steps = {
      {"read:" + link, std::nullopt},  // not watching
      {"on:.MP4 iso", std::nullopt},
      {"read:" + link, std::nullopt},  // the baseline: already there
      {"read:" + link, std::nullopt},
      {"read:other", std::nullopt},
      {"read:" + link, link},          // copied again after another text
      {"read:" + link, std::nullopt},  // the same text again
      {"none", std::nullopt},
      {"read:" + link, link},          // none and a text differ
      {"on:zip", std::nullopt},        // still on: only the extensions change
      {"read:https://x.test/a.zip", "https://x.test/a.zip"},
      {"off", std::nullopt},
      {"read:https://x.test/b.zip", std::nullopt},
      {"on:zip", std::nullopt},
      {"read:https://x.test/b.zip", std::nullopt},  // a new baseline
      {"read:https://x.test/c.zip", "https://x.test/c.zip"},
  };
  // Declared outside the loop, since the outcome of a step depends on the texts and values before
  // it.
  ClipboardWatch watch;
  for (const auto& step : steps) {
    std::optional<std::string> offer;
    if (step.event.starts_with("on:")) {
      watch.on_value(step.event.substr(3));
    } else if (step.event == "off") {
      watch.on_value(std::nullopt);
    } else if (step.event == "none") {
      // A read without text is passed on like any other and becomes the last thing seen, which is
      // why the same link counts as new afterwards.
      offer = watch.on_read(watch.generation(), std::nullopt);
    } else {
      // Passes the current generation, so no read here is dropped as stale; the next test covers
      // that. The 5 skips the "read:" prefix.
      offer = watch.on_read(watch.generation(), step.event.substr(5));
    }
    EXPECT_EQ(offer, step.offer) << step.event;
  }
}

TEST(ClipboardWatch, AReadFromAnEarlierWatchIsDropped) {
  ClipboardWatch watch;
  EXPECT_EQ(watch.on_value("zip"), ClipboardWatch::Change::start);
  // Kept from the first watch, to play a read that was begun before the watch stopped and is
  // delivered after the next one started.
  const auto before = watch.generation();
  EXPECT_EQ(watch.on_read(before, "base"), std::nullopt);
  EXPECT_EQ(watch.on_value(std::nullopt), ClipboardWatch::Change::stop);
  EXPECT_EQ(watch.on_value("zip"), ClipboardWatch::Change::start);
  // The old pass's read would otherwise be taken as the new baseline's and pass it.
  EXPECT_EQ(watch.on_read(before, "https://x.test/a.zip"), std::nullopt);
  EXPECT_EQ(watch.on_read(watch.generation(), "https://x.test/a.zip"), std::nullopt);  // baseline
  // A value that arrives while the watch is on asks for neither a start nor a stop, so a reader
  // that is running can carry on.
  EXPECT_EQ(watch.on_value("zip"), ClipboardWatch::Change::none);
}

// One desktop serves the whole table, so the tests clear the shell's calls and events before each
// case. It is declared last because its ports refer to the recorders above it.
class SecondStartTest : public testing::Test {
 protected:
  Session session_;
  RecordingShell shell_;
  RecordingTray tray_;
  RecordingOpener opener_;
  RecordingSettings settings_;
  Desktop desktop_{Ports{shell_, tray_, opener_, settings_}, Flags{}};
};

TEST_F(SecondStartTest, ArgumentsShowMainOrHandTheFirstAcceptedLinkToThePage) {
  const std::string ok = "orvane://add?url=https%3A%2F%2Fa.test%2Fx.zip";
  const std::string ok2 = "orvane://add?url=https%3A%2F%2Fb.test%2Fy.zip";
  // Differs from the first link only in the capital letter of "Add", which is enough for it to be
  // refused.
  const std::string bad = "orvane://Add?url=https%3A%2F%2Fa.test%2Fx.zip";
  const Calls shown = {"show main", "unminimize main", "focus main"};
  struct Case {
    std::vector<std::string> argv;
    Calls calls;
    std::vector<std::string> added;
  };
  // Without --background the start itself shows the window, and an accepted link shows it again,
  // so the last case lists the three calls twice. There the refused link and the plain web address
  // are passed over, and ok2 wins over ok because it comes first. The flag is matched by exact
  // case.
  const std::vector<Case> cases = {
      {{"orvane-desktop"}, shown, {}},
      {{"orvane-desktop", "--background"}, {}, {}},
      {{"orvane-desktop", "--background", ok}, shown, {"https://a.test/x.zip"}},
      {{"orvane-desktop", "--autostart"}, shown, {}},
      {{"orvane-desktop", "--Background"}, shown, {}},
      {{"orvane-desktop", "--background", bad}, {}, {}},
      {{"orvane-desktop", bad, "https://c.test/", ok2, ok}, {"show main", "unminimize main", "focus main", "show main",
                                                                "unminimize main", "focus main"},
       {"https://b.test/y.zip"}},
  };
  for (const auto& c : cases) {
    shell_.calls.clear();
    shell_.emitted.clear();
    on_second_instance(desktop_, c.argv, "/");
    EXPECT_EQ(shell_.calls, c.calls) << fmt::format("{}", fmt::join(c.argv, " "));
    std::vector<std::string> added;
    for (const auto& e : shell_.emitted_copy()) {
      EXPECT_EQ(e.event, "orvane-add");
      EXPECT_EQ(e.label, "main");
      // The payload is JSON text, so the link arrives in quotes and has to be parsed before it is
      // compared.
      added.push_back(orvane::json::parse(e.payload)->get<std::string>());
    }
    EXPECT_EQ(added, c.added) << fmt::format("{}", fmt::join(c.argv, " "));
  }
}

// The payload is expected to be an array of URL strings. One entry that is no URL or no string
// voids the whole list, even when an accepted link stands before it.
TEST_F(SecondStartTest, NewLinkEventsTakeTheFirstAcceptedUrlOrNothing) {
  struct Case {
    std::string payload;
    std::vector<std::string> added;
  };
  // In the first case "a" is no web address and "x" is not the add host, but both entries are
  // well-formed URLs, so they are skipped and the third is taken.
  const std::vector<Case> cases = {
      {R"(["orvane://add?url=a", "orvane://x", "orvane://add?url=https%3A%2F%2Fc.test%2F"])", {"https://c.test/"}},
      {R"(["orvane://add?url=https%3A%2F%2Fa.test%2F", "orvane://add?url=https%3A%2F%2Fb.test%2F"])", {"https://a.test/"}},
      {R"(["orvane://add?url=https%3A%2F%2Fa.test%2F", "not a url"])", {}},
      {R"(["orvane://add?url=https%3A%2F%2Fa.test%2F", 3])", {}},
      {R"("orvane://add?url=https%3A%2F%2Fa.test%2F")", {}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    shell_.calls.clear();
    shell_.emitted.clear();
    on_deep_link_urls(desktop_, *orvane::json::parse(c.payload));
    std::vector<std::string> added;
    for (const auto& e : shell_.emitted_copy()) added.push_back(orvane::json::parse(e.payload)->get<std::string>());
    EXPECT_EQ(added, c.added) << c.payload;
    // The main window only comes up with a link to show.
    EXPECT_EQ(shell_.calls.empty(), c.added.empty()) << c.payload;
  }
}

// A fake bridge beside a desktop executable: it logs its arguments and where its input and
// output go, then exits with `code`.
void write_bridge(const fs::path& dir, int code) {
  fs::create_directories(dir);
  const fs::path path = dir / "orvane-nmh";
  // The stream is a temporary that closes at the end of the statement. Linux refuses to execute a
  // file that is still open for writing, so the script has to be closed before a test starts it.
  // Inside the command substitutions $$ is still the script's own process, so the links show its
  // input and output, not the pipe of the substitution.
  std::ofstream(path) << fmt::format(
      "#!/bin/sh\n"
      "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
      "printf '%s\\n' \"$*\" \"$in\" \"$out\" >> \"$(dirname \"$0\")/runs\"\n"
      "echo done\n"
      "exit {}\n",
      code);
  fs::permissions(path, fs::perms::owner_all);
}

// Success is remembered by a marker file whose name holds the version. A bridge that fails or is
// missing leaves no marker, so the next start tries again.
TEST(RegisterBridgeOnce, RunsTheBridgeUntilItSucceedsOncePerVersion) {
  Session session;
  struct Case {
    std::string folder;
    std::optional<int> bridge;  // none: missing
    int runs_after_two_starts;
    bool marker;
  };
  // Exit code 0 gives one run for two starts, and exit code 1 gives two. A folder named exactly
  // "target" anywhere in the path counts as a development build and runs nothing, while "Target"
  // and "targets" do not count.
  const std::vector<Case> cases = {
      {"opt/orvane/bin", 0, 1, true},
      {"opt/orvane/bin", 1, 2, false},
      {"opt/orvane/bin", std::nullopt, 0, false},
      {"src/target/release", 0, 0, false},
      {"target", 0, 0, false},
      {"src/Target/release", 0, 1, true},
      {"src/targets/release", 0, 1, true},
      {"build/bin", 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + (c.bridge ? fmt::format(" exit {}", *c.bridge) : " missing"));
    TempDir root;
    const fs::path dir = root.path() / c.folder;
    fs::create_directories(dir);
    if (c.bridge) write_bridge(dir, *c.bridge);
    const fs::path exe = dir / "orvane-desktop";
    register_bridge_once(exe, "1.0.8");
    register_bridge_once(exe, "1.0.8");
    const std::string runs = file_text(dir / "runs");
    // One run adds three lines: the arguments, then the targets of its input and output, which
    // both have to be the null device.
    std::string one = "--register\n/dev/null\n/dev/null\n";
    std::string expected;
    for (int i = 0; i < c.runs_after_two_starts; ++i) expected += one;
    EXPECT_EQ(runs, expected);
    EXPECT_EQ(fs::exists(dir / ".nmh-registered-1.0.8"), c.marker);
    if (c.marker) {
      // The marker is empty; its presence and its name are what count.
      EXPECT_EQ(fs::file_size(dir / ".nmh-registered-1.0.8"), 0u);
      register_bridge_once(exe, "1.0.9");  // a new version registers again, the old marker stays
      EXPECT_EQ(file_text(dir / "runs"), expected + one);
      EXPECT_TRUE(fs::exists(dir / ".nmh-registered-1.0.8"));
      EXPECT_TRUE(fs::exists(dir / ".nmh-registered-1.0.9"));
    }
  }
  register_bridge_once(std::nullopt, "1.0.8");  // no executable: nothing to do
}

// The program file itself is not created, only its folder, so the place of the marker depends on
// the folder alone.
TEST(BridgeMarker, BesideTheProgramWhereItMayBeWrittenElseInTheUsersDataFolder) {
  Session session;
  TempDir root;
  const fs::path exe = root.path() / "bin" / "orvane-desktop";
  fs::create_directories(exe.parent_path());
  EXPECT_EQ(bridge_marker(exe, "1.0.8"), exe.parent_path() / ".nmh-registered-1.0.8");
  // A folder this user cannot write (or that is not there) keeps no marker of theirs.
  const fs::path elsewhere = root.path() / "gone" / "orvane-desktop";
  // The folder "gone" does not exist, so the marker is placed under the session's XDG_DATA_HOME,
  // in a folder named after the identifier.
  EXPECT_EQ(bridge_marker(elsewhere, "1.0.8"),
            session.root.path() / "data" / std::string(config::identifier()) / ".nmh-registered-1.0.8");
}

TEST(PackageKind, ReadFromTheRecordThePackagingStepWrites) {
  // Pads the kind with spaces to the fixed size of the record.
  auto record = [](std::string_view kind) {
    std::string text = std::string(kPackageRecordPrefix) + std::string(kind);
    text.resize(kPackageRecordSize, ' ');
    return text;
  };
  struct Case {
    std::string record;
    std::optional<std::string> kind;
  };
  // The padding may be spaces or zero bytes. A space inside the kind, a capital letter or a line
  // break makes it unknown, and so does a different prefix.
  const std::vector<Case> cases = {
      {record(""), std::nullopt},  // as built
      {record("deb"), "deb"},
      {record("tar"), "tar"},
      {std::string(kPackageRecordPrefix) + "deb" + std::string(9, '\0'), "deb"},
      {record("de b"), std::nullopt},
      {record("Deb"), std::nullopt},
      {record("deb\n"), std::nullopt},
      {"ORVANE_PACKAGE_KINX=deb" + std::string(9, ' '), std::nullopt},
      {std::string(kPackageRecordSize, '\0'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(package_kind_of(c.record), c.kind) << c.record;
  // The tests' own program is a plain build.
  EXPECT_EQ(package_kind(), std::nullopt);
  EXPECT_EQ(version_text("1.0.8", std::nullopt), "orvane-desktop 1.0.8\n");
  EXPECT_EQ(version_text("1.0.8", "deb"), "orvane-desktop 1.0.8\npackage: deb\n");
}

TEST(IsDevBuild, OnlyAComponentExactlyTarget) {
  struct Case {
    std::optional<fs::path> exe;
    bool dev;
  };
  // Whole path components are compared by exact case, so "target.d" and "Target" do not match. An
  // unknown executable path counts as a development build.
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {fs::path("/home/u/src/target/debug/orvane-desktop"), true},
      {fs::path("/target"), true},
      {fs::path("/home/u/Target/orvane-desktop"), false},
      {fs::path("/home/u/target.d/orvane-desktop"), false},
      {fs::path("/home/u/build/bin/orvane-desktop"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dev_build(c.exe), c.dev) << (c.exe ? c.exe->native() : "none");
}

TEST(Autostart, TheEntryStartsTheProgramHiddenAndGoesWhenSwitchedOff) {
  Session session;
  // The space in the folder name forces the quotes expected in the Exec line below; the flag stays
  // outside them as an argument of its own.
  const fs::path exe = session.root.path() / "my apps" / "orvane-desktop";
  auto path = autostart_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, session.root.path() / "config" / "autostart" / fmt::format("{}.desktop", config::identifier()));
  EXPECT_FALSE(autostart_enabled(*path));
  set_autostart(exe, true);
  const std::string text = file_text(*path);
  EXPECT_NE(text.find(fmt::format("\nExec=\"{}\" --autostart\n", exe.native())), std::string::npos) << text;
  EXPECT_TRUE(autostart_enabled(*path));

  // Switched off elsewhere (Hidden=true): on again rewrites it.
  std::ofstream(*path) << "[Desktop Entry]\nHidden=true\n";
  EXPECT_FALSE(autostart_enabled(*path));
  set_autostart(exe, true);
  EXPECT_EQ(file_text(*path), text);
  set_autostart(exe, false);
  EXPECT_FALSE(fs::exists(*path));
  // Switching off twice has to work, as there is no entry left to remove the second time.
  set_autostart(exe, false);
  EXPECT_FALSE(fs::exists(*path));
}

TEST(DesktopExecArgument, QuotesWhatTheEntryFormatReserves) {
  struct Case {
    std::string arg, value;
  };
  // A percent sign is doubled because the entry format uses it for field codes, but it needs no
  // quotes. Inside quotes two layers of escaping apply: a quote mark first gets one backslash,
  // which is then doubled, and a single backslash ends up as four. An empty argument becomes a
  // pair of quotes so that it does not vanish.
  const std::vector<Case> cases = {
      {"/usr/bin/orvane-desktop", "/usr/bin/orvane-desktop"},
      {"/opt/my apps/orvane", "\"/opt/my apps/orvane\""},
      {"/opt/100%/orvane", "/opt/100%%/orvane"},
      {"/opt/a\"b$c`d\\e", R"("/opt/a\\"b\\$c\\`d\\\\e")"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg), c.value) << c.arg;
}

TEST(SchemeEntry, OpensOrvaneLinksWithTheProgram) {
  const std::string text = scheme_entry("/opt/orvane/bin/orvane-desktop");
  // The line breaks on both sides of the searched text make sure the key fills a whole line of the
  // entry.
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/orvane;\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=/opt/orvane/bin/orvane-desktop %u\n"), std::string::npos);
}

TEST(SingleInstance, ASecondStartHandsItsArgumentsToTheRunningOne) {
  Session session;
  auto socket = instance_socket();
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_EQ(socket->parent_path(), session.root.path() / "run" / "orvane");
  EXPECT_EQ(fs::status(socket->parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The result has two levels: an error if claiming failed, otherwise a claim for the first
  // instance, or nothing when the start was handed to a running one.
  auto first = claim_instance(*socket, {});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  std::vector<SecondStart> received;
  {
    // The server takes over the lock and the listening socket. It lives in its own block so that
    // it is gone before the last claim below.
    InstanceServer server(std::move((*first)->lock), (*first)->listener,
                          [&](SecondStart start) { received.push_back(std::move(start)); });
    // The last argument holds a byte that is not valid UTF-8 and a line break, so the test also
    // shows that a line break inside an argument does not cut the message short.
    const SecondStart start{{"orvane-desktop", "--background", "orvane://add?url=x", "\xff\n"}, "/tmp/a b"};
    for (int i = 0; i < 2; ++i) {
      auto second = claim_instance(*socket, start);
      ASSERT_TRUE(second) << second.error();
      EXPECT_FALSE(second->has_value());
    }
    // The running instance answers only after it took the start.
    // Arguments travel as JSON text: bytes that are not UTF-8 arrive replaced.
    SecondStart arrived = start;
    arrived.argv[3] = "\uFFFD\n";
    EXPECT_EQ(received, (std::vector<SecondStart>{arrived, arrived}));
  }
  // The running one is gone: the next start is the first again.
  auto again = claim_instance(*socket, {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->has_value());
  // No server takes over this listener, so the test closes it itself.
  if (again->has_value()) ::close((*again)->listener);
}

TEST(SingleInstance, MessagesThatAreNotAStartAreRefused) {
  // Covers text that is not JSON, the wrong outer type, a missing cwd, and an argv that is no
  // array or holds something other than strings.
  const std::vector<std::string> bad = {"", "[]", R"({"argv":["a"]})", R"({"argv":"a","cwd":"/"})",
                                        R"({"argv":[1],"cwd":"/"})", "{"};
  for (const auto& text : bad) EXPECT_FALSE(decode_second_start(text)) << text;
  const SecondStart start{{"a", "b"}, "/"};
  EXPECT_EQ(decode_second_start(encode_second_start(start)), start);
}

}  // namespace
