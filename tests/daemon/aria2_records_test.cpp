// The aria2-compatible records on their own: GIDs, speed texts, add options, status objects and
// the paging of the list methods.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "daemon/rest/aria2_records.hpp"
#include "daemon/rest/event_checks.hpp"

namespace orvane::daemon::rest::aria2 {
namespace {

TEST(Aria2Gid, IsTheLast16HexDigitsOfTheId) {
  EXPECT_EQ(gid_of("0190a2b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b"), "9a0b1c2d3e4f5a6b");
  EXPECT_EQ(gid_of("ab-cd"), "abcd");
  struct Case {
    std::string gid;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{{"9a0b1c2d3e4f5a6b", true},
                                         {"9A0B1C2D3E4F5A6B", true},
                                         {"9a0b1c2d3e4f5a6", false},
                                         {"9a0b1c2d3e4f5a6g", false},
                                         {"9a0b1c2d3e4f5a6b0", false},
                                         {"", false}}) {
    EXPECT_EQ(gid_is_valid(c.gid), c.valid) << c.gid;
  }
}

TEST(Aria2Speed, ReadsSuffixesAndRefusesOverflow) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"100", 100},
      {"512K", 524288},
      {"512k", 524288},
      {" 2 m ", 2097152},
      {"+7", 7},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"", std::nullopt},
      {"K", std::nullopt},
      {" k ", std::nullopt},
      {"1.5M", std::nullopt},
      {"-1", std::nullopt},
      {"10G", std::nullopt},
      {"10KB", std::nullopt},
      {"1 0", std::nullopt},
      {"18446744073709551616", std::nullopt},
      // 2^54 KiB and 2^44 MiB do not fit 64 bits: refused, never wrapped to a small number.
      {"18014398509481984K", std::nullopt},
      {"17592186044416M", std::nullopt},
      {"18014398509481983K", std::uint64_t{18014398509481983} * 1024},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_speed(c.text), c.want) << "'" << c.text << "'";
}

TEST(Aria2AddOptions, MapOntoAddParams) {
  struct Case {
    std::string name;
    json::Value options;
    std::optional<std::uint32_t> connections;
    std::optional<std::uint64_t> speed_limit;
    bool start = true;
  };
  const std::vector<Case> cases = {
      {"split 0 is one", {{"split", "0"}}, 1, std::nullopt},
      {"split above 32 is 32", {{"split", "64"}}, 32, std::nullopt},
      {"unreadable split sets none", {{"split", "x"}, {"max-connection-per-server", "4"}}, std::nullopt, std::nullopt},
      {"per-server without split", {{"max-connection-per-server", "4"}}, 4, std::nullopt},
      {"split not a text gives way", {{"split", 3}, {"max-connection-per-server", "5"}}, 5, std::nullopt},
      {"limit 0 sets none", {{"max-download-limit", "0"}}, std::nullopt, std::nullopt, true},
      {"unreadable limit sets none", {{"max-download-limit", "abc"}}, std::nullopt, std::nullopt, true},
      {"limit", {{"max-download-limit", "1M"}}, std::nullopt, 1048576, true},
      {"pause true", {{"pause", "true"}}, std::nullopt, std::nullopt, false},
      {"pause TRUE still starts", {{"pause", "TRUE"}}, std::nullopt, std::nullopt, true},
      {"not an object", json::Value::array({1}), std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto p = add_options("http://h/f", c.options);
    EXPECT_EQ(p.url, "http://h/f") << c.name;
    EXPECT_EQ(p.connections, c.connections) << c.name;
    EXPECT_EQ(p.speed_limit, c.speed_limit) << c.name;
    EXPECT_EQ(p.start, c.start) << c.name;
  }
}

TEST(Aria2AddOptions, HeaderLinesCookiesAndUserAgent) {
  const json::Value options{{"header", {"Cookie: a=1", "X-Test:  v ", "no colon", 7, "x-test: lower", "cookie:b=2"}},
                            {"user-agent", "agent/1"},
                            {"out", "name.bin"},
                            {"dir", "/tmp/d"},
                            {"referer", "http://r/"}};
  const auto p = add_options("http://h/f", options);
  EXPECT_EQ(p.cookies, "b=2");
  const std::map<std::string, std::string> want{{"User-Agent", "agent/1"}, {"X-Test", "v"}, {"x-test", "lower"}};
  EXPECT_EQ(p.headers, want);
  EXPECT_EQ(p.filename, "name.bin");
  EXPECT_EQ(p.dir, "/tmp/d");
  EXPECT_EQ(p.referer, "http://r/");
  // One line as a text, and nothing stored leaves the map absent.
  EXPECT_EQ(add_options("u", json::Value{{"header", "Cookie: c=3"}}).cookies, "c=3");
  EXPECT_FALSE(add_options("u", json::Value{{"header", "Cookie: c=3"}}).headers.has_value());
}

proto::Download download(proto::DownloadState state) {
  proto::Download d;
  d.id = "0190a2b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b";
  d.url = "ftp://user:secret@host/f.bin";
  d.dir = "/data";
  d.filename = "f.bin";
  d.downloaded = 10;
  d.state = state;
  return d;
}

TEST(Aria2Status, KeysValuesAndFilter) {
  auto d = download(proto::DownloadState::Failed);
  const auto s = status_object(d, LiveFigures{5, 2}, json::Value());
  EXPECT_EQ(json::dump(s),
            R"({"completedLength":"10","connections":"2","dir":"/data","downloadSpeed":"5","errorCode":"1",)"
            R"("errorMessage":"","files":[{"completedLength":"10","index":"1","length":"0","path":"/data/f.bin",)"
            R"("selected":"true","uris":[{"status":"used","uri":"ftp://user:***@host/f.bin"}]}],)"
            R"("gid":"9a0b1c2d3e4f5a6b","numPieces":"1","pieceLength":"0","status":"error","totalLength":"0",)"
            R"("uploadLength":"0","uploadSpeed":"0"})");
  EXPECT_EQ(json::dump(status_object(d, {}, json::Value::array({"gid", "status", 5}))),
            R"({"gid":"9a0b1c2d3e4f5a6b","status":"error"})");
  EXPECT_EQ(json::dump(status_object(d, {}, json::Value::array({5}))), "{}");
  d.state = proto::DownloadState::Completed;
  d.size = 4096;
  const auto done = status_object(d, {}, json::Value::array());
  EXPECT_FALSE(done.contains("errorCode"));
  EXPECT_EQ(done["status"], "complete");
  EXPECT_EQ(done["totalLength"], "4096");
  EXPECT_EQ(done["pieceLength"], "4096");
}

TEST(Aria2Status, StatesMapOntoStatusesAndGroups) {
  using S = proto::DownloadState;
  struct Case {
    S state;
    std::string status;
    Group group;
  };
  for (const auto& c : std::vector<Case>{{S::Pending, "waiting", Group::Waiting},
                                         {S::Probing, "waiting", Group::Waiting},
                                         {S::Queued, "waiting", Group::Waiting},
                                         {S::Downloading, "active", Group::Active},
                                         {S::Paused, "paused", Group::Waiting},
                                         {S::Retrying, "active", Group::Active},
                                         {S::Merging, "active", Group::Active},
                                         {S::Verifying, "active", Group::Active},
                                         {S::Completed, "complete", Group::Stopped},
                                         {S::Failed, "error", Group::Stopped},
                                         {S::LinkExpired, "error", Group::Stopped}}) {
    EXPECT_EQ(status_of(c.state), c.status);
    EXPECT_EQ(group_of(c.state), c.group) << c.status;
    const auto states = states_of(c.group);
    EXPECT_NE(std::find(states.begin(), states.end(), c.state), states.end()) << c.status;
  }
}

TEST(Aria2Paging, WindowsForwardAndBackward) {
  const json::Value items = json::Value::array({"A", "B", "C", "D"});
  struct Case {
    json::Value offset;
    json::Value count;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1, 2, R"(["B","C"])"},
      {-1, 2, R"(["D","C"])"},
      {-4, 10, R"(["A"])"},
      {-5, 10, "[]"},
      {-2, nullptr, R"(["C","B","A"])"},
      {10, 2, "[]"},
      {0, -3, "[]"},
      {0, nullptr, R"(["A","B","C","D"])"},
      {0, 1.5, R"(["A","B","C","D"])"},
      {0, "2", R"(["A","B","C","D"])"},
      {0, std::uint64_t{1} << 63, R"(["A","B","C","D"])"},
      {"1", 1, R"(["A"])"},
      {nullptr, 0, "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump(page_window(items, c.offset, c.count)), c.want) << c.offset << " " << c.count;
  }
}

TEST(EventSocketText, MasksTheApiTokenOnly) {
  proto::event::SettingsChanged changed;
  changed.values = json::Value{{"api.token", "s3cret"}, {"api.port", 6801}};
  const auto text = event_text_for_socket(proto::Event{changed});
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("api.port":6801)"), std::string::npos) << text;
  changed.values = json::Value{{"conn.user_agent", "s3cret"}};
  EXPECT_EQ(event_text_for_socket(proto::Event{changed}), proto::event_to_json_text(proto::Event{changed}));
}

}  // namespace
}  // namespace orvane::daemon::rest::aria2
