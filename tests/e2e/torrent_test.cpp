// Torrent downloads through the engine's socket from a real seeder and its tracker on 127.0.0.1
// (tests/e2e/peers/torrent_peer.py); the engine's session maps no ports and has DHT and local
// discovery off.

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>

#include <httplib.h>
#include <openssl/evp.h>

#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Limit for the waits that depend on the swarm. The wait for the Trash in the removal test keeps
// the default limit of eventually().
constexpr auto kTorrentDeadline = std::chrono::seconds(120);

const fs::path kPeerScript = fs::path(ORVANE_SOURCE_DIR) / "tests/e2e/peers/torrent_peer.py";

// Creates the folders above `path` first and replaces a file already there. The stream is a
// temporary, so it is closed when its statement ends and a process started on the next line reads
// the whole file.
void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One seeder process: its HTTP port (tracker and torrent file), info hash and file order.
struct Peer {
  // Owned here, so a Peer can be moved out of seed() but not copied. Each test keeps its Peer in
  // scope for as long as the engine needs the seeder.
  std::unique_ptr<ChildProcess> process;
  int port = 0;
  std::string info_hash;
  int peer_port = 0;  // where it seeds
  // In the order the script prints them. The tests use a position in this list as the torrent's
  // file index, for setFiles and when reading the details.
  std::vector<std::string> files;
  fs::path torrent;

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
  // How often the seeder counted a fetch of its torrent file, asked over HTTP. -1 stands for no
  // usable answer, so a dead seeder cannot pass for a count of 0.
  int torrent_hits() const {
    httplib::Client client("127.0.0.1", port);
    const auto reply = client.Get("/hits");
    return reply && reply->status == 200 ? std::stoi(reply->body) : -1;
  }
};

// The side-file name of an address: the SHA-1 of its bytes in hex.
std::string side_name(std::string_view url, std::string_view suffix) {
  // Sized for the largest digest OpenSSL has; `length` then tells how many bytes were really
  // written, 20 for SHA-1, which gives 40 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(url.data(), url.size(), digest, &length, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High four bits first: the byte 0x2f gives '2' (0x2f >> 4 is 2) and then 'f' (0x2f & 15 is 15).
  // The bytes are unsigned, so the shift cannot give a negative index.
  for (unsigned int i = 0; i < length; ++i) out += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return out + "." + std::string(suffix);
}

// Runs the engine against seeders that seed() starts from files under `seeds_`; downloads land in
// `dl_`. Nothing here subscribes to events: the tests poll download.get and torrent.details, so
// they can only wait for states that last longer than one poll.
class Torrents : public EngineRpc {
 protected:
  // Set in the constructor so that the variable is in the box before EngineRpc::SetUp runs.
  Torrents() { box_.set("ORVANE_TEST_TORRENT_LOCAL", "1"); }

  void SetUp() override {
    dl_ = box_.root() / "dl";
    fs::create_directories(dl_);
    EngineRpc::SetUp();
    // Has to follow EngineRpc::SetUp, because settings go through the engine's socket. With DHT
    // and local discovery off, peers come only from a tracker or from the magnet itself.
    set_settings(json::Value{{"torrent.dht", false}, {"torrent.lsd", false}});
  }

  // A failed ASSERT returns from this helper only; the calling test runs on and is marked as
  // failed.
  void set_settings(const json::Value& values) {
    ASSERT_EQ(call("settings.set", json::Value{{"values", values}})["result"].is_object(), true);
  }

  // Seeds `content` (a file or folder under the seeder's own folder), at most `rate` B/s.
  Peer seed(const fs::path& content, int rate = 0) {
    Peer p;
    // The torrent file goes beside the content and not into it: the folder seeds/set gets
    // seeds/set.torrent, so it does not become one of the seeded files.
    p.torrent = content.string() + ".torrent";
    std::vector<std::string> args{kPeerScript.string(), content.string(), p.torrent.string()};
    // A rate of 0 is not passed on at all, which leaves the script at its own default.
    if (rate) args.push_back(std::to_string(rate));
    p.process = std::make_unique<ChildProcess>("/usr/bin/python3", args, box_.environment());
    // The ports and the info hash are known only once this line is printed. The function returns a
    // Peer, so it cannot use ASSERT; the exception fails the test and carries the script's output
    // along.
    if (!p.process->wait_for_line("ready ")) throw std::runtime_error("the seeder never became ready:\n" + p.process->output());
    // Reads everything printed so far, so the "file" lines have to come before the "ready" line.
    // "file 0 set/a.bin" adds "set/a.bin" to `files`, and "ready" is followed by HTTP port, info
    // hash and seeding port. Words end at white space, so seeded paths must not contain any.
    std::istringstream lines(p.process->output());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string word;
      words >> word;
      if (word == "file") {
        std::size_t index = 0;
        std::string path;
        words >> index >> path;
        p.files.push_back(path);
      } else if (word == "ready") {
        words >> p.port >> p.info_hash >> p.peer_port;
      }
    }
    return p;
  }

  // Returns the whole reply even when the engine refused; the EXPECT then records the failure and
  // the callers below read an empty id from it.
  json::Value add(const json::Value& params) {
    auto added = call("download.add", params);
    EXPECT_TRUE(added["result"].contains("id")) << added.dump();
    return added;
  }

  // With `confirm` the download stops in "paused" before it fetches content, which leaves room to
  // choose files; download.resume then lets it run.
  std::string add_id(const std::string& url, bool confirm = false) {
    json::Value params{{"url", url}, {"dir", dl_.string()}};
    if (confirm) params["confirm"] = true;
    return add(params)["result"].value("id", "");
  }

  json::Value get(const std::string& id) { return call("download.get", json::Value{{"id", id}})["result"]; }
  // Looks once and does not wait, so call it after reaches(id, "failed"). A wrong message is
  // recorded by the EXPECT, while the returned value speaks for the error code alone.
  bool failed_with(const std::string& id, std::string_view message) {
    const auto d = get(id);
    EXPECT_EQ(d["error_code"], "torrent_failed") << d.dump();
    EXPECT_EQ(d["error_message"], "torrent: " + std::string(message)) << d.dump();
    return d["error_code"] == "torrent_failed";
  }
  json::Value details(const std::string& id) { return call("torrent.details", json::Value{{"id", id}})["result"]; }

  // A peer connection first tries uTP and falls back to TCP after a few seconds, and a loaded
  // machine with sanitizers is slow: the limit is generous, only a failing wait meets it.
  testing::AssertionResult reaches(const std::string& id, std::string_view state) {
    // Compares with the wanted state only. A download that fails while "completed" is awaited
    // therefore uses up the whole limit before the test reports it.
    return eventually([&] { return get(id)["state"] == state; }, "the download to become " + std::string(state),
                      kTorrentDeadline);
  }

  // Kept apart from `dl_`, so the seeder's own copy cannot pass for a downloaded file.
  fs::path seeds_ = box_.root() / "seeds";
  fs::path dl_;
};

// The address is a function because the seeder's port and info hash exist only after it has
// started.
struct SourceCase {
  std::string_view name;
  // The address the engine is given for the seeder's torrent.
  std::function<std::string(const Peer&)> address;
};

TEST_F(Torrents, EachSourceCompletesWithTheSeedersBytes) {
  const SourceCase cases[] = {
      {"http", [](const Peer& p) { return p.url("/t.torrent"); }},
      {"file", [](const Peer& p) { return "file://" + p.torrent.string(); }},
      {"magnet", [](const Peer& p) {
         // The display name in `dn` differs from the real one on purpose: the filename check below
         // passes only if the name comes from the torrent's metadata.
         return "magnet:?xt=urn:btih:" + p.info_hash + "&dn=ignored&tr=" + p.url("/announce");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The name also keeps the torrents apart. "http" and "file" both have four letters, so both
    // cases seed the same 300004 bytes; only the file name inside the torrent gives them different
    // info hashes, and the engine refuses a torrent it already lists.
    const std::string name = std::string(c.name) + ".iso";
    const std::string bytes = fixture_bytes(c.name.size(), 300000 + c.name.size());
    write_bytes(seeds_ / std::string(c.name) / name, bytes);
    const auto peer = seed(seeds_ / std::string(c.name) / name);
    const auto id = add_id(c.address(peer));
    ASSERT_TRUE(reaches(id, "completed"));
    EXPECT_TRUE(read_file(dl_ / name) == bytes) << "the file differs from the seeder's";
    EXPECT_EQ(get(id)["filename"], name);
    EXPECT_EQ(details(id)["info_hash"], peer.info_hash);
  }
}

TEST_F(Torrents, ASingleFileTorrentBesideAnExistingFileGetsAFreeNameAndLeavesTheOtherAlone) {
  const std::string bytes = fixture_bytes(7, 200000);
  write_bytes(seeds_ / "x.iso", bytes);
  write_bytes(dl_ / "x.iso", "the user's own file");
  const auto peer = seed(seeds_ / "x.iso");
  const auto id = add_id(peer.url("/t.torrent"));
  ASSERT_TRUE(reaches(id, "completed"));
  EXPECT_EQ(read_file(dl_ / "x.iso"), "the user's own file");
  EXPECT_TRUE(read_file(dl_ / "x (1).iso") == bytes);
  EXPECT_EQ(get(id)["filename"], "x (1).iso");
  // For a torrent of a single file, "folder" is the path of that file under the name it was given,
  // not the directory around it.
  EXPECT_EQ(details(id)["folder"], (dl_ / "x (1).iso").string());
}

TEST_F(Torrents, DeselectedFilesAreNotWrittenAndDetailsShowTheChoice) {
  const std::vector<std::string> names{"a.bin", "b.bin", "c.bin", "d.bin"};
  std::map<std::string, std::string> bytes;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Every file gets its own start value and size (100000 to 100003 bytes), so swapped files
    // would be noticed.
    bytes[names[i]] = fixture_bytes(i * 1000, 100000 + i);
    write_bytes(seeds_ / "set" / names[i], bytes[names[i]]);
  }
  const auto peer = seed(seeds_ / "set");
  ASSERT_EQ(peer.files.size(), names.size());
  const auto id = add_id("file://" + peer.torrent.string(), true);
  // The choice has to be made while the download waits here; after the resume, unwanted data could
  // already be on its way.
  ASSERT_TRUE(reaches(id, "paused"));
  // The first and last files of the torrent's own order.
  auto chose = call("torrent.setFiles", json::Value{{"id", id}, {"files", {3, 0}}});
  ASSERT_EQ(chose["result"]["ok"], true) << chose.dump();
  ASSERT_EQ(call("download.resume", json::Value{{"ids", {id}}})["result"]["ok"], true);
  ASSERT_TRUE(reaches(id, "completed"));

  for (std::size_t i = 0; i < peer.files.size(); ++i) {
    const auto path = dl_ / peer.files[i];
    // `peer.files` holds paths with the torrent's folder in front, while `bytes` is keyed by the
    // bare file name.
    const auto name = fs::path(peer.files[i]).filename().string();
    if (i == 0 || i == 3) {
      EXPECT_TRUE(read_file(path) == bytes[name]) << path;
    } else {
      // Pieces can span two files, so fetching a chosen file may leave part of its neighbour on
      // disk. Only a deselected file of full size counts as written.
      EXPECT_FALSE(fs::exists(path) && fs::file_size(path) == bytes[name].size()) << path << " was written whole";
    }
  }
  const auto status = details(id);
  EXPECT_EQ(status["name"], "set");
  EXPECT_EQ(status["folder"], (dl_ / "set").string());
  ASSERT_EQ(status["files"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& f = status["files"][i];
    EXPECT_EQ(f["index"], i);
    EXPECT_EQ(f["included"], i == 0 || i == 3) << f.dump();
    EXPECT_EQ(f["path"], peer.files[i]);
  }
  EXPECT_EQ(status["trackers"], json::Value::array({peer.url("/announce")}));

  // A choice the torrent cannot take is refused and not stored.
  auto refused = call("torrent.setFiles", json::Value{{"id", id}, {"files", {9}}});
  // Four files have the indexes 0 to 3, so 9 is out of range. The next check reads the details
  // again to see that the earlier choice of 3 still holds.
  EXPECT_EQ(refused["error"]["message"], "the torrent has no file 9 (it has 4)") << refused.dump();
  EXPECT_EQ(details(id)["files"][3]["included"], true);
}

TEST_F(Torrents, AChoiceOfFilesMadeWhileDownloadingAppliesToTheRunningTorrent) {
  const std::string keep = fixture_bytes(21, 200000);
  // 4 MiB at the seeder's 256 KiB/s take about 16 seconds, while the 200000 bytes to keep need
  // less than one.
  const std::string skip = fixture_bytes(22, 4 << 20);
  write_bytes(seeds_ / "live" / "keep.bin", keep);
  write_bytes(seeds_ / "live" / "skip.bin", skip);
  // Slow enough that the large file cannot be whole before the choice reaches the run.
  const auto peer = seed(seeds_ / "live", 256 * 1024);
  ASSERT_EQ(peer.files.size(), 2u);
  // The order inside the torrent is looked up and not assumed. With two files, `1 - kept` is the
  // index of the other one.
  const std::size_t kept = fs::path(peer.files[0]).filename() == "keep.bin" ? 0 : 1;
  const auto id = add_id(peer.url("/t.torrent"));
  ASSERT_TRUE(eventually([&] { return details(id)["state"] == "downloading"; }, "the torrent to run", kTorrentDeadline));
  auto chose = call("torrent.setFiles", json::Value{{"id", id}, {"files", {kept}}});
  ASSERT_EQ(chose["result"]["ok"], true) << chose.dump();
  ASSERT_TRUE(reaches(id, "completed"));

  EXPECT_TRUE(read_file(dl_ / peer.files[kept]) == keep);
  const auto dropped = dl_ / peer.files[1 - kept];
  // The dropped file may exist in part, from before the choice or from a shared piece; it just
  // must not be complete.
  EXPECT_FALSE(fs::exists(dropped) && read_file(dropped) == skip) << "the deselected file was downloaded whole";
  const auto status = details(id);
  EXPECT_EQ(status["files"][kept]["included"], true);
  EXPECT_EQ(status["files"][1 - kept]["included"], false);
}

TEST_F(Torrents, RemovingWithFilesTrashesTheTorrentsFolderAndDropsItsSideFiles) {
  // A ratio of 0 ends the seeding as soon as the download is complete.
  set_settings(json::Value{{"torrent.seed_ratio_pct", 0}});
  const std::string bytes = fixture_bytes(31, 120000);
  write_bytes(seeds_ / "bin" / "one.bin", bytes);
  write_bytes(seeds_ / "bin" / "two.bin", fixture_bytes(32, 5000));
  const auto peer = seed(seeds_ / "bin");
  const auto url = peer.url("/t.torrent");
  const auto id = add_id(url);
  ASSERT_TRUE(reaches(id, "completed"));
  // The side file's name is a hash of the address, so `url` must be exactly the string given to
  // add_id.
  const auto side = box_.data_dir() / "torrents" / side_name(url, "torrent");
  ASSERT_TRUE(fs::exists(side));

  ASSERT_EQ(call("download.remove", json::Value{{"ids", {id}}, {"delete_files", true}})["result"]["ok"], true);
  const auto trashed = box_.data_home() / "Trash" / "files" / "bin";
  // The move to the Trash and the removal of the side file may come after the reply to
  // download.remove, so both are awaited together. The checks below rely on that.
  ASSERT_TRUE(eventually([&] { return fs::exists(trashed) && !fs::exists(side); }, "the folder in the Trash"));
  EXPECT_FALSE(fs::exists(dl_ / "bin"));
  EXPECT_TRUE(read_file(trashed / "one.bin") == bytes) << "the Trash holds the downloaded bytes";
  EXPECT_FALSE(fs::exists(box_.data_dir() / "torrents" / side_name(url, "out")));
}

TEST_F(Torrents, DetailsShowTheLivePeerAndStopKeepsTheData) {
  // 2 MiB at 256 KiB/s last about 8 seconds, long enough to catch the torrent with a connected
  // peer.
  write_bytes(seeds_ / "slow.bin", fixture_bytes(3, 2 << 20));
  const auto peer = seed(seeds_ / "slow.bin", 256 * 1024);
  const auto id = add_id(peer.url("/t.torrent"));
  json::Value status;
  // Each poll overwrites `status`, so the checks after the wait read the very snapshot that met
  // the condition, even if the peer has gone since.
  ASSERT_TRUE(eventually([&] {
    status = details(id);
    // A verified piece is on disk, so the stop has data to keep.
    return status["state"] == "downloading" && !status["peers"].empty() && status["files"][0]["done"] > 0;
  }, "a live peer in the details", kTorrentDeadline));
  const auto& p = status["peers"][0];
  EXPECT_TRUE(p["addr"].get<std::string>().starts_with("127.0.0.1:")) << p.dump();
  for (const auto* key : {"addr", "client", "downloaded", "uploaded"}) EXPECT_TRUE(p.contains(key)) << key;
  for (const auto* key : {"down_speed", "files", "folder", "info_hash", "name", "peers", "ratio", "size", "state",
                          "trackers", "up_speed", "uploaded"}) {
    EXPECT_TRUE(status.contains(key)) << key;
  }
  EXPECT_EQ(status["size"], 2 << 20);

  ASSERT_EQ(call("torrent.stop", json::Value{{"id", id}})["result"]["ok"], true);
  // Read once without waiting: the stop must have taken effect by the time torrent.stop answers.
  EXPECT_EQ(details(id)["state"], "stopped");
  EXPECT_TRUE(fs::exists(dl_ / "slow.bin")) << "the data went with the stop";
}

TEST_F(Torrents, ARestartedEngineResumesWithoutFetchingTheTorrentAgain) {
  const std::string bytes = fixture_bytes(11, 2 << 20);
  write_bytes(seeds_ / "resume.bin", bytes);
  // 2 MiB at 512 KiB/s take about 4 seconds, so the engine is stopped in the middle of the
  // download and not after it.
  const auto peer = seed(seeds_ / "resume.bin", 512 * 1024);
  const auto id = add_id(peer.url("/t.torrent"));
  ASSERT_TRUE(eventually([&] { return get(id)["downloaded"].get<std::uint64_t>() > 0; }, "some bytes", kTorrentDeadline));
  stop_engine(SIGTERM);
  start_engine_again();
  ASSERT_TRUE(reaches(id, "completed"));
  EXPECT_TRUE(read_file(dl_ / "resume.bin") == bytes);
  // The single hit is the fetch before the restart; a second one would mean the new engine did not
  // use its stored torrent file.
  EXPECT_EQ(peer.torrent_hits(), 1);
}

TEST_F(Torrents, ACachedTorrentCutShortIsFetchedAgain) {
  const std::string bytes = fixture_bytes(13, 150000);
  write_bytes(seeds_ / "cut.bin", bytes);
  const auto peer = seed(seeds_ / "cut.bin");
  const auto url = peer.url("/t.torrent");
  const auto whole = read_file(peer.torrent);
  // Plants half a torrent file where the engine keeps the one for this address, before the
  // download is added.
  write_bytes(box_.data_dir() / "torrents" / side_name(url, "torrent"), whole.substr(0, whole.size() / 2));
  const auto id = add_id(url);
  ASSERT_TRUE(reaches(id, "completed"));
  EXPECT_TRUE(read_file(dl_ / "cut.bin") == bytes);
  // One hit shows that the planted file was rejected and the torrent fetched; 0 would mean that
  // the engine made do with the half.
  EXPECT_EQ(peer.torrent_hits(), 1);
  EXPECT_TRUE(read_file(box_.data_dir() / "torrents" / side_name(url, "torrent")) == whole);
}

TEST_F(Torrents, SeedingEndsAtTheRatioAndRemovalKeepsTheData) {
  set_settings(json::Value{{"torrent.seed_ratio_pct", 0}});
  write_bytes(seeds_ / "seeded.bin", fixture_bytes(5, 100000));
  const auto peer = seed(seeds_ / "seeded.bin");
  const auto id = add_id(peer.url("/t.torrent"));
  ASSERT_TRUE(reaches(id, "completed"));
  // "completed" comes while the torrent may still be seeding, so the end of seeding is a wait of
  // its own, read from the torrent's details.
  ASSERT_TRUE(eventually([&] { return details(id)["state"] == "stopped"; }, "seeding to end at ratio 0", kTorrentDeadline));
  // Without "delete_files" the entry goes and the downloaded file stays.
  ASSERT_EQ(call("download.remove", json::Value{{"ids", {id}}})["result"]["ok"], true);
  EXPECT_TRUE(fs::exists(dl_ / "seeded.bin"));
}

TEST_F(Torrents, ASecondDownloadOfTheSameTorrentIsRefused) {
  write_bytes(seeds_ / "once.bin", fixture_bytes(1, 1000));
  const auto peer = seed(seeds_ / "once.bin");
  // The first download need not finish, since being in the list is enough. The same address is
  // refused in the reply to download.add itself, unlike the other addresses in the next test.
  add_id(peer.url("/t.torrent"), true);
  auto again = call("download.add", json::Value{{"url", peer.url("/t.torrent")}, {"dir", dl_.string()}});
  EXPECT_EQ(again["error"]["message"], "this torrent is already in the list") << again.dump();
}

// One torrent, one download, whatever the address: another address or a magnet of a torrent
// in the list fails, and the first keeps seeding from its own data.
TEST_F(Torrents, TheSameTorrentByAnotherAddressOrAsAMagnetIsRefused) {
  const std::string bytes = fixture_bytes(2, 5000);
  write_bytes(seeds_ / "same.bin", bytes);
  const auto peer = seed(seeds_ / "same.bin");
  const auto first = add_id(peer.url("/t.torrent"));
  ASSERT_TRUE(reaches(first, "completed"));
  const std::string others[] = {"file://" + peer.torrent.string(),
                                "magnet:?xt=urn:btih:" + peer.info_hash + "&tr=" + peer.url("/announce")};
  for (const auto& address : others) {
    SCOPED_TRACE(address);
    // A separate folder, so that a file written by the refused download could not be mistaken for
    // the first one's data.
    json::Value params{{"url", address}, {"dir", (box_.root() / "other").string()}};
    const auto id = add(params)["result"].value("id", "");
    // The add is accepted because the address is new; the download fails later, once the engine
    // knows which torrent it leads to.
    ASSERT_TRUE(reaches(id, "failed"));
    EXPECT_TRUE(failed_with(id, "this torrent is already in the list"));
    EXPECT_FALSE(fs::exists(box_.root() / "other" / "same.bin"));
  }
  EXPECT_EQ(details(first)["state"], "seeding");
  EXPECT_TRUE(read_file(dl_ / "same.bin") == bytes);
}

// With no tracker and no DHT, the peers a magnet names are the only way to the swarm: they serve
// the download as well as the metadata.
TEST_F(Torrents, AMagnetsOwnPeersServeTheWholeDownload) {
  const std::string bytes = fixture_bytes(3, 70000);
  write_bytes(seeds_ / "peers.bin", bytes);
  const auto peer = seed(seeds_ / "peers.bin");
  // `x.pe` needs the port where the peer seeds, not its HTTP port. The magnet has no `tr`, so no
  // tracker can help out.
  const auto id = add_id("magnet:?xt=urn:btih:" + peer.info_hash + "&x.pe=127.0.0.1:" + std::to_string(peer.peer_port));
  ASSERT_TRUE(reaches(id, "completed"));
  EXPECT_TRUE(read_file(dl_ / "peers.bin") == bytes);
}

// Bencoding, as a hostile torrent is written by hand.
std::string ben(std::string_view text) { return std::to_string(text.size()) + ":" + std::string(text); }
// An integer sits between i and e: 1000 becomes "i1000e".
std::string ben(std::int64_t n) { return "i" + std::to_string(n) + "e"; }
std::string ben_list(const std::vector<std::string>& items) {
  std::string out = "l";
  for (const auto& i : items) out += i;
  return out + "e";
}
// Keys must come sorted: the callers give them so.
std::string ben_dict(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "d";
  // Keys are passed as plain text and encoded here, but values must already be encoded: {"length",
  // ben(1000)} gives "d6:lengthi1000ee".
  for (const auto& [k, v] : entries) out += ben(k) + v;
  return out + "e";
}

// A torrent of one 1000-byte piece: a file list of `paths` (one 1000-byte file each, the first
// taking the piece) under `name`, or a single file called `name` when `paths` is empty.
std::string hostile_torrent(const std::string& name, const std::vector<std::vector<std::string>>& paths) {
  // The content is 1000 bytes and a piece 16384, so there is one piece and `pieces` holds one
  // SHA-1 of 20 bytes. The count constructor is needed because a literal would end at its first
  // zero byte.
  const std::string pieces = ben(std::string(20, '\0'));
  std::vector<std::pair<std::string, std::string>> info;
  if (paths.empty()) {
    info = {{"length", ben(1000)}, {"name", ben(name)}, {"piece length", ben(16384)}, {"pieces", pieces}};
  } else {
    std::vector<std::string> files;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      std::vector<std::string> parts;
      for (const auto& p : paths[i]) parts.push_back(ben(p));
      // Only the first file has a length and the others are empty: two paths give 1000 and 0. The
      // total stays at 1000 bytes, so one piece hash is right for a list of any length.
      files.push_back(ben_dict({{"length", ben(i == 0 ? 1000 : 0)}, {"path", ben_list(parts)}}));
    }
    info = {{"files", ben_list(files)}, {"name", ben(name)}, {"piece length", ben(16384)}, {"pieces", pieces}};
  }
  // There is no "announce" key, so these torrents name no tracker.
  return ben_dict({{"info", ben_dict(info)}});
}

// File lists that would write outside the download's folder are refused before anything is
// written, whatever the engine would have made of them.
TEST_F(Torrents, AFileListThatLeavesItsFolderIsRefusedAndNothingIsWritten) {
  struct Case {
    std::string_view what;
    std::string name;
    std::vector<std::vector<std::string>> paths;
  };
  // In the first case a harmless file precedes the bad one, so the whole list has to be checked.
  // An empty first component turns into a leading slash when the parts are joined:
  // "/tmp/orvane-escaped.txt".
  const Case cases[] = {
      {"a .. component", "set", {{"ok.txt"}, {"..", "escaped.txt"}}},
      {"an absolute path", "set", {{"", "tmp", "orvane-escaped.txt"}}},
      {"a slash inside a component", "set", {{"sub/escaped.txt"}}},
      {"a backslash inside a component", "set", {{"sub\\escaped.txt"}}},
      {"an absolute name of a single file", "/tmp/orvane-escaped.txt", {}},
      {"an absolute name of a file list", "/tmp/orvane-escaped", {{"a.txt"}}},
      {"a .. name of a file list", "..", {{"escaped.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    const auto folder = box_.root() / "hostile" / std::string(c.what);
    // The download folder lies one level below the case's own folder, so a path that climbs out by
    // one step still lands where the test looks.
    fs::create_directories(folder / "into");
    const auto file = folder / "t.torrent";
    write_bytes(file, hostile_torrent(c.name, c.paths));
    json::Value params{{"url", "file://" + file.string()}, {"dir", (folder / "into").string()}};
    const auto id = add(params)["result"].value("id", "");
    ASSERT_TRUE(reaches(id, "failed"));
    EXPECT_TRUE(failed_with(id, "the torrent's file list is not safe to write"));
    EXPECT_TRUE(fs::is_empty(folder / "into"));
    // The two entries are "into" and "t.torrent". A list named ".." with "escaped.txt" would add a
    // third here, while ".." inside the folder "set" would end up in "into" and fail the check
    // above.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 2);
    EXPECT_TRUE(details(id)["files"].empty());
  }
  // The absolute paths point outside the test's box, so they are looked for separately, after all
  // the cases have run.
  EXPECT_FALSE(fs::exists("/tmp/orvane-escaped.txt"));
  EXPECT_FALSE(fs::exists("/tmp/orvane-escaped"));
}

}  // namespace
}  // namespace orvane::test
