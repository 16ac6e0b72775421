/*
 * Pins the JSON form of a media record in both directions. Filled records are dumped and compared
 * byte for byte, one written value is read back and compared with its source, and hand-written
 * objects probe which members the reader insists on. Failures are matched by their full message,
 * so rewording a reader error breaks these tests.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "proto/media.hpp"

namespace orvane::proto {
namespace {

TEST(MediaInfo, WrittenWithEveryMemberAndNulls) {
  MediaInfo info;
  info.title = "Clip";
  info.webpage_url = "https://v.test/w?v=1";
  info.extractor = "generic";
  MediaFormat f;
  f.id = "137";
  f.ext = "mp4";
  f.kind = MediaFormatKind::Video;
  f.height = 1080;
  // NaN has no JSON number; the expected text shows it written as null, the same as an unset
  // member.
  f.fps = std::nan("");
  f.tbr = 4400.5;
  f.size = 123;
  f.protocol = "https";
  info.formats.push_back(f);
  info.subtitles.push_back({"en", "English", true, {"vtt", "srt"}});
  EXPECT_EQ(json::dump(json::to_json_value(info)),
            R"({"drm":false,"duration":null,"extractor":"generic","formats":[{"acodec":null,"ext":"mp4","fps":null,)"
            R"("height":1080,"id":"137","kind":"video","note":null,"protocol":"https","size":123,"size_approx":false,)"
            R"("tbr":4400.5,"vcodec":null}],"is_live":false,"playlist":null,"subtitles":[{"auto":true,"exts":["vtt","srt"],)"
            R"("lang":"en","name":"English"}],"thumbnail":null,"title":"Clip","uploader":null,"webpage_url":"https://v.test/w?v=1"})");

  // Emptied lists are still written as [], not left out. Clearing the formats also drops the NaN,
  // which equals nothing and would defeat the memberwise comparison after the round trip.
  info.formats.clear();
  info.subtitles.clear();
  info.playlist = MediaPlaylist{"PL1", "List", {{1, "a", "https://v.test/a", "A", 12.5, std::nullopt}}};
  EXPECT_EQ(json::dump(json::to_json_value(info)),
            R"({"drm":false,"duration":null,"extractor":"generic","formats":[],"is_live":false,"playlist":{"entries":[)"
            R"({"duration":12.5,"id":"a","index":1,"thumbnail":null,"title":"A","url":"https://v.test/a"}],"id":"PL1",)"
            R"("title":"List"},"subtitles":[],"thumbnail":null,"title":"Clip","uploader":null,"webpage_url":"https://v.test/w?v=1"})");
  auto back = json::read_record<MediaInfo>(json::to_json_value(info));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, info);
}

TEST(MediaInfo, ReaderPresence) {
  struct Case {
    const char* json;
    const char* message;
  };
  // An empty message marks the row that must be read. Each failing row departs from it in one
  // place, so the message can have only one cause.
  const std::vector<Case> cases = {
      {R"({"title":"t","webpage_url":"w","extractor":"e","formats":[],"subtitles":[],"drm":false})", ""},
      {R"({"title":"t","webpage_url":"w","extractor":"e","formats":[],"subtitles":[]})", "missing field `drm`"},
      {R"({"title":"t","webpage_url":"w","extractor":"e","formats":[{"id":"1","ext":"mp4","kind":"Both","size_approx":false,"protocol":"p"}],"subtitles":[],"drm":false})",
       "unknown variant `Both`, expected one of `video`, `audio`, `both`"},
      {R"({"title":"t","webpage_url":"w","extractor":"e","formats":[{"id":"1","ext":"mp4","kind":"both","protocol":"p"}],"subtitles":[],"drm":false})",
       "missing field `size_approx`"},
      {R"({"title":"t","webpage_url":"w","extractor":"e","formats":[],"subtitles":[{"lang":"en","exts":[]}],"drm":false})",
       "missing field `auto`"},
      {R"({"title":"t","webpage_url":"w","extractor":"e","formats":[],"subtitles":[],"drm":false,"playlist":{"id":"p","title":"t"}})",
       "missing field `entries`"},
  };
  for (const auto& c : cases) {
    auto r = json::read_record<MediaInfo>(*json::parse(c.json));
    // Success gives an empty text on the left, so a single comparison covers both outcomes.
    EXPECT_EQ(r ? "" : r.error().message, c.message) << c.json;
  }
  auto lean = json::read_record<MediaInfo>(
      *json::parse(R"({"title":"t","webpage_url":"w","extractor":"e","formats":[],"subtitles":[],"drm":true})"));
  ASSERT_TRUE(lean);
  EXPECT_FALSE(lean->is_live);
  EXPECT_FALSE(lean->playlist);
  // Repeated keys are refused while parsing, and only because the option asks for it; the record
  // reader never runs here.
  auto dup = json::parse(R"({"title":"t","title":"u"})", {.reject_duplicate_keys = true});
  EXPECT_EQ(dup.error().message, "duplicate field `title`");
}

}  // namespace
}  // namespace orvane::proto
