// The page's commands, the tray and the window handlers, with a recording windowing layer; `rpc`
// against the real engine.

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "tests/desktop/support.hpp"

#include "desktop/config/config.hpp"
#include "desktop/core/desktop.hpp"
#include "tests/desktop/recording_shell.hpp"
#include "tests/support/engine_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane::test;
using orvane::desktop::Desktop;
using orvane::desktop::Facilities;
using orvane::desktop::Flags;
using orvane::json::Value;



class DesktopTest : public testing::Test {
 protected:
  // No engine runs in this sandbox and none can be started from the test's folder.
  Sandbox sandbox_;
  // Members are built in the order they are declared, so `sandbox_` must come before the variables
  // that read its paths. They are all set before a test calls make().
  ScopedEnv pipe_{"ORVANE_PIPE", sandbox_.pipe()};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", sandbox_.runtime_dir().string()};
  // Keeps settings files such as `floating.json` inside the sandbox and out of the user's own
  // configuration.
  ScopedEnv config_{"XDG_CONFIG_HOME", (sandbox_.root() / "config").string()};
  RecordingShell shell_;
  RecordingTray tray_;
  RecordingOpener opener_;
  RecordingSettings settings_;

  // With the defaults no facility is filled in, and a command that depends on a missing one, such
  // as check_update, is answered as not found.
  std::unique_ptr<Desktop> make(Flags flags = {}, Facilities facilities = {}) {
    return std::make_unique<Desktop>(orvane::desktop::Ports{shell_, tray_, opener_, settings_}, std::move(flags),
                                     std::move(facilities));
  }

  // One command from `label`; its answer, waiting on the main thread for one that comes later.
  std::string call(Desktop& d, std::string_view label, std::string_view command, std::string_view args = "{}") {
    std::optional<std::string> answer;
    int replies = 0;
    // The reply may come inside handle() or later from posted work, so it is stored and counted
    // here, and the wait below covers both.
    d.handle(label, command, args, [&](std::string text) {
      ++replies;
      answer = std::move(text);
    });
    EXPECT_TRUE(shell_.run_until([&] { return answer.has_value(); })) << command;
    // One more round of posted work gives a second reply the chance to arrive, so the count
    // catches a command that answers twice.
    shell_.run_posted();
    EXPECT_EQ(replies, 1) << command;
    // Without an answer the expectation above has already failed. The empty text lets the test go
    // on to its comparison.
    return answer.value_or("");
  }
};

// A command passes several gates in turn. The program's own commands are open to every window
// label, while a `plugin:` operation must first be granted to the calling label. A granted one is
// then answered directly, handed to the windowing layer, or reported as not available.
TEST_F(DesktopTest, OwnCommandsAnswerFromEveryWindowAndOperationsOnlyWhereGranted) {
  auto d = make();
  struct Case {
    std::string label, command, args, answer;
  };
  // Labels and command names are case-sensitive: `popup-3` may use the event operations but
  // `Popup-1` may not, and `RPC` is unknown. Arguments that are malformed JSON and those that are
  // valid but no object get the same answer. An argument of the wrong type gets the "as a text"
  // message, and so does a missing one that has to be a text.
  const std::vector<Case> cases = {
      {"clip", "wayland", "{}", R"({"ok":false})"},
      {"floating", "wayland", "", R"({"ok":false})"},
      {"clip", "rpc", R"({"method":"system.info","params":{}})",
       R"({"err":{"code":-32099,"message":"the ORVANE engine is not connected","reason":null}})"},
      {"clip", "plugin:window|hide", "{}", R"({"err":"Command plugin:window|hide not allowed by ACL"})"},
      {"clip", "plugin:dialog|open", "{}", R"({"err":"Command plugin:dialog|open not allowed by ACL"})"},
      {"floating", "plugin:drag|start_drag", "{}", R"({"err":"Command plugin:drag|start_drag not allowed by ACL"})"},
      {"Popup-1", "plugin:event|listen", R"({"event":"x"})", R"({"err":"Command plugin:event|listen not allowed by ACL"})"},
      {"main", "plugin:dialog|message", "{}", R"({"err":"Command plugin:dialog|message not allowed by ACL"})"},
      {"clip", "plugin:event|listen", R"({"event":"clip-link"})", R"({"ok":null})"},
      {"popup-3", "plugin:event|unlisten", R"({"event":"x"})", R"({"ok":null})"},
      {"main", "plugin:app|version", "{}", R"({"ok":"1.0.8"})"},
      {"main", "plugin:path|join", "{}", R"({"err":"operation plugin:path|join is not available in ORVANE"})"},
      {"popup-0", "plugin:dialog|open", R"({"multiple":true})", R"({"ok":"done"})"},
      {"clip", "plugin:window|close", "{}", R"({"ok":"done"})"},
      {"main", "no_such", "{}", R"({"err":"command no_such not found"})"},
      {"main", "RPC", "{}", R"({"err":"command RPC not found"})"},
      {"main", "check_update", R"({"channel":"stable"})", R"({"err":"command check_update not found"})"},
      {"main", "rpc", R"({"method":"x"})", R"({"err":"command rpc needs the argument `params`"})"},
      {"main", "rpc", R"({"method":5,"params":{}})", R"({"err":"command rpc needs the argument `method` as a text"})"},
      {"main", "save_text", R"({"path":"/tmp/x.txt"})", R"({"err":"command save_text needs the argument `text` as a text"})"},
      {"main", "add_link", "[1]", R"({"err":"command add_link takes its arguments as one JSON object"})"},
      {"main", "add_link", "{", R"({"err":"command add_link takes its arguments as one JSON object"})"},
      {"main", "open_popup", "{}", R"({"err":"command open_popup needs the argument `dialog`"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(*d, c.label, c.command, c.args), c.answer) << c.label << " " << c.command;
  // Granted operations reach the windowing layer with the window and the page's arguments.
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"operation popup-0 plugin:dialog|open {\"multiple\":true}",
                                                    "operation clip plugin:window|close {}"}));
}

TEST_F(DesktopTest, UpdateCommandsRunOffTheMainThreadAndAStartedInstallerEndsTheProgram) {
  Facilities f;
  const auto main_thread = std::this_thread::get_id();
  std::vector<std::string> channels;
  f.check_update = [&](const std::string& channel) -> std::expected<std::string, std::string> {
    EXPECT_NE(std::this_thread::get_id(), main_thread);
    // This runs on a worker thread, and the test reads the list only after every call has been
    // answered.
    channels.push_back(channel);
    if (channel == "beta") return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));
    // The result is already JSON and goes into the reply as it is, so the page gets an object
    // under `ok` and not a quoted text. An error, in contrast, is quoted as a text under `err`.
    return std::string(R"({"notes":null,"version":"1.0.9"})");
  };
  // The return value is reversed from what one might expect: a text is the reason why nothing was
  // installed, and an empty optional means success.
  f.install_update = [&](const std::string& channel, const std::atomic<bool>&) -> std::optional<std::string> {
    EXPECT_NE(std::this_thread::get_id(), main_thread);
    if (channel == "stable") return std::nullopt;  // the installer started
    return std::string("ORVANE is up to date");
  };
  auto d = make({}, std::move(f));
  EXPECT_EQ(call(*d, "main", "check_update", R"({"channel":"stable"})"), R"({"ok":{"notes":null,"version":"1.0.9"}})");
  EXPECT_EQ(call(*d, "main", "check_update", R"({"channel":"beta"})"),
            R"({"err":"Could not fetch a valid release JSON from the remote"})");
  EXPECT_EQ(call(*d, "main", "check_update", R"({"channel":7})"), R"({"err":"command check_update needs the argument `channel` as a text"})");
  EXPECT_EQ(call(*d, "main", "install_update", "{}"), R"({"err":"command install_update needs the argument `channel` as a text"})");
  EXPECT_EQ(call(*d, "main", "install_update", R"({"channel":"beta"})"), R"({"err":"ORVANE is up to date"})");
  // The channel 7 was refused before the facility ran, so only the two valid channels are
  // recorded.
  EXPECT_EQ(channels, (std::vector<std::string>{"stable", "beta"}));
  // Neither a check nor an install that failed may end the program.
  EXPECT_TRUE(std::ranges::find(shell_.calls, "quit 0") == shell_.calls.end());
  // A started installer: no answer, and the program ends as on "quit".
  int replies = 0;
  // handle() is used directly because call() would wait for an answer that is not meant to come.
  d->handle("main", "install_update", R"({"channel":"stable"})", [&](std::string) { ++replies; });
  EXPECT_TRUE(shell_.run_until([&] { return std::ranges::find(shell_.calls, "quit 0") != shell_.calls.end(); }));
  EXPECT_EQ(replies, 0);
}

// The number in a popup's label is used up even when its window can't be made: the failed one was
// `popup-0`, so the next two are `popup-1` and `popup-2`. Each payload is stored under its
// window's label until that window takes it.
TEST_F(DesktopTest, PopupsCountFromZeroAlsoAfterAFailedWindowAndHandTheirPayloadOutOnce) {
  auto d = make();
  shell_.pointer = Point{5, 5};
  shell_.under_pointer = Monitor{{0, 0, 1366, 720}, 1.0};
  shell_.fail_creates = 1;
  EXPECT_EQ(call(*d, "main", "open_popup", R"({"dialog":{"kind":"grabber"}})"), R"({"err":"no window: test"})");
  EXPECT_EQ(call(*d, "popup-0", "take_popup"), R"({"ok":null})");  // its entry went with the window
  EXPECT_EQ(call(*d, "main", "open_popup", R"({"dialog":{"kind":"video","url":"https://a.test/v"}})"), R"({"ok":null})");
  EXPECT_EQ(call(*d, "main", "open_popup", R"({"dialog":"plain"})"), R"({"ok":null})");
  // The recorder also keeps the request that failed, so index 0 is the failed window and the two
  // real popups follow.
  ASSERT_EQ(shell_.created.size(), 3u);
  EXPECT_EQ(shell_.created[1].label, "popup-1");
  EXPECT_EQ(shell_.created[2].label, "popup-2");
  const WindowSpec& video = shell_.created[1];
  EXPECT_EQ(video.size.width, 660);
  EXPECT_EQ(video.size.height, 660);
  ASSERT_TRUE(video.min_size);
  EXPECT_EQ(video.min_size->width, 460);
  EXPECT_EQ(video.min_size->height, 360);
  EXPECT_EQ(video.title, "ORVANE");
  // A popup is created hidden and stays so until its page calls take_popup, which places it, shows
  // it and gives it the focus.
  EXPECT_FALSE(video.visible);
  EXPECT_FALSE(video.decorated);
  EXPECT_TRUE(video.always_on_top);
  EXPECT_TRUE(video.centred);
  EXPECT_EQ(shell_.created[2].size.width, 620);
  EXPECT_EQ(shell_.created[2].size.height, 520);

  shell_.calls.clear();
  // The label of the calling window picks the payload, so `main` gets nothing although two popups
  // are waiting.
  EXPECT_EQ(call(*d, "main", "take_popup"), R"({"ok":null})");
  EXPECT_EQ(call(*d, "popup-1", "take_popup"), R"({"ok":{"kind":"video","url":"https://a.test/v"}})");
  // The first take removed the entry. This second one answers null and must not move or focus the
  // window again.
  EXPECT_EQ(call(*d, "popup-1", "take_popup"), R"({"ok":null})");
  EXPECT_EQ(call(*d, "popup-2", "take_popup"), R"({"ok":"plain"})");
  // Placed centred on the pointer's monitor, then shown and focused; nothing for empty answers.
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"move 353,30 popup-1", "show popup-1", "focus popup-1",
                                                    "move 373,100 popup-2", "show popup-2", "focus popup-2"}));
}

// No pointer or monitor is set in the recorder, so no position can be worked out and the move is
// left out. Showing and focusing must still happen.
TEST_F(DesktopTest, APopupWithoutAPointerIsShownWhereTheSystemPutIt) {
  auto d = make();
  EXPECT_EQ(call(*d, "main", "open_popup", R"({"dialog":{"kind":"batch"}})"), R"({"ok":null})");
  shell_.calls.clear();
  EXPECT_EQ(call(*d, "popup-0", "take_popup"), R"({"ok":{"kind":"batch"}})");
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"show popup-0", "focus popup-0"}));
}

// Whichever window sends the link, `main` is shown and is the event's only target. The text isn't
// checked here: an empty one and one that is no link are passed on alike.
TEST_F(DesktopTest, LinksShowTheMainWindowAndReachOnlyIt) {
  auto d = make();
  EXPECT_EQ(call(*d, "clip", "add_link", R"({"text":""})"), R"({"ok":null})");
  EXPECT_EQ(call(*d, "clip", "add_link", R"({"text":"not a \"link\""})"), R"({"ok":null})");
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"show main", "unminimize main", "focus main", "show main",
                                                    "unminimize main", "focus main"}));
  // The payload is a JSON text, so the quotes inside the link arrive escaped.
  EXPECT_EQ(shell_.emitted, (std::vector<Emitted>{{"main", "orvane-add", R"("")"}, {"main", "orvane-add", R"("not a \"link\"")"}}));

  // Without a main window nothing is shown, and the command still succeeds.
  shell_.windows.clear();
  shell_.calls.clear();
  EXPECT_EQ(call(*d, "main", "show_main"), R"({"ok":null})");
  EXPECT_TRUE(shell_.calls.empty());
}

TEST_F(DesktopTest, TheClipWindowIsMadeOnceThenHearsOfNewOffers) {
  auto d = make();
  shell_.primary = Monitor{{0, 0, 1920, 1040}, 1.0};
  // Before the first offer there is nothing to hand out, which is answered with null and not with
  // an error.
  EXPECT_EQ(call(*d, "clip", "clip_offer"), R"({"ok":null})");
  d->open_clip_window("https://a.test/1.zip");
  // open_clip_window only posts its work to the main thread, so nothing is created until the queue
  // is run.
  shell_.run_posted();
  ASSERT_EQ(shell_.created.size(), 1u);
  const WindowSpec& clip = shell_.created[0];
  EXPECT_EQ(clip.label, "clip");
  EXPECT_EQ(clip.size.width, 380);
  EXPECT_EQ(clip.size.height, 112);
  // From the work area's corner, 1920 - 380 - 24 = 1516 and 1040 - 112 - 24 = 904.
  EXPECT_EQ(clip.position, (Point{1516, 904}));
  EXPECT_FALSE(clip.decorated);
  EXPECT_FALSE(clip.resizable);
  EXPECT_TRUE(clip.always_on_top);
  EXPECT_TRUE(clip.skip_taskbar);
  EXPECT_FALSE(clip.focus_on_map);
  EXPECT_TRUE(shell_.emitted.empty());  // a new window asks with clip_offer
  d->open_clip_window("https://a.test/2.zip");
  shell_.run_posted();
  EXPECT_EQ(shell_.created.size(), 1u);
  // The window exists by now, so the second offer is sent to it as an event and no other window is
  // made.
  EXPECT_EQ(shell_.emitted, (std::vector<Emitted>{{"clip", "clip-link", R"("https://a.test/2.zip")"}}));
  // The newer offer has replaced the first. Reading doesn't use it up, unlike a popup's payload,
  // so `main` gets the same answer below.
  EXPECT_EQ(call(*d, "clip", "clip_offer"), R"({"ok":"https://a.test/2.zip"})");
  EXPECT_EQ(call(*d, "main", "clip_offer"), R"({"ok":"https://a.test/2.zip"})");
}

// Menu items take two routes. "open" and a click on the tray icon bring up the main window
// directly, while "add" and "quit" are passed to the pages as `tray-action` events.
TEST_F(DesktopTest, TheTrayMenuAndItsItems) {
  auto d = make({.start_hidden = true});
  ASSERT_TRUE(d->setup());
  EXPECT_EQ(tray_.items, (std::vector<std::pair<std::string, std::string>>{
                             {"open", "Open ORVANE"},
                             {"add", "Add URL\u2026"},
                             {"add_clipboard", "Add from clipboard"},
                             {"", ""},
                             {"pause_all", "Pause all"},
                             {"resume_all", "Resume all"},
                             {"", ""},
                             {"settings", "Settings"},
                             {"quit", "Exit"},
                         }));
  EXPECT_TRUE(shell_.calls.empty());  // started hidden
  d->on_menu_item("quit");
  d->on_menu_item("add");
  EXPECT_TRUE(shell_.calls.empty());  // "Exit" only tells the page
  d->on_menu_item("open");
  d->on_tray_click();
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"show main", "unminimize main", "focus main", "show main",
                                                    "unminimize main", "focus main"}));
  auto emitted = shell_.emitted_copy();
  // setup() also starts connecting to the engine, and its state events can arrive at any point
  // between the others. They are dropped so that the comparison doesn't depend on timing.
  std::erase_if(emitted, [](const Emitted& e) { return e.event == "orvane-connection"; });
  // An event without a target label is not aimed at one window.
  EXPECT_EQ(emitted, (std::vector<Emitted>{{std::nullopt, "tray-action", R"("quit")"},
                                           {std::nullopt, "tray-action", R"("add")"}}));
}

// Unlike the tray's "quit" item, the `quit` command ends the program itself, with exit code 0. A
// menu that fails to open is still recorded, and its error text becomes the answer.
TEST_F(DesktopTest, FloatingMenuAndQuit) {
  auto d = make();
  EXPECT_EQ(call(*d, "floating", "floating_menu"), R"({"ok":null})");
  shell_.menu_failure = "no menu";
  EXPECT_EQ(call(*d, "floating", "floating_menu"), R"({"err":"no menu"})");
  EXPECT_EQ(call(*d, "main", "quit"), R"({"ok":null})");
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"menu floating", "menu floating", "quit 0"}));
}

// Returning true keeps the window open. For `main` the request is turned into an event so that the
// page can decide what happens, and a repeated request is reported again. Other windows return
// false and may close.
TEST_F(DesktopTest, ClosingMainIsRefusedAndReportedOncePerRequest) {
  auto d = make();
  EXPECT_TRUE(d->on_close_request("main"));
  EXPECT_TRUE(d->on_close_request("main"));
  EXPECT_FALSE(d->on_close_request("popup-0"));
  EXPECT_FALSE(d->on_close_request("clip"));
  EXPECT_EQ(shell_.emitted,
            (std::vector<Emitted>{{std::nullopt, "close-requested", "null"}, {std::nullopt, "close-requested", "null"}}));
}

// Positions are written in the background, so a burst of moves must not let an older one overwrite
// the newest.
TEST_F(DesktopTest, EveryMoveOfTheFloatingWindowIsWrittenAndTheLastOneStays) {
  auto d = make();
  const fs::path file = sandbox_.root() / "config" / orvane::desktop::config::identifier() / "floating.json";
  EXPECT_EQ(orvane::desktop::floating_position_path(), file);
  d->on_moved("main", {1, 1});
  // These run from (0, 0) to (49, -49). Negative values are valid, as a monitor may lie above or
  // to the left of the primary one.
  for (int i = 0; i < 50; ++i) d->on_moved("floating", {i, -i});
  d->on_moved("floating", {1840, -24});
  // The file is polled because on_moved returns before the position is on disk.
  ASSERT_TRUE(eventually([&] { return orvane::test::file_text(file) == R"({"x":1840,"y":-24})"; }, "the last position is written"));
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

// open_file hands over a URI without checking that the file exists, and the opener's error becomes
// the answer. show_in_folder reveals a file that exists by its plain path, and for a missing one
// opens the parent folder instead.
TEST_F(DesktopTest, FilesOpenThroughTheSystemsHandlers) {
  auto d = make();
  TempDir dir;
  const fs::path existing = dir.path() / "a b.zip";
  std::ofstream(existing) << "x";
  // The path is pasted into the JSON unescaped, which works only while it holds no quotes or
  // backslashes. The space in the name is there to show the encoding as %20.
  EXPECT_EQ(call(*d, "main", "open_file", R"({"path":")" + existing.string() + R"("})"), R"({"ok":null})");
  EXPECT_EQ(call(*d, "main", "show_in_folder", R"({"path":")" + existing.string() + R"("})"), R"({"ok":null})");
  EXPECT_EQ(call(*d, "main", "show_in_folder", R"({"path":"/no/such/dir/f.bin"})"), R"({"ok":null})");
  opener_.failure = "no handler";
  EXPECT_EQ(call(*d, "main", "open_file", R"({"path":"/x/y.bin"})"), R"({"err":"no handler"})");
  const std::string uri = "file://" + dir.path().string() + "/a%20b.zip";
  EXPECT_EQ(opener_.calls, (std::vector<std::string>{"open " + uri, "reveal " + existing.string(),
                                                     "open file:///no/such/dir", "open file:///x/y.bin"}));
}

TEST_F(DesktopTest, SaveTextAnswersOnTheMainThreadAfterWriting) {
  auto d = make();
  TempDir dir;
  const std::string path = (dir.path() / "report.LOG").string();
  // Inside the raw string `\n` is a JSON escape, so it is the argument parser that turns it into
  // the newline found in the file.
  EXPECT_EQ(call(*d, "main", "save_text", R"({"path":")" + path + R"(","text":"line\n"})"), R"({"ok":null})");
  EXPECT_EQ(orvane::test::file_text(path), "line\n");
  // The same path with `.bak` added has a different last extension and is refused.
  EXPECT_EQ(call(*d, "main", "save_text", R"({"path":")" + path + R"(.bak","text":"x"})"),
            R"({"err":"only .txt or .log files"})");
  EXPECT_FALSE(fs::exists(path + ".bak"));
}

// The links are tried in order. The ftp one is turned down by the parser, the second is accepted
// and kept, and the third is dropped although the parser would accept it too.
TEST_F(DesktopTest, SetUpStartsInOrderAndKeepsTheFirstAcceptedLink) {
  // These are atomic because the facilities may run on other threads while the test polls the
  // counts.
  std::atomic<int> registrations{0}, watches{0};
  Facilities facilities{
      .register_bridge_once = [&] { ++registrations; },
      .start_clipboard_watch = [&] { ++watches; },
      .parse_deep_link = [](std::string_view arg) -> std::optional<std::string> {
        if (!arg.starts_with("orvane://add?url=https")) return std::nullopt;
        return std::string(arg.substr(17));
      },
  };
  auto d = make({.links = {"orvane://add?url=ftp://a", "orvane://add?url=https://b.test/x", "orvane://add?url=https://c"}},
                std::move(facilities));
  ASSERT_TRUE(d->setup());
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
  ASSERT_TRUE(eventually([&] { return registrations == 1 && watches == 1; }, "the background work starts"));
  EXPECT_EQ(call(*d, "main", "take_pending"), R"({"ok":"https://b.test/x"})");
  // The pending link is handed out once.
  EXPECT_EQ(call(*d, "main", "take_pending"), R"({"ok":null})");
  // With no engine to reach, the windows hear "false".
  ASSERT_TRUE(shell_.run_until([&] {
    // The count is a minimum because the state may be reported more than once while no engine
    // answers.
    return std::ranges::count(shell_.emitted_copy(), Emitted{std::nullopt, "orvane-connection", "false"}) >= 1;
  }));
}

// The tray comes first in setup(). When it fails, its error is returned unchanged, and neither the
// window nor the background work is started.
TEST_F(DesktopTest, WithoutATrayNothingStarts) {
  std::atomic<int> started{0};
  tray_.failure = "no tray here";
  auto d = make({}, {.register_bridge_once = [&] { ++started; }, .start_clipboard_watch = [&] { ++started; }});
  auto setup = d->setup();
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error(), "no tray here");
  EXPECT_TRUE(shell_.calls.empty());
  EXPECT_EQ(started.load(), 0);
  EXPECT_EQ(call(*d, "main", "take_pending"), R"({"ok":null})");
}

// Adds a real engine in the same sandbox, so a Desktop made by the test finds it through the
// variables set in the base class. As a member of the derived class, `engine_` is destroyed before
// the sandbox it runs in.
class DesktopEngineTest : public DesktopTest {
 protected:
  void SetUp() override {
    engine_ = start_program(orvane::test::kDesktopEngine, sandbox_);
    // A failed assertion in SetUp makes GoogleTest skip the test body, so no test runs against an
    // engine that isn't ready.
    ASSERT_TRUE(engine_->wait_for_line(kReadyLine)) << engine_->output();
  }
  std::unique_ptr<ChildProcess> engine_;
};

TEST_F(DesktopEngineTest, RpcReachesTheEngineOnceConnectedAndGivesItsErrorsAsTheyCame) {
  auto d = make({.start_hidden = true});
  ASSERT_TRUE(d->setup());
  // An rpc sent before the connection stands would be answered with the "not connected" error, so
  // the test waits for the event first.
  ASSERT_TRUE(shell_.run_until([&] {
    return std::ranges::count(shell_.emitted_copy(), Emitted{std::nullopt, "orvane-connection", "true"}) == 1;
  }));
  auto info = orvane::json::parse(call(*d, "floating", "rpc", R"({"method":"system.info","params":{}})"));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["ok"]["version"], "1.0.8") << orvane::json::dump(*info);
  // No download has this id, which brings an error from the engine itself.
  auto refused = call(*d, "main", "rpc", R"({"method":"download.get","params":{"id":"nope"}})");
  auto error = orvane::json::parse(refused);
  ASSERT_TRUE(error && error->contains("err")) << refused;
  // The text is checked as well as the parsed value, because parsing would hide the order in which
  // the members came.
  EXPECT_TRUE(refused.starts_with(R"({"err":{"code":)")) << refused;
  EXPECT_NE(refused.find(R"(,"message":)"), std::string::npos);
  EXPECT_NE(refused.find(R"(,"reason":)"), std::string::npos);
  // Calls from several windows at once each get their own answer.
  std::vector<std::optional<std::string>> answers(8);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Even indexes call from `clip` and odd ones from `main`, and all eight are sent before any
    // reply is waited for.
    d->handle(i % 2 ? "main" : "clip", "rpc", R"({"method":"system.info","params":{}})",
              [&answers, i](std::string text) { answers[i] = std::move(text); });
  }
  ASSERT_TRUE(shell_.run_until([&] { return std::ranges::all_of(answers, [](auto& a) { return a.has_value(); }); }));
  for (auto& a : answers) EXPECT_TRUE(a->starts_with(R"({"ok":{)")) << *a;
}

}  // namespace
