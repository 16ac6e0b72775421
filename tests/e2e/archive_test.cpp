// Archive extraction through the real engine: "archive.extract" of finished downloads of every
// kind the engine unpacks, hostile archives refused with nothing written outside, the tools found
// only on PATH, and the extraction that follows a download by itself, with the archive put in the
// Trash.

#include <filesystem>
#include <fstream>

#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/archives.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Runs archives from build to outcome: a test makes one in src_, download() serves it over local
// HTTP and lets the engine fetch it into dl_, and extract() asks for the unpacking and waits for
// the event that reports it. What the engine may run is settled once, in SetUp, by a PATH that
// holds just the programs named by tools(). Both helpers depend on the event subscription made
// there, and extract() needs the id of a download that has already completed.
class ArchiveExtract : public EngineRpc {
 protected:
  // The programs the engine finds on its PATH.
  virtual std::vector<std::string> tools() const { return {"7zz", "bsdtar"}; }

  void SetUp() override {
    fs::create_directories(dl_);
    fs::create_directories(src_);
    // This comes before the base SetUp, so that an engine started there gets this PATH. tools() is
    // virtual, and SetUp runs after construction, so a subclass's override is the one called.
    box_.set("PATH", tool_folder(box_.root() / "bin", tools()).string());
    EngineRpc::SetUp();
    ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  }

  // Serves `archive` and downloads it into the download folder; gives the download's id.
  std::string download(const fs::path& archive) {
    const std::string name = archive.filename().string();
    const std::string bytes = read_file(archive);
    // The handler answers requests after this function has returned, so it owns a copy of the
    // bytes.
    server_.script("/" + name, [bytes](const HttpServer::Request& req) { return HttpServer::file_reply(req, bytes); });
    std::vector<json::Value> seen;
    // Events that arrive ahead of the reply are collected in seen. A small file can complete that
    // early, and the wait below would miss it if it looked at new events alone.
    const auto added = call("download.add", json::Value{{"url", server_.url("/" + name)}, {"dir", dl_.string()}}, &seen);
    const std::string id = added["result"]["id"];
    EXPECT_TRUE(seen_or_await(seen, [&](const json::Value& e) {
      return e["type"] == "download.updated" && e["download"]["id"] == id && e["download"]["state"] == "completed";
    }));
    return id;
  }

  // "archive.extract" and the event that tells its outcome.
  json::Value extract(const std::string& id) {
    std::vector<json::Value> seen;
    const auto reply = call("archive.extract", json::Value{{"id", id}}, &seen);
    EXPECT_EQ(reply["result"]["ok"], true) << reply.dump();
    // Stays null if no matching event comes. The check below is an EXPECT because gtest's ASSERT
    // can't be used in a function that returns a value.
    json::Value outcome;
    EXPECT_TRUE(seen_or_await(seen, [&](const json::Value& e) {
      if (e["type"] != "archive.extracted" || e["id"] != id) return false;
      outcome = e;
      return true;
    }));
    return outcome;
  }

  fs::path source(const std::string& name, const std::string& content) {
    const auto p = src_ / name;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // tool reads it.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Built from box_, a base class member and thus constructed earlier. Keeping dl_ and src_ apart
  // means that an archive found in dl_ came through the engine.
  fs::path dl_ = box_.root() / "dl";
  fs::path src_ = box_.root() / "src";
  HttpServer server_;
};

TEST_F(ArchiveExtract, EveryKindOfArchiveUnpacksBesideItself) {
  write_zip(src_ / "Photos.ZIP", {{"album/a.jpg", "jpeg"}});
  source("box/inner.txt", "inside");
  run_tool({"/usr/bin/7zz", "a", "-bso0", (src_ / "box.7z").string(), (src_ / "box").string()});
  // A first volume loses both endings: "set.part1.rar" must unpack into "set", not "set.part1".
  write_stored_rar(src_ / "set.part1.rar", {{"movie.txt", "frames"}});
  source("s.txt", "secret");
  run_tool({"/usr/bin/zip", "-q", "-j", "-P", "pw", (src_ / "locked.zip").string(), (src_ / "s.txt").string()});

  // Archive name, expected folder, and a file inside that folder. The 7z stores its own top
  // folder, so its file ends up at dl/box/box/inner.txt: the first "box" comes from the archive's
  // name and the second from its content.
  const std::tuple<std::string, std::string, std::string> good[] = {
      {"Photos.ZIP", "Photos", "album/a.jpg"},
      {"box.7z", "box", "box/inner.txt"},
      {"set.part1.rar", "set", "movie.txt"},
  };
  for (const auto& [name, folder, inside] : good) {
    const auto event = extract(download(src_ / name));
    EXPECT_EQ(event["ok"], true) << name << ": " << event.dump();
    EXPECT_EQ(event["dir"], (dl_ / folder).string()) << name;
    EXPECT_TRUE(event["error"].is_null()) << name;
    EXPECT_TRUE(fs::is_regular_file(dl_ / folder / inside)) << name;
    EXPECT_TRUE(fs::exists(dl_ / name)) << "the archive stays without delete_after";
  }

  // The encrypted ZIP is beyond the in-process reader and goes to 7-Zip, which has no password.
  const auto locked = extract(download(src_ / "locked.zip"));
  EXPECT_EQ(locked["ok"], false);
  EXPECT_TRUE(locked["dir"].is_null());
  EXPECT_TRUE(locked["error"].get<std::string>().starts_with("could not extract: ")) << locked.dump();
  // A failed extraction leaves no folder behind, just as its event names no dir.
  EXPECT_FALSE(fs::exists(dl_ / "locked"));
}

TEST_F(ArchiveExtract, HostileArchivesWriteNothingAndLeaveNoFolder) {
  // A harmless entry comes first, so the missing folder checked below also shows that nothing of
  // the good part stays. From dl/slip, the second entry would resolve to dl/evil.txt.
  write_zip(src_ / "slip.zip", {{"first.txt", "1"}, {"../evil.txt", "evil"}});
  // The mode makes the first entry a symbolic link, and the second would be written through it.
  // The expected error names "link", so the link itself is refused, before its follower matters.
  write_zip(src_ / "trap.zip", {{"link", "../../../outside", S_IFLNK | 0777}, {"link/evil.txt", "evil"}});
  const std::pair<std::string, std::string> cases[] = {
      {"slip.zip", "unsafe path in the archive: ../evil.txt"},
      {"trap.zip", "unsafe path in the archive: link"},
  };
  for (const auto& [name, error] : cases) {
    const auto event = extract(download(src_ / name));
    EXPECT_EQ(event["ok"], false) << name;
    EXPECT_EQ(event["error"], error) << name;
    // stem() gives the folder name the extraction would use: "slip.zip" becomes "slip".
    EXPECT_FALSE(fs::exists(dl_ / fs::path(name).stem())) << name << ": the folder is removed";
  }
  EXPECT_FALSE(fs::exists(dl_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(box_.root() / "evil.txt"));
  EXPECT_FALSE(fs::exists(box_.root() / "outside"));
}

TEST_F(ArchiveExtract, OnlyFinishedArchivesAreExtracted) {
  source("pack/a.txt", "a");
  run_tool({"/usr/bin/bsdtar", "-czf", (src_ / "pack.tar.gz").string(), "-C", src_.string(), "pack"});
  write_stored_rar(src_ / "set.part2.rar", {{"b.txt", "b"}});
  for (const auto& name : {"pack.tar.gz", "set.part2.rar"}) {
    // download() has waited for completion, so the refusal is about the kind of file: a tar.gz,
    // and a RAR volume that isn't the first. It comes as an error reply with no event to follow,
    // which is why extract(), which expects an ok reply, isn't used.
    const auto reply = call("archive.extract", json::Value{{"id", download(src_ / name)}});
    EXPECT_EQ(reply["error"]["message"], "only a finished archive can be extracted") << name;
  }
  EXPECT_EQ(call("archive.extract", json::Value{{"id", "no-such-id"}})["error"]["message"].is_string(), true);
}

// The same fixture with a PATH folder that has no programs in it, for the kinds the engine can't
// unpack by itself.
class ArchiveWithoutTools : public ArchiveExtract {
 protected:
  std::vector<std::string> tools() const override { return {}; }
};

TEST_F(ArchiveWithoutTools, SevenZipFilesNeedATool) {
  source("box/inner.txt", "inside");
  // The test's own tools are run by absolute path, so the engine's empty PATH doesn't stop the
  // archive from being made.
  run_tool({"/usr/bin/7zz", "a", "-bso0", (src_ / "box.7z").string(), (src_ / "box").string()});
  const auto event = extract(download(src_ / "box.7z"));
  EXPECT_EQ(event["ok"], false);
  EXPECT_EQ(event["error"], "7-Zip is needed for this archive (https://www.7-zip.org)");
  EXPECT_FALSE(fs::exists(dl_ / "box"));
}

TEST_F(ArchiveExtract, AFinishedDownloadUnpacksItselfAndGoesToTheTrash) {
  // With both settings on, no "archive.extract" call is made in this test: the completed download
  // has to set off the extraction.
  const auto set = call("settings.set", json::Value{{"values", {{"archive.extract", true}, {"archive.delete_after", true}}}});
  ASSERT_TRUE(set.contains("result")) << set.dump();
  write_zip(src_ / "auto.zip", {{"x.txt", "xx"}});
  // The steps of download() are repeated here because that helper drops its events on return, and
  // the "archive.extracted" event could be among them.
  std::vector<json::Value> seen;
  const std::string bytes = read_file(src_ / "auto.zip");
  server_.script("/auto.zip", [bytes](const HttpServer::Request& req) { return HttpServer::file_reply(req, bytes); });
  const auto added = call("download.add", json::Value{{"url", server_.url("/auto.zip")}, {"dir", dl_.string()}}, &seen);
  const std::string id = added["result"]["id"];
  ASSERT_TRUE(seen_or_await(seen, [&](const json::Value& e) { return e["type"] == "archive.extracted" && e["id"] == id; }));
  // The ASSERT above guarantees a match, so the iterator can be dereferenced. The type is enough
  // to find it, as this test has a single download.
  const auto event = *std::find_if(seen.begin(), seen.end(), [&](const json::Value& e) { return e["type"] == "archive.extracted"; });
  EXPECT_EQ(event["ok"], true) << event.dump();
  EXPECT_EQ(test::read_file(dl_ / "auto" / "x.txt"), "xx");
  // Checked without waiting, so the archive must already be in the Trash when the event is sent.
  EXPECT_FALSE(fs::exists(dl_ / "auto.zip")) << "moved to the Trash";
  EXPECT_TRUE(fs::exists(box_.data_home() / "Trash" / "files" / "auto.zip"));
}

}  // namespace
}  // namespace orvane::test
