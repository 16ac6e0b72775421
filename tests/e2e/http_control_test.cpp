// Steering real HTTP transfers through the engine's socket: pause and resume, removal with the
// files, a new link, and an engine that stops in the middle. The local server paces and then holds
// its first answers, so every step lands while a transfer is under way; each case then checks the
// bytes on disk and the ranges the server was asked for.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/transfer/state.hpp"
#include "core/transfer/worker.hpp"
#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

class HttpControl : public EngineRpc {
 protected:
  // Bytes that differ at every offset, so a piece written at a wrong place cannot pass.
  static std::string unique_bytes(std::size_t size) {
    std::mt19937_64 gen(20240611);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
      const std::uint64_t v = gen();
      for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
    }
    return out;
  }

  // Four 2 MiB units and a bit; made once, on first use.
  static const std::string& content() {
    static const std::string bytes = unique_bytes((9u << 20) + 12345);
    return bytes;
  }
  static constexpr std::uint64_t kPausedAfter = 512 * 1024;  // bytes in before the test acts
  static constexpr std::size_t kHeldAfter = 768 * 1024;      // per answer, until released

  void SetUp() override {
    dl_ = box_.root() / "dl";
    fs::create_directories(dl_);
    EngineRpc::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  }

  // Serves the content at `path`. While the path is slow, each answer trickles and then holds after
  // kHeldAfter bytes, so no transfer can end before the test has acted on it.
  struct Served {
    std::atomic<bool> slow{true};
    std::atomic<bool> gone{false};  // 404 for everything
  };
  void serve_file(const std::string& path, Served& served) {
    server_.script(path, [&served](const HttpServer::Request& r) {
      if (served.gone) {
        HttpServer::Response missing;
        missing.status = 404;
        return missing;
      }
      auto reply = HttpServer::file_reply(r, content());
      if (served.slow) {
        reply.rate = 1 << 20;
        reply.cut_after = kHeldAfter;
        reply.stall = true;
      }
      return reply;
    });
  }

  // The answers held so far go on, the path serves at full speed from now on.
  void go_fast(Served& served) {
    served.slow = false;
    server_.release_stalls();
  }

  std::string add(const std::string& url) {
    auto added = call("download.add", json::Value{{"url", url}, {"dir", dl_.string()}, {"connections", 4}});
    EXPECT_TRUE(added["result"].contains("id")) << added.dump();
    return added["result"].value("id", "");
  }

  json::Value get(const std::string& id) { return call("download.get", json::Value{{"id", id}})["result"]; }

  // True once the download is in `state`: already, or by a "download.updated" that follows.
  bool reach_state(const std::string& id, std::string_view state) {
    std::vector<json::Value> seen;
    if (call("download.get", json::Value{{"id", id}}, &seen)["result"]["state"] == state) return true;
    return seen_or_await(seen, [&](const json::Value& e) {
      return e["type"] == "download.updated" && e["download"]["id"] == id && e["download"]["state"] == state;
    });
  }

  bool reach_downloaded(const std::string& id, std::uint64_t bytes) {
    return await_event([&](const json::Value& e) {
      return e["type"] == "download.progress" && e["id"] == id && e["downloaded"].get<std::uint64_t>() >= bytes;
    });
  }

  // The engine tells "paused" or "completed" just before the ended transfer gives up its running
  // slot, and until it has, refuses what needs a stopped download with `refusal`. No event marks
  // that moment: ask again while the answer is that refusal.
  json::Value call_when_stopped(const std::string& method, const json::Value& params, std::string_view refusal) {
    json::Value reply;
    wait_until([&] {
      reply = call(method, params);
      return !(reply.contains("error") && reply["error"].value("message", "") == refusal);
    });
    return reply;  // at the deadline, the refusal: the caller's check tells
  }

  static fs::path part_file(const fs::path& file) { return file.string() + ".orvanepart"; }
  static fs::path state_file(const fs::path& file) { return file.string() + ".orvanestate"; }

  // What the resume state beside `file` claims, checked against the part file's bytes.
  static std::vector<core::transfer::Segment> claimed_segments(const fs::path& file) {
    auto state = core::transfer::read_resume_state(state_file(file));
    EXPECT_TRUE(state) << "no valid resume state beside " << file;
    if (!state) return {};
    const std::string part = read_file(part_file(file));
    for (const auto& s : state->segments) {
      EXPECT_LE(s.next(), part.size());
      EXPECT_TRUE(part.compare(s.start, s.done, content(), s.start, s.done) == 0)
          << "the part file does not hold the bytes the state claims at " << s.start;
    }
    return state->segments;
  }

  struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  // The transfer's range requests among `requests`; the probe's "bytes=0-0" is left out.
  static std::vector<ByteRange> transfer_ranges(const std::vector<HttpServer::Request>& requests) {
    std::vector<ByteRange> out;
    for (const auto& r : requests) {
      const auto range = r.header("Range");
      EXPECT_TRUE(range && range->starts_with("bytes=")) << "a request without a range";
      if (!range || *range == "bytes=0-0" || !range->starts_with("bytes=")) continue;
      const auto dash = range->find('-');
      ByteRange b{std::stoull(range->substr(6, dash - 6)), content().size() - 1};
      if (dash + 1 < range->size()) b.last = std::stoull(range->substr(dash + 1));
      out.push_back(b);
    }
    return out;
  }

  // Every unfinished segment goes on where it stopped (less the bytes re-read to compare the
  // boundary), and no request starts inside bytes that were already there.
  static void expect_continued(const std::vector<core::transfer::Segment>& before,
                               const std::vector<HttpServer::Request>& after) {
    const auto ranges = transfer_ranges(after);
    ASSERT_FALSE(ranges.empty()) << "nothing was fetched after the resume";
    std::uint64_t resumed_mid_unit = 0;
    for (const auto& s : before) {
      if (s.complete()) continue;
      const std::uint64_t overlap = s.done >= core::transfer::kResumeOverlap ? core::transfer::kResumeOverlap : 0;
      const std::uint64_t from = s.next() - overlap;
      const bool asked = std::any_of(ranges.begin(), ranges.end(), [&](const ByteRange& r) { return r.first == from; });
      EXPECT_TRUE(asked) << "the segment at " << s.start << " with " << s.done << " bytes did not go on from " << from;
      if (asked && from > s.start) ++resumed_mid_unit;
    }
    EXPECT_GE(resumed_mid_unit, 1u) << "no segment went on past its beginning";
    for (const auto& r : ranges) {
      for (const auto& s : before) {
        if (r.first < s.start || r.first > s.end) continue;
        EXPECT_GE(r.first + core::transfer::kResumeOverlap, s.next())
            << "bytes from " << r.first << " were fetched again though the segment had them up to " << s.next();
      }
    }
  }

  // The requests for `path` after the first `skip` of them.
  std::vector<HttpServer::Request> requests_since(const std::string& path, std::size_t skip) const {
    auto all = server_.requests(path);
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())));
    return all;
  }

  void expect_whole(const fs::path& file) {
    EXPECT_TRUE(read_file(file) == content()) << file << " differs from the server's file";
    EXPECT_FALSE(fs::exists(part_file(file)));
    EXPECT_FALSE(fs::exists(state_file(file)));
  }

  fs::path dl_;
  HttpServer server_;
};

TEST_F(HttpControl, PausedTransferResumesWhereItStopped) {
  Served served;
  serve_file("/files/archive.bin", served);
  const auto id = add(server_.url("/files/archive.bin"));
  ASSERT_TRUE(reach_downloaded(id, kPausedAfter));

  ASSERT_EQ(call("download.pause", json::Value{{"ids", json::Value::array({id})}})["result"]["ok"], true);
  ASSERT_TRUE(reach_state(id, "paused"));
  const auto file = dl_ / "archive.bin";
  const auto paused = get(id);
  const auto before = claimed_segments(file);
  std::uint64_t claimed = 0;
  for (const auto& s : before) claimed += s.done;
  EXPECT_GE(claimed, kPausedAfter);
  EXPECT_LT(claimed, content().size());
  EXPECT_EQ(paused["downloaded"], claimed) << "the stored count differs from the resume state";
  auto segments = call("download.segments", json::Value{{"id", id}})["result"];
  ASSERT_EQ(segments.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(segments[i]["done"], before[i].done);

  const auto fetched_before = server_.requests("/files/archive.bin").size();
  go_fast(served);
  ASSERT_EQ(call("download.resume", json::Value{{"ids", json::Value::array({id})}})["result"]["ok"], true);
  ASSERT_TRUE(reach_state(id, "completed"));
  expect_whole(file);
  EXPECT_EQ(get(id)["downloaded"], content().size());

  const auto requests = requests_since("/files/archive.bin", fetched_before);
  expect_continued(before, requests);
}

TEST_F(HttpControl, RenamedPausedTransferTakesItsWorkFilesAlongAndResumes) {
  Served served;
  serve_file("/files/orig.bin", served);
  const auto id = add(server_.url("/files/orig.bin"));
  ASSERT_TRUE(reach_downloaded(id, kPausedAfter));
  ASSERT_EQ(call("download.pause", json::Value{{"ids", json::Value::array({id})}})["result"]["ok"], true);
  ASSERT_TRUE(reach_state(id, "paused"));
  const auto before = claimed_segments(dl_ / "orig.bin");

  const auto renamed = call("download.update", json::Value{{"id", id}, {"filename", "renamed.bin"}});
  ASSERT_EQ(renamed["result"]["ok"], true) << renamed.dump();
  EXPECT_EQ(get(id)["filename"], "renamed.bin");
  EXPECT_FALSE(fs::exists(part_file(dl_ / "orig.bin")));
  EXPECT_FALSE(fs::exists(state_file(dl_ / "orig.bin")));
  EXPECT_EQ(claimed_segments(dl_ / "renamed.bin").size(), before.size());

  const auto fetched_before = server_.requests("/files/orig.bin").size();
  go_fast(served);
  ASSERT_EQ(call("download.resume", json::Value{{"ids", json::Value::array({id})}})["result"]["ok"], true);
  ASSERT_TRUE(reach_state(id, "completed"));
  expect_whole(dl_ / "renamed.bin");
  EXPECT_FALSE(fs::exists(dl_ / "orig.bin"));
  expect_continued(before, requests_since("/files/orig.bin", fetched_before));
}

TEST_F(HttpControl, ResumeRightAfterPauseIsNotLost) {
  Served served;
  serve_file("/files/quick.bin", served);
  const auto id = add(server_.url("/files/quick.bin"));
  ASSERT_TRUE(reach_downloaded(id, kPausedAfter));

  // The second call comes while the paused transfer is still winding down.
  const json::Value ids{{"ids", json::Value::array({id})}};
  ASSERT_EQ(call("download.pause", ids)["result"]["ok"], true);
  go_fast(served);
  ASSERT_EQ(call("download.resume", ids)["result"]["ok"], true);
  EXPECT_TRUE(reach_state(id, "completed")) << "the resume was lost: " << get(id).dump();
  expect_whole(dl_ / "quick.bin");
}

TEST_F(HttpControl, RemovingWithFilesTrashesAFinishedFileAndDeletesTheWorkFilesOfARunningOne) {
  Served quick;
  quick.slow = false;
  serve_file("/files/finished.bin", quick);
  Served slow;
  serve_file("/files/running.bin", slow);

  const auto finished = add(server_.url("/files/finished.bin"));
  ASSERT_TRUE(reach_state(finished, "completed"));
  const auto running = add(server_.url("/files/running.bin"));
  ASSERT_TRUE(reach_downloaded(running, kPausedAfter));
  const auto finished_file = dl_ / "finished.bin";
  const auto running_file = dl_ / "running.bin";
  ASSERT_TRUE(fs::exists(finished_file));
  ASSERT_TRUE(fs::exists(part_file(running_file)));
  ASSERT_TRUE(fs::exists(state_file(running_file)));

  std::vector<json::Value> seen;
  auto removed = call("download.remove", json::Value{{"ids", json::Value::array({finished, running})}, {"delete_files", true}},
                      &seen);
  ASSERT_EQ(removed["result"]["ok"], true) << removed.dump();
  for (const auto& id : {finished, running}) {
    EXPECT_TRUE(seen_or_await(seen, [&](const json::Value& e) { return e["type"] == "download.removed" && e["id"] == id; }));
    EXPECT_EQ(call("download.get", json::Value{{"id", id}}, &seen)["error"]["reason"], "not_found");
  }

  // The finished file can be restored from the Trash, with the record of where it came from.
  const auto trash = box_.data_home() / "Trash";
  EXPECT_TRUE(eventually([&] { return !fs::exists(finished_file) && fs::exists(trash / "files" / "finished.bin"); },
                         "the finished file moves to the Trash"));
  EXPECT_TRUE(read_file(trash / "files" / "finished.bin") == content());
  const auto info = read_file(trash / "info" / "finished.bin.trashinfo");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
  EXPECT_NE(info.find("\nPath=" + finished_file.string() + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\nDeletionDate="), std::string::npos) << info;

  // The unfinished one leaves nothing behind once its transfer has ended.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(dl_); }, "the download folder is empty"));
  for (const auto& entry : fs::directory_iterator(dl_)) ADD_FAILURE() << "left behind: " << entry.path();
  EXPECT_FALSE(fs::exists(trash / "files" / "running.bin"));
  EXPECT_FALSE(fs::exists(trash / "files" / "running.bin.orvanepart"));
}

TEST_F(HttpControl, RefreshedLinkContinuesTheTransferFromTheNewAddress) {
  Served old_link;
  serve_file("/expiring/video.bin", old_link);
  Served new_link;
  new_link.slow = false;
  serve_file("/fresh/v2/video-copy.bin", new_link);
  const auto id = add(server_.url("/expiring/video.bin"));
  ASSERT_TRUE(reach_downloaded(id, kPausedAfter));

  const json::Value refresh{{"id", id}, {"new_url", server_.url("/fresh/v2/video-copy.bin")}};
  auto refused = call("download.refreshLink", refresh);
  EXPECT_EQ(refused["error"]["reason"], "invalid") << refused.dump();
  EXPECT_EQ(refused["error"]["message"], "pause the download first") << refused.dump();

  ASSERT_EQ(call("download.pause", json::Value{{"ids", json::Value::array({id})}})["result"]["ok"], true);
  ASSERT_TRUE(reach_state(id, "paused"));
  const auto file = dl_ / "video.bin";
  const auto before = claimed_segments(file);

  ASSERT_EQ(call_when_stopped("download.refreshLink", refresh, "pause the download first")["result"]["ok"], true);
  auto refreshed = get(id);
  EXPECT_EQ(refreshed["url"], server_.url("/fresh/v2/video-copy.bin"));
  EXPECT_EQ(refreshed["state"], "paused");
  EXPECT_EQ(refreshed["filename"], "video.bin");

  // The old address is dead from now on: the transfer must not need it.
  old_link.gone = true;
  go_fast(old_link);
  const auto old_asked = server_.requests("/expiring/video.bin").size();
  ASSERT_EQ(call("download.resume", json::Value{{"ids", json::Value::array({id})}})["result"]["ok"], true);
  ASSERT_TRUE(reach_state(id, "completed"));
  expect_whole(file);
  EXPECT_FALSE(fs::exists(dl_ / "video-copy.bin"));
  EXPECT_EQ(server_.requests("/expiring/video.bin").size(), old_asked) << "the old address was asked again";
  expect_continued(before, server_.requests("/fresh/v2/video-copy.bin"));
}

TEST_F(HttpControl, RestartThrowsAwayWhatArrivedAndReplacesAFinishedFile) {
  Served served;
  serve_file("/files/restart.bin", served);
  const auto id = add(server_.url("/files/restart.bin"));
  ASSERT_TRUE(reach_downloaded(id, kPausedAfter));
  const json::Value ids{{"ids", json::Value::array({id})}};
  constexpr std::string_view kRunning = "pause the download before restarting it";
  auto refused = call("download.restart", ids);
  EXPECT_EQ(refused["error"]["message"], kRunning) << refused.dump();
  ASSERT_EQ(call("download.pause", ids)["result"]["ok"], true);
  ASSERT_TRUE(reach_state(id, "paused"));

  const auto fetched_before = server_.requests("/files/restart.bin").size();
  go_fast(served);
  ASSERT_EQ(call_when_stopped("download.restart", ids, kRunning)["result"]["ok"], true);
  ASSERT_TRUE(reach_state(id, "completed"));
  const auto file = dl_ / "restart.bin";
  expect_whole(file);
  const auto requests = requests_since("/files/restart.bin", fetched_before);
  const auto ranges = transfer_ranges(requests);
  EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [](const ByteRange& r) { return r.first == 0; }))
      << "the restarted download did not begin at the first byte";

  // Once more from the finished state: the new copy takes the old one's place.
  fs::resize_file(file, 10);
  ASSERT_EQ(call_when_stopped("download.restart", ids, kRunning)["result"]["ok"], true);
  ASSERT_TRUE(reach_state(id, "completed"));
  expect_whole(file);
  EXPECT_EQ(get(id)["filename"], "restart.bin");
  for (const auto& entry : fs::directory_iterator(dl_)) {
    if (entry.path() != file) ADD_FAILURE() << "left beside the file: " << entry.path();
  }
}

struct StopRow {
  const char* name;
  int signal;
  bool graceful;  // the engine stores what it has before it ends
};

void PrintTo(const StopRow& row, std::ostream* out) { *out << row.name; }

class HttpControlRestart : public HttpControl, public ::testing::WithParamInterface<StopRow> {};

TEST_P(HttpControlRestart, InterruptedTransferGoesOnInTheNextEngine) {
  Served served;
  serve_file("/files/image.iso", served);
  const auto id = add(server_.url("/files/image.iso"));
  ASSERT_TRUE(reach_downloaded(id, kPausedAfter));
  const auto file = dl_ / "image.iso";
  if (!GetParam().graceful) {
    // Killed, the engine leaves only what its last periodic save wrote: wait for one with data.
    ASSERT_TRUE(eventually([&] {
      auto state = core::transfer::read_resume_state(state_file(file));
      if (!state) return false;
      std::uint64_t done = 0;
      for (const auto& s : state->segments) done += s.done;
      return done >= kPausedAfter;
    }, "a periodic save counts the bytes downloaded"));
  }

  stop_engine(GetParam().signal);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(last_exit_);
  if (GetParam().graceful) {
    EXPECT_TRUE(last_exit_->exited_with(0)) << last_exit_->describe();
  }
  // What the stopped engine left is all the next one has.
  const auto before = claimed_segments(file);
  std::uint64_t claimed = 0;
  for (const auto& s : before) claimed += s.done;
  EXPECT_GE(claimed, kPausedAfter);
  const auto fetched_before = server_.requests("/files/image.iso").size();
  go_fast(served);
  // The next engine starts the download on its own: nobody asks it to resume.
  start_engine_again();
  if (HasFatalFailure()) return;
  ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  ASSERT_TRUE(reach_state(id, "completed"));
  expect_whole(file);

  const auto requests = requests_since("/files/image.iso", fetched_before);
  expect_continued(before, requests);
}

INSTANTIATE_TEST_SUITE_P(Stops, HttpControlRestart,
                         ::testing::Values(StopRow{"Terminated", SIGTERM, true}, StopRow{"Killed", SIGKILL, false}),
                         [](const ::testing::TestParamInfo<StopRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::test
