// Real HTTP downloads through the engine's socket: the engine probes and fetches from a local
// range-capable server in the test process.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>

#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Runs whole downloads against a scripted HTTP server in the test process and checks the events,
// the engine's stored record, the bytes on disk and the requests the server saw. A test scripts a
// path, subscribes to events, then calls add_and_wait, which returns the download's id once the
// wanted end state has been reported. With that id the test asks the engine for the final name,
// size or error code. The retry fixture further down reuses all of this with a faster engine
// clock.
class HttpDownload : public EngineRpc {
 protected:
  void SetUp() override {
    dl_ = box_.root() / "dl";
    fs::create_directories(dl_);
    EngineRpc::SetUp();
  }

  // Adds `url` and waits for its end; the events seen go to `seen`.
  std::string add_and_wait(const std::string& url, std::string_view end_state, std::vector<json::Value>& seen) {
    // Events that arrive while the reply is awaited are kept in `seen`, so a download that ends
    // very quickly is not missed by the wait below.
    auto added = call("download.add", json::Value{{"url", url}, {"dir", dl_.string()}}, &seen);
    EXPECT_TRUE(added["result"].contains("id")) << added.dump();
    const std::string id = added["result"].value("id", "");
    EXPECT_TRUE(seen_or_await(seen, [&](const json::Value& e) {
      // Both id and state must match, so neither another download's end nor an earlier state of
      // this one stops the wait.
      return e["type"] == "download.updated" && e["download"]["id"] == id && e["download"]["state"] == end_state;
    }));
    return id;
  }

  fs::path dl_;
  HttpServer server_;
};

TEST_F(HttpDownload, AddedFileArrivesWholeAndASecondCopyGetsAFreeName) {
  // Several 2 MiB units, so the file goes over more than one connection.
  const std::string content = fixture_bytes(0, (9 << 20) + 12345);
  server_.script("/files/report.pdf", [&](const HttpServer::Request& r) { return HttpServer::file_reply(r, content); });
  // Subscribing comes before the add because the checks below need the early "added" and "probing"
  // events, not just the last one.
  ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);

  std::vector<json::Value> seen;
  const auto id = add_and_wait(server_.url("/files/report.pdf"), "completed", seen);
  const auto state_seen = [&](std::string_view state) {
    return std::any_of(seen.begin(), seen.end(), [&](const json::Value& e) {
      return e["type"] == "download.updated" && e["download"]["id"] == id && e["download"]["state"] == state;
    });
  };
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const json::Value& e) {
    return e["type"] == "download.added" && e["download"]["id"] == id;
  }));
  EXPECT_TRUE(state_seen("probing"));
  EXPECT_TRUE(state_seen("downloading"));
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two strings of
  // 9 MiB.
  EXPECT_TRUE(read_file(dl_ / "report.pdf") == content) << "the file differs from the server's";
  auto got = call("download.get", json::Value{{"id", id}});
  EXPECT_EQ(got["result"]["size"], content.size());
  EXPECT_EQ(got["result"]["filename"], "report.pdf");

  std::size_t ranged = 0;
  for (const auto& r : server_.requests("/files/report.pdf")) {
    // The probe asks for "bytes=0-0" and is left out, so only body requests count. The content is
    // 9449529 bytes, four full 2 MiB units and a rest of 1060921.
    if (r.header("Range") && *r.header("Range") != "bytes=0-0") ++ranged;
  }
  EXPECT_GE(ranged, 2u) << "the file did not come in ranges";

  seen.clear();
  // Same address and folder while the first file is still there, so the name is taken. The last
  // check shows that the first file was not overwritten.
  const auto second = add_and_wait(server_.url("/files/report.pdf"), "completed", seen);
  EXPECT_EQ(call("download.get", json::Value{{"id", second}})["result"]["filename"], "report (1).pdf");
  EXPECT_TRUE(read_file(dl_ / "report (1).pdf") == content);
  EXPECT_TRUE(read_file(dl_ / "report.pdf") == content);
}

// The probe after the add is the only one: the start it leads to goes straight to the body, and a
// file too small to split takes one request for all of it.
TEST_F(HttpDownload, SmallFileTakesOneProbeAndOneRequest) {
  struct Case {
    std::string_view name;
    std::size_t size;
    bool ranges;
    // Counts the probe too: 2 is the probe and one body request, 1 is the probe alone, which is
    // enough for an empty file.
    std::size_t requests;
  };
  const Case cases[] = {
      {"small", 256 << 10, true, 2},
      {"just under one unit", (2 << 20) - 1, true, 2},
      {"no ranges", 256 << 10, false, 2},
      {"empty", 0, true, 1},
  };
  ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = fixture_bytes(7, c.size);
    const std::string path = "/small/" + std::string(c.name) + ".bin";
    // `content` is held by reference and belongs to this round of the loop; the wait for
    // "completed" keeps it alive while the download needs it.
    server_.script(path, [&content, ranges = c.ranges](const HttpServer::Request& r) {
      if (ranges) return HttpServer::file_reply(r, content);
      // This answer ignores any Range header and carries the full body, even for the probe.
      HttpServer::Response whole;
      whole.body = content;
      return whole;
    });
    std::vector<json::Value> seen;
    const auto id = add_and_wait(server_.url(path), "completed", seen);
    const auto got = call("download.get", json::Value{{"id", id}})["result"];
    EXPECT_TRUE(read_file(dl_ / got.value("filename", "")) == content) << "the file differs from the server's";
    EXPECT_EQ(server_.hits(path), c.requests);
  }
}

TEST_F(HttpDownload, MissingFileFailsWithTheServersStatus) {
  server_.script("/gone.bin", [](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 404;
    return r;
  });
  ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  std::vector<json::Value> seen;
  const auto id = add_and_wait(server_.url("/gone.bin"), "failed", seen);
  auto got = call("download.get", json::Value{{"id", id}});
  // The code is built from the status: 404 gives "http_404", as 503 gives "http_503" below.
  EXPECT_EQ(got["result"]["error_code"], "http_404") << got.dump();
}

// The probe after add waits 2, 4, 8, 16 and 32 s between its tries; the engine's clock runs 64 times
// faster here, so the whole minute of back-off takes about one second.
class HttpDownloadRetries : public HttpDownload {
 protected:
  void SetUp() override {
    // Must precede the inherited SetUp, after which the engine already answers calls. The waits
    // add up to 62 s, and 62 / 64 is about 0.97 s.
    box_.set("ORVANE_TEST_TIME_SCALE", "64");
    HttpDownload::SetUp();
  }
};

TEST_F(HttpDownloadRetries, ServerBusyEveryTimeFailsAfterFiveRetries) {
  server_.script("/busy.bin", [](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 503;
    return r;
  });
  ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  std::vector<json::Value> seen;
  const auto id = add_and_wait(server_.url("/busy.bin"), "failed", seen);
  auto got = call("download.get", json::Value{{"id", id}});
  EXPECT_EQ(got["result"]["error_code"], "http_503") << got.dump();
  EXPECT_EQ(server_.hits("/busy.bin"), 6u) << "one probe and five retries";
}

TEST_F(HttpDownloadRetries, ServerBusyForAWhileThenTheFileArrives) {
  const std::string content = fixture_bytes(3, (3 << 20) + 777);
  // Guards the countdown in case requests are answered in parallel; the lock is released before
  // the file reply is built.
  std::mutex mutex;
  int busy_left = 3;
  server_.script("/later.bin", [&](const HttpServer::Request& r) {
    {
      std::lock_guard lock(mutex);
      // The probe and its first two retries get 503. The third retry, after 2 + 4 + 8 = 14 s of
      // engine time or about 0.22 s here, gets through.
      if (busy_left > 0) {
        --busy_left;
        HttpServer::Response busy;
        busy.status = 503;
        return busy;
      }
    }
    return HttpServer::file_reply(r, content);
  });
  ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  std::vector<json::Value> seen;
  add_and_wait(server_.url("/later.bin"), "completed", seen);
  EXPECT_TRUE(read_file(dl_ / "later.bin") == content);
}

}  // namespace
}  // namespace orvane::test
