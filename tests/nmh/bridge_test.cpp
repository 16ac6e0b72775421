// The real orvane-nmh without an engine: its command line, the caller check, framing on standard
// input and output, and the registration with the browsers under a private home.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "tests/nmh/bridge_process.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Every test has its own install folder and sandbox, and the bridges started within one test share
// them. That lets a second run meet what the first one left on disk.
class Bridge : public ::testing::Test {
 protected:
  std::unique_ptr<BridgeProcess> run(const std::vector<std::string>& args = {std::string(kAllowedOrigin)}) {
    return start_bridge(install_, box_, args);
  }

  Install install_;
  Sandbox box_;
};

TEST_F(Bridge, CallersThatAreNotAllowedReadNothing) {
  // In turn: no argument, an unknown extension, the allowed origin without its final slash, and an
  // option in second place. The third shows that the origin is compared whole.
  const std::vector<std::vector<std::string>> refused{
      {},
      {"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"},
      {"chrome-extension://gnfbelgpmkbodkpahmhkjndbfgcmkjpl"},
      // an option only counts as the first argument
      {"x", "--register"},
  };
  for (const auto& args : refused) {
    auto bridge = run(args);
    // Input it would answer, had it read it.
    bridge->write(frame(""));
    // The input is still open here, so the exit shows that the bridge did not wait for its end.
    auto status = bridge->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    EXPECT_EQ(bridge->error_text(), "orvane-nmh: caller not allowed\n");
    EXPECT_TRUE(bridge->output_ends());
  }
  // Registering creates this folder, so its absence shows that the `--register` in second place
  // did nothing.
  EXPECT_FALSE(fs::exists(install_.dir() / "nmh"));
}

TEST_F(Bridge, FramesAtTheLimitsAndBadBodies) {
  // Firefox passes the manifest's path and the extension's id, where Chromium browsers pass an
  // origin.
  auto bridge = run({"/some/manifest.json", "orvane@quindel"});
  // A message of exactly 1 MiB is read and decoded (its kind is unknown, so no engine is needed).
  const std::string head = R"({"type":"nope","rid":1,"pad":")";
  // The filler leaves room for the head and the two closing bytes, so the sum is 1048576. The
  // space added in `over` keeps the JSON valid, which leaves its size as the only reason to refuse
  // it.
  const std::string mib = head + std::string(1048576 - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(mib.size(), 1048576u);
  const std::string over = mib + " ";
  // All six frames go out before a reply is read. That works because the bridge reads on while its
  // short replies wait in the output pipe. The frame with rid 2 shows that an oversized body is
  // skipped to its end: otherwise the next length would be read from the filler.
  ASSERT_TRUE(bridge->write(frame("") + frame(mib) + frame(over) + frame("{\"type\":\"nope\",\"rid\":2}") +
                            frame("{\"t\":\"\xc3\x28\"}") + frame("[\"open_app\",1]")));
  // Must match the bridge's error text in wording and order, so a new message kind has to be added
  // here as well.
  const std::string kinds =
      "expected one of `ping`, `add_download`, `add_batch`, `get_recent`, `get_settings`, `set_site_blocked`, "
      "`open_app`, `report_media`, `open_video`, `video_formats`, `add_video`, `open_links`, "
      "`set_video_button_hidden`";
  // A length of 0 is a message with an empty body; it gets an answer and does not end the loop.
  EXPECT_EQ(bridge->read_reply(), R"({"error":"invalid JSON","ok":false})");
  EXPECT_EQ(bridge->read_reply(), R"({"error":"invalid message: unknown variant `nope`, )" + kinds + R"(","ok":false,"rid":1})");
  // The refused message has a rid of 1, but the reply carries none.
  EXPECT_EQ(bridge->read_reply(), R"({"error":"message too large","ok":false})");
  EXPECT_EQ(bridge->read_reply(), R"({"error":"invalid message: unknown variant `nope`, )" + kinds + R"(","ok":false,"rid":2})");
  EXPECT_EQ(bridge->read_reply(), R"({"error":"invalid JSON","ok":false})");
  // An array is valid JSON without a rid to give back, so the reply says null, while replies to
  // text that is not JSON leave the member out.
  EXPECT_EQ(bridge->read_reply(),
            R"({"error":"invalid message: invalid length 1, expected 0 elements in sequence","ok":false,"rid":null})");
  bridge->close_input();
  EXPECT_TRUE(bridge->output_ends());
  auto status = bridge->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << status->describe();
  EXPECT_EQ(bridge->error_text(), "");
}

TEST_F(Bridge, InputEndingEarlyEndsTheLoopWithoutAReply) {
  // The input stops before a header, inside a header, or inside a body. frame("{}") is six bytes,
  // four of length and two of body, so five of them leave the body one byte short.
  const struct {
    std::string input;
    std::vector<std::string> replies;
  } cases[] = {
      {"", {}},
      {"\x05\x00", {}},
      {frame("{}").substr(0, 5), {}},
      // over the limit and cut short: still answered, then the end
      {frame_header(2000000) + "abc", {R"({"error":"message too large","ok":false})"}},
  };
  for (const auto& c : cases) {
    auto bridge = run();
    ASSERT_TRUE(bridge->write(c.input));
    // Has to come before the checks below: with its input open, the bridge would wait for the rest
    // of the frame.
    bridge->close_input();
    for (const auto& reply : c.replies) EXPECT_EQ(bridge->read_reply(), reply);
    EXPECT_TRUE(bridge->output_ends()) << c.input.size();
    auto status = bridge->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(0)) << status->describe();
  }
}

// Every file below `dir`, with its bytes.
std::map<fs::path, std::string> files_under(const fs::path& dir) {
  // Paths are relative so that they compare with literal maps. A missing folder gives the same
  // empty map as one without files.
  std::map<fs::path, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), dir)] = read_file(entry.path());
  }
  return out;
}

// Lists empty folders too, which files_under leaves out, so it can show a folder left behind.
// Sorted because directory iteration has no fixed order.
std::vector<fs::path> tree_of(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(entry.path(), dir));
  std::sort(out.begin(), out.end());
  return out;
}

class Registration : public Bridge {
 protected:
  // One run of --register or --unregister: its exit code and output.
  void registration(const std::string& option) {
    auto bridge = run({option});
    bridge->close_input();
    auto status = bridge->wait_exit();
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(0)) << status->describe() << ": " << bridge->error_text();
    // No time is needed: the process has ended, so whatever it wrote is already in the pipe.
    EXPECT_EQ(bridge->read_reply(std::chrono::milliseconds(0)), std::nullopt);
    EXPECT_EQ(bridge->error_text(), "");
  }

  // The exact bytes of a manifest: members in alphabetical order, two spaces of indent and no
  // newline at the end. The two kinds differ only in the list of who may call.
  std::string expected_manifest(bool chromium) const {
    const std::string allowed = chromium ? R"(  "allowed_origins": [
    "chrome-extension://gnfbelgpmkbodkpahmhkjndbfgcmkjpl/",
    "chrome-extension://hddacoojjbnpbmoeblkdcpkpnmebcojc/",
    "chrome-extension://bjgbhiejcfekkenfmnmffjaigeliakah/"
  ],
)"
                                         : R"(  "allowed_extensions": [
    "orvane@quindel"
  ],
)";
    return "{\n" + allowed + "  \"description\": \"ORVANE \u2014 Quindel Download Manager\",\n" +
           "  \"name\": \"com.quindel.orvane\",\n  \"path\": \"" + install_.bridge().string() + "\",\n" +
           "  \"type\": \"stdio\"\n}";
  }
};

TEST_F(Registration, EveryBrowserGetsItsManifestAndUnregisteringLeavesNothing) {
  const fs::path home = box_.home();
  const fs::path config = box_.root() / "config";
  fs::create_directories(config / "google-chrome" / "Default");  // a browser the user has
  fs::create_directories(home);
  // Taken after the user's folders are set up, so unregistering has to lead back to exactly this
  // state.
  const auto before = tree_of(box_.root());
  const auto install_before = tree_of(install_.dir());

  registration("--register");
  const std::string chromium = expected_manifest(true);
  const std::string firefox = expected_manifest(false);
  const std::map<fs::path, std::string> expected{
      {"google-chrome/NativeMessagingHosts/com.quindel.orvane.json", chromium},
      {"microsoft-edge/NativeMessagingHosts/com.quindel.orvane.json", chromium},
      {"chromium/NativeMessagingHosts/com.quindel.orvane.json", chromium},
      {"BraveSoftware/Brave-Browser/NativeMessagingHosts/com.quindel.orvane.json", chromium},
  };
  EXPECT_EQ(files_under(config), expected);
  EXPECT_EQ(files_under(home / ".mozilla"),
            (std::map<fs::path, std::string>{{"native-messaging-hosts/com.quindel.orvane.json", firefox}}));
  // Beside our manifests, the folders this registration made, in the order it made them.
  std::string made = "[";
  // google-chrome existed and is not listed, only the folder made inside it; microsoft-edge did
  // not exist and is listed itself. Parents stand before their children.
  for (const auto& dir : {config / "google-chrome" / "NativeMessagingHosts", config / "microsoft-edge",
                          config / "microsoft-edge" / "NativeMessagingHosts", config / "chromium",
                          config / "chromium" / "NativeMessagingHosts", config / "BraveSoftware",
                          config / "BraveSoftware" / "Brave-Browser", config / "BraveSoftware" / "Brave-Browser" / "NativeMessagingHosts",
                          home / ".mozilla", home / ".mozilla" / "native-messaging-hosts"}) {
    // `made` has size 1 only before the first entry, so every later one gets a comma in front.
    made += (made.size() > 1 ? ",\"" : "\"") + dir.string() + "\"";
  }
  made += "]";
  EXPECT_EQ(files_under(install_.dir() / "nmh"),
            (std::map<fs::path, std::string>{{"chromium/com.quindel.orvane.json", chromium},
                                             {"firefox/com.quindel.orvane.json", firefox},
                                             {"made-folders.json", made}}));

  const auto first = files_under(box_.root());
  // This run finds all the folders in place. It must not take them for the user's own, or the
  // unregistering below would leave them behind.
  registration("--register");
  EXPECT_EQ(files_under(box_.root()), first) << "a second registration changed the files";

  registration("--unregister");
  EXPECT_EQ(tree_of(box_.root()), before);
  EXPECT_EQ(tree_of(install_.dir()), install_before);
  // With nothing left to remove, it must still exit with 0 and print nothing.
  registration("--unregister");
}

// Unregistering removes what registering made and nothing the user had: empty folders of the
// browsers' own stay, also when a registration ran again over them.
TEST_F(Registration, FoldersThatWereThereBeforeStay) {
  const fs::path config = box_.root() / "config";
  const fs::path home = box_.home();
  // Chrome and Firefox have their whole path already, Brave only its top folder, and the others
  // nothing, so unregistering has to decide folder by folder.
  fs::create_directories(config / "google-chrome" / "NativeMessagingHosts");
  fs::create_directories(config / "BraveSoftware");
  fs::create_directories(home / ".mozilla" / "native-messaging-hosts");
  const auto before = tree_of(box_.root());

  registration("--register");
  registration("--register");
  // Makes sure something was written; without it, a registration that did nothing would pass the
  // comparison below.
  ASSERT_TRUE(fs::exists(config / "BraveSoftware" / "Brave-Browser" / "NativeMessagingHosts" / "com.quindel.orvane.json"));
  registration("--unregister");
  EXPECT_EQ(tree_of(box_.root()), before);
  EXPECT_FALSE(fs::exists(install_.dir() / "nmh"));
}

TEST_F(Registration, ConfigFolderFollowsTheEnvironment) {
  const fs::path elsewhere = box_.root() / "elsewhere";
  // Set before the run, since the environment is handed over at the spawn. The final slash must
  // not change where the manifests go.
  box_.set("XDG_CONFIG_HOME", elsewhere.string() + "/");
  registration("--register");
  EXPECT_TRUE(fs::exists(elsewhere / "chromium" / "NativeMessagingHosts" / "com.quindel.orvane.json"));
  EXPECT_TRUE(files_under(box_.root() / "config").empty());
  registration("--unregister");
  // Holds whether or not `elsewhere` itself remains, as tree_of gives an empty list for a missing
  // folder.
  EXPECT_EQ(tree_of(elsewhere), std::vector<fs::path>{});
}

TEST_F(Registration, AFolderThatCannotBeMadeFailsWithItsError) {
  // A file where the Firefox folder must go.
  fs::create_directories(box_.home());
  std::ofstream(box_.home() / ".mozilla") << "x";
  // Started directly because registration() insists on exit code 0.
  auto bridge = run({"--register"});
  auto status = bridge->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(1)) << status->describe();
  EXPECT_EQ(bridge->error_text(), "orvane-nmh: Not a directory (os error 20)\n");
  // What came before it stays written.
  EXPECT_TRUE(fs::exists(box_.root() / "config" / "chromium" / "NativeMessagingHosts" / "com.quindel.orvane.json"));
}

}  // namespace
}  // namespace orvane::test
