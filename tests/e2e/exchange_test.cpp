// Import and export of download lists through the real engine: a list as aria2 writes it previewed
// and run, a hostile folder dropped, the registry list of a Wine prefix, the size limit, and
// exports that import again as duplicates.

#include <filesystem>
#include <fstream>

#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Drives a real engine through its RPC calls, with list files written into the test's own box and
// two small files served over local HTTP. The fixture prepares the folders, the Wine prefix and
// the default download folder before a test sends its first list. Tests then pass a list to
// import.preview or import.run and compare the reason given for each item, and the totals, with
// what download.list holds afterwards. The order of calls matters: items are judged against the
// downloads already there, so a list that has been run comes back as duplicates.
class Exchange : public EngineRpc {
 protected:
  // The folders and the environment are ready before the base SetUp runs; the settings call comes
  // after it, since it needs an engine that answers.
  void SetUp() override {
    fs::create_directories(dl_);
    fs::create_directories(box_.root() / "wine");
    // The prefix starts as an empty folder without a user.reg, which the first call of the
    // registry test relies on.
    box_.set("WINEPREFIX", (box_.root() / "wine").string());
    EngineRpc::SetUp();
    const auto set = call("settings.set", json::Value{{"values", {{"download.dir", dl_.string()}}}});
    ASSERT_TRUE(set.contains("result")) << set.dump();
    for (const auto* name : {"/one.bin", "/two.bin"}) {
      server_.script(name, [](const HttpServer::Request& req) { return HttpServer::file_reply(req, "payload"); });
    }
  }

  // Binary mode keeps a byte order mark and CRLF line ends as given. The temporary stream closes
  // at the end of its statement, so the file is complete before its path is returned.
  fs::path write(const std::string& name, const std::string& text) {
    const auto p = box_.root() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // Gives the whole reply, so that a caller can look at either "result" or "error".
  json::Value import(const std::string& method, const fs::path& path, const std::string& format = "auto") {
    return call(method, json::Value{{"path", path.string()}, {"format", format}});
  }

  json::Value downloads() { return call("download.list", json::Value::object())["result"]["items"]; }

  // Turns the items into one vector in list order, with a null reason as "ok", so that a single
  // comparison covers the verdict on each item.
  static std::vector<std::string> reasons(const json::Value& result) {
    std::vector<std::string> out;
    for (const auto& item : result["items"]) out.push_back(item["reason"].is_null() ? "ok" : item["reason"].get<std::string>());
    return out;
  }

  fs::path dl_ = box_.root() / "dl";
  HttpServer server_;
};

TEST_F(Exchange, AnAria2ListIsPreviewedThenAddedWithoutItsHostileFolder) {
  const auto autostart = box_.home() / ".config" / "autostart";
  // Indented lines are options of the address above them. The four entries are a plain one with
  // its own name and folder, one that aims at the autostart folder and climbs out with "../..", a
  // repeat of the first, and a magnet link with a hash of three characters.
  const auto list = write("input.txt", "\xEF\xBB\xBF" + server_.url("/one.bin") + "\r\n  out=first.bin\r\n  dir=" +
                                           (dl_ / "sub").string() + "\r\n" + server_.url("/two.bin") + "\r\n  dir=" +
                                           autostart.string() + "\r\n  out=../../run.desktop\r\n" +
                                           server_.url("/one.bin") + "\r\nmagnet:?xt=urn:btih:abc\r\n");
  const auto preview = import("import.preview", list)["result"];
  EXPECT_EQ(reasons(preview), (std::vector<std::string>{"ok", "ok", "duplicate", "invalid"})) << preview.dump();
  EXPECT_EQ(preview["added"], 0);
  // The duplicate and the invalid entry both count as failed: 2 of 4.
  EXPECT_EQ(preview["failed"], 2);
  EXPECT_FALSE(preview["items"][0].contains("note"));
  EXPECT_TRUE(preview["items"][1]["note"].is_string()) << "the preview says the folder is dropped";
  EXPECT_EQ(preview["items"][1]["filename"].get<std::string>().find('/'), std::string::npos);
  EXPECT_EQ(downloads().size(), 0u) << "a preview adds nothing";

  const auto run = import("import.run", list)["result"];
  EXPECT_EQ(run["added"], 2) << run.dump();
  EXPECT_EQ(run["failed"], 2);
  // Keyed by address, so that the checks do not depend on the order in which download.list gives
  // its items.
  std::map<std::string, json::Value> by_url;
  for (const auto& d : downloads()) by_url[d["url"]] = d;
  ASSERT_EQ(by_url.size(), 2u);
  EXPECT_EQ(by_url[server_.url("/one.bin")]["dir"], (dl_ / "sub").string());
  EXPECT_EQ(by_url[server_.url("/one.bin")]["filename"], "first.bin");
  // With its own folder dropped, the second entry falls back to the download.dir set in SetUp.
  EXPECT_EQ(by_url[server_.url("/two.bin")]["dir"], dl_.string());
  EXPECT_FALSE(fs::exists(autostart));

  // Both addresses are downloads now, so the first two entries turn from "ok" into "duplicate";
  // the magnet link stays invalid.
  EXPECT_EQ(reasons(import("import.preview", list)["result"]),
            (std::vector<std::string>{"duplicate", "duplicate", "duplicate", "invalid"}));
}

TEST_F(Exchange, ExportsImportAgainAsDuplicatesAndTouchNoOtherFile) {
  const auto list = write("two.txt", server_.url("/one.bin") + "\n" + server_.url("/two.bin") + "\n");
  ASSERT_EQ(import("import.run", list)["result"]["added"], 2);
  for (const std::string format : {"txt", "csv", "json"}) {
    const auto path = box_.root() / ("out." + format);
    const auto reply = call("export.run", json::Value{{"path", path.string()}, {"format", format}, {"what", "downloads"}});
    EXPECT_EQ(reply["result"]["count"], 2) << format << ": " << reply.dump();
    EXPECT_EQ(reasons(import("import.preview", path)["result"]), (std::vector<std::string>{"duplicate", "duplicate"})) << format;
  }
  // Either order of the two addresses is accepted; what counts is one address a line, each ended
  // by a newline, and nothing else.
  const auto txt = read_file(box_.root() / "out.txt");
  EXPECT_TRUE(txt == server_.url("/two.bin") + "\n" + server_.url("/one.bin") + "\n" ||
              txt == server_.url("/one.bin") + "\n" + server_.url("/two.bin") + "\n")
      << txt;

  const auto relative = call("export.run", json::Value{{"path", "out.txt"}, {"format", "txt"}, {"what", "downloads"}});
  EXPECT_EQ(relative["error"]["message"], "the export path must be absolute");

  const auto settings_path = box_.root() / "settings.json";
  // Settings come out as a JSON document even though the format asked for is "txt".
  ASSERT_TRUE(call("export.run", json::Value{{"path", settings_path.string()}, {"format", "txt"}, {"what", "settings"}})
                  .contains("result"));
  const auto doc = json::parse(read_file(settings_path));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["orvane_settings"], 1);
  EXPECT_EQ((*doc)["settings"]["download.dir"], dl_.string());
  // Secrets are looked for by key: no name may contain "token" or "password", and proxy.url is
  // left out too, as such an address can carry a user name and password.
  for (const auto& [key, value] : (*doc)["settings"].items()) {
    EXPECT_EQ(key.find("token"), std::string::npos);
    EXPECT_EQ(key.find("password"), std::string::npos);
    EXPECT_NE(key, "proxy.url");
  }

  // A file of the user's named like a temporary one beside the export is left as it is.
  const auto kept = box_.root() / "out.csv";
  // The loop above already wrote out.csv, so this export also replaces an existing file while
  // out.csv.tmp stays untouched.
  const auto users = fs::path(kept.string() + ".tmp");
  std::ofstream(users) << "the user's own";
  ASSERT_TRUE(call("export.run", json::Value{{"path", kept.string()}, {"format", "csv"}, {"what", "downloads"}})
                  .contains("result"));
  EXPECT_EQ(read_file(users), "the user's own");

  // The write cannot end: the call fails and leaves nothing of its own in the folder.
  const auto folder = box_.root() / "exports";
  // A folder that is not empty stands at the target path, so no file can take its place.
  fs::create_directories(folder / "out.csv" / "inner");
  const auto failed = call("export.run",
                           json::Value{{"path", (folder / "out.csv").string()}, {"format", "csv"}, {"what", "downloads"}});
  EXPECT_TRUE(failed["error"]["message"].is_string() &&
              failed["error"]["message"].get<std::string>().starts_with("disk: "))
      << failed.dump();
  // The one entry left is the out.csv folder itself; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1);
}

TEST_F(Exchange, ListsOfMoreThanTenThousandEntriesAreRefusedWhole) {
  std::string lines;
  // Each line has a host of its own, so none of the 10,000 is a duplicate and the limit is met
  // exactly.
  for (int i = 0; i < 10'000; ++i) lines += "http://h" + std::to_string(i) + ".example/f\n";
  const auto limit = write("limit.txt", lines);
  const auto accepted = import("import.preview", limit)["result"];
  EXPECT_EQ(accepted["items"].size(), 10'000u);
  EXPECT_EQ(accepted["failed"], 0);
  // The extra line is no address at all but still counts as an entry, number 10,001. This goes
  // through import.run, to show that none of the valid entries before it is added.
  const auto over = write("over.txt", lines + "not-even-an-address\n");
  const auto refused = import("import.run", over);
  EXPECT_EQ(refused["error"]["message"], "the import file is too large (at most 10,000 items)") << refused.dump();
  EXPECT_EQ(downloads().size(), 0u);
}

TEST_F(Exchange, TheRegistryListOfTheWinePrefix) {
  // An empty path with the format "idm" reads the registry of the prefix instead of a list file.
  const auto none = call("import.preview", json::Value{{"path", ""}, {"format", "idm"}});
  EXPECT_EQ(none["error"]["message"], "unrecognized import file: IDM is not installed for this user");

  // The key names get doubled backslashes in the file, as registry files escape them. The third
  // key has no Url0 and yields no item at all, so only two reasons come back; the one with Status
  // 3 is reported as completed and not added.
  std::ofstream(box_.root() / "wine" / "user.reg", std::ios::binary)
      << "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n#arch=win64\n\n"
      << "[Software\\\\DownloadManager\\\\1] 1700000000\n\"Url0\"=\"" << server_.url("/one.bin") << "\"\n"
      << "\"FileName\"=\"one.bin\"\n\"Status\"=dword:00000000\n\n"
      << "[Software\\\\DownloadManager\\\\2] 1700000000\n\"Url0\"=\"" << server_.url("/two.bin") << "\"\n"
      << "\"Status\"=dword:00000003\n\n"
      << "[Software\\\\DownloadManager\\\\3] 1700000000\n\"FileName\"=\"nothing.bin\"\n";
  const auto run = call("import.run", json::Value{{"path", ""}, {"format", "idm"}})["result"];
  EXPECT_EQ(reasons(run), (std::vector<std::string>{"ok", "completed"})) << run.dump();
  EXPECT_EQ(run["added"], 1);
  const auto list = downloads();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["filename"], "one.bin");
}

}  // namespace
}  // namespace orvane::test
