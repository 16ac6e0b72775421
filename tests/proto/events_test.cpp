/*
 * Checks that an Event is written as JSON in two key orders and read back unchanged. The sorted
 * order comes from event_to_json_value or, appended straight to a string, from
 * append_event_value_text, and these two must agree byte for byte. The declared order, with the
 * type first, comes from event_to_json_text. A table runs its events through all three writers and
 * the reader; events that embed a whole Download are checked in a test of their own, and the last
 * test covers what the reader refuses.
 */
#include <gtest/gtest.h>

#include "proto/events.hpp"

namespace orvane::proto {
namespace {

// Sets only a few fields and leaves the rest at their defaults. The embedding test relies on this:
// it expects the added_at of 1 and the url given here, and an empty list of mirrors.
Download small_download() {
  Download d;
  d.id = "0190a5c8-7d3e-7b41-9c2a-3f1e5d6c7b8a";
  d.url = "https://a.test/f";
  d.filename = "f";
  d.dir = "/d";
  d.added_at = 1;
  return d;
}

// Rows pin how values are written as well as key order: an empty optional stays as null instead of
// being dropped, and a queue id may be negative. The largest 64-bit size must keep all its digits,
// which it would lose on the way through a double.
TEST(Events, BothFormsOfEveryKind) {
  struct Case {
    Event event;
    // For SpeedTotal{0} this is {"speed":0,"type":"speed.total"}, while the declared form puts the
    // type before the speed.
    const char* sorted;
    const char* declared;
  };
  // Keys go in out of alphabetical order on purpose for the check: "queue.main_concurrency" comes
  // before "download.dir" here and after it in both expected texts. Declared order holds for the
  // fields of events and records, while a json::Value inside them stays sorted; the payload below,
  // with url set before b, shows the same.
  json::Value values = json::Value::object();
  values["queue.main_concurrency"] = 3;
  values["download.dir"] = "/d";
  json::Value payload = json::Value::object();
  payload["url"] = "https://a.test/x";
  payload["b"] = json::Value::array({1, 2});
  const std::vector<Case> cases = {
      {event::DownloadProgress{"x", 10, std::nullopt, 0, std::nullopt, 0},
       R"({"connections":0,"downloaded":10,"eta":null,"id":"x","size":null,"speed":0,"type":"download.progress"})",
       R"({"type":"download.progress","id":"x","downloaded":10,"size":null,"speed":0,"eta":null,"connections":0})"},
      {event::DownloadProgress{"x", 18446744073709551615ull, 18446744073709551615ull, 5, 7, 8},
       R"({"connections":8,"downloaded":18446744073709551615,"eta":7,"id":"x","size":18446744073709551615,"speed":5,"type":"download.progress"})",
       R"({"type":"download.progress","id":"x","downloaded":18446744073709551615,"size":18446744073709551615,"speed":5,"eta":7,"connections":8})"},
      {event::DownloadRemoved{"x"}, R"({"id":"x","type":"download.removed"})",
       R"({"type":"download.removed","id":"x"})"},
      {event::QueueState{-1, true}, R"({"id":-1,"running":true,"type":"queue.state"})",
       R"({"type":"queue.state","id":-1,"running":true})"},
      {event::SpeedTotal{0}, R"({"speed":0,"type":"speed.total"})", R"({"type":"speed.total","speed":0})"},
      {event::QueueFinished{1, "shutdown", 60}, R"({"action":"shutdown","id":1,"seconds":60,"type":"queue.finished"})",
       R"({"type":"queue.finished","id":1,"action":"shutdown","seconds":60})"},
      {event::QueueChanged{{Queue{1, "Main", 3, 100, "none", true, false}, Queue{2, "Night", 1, std::nullopt, "quit", false, true}}},
       R"({"queues":[{"builtin":true,"concurrency":3,"id":1,"name":"Main","on_finish":"none","running":false,"speed_limit":100},)"
       R"({"builtin":false,"concurrency":1,"id":2,"name":"Night","on_finish":"quit","running":true,"speed_limit":null}],"type":"queue.changed"})",
       R"({"type":"queue.changed","queues":[{"id":1,"name":"Main","concurrency":3,"speed_limit":100,"on_finish":"none","builtin":true,"running":false},)"
       R"({"id":2,"name":"Night","concurrency":1,"speed_limit":null,"on_finish":"quit","builtin":false,"running":true}]})"},
      {event::SettingsChanged{values},
       R"({"type":"settings.changed","values":{"download.dir":"/d","queue.main_concurrency":3}})",
       R"({"type":"settings.changed","values":{"download.dir":"/d","queue.main_concurrency":3}})"},
      {event::MediaFound{"https://a.test/v.m3u8", DownloadKind::Hls, std::nullopt, "https://a.test/"},
       R"({"kind":"hls","page_url":"https://a.test/","title":null,"type":"media.found","url":"https://a.test/v.m3u8"})",
       R"({"type":"media.found","url":"https://a.test/v.m3u8","kind":"hls","title":null,"page_url":"https://a.test/"})"},
      {event::GrabberProgress{"j", 3, 4, true}, R"({"done":true,"files":4,"job":"j","pages":3,"type":"grabber.progress"})",
       R"({"type":"grabber.progress","job":"j","pages":3,"files":4,"done":true})"},
      {event::LogEntryAdded{LogEntry{5, LogLevel::Error, "net", "m", "d"}},
       R"({"entry":{"component":"net","download_id":"d","level":"error","message":"m","ts":5},"type":"log.entry"})",
       R"({"type":"log.entry","entry":{"ts":5,"level":"error","component":"net","message":"m","download_id":"d"}})"},
      {event::QuotaWarning{90, 100, "day"}, R"({"limit":100,"type":"quota.warning","used":90,"window":"day"})",
       R"({"type":"quota.warning","used":90,"limit":100,"window":"day"})"},
      {event::ArchiveExtracted{"x", false, std::nullopt, "bad archive"},
       R"({"dir":null,"error":"bad archive","id":"x","ok":false,"type":"archive.extracted"})",
       R"({"type":"archive.extracted","id":"x","ok":false,"dir":null,"error":"bad archive"})"},
      {event::MediaConverted{"x", true, std::nullopt}, R"({"error":null,"id":"x","ok":true,"type":"media.converted"})",
       R"({"type":"media.converted","id":"x","ok":true,"error":null})"},
      {event::SmartSpeed{true, 65536}, R"({"active":true,"limit":65536,"type":"smart.speed"})",
       R"({"type":"smart.speed","active":true,"limit":65536})"},
      {event::HelpersProgress{"ffmpeg", 1, std::nullopt}, R"({"downloaded":1,"name":"ffmpeg","size":null,"type":"helpers.progress"})",
       R"({"type":"helpers.progress","name":"ffmpeg","downloaded":1,"size":null})"},
      {event::CategoryChanged{{Category{1, "n", std::nullopt, std::nullopt, "", std::nullopt, false, {}}}},
       R"({"categories":[{"builtin":false,"color":null,"dir":null,"extensions":"","icon":null,"id":1,"name":"n","rules":[]}],"type":"category.changed"})",
       R"({"type":"category.changed","categories":[{"id":1,"name":"n","icon":null,"color":null,"extensions":"","dir":null,"builtin":false,"rules":[]}]})"},
      {event::UiOpen{"add", nullptr}, R"({"payload":null,"screen":"add","type":"ui.open"})",
       R"({"type":"ui.open","screen":"add","payload":null})"},
      {event::UiOpen{"video", payload}, R"({"payload":{"b":[1,2],"url":"https://a.test/x"},"screen":"video","type":"ui.open"})",
       R"({"type":"ui.open","screen":"video","payload":{"b":[1,2],"url":"https://a.test/x"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump(event_to_json_value(c.event)), c.sorted);
    // The buffer starts with a bracket so that a writer that clears or overwrites what it was
    // given fails the comparison.
    std::string fast = "[";
    append_event_value_text(fast, c.event);
    EXPECT_EQ(fast, std::string("[") + c.sorted) << "appended after what the buffer held";
    EXPECT_EQ(event_to_json_text(c.event), c.declared);
    // Reads the expected literal, not the text just written, so the reader is tested apart from
    // the writer. The literal has to be valid JSON, as the parse result is used without a check.
    auto back = event_from_json_value(*json::parse(c.declared));
    // Stops the test here on a failed read, because the next line uses the event that was read.
    ASSERT_TRUE(back) << c.declared << ": " << back.error().message;
    EXPECT_EQ(*back, c.event) << c.declared;
  }
}

TEST(Events, DownloadEventsEmbedTheRecordInEachOrder) {
  const auto d = small_download();
  const Event added = event::DownloadAdded{d};
  const std::string text = event_to_json_text(added);
  // The record keeps its declared order inside the event, so id comes first in it and the empty
  // mirrors last; the two closing braces end the record and then the event.
  EXPECT_TRUE(text.starts_with(R"({"type":"download.added","download":{"id":)")) << text;
  EXPECT_TRUE(text.ends_with(R"("mirrors":[]}})")) << text;
  const std::string sorted = json::dump(event_to_json_value(added));
  // Sorting applies at both levels: "download" comes before "type" in the event, and in the record
  // added_at is first and url last.
  EXPECT_TRUE(sorted.starts_with(R"({"download":{"added_at":1,)")) << sorted;
  EXPECT_TRUE(sorted.ends_with(R"("url":"https://a.test/f"},"type":"download.added"})")) << sorted;
  // A copy, so that d keeps its defaults for the confirm event below. The copy gets what is harder
  // to write: a non-ASCII letter, a quote and a newline that need escapes, and a list of two.
  auto full = d;
  full.final_url = "https://b.test/\u00e9";
  full.size = 9;
  full.error_message = "bad \"quote\"\n";
  full.mirrors = {"https://m.test/1", "https://m.test/2"};
  for (const Event& e : {Event(event::DownloadAdded{full}), Event(event::DownloadUpdated{full}),
                         Event(event::DownloadConfirm{d})}) {
    std::string fast;
    append_event_value_text(fast, e);
    // The text made through json::Value serves as the expected one, which spares a literal of the
    // whole record for each event.
    EXPECT_EQ(fast, json::dump(event_to_json_value(e)));
  }

  EXPECT_EQ(event_type(Event(event::DownloadConfirm{d})), "download.confirm");
  EXPECT_EQ(event_type(Event(event::DownloadUpdated{d})), "download.updated");
  // The table above covers 17 kinds and this test the 3 that carry a Download, 20 in all. A kind
  // added to the variant fails here until the count is raised, which is the moment to give it a
  // row too.
  EXPECT_EQ(std::variant_size_v<Event>, 20u);
}

TEST(Events, ReadingRefusesUnknownKinds) {
  EXPECT_EQ(event_from_json_value(*json::parse(R"({"id":"x"})")).error().message, "missing field `type`");
  // The first 33 characters are the 16 of "unknown variant " with its blank, the 16 of the quoted
  // name and the comma. What follows the comma is left unpinned.
  EXPECT_EQ(event_from_json_value(*json::parse(R"({"type":"download.moved"})")).error().message.substr(0, 33),
            "unknown variant `download.moved`,");
  // A known type is not enough: its fields are required as well, and a missing one is reported in
  // the same words as a missing type.
  EXPECT_EQ(event_from_json_value(*json::parse(R"({"type":"speed.total"})")).error().message, "missing field `speed`");
}

}  // namespace
}  // namespace orvane::proto
