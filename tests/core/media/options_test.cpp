/*
 * Checks three parts of media option handling against literal values: the JSON form of
 * MediaOptions, the filling of absent fields from settings, and the expansion of playlist item
 * ranges. Text passes through to_json_text and from_json_text, while resolve_media_options takes
 * settings and the given options and returns the merged options. Table-driven tests label the
 * running row with SCOPED_TRACE and use ASSERT before opening a result, so a failed ASSERT also
 * skips the rows after it. The tests share only the constant kDefaults, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/media/options.hpp"
#include "tests/core/media/fake_settings.hpp"

namespace orvane::core {
namespace {

using proto::MediaOptions;
using test::FakeSettings;

TEST(MediaOptionsText, AllElevenKeysInFieldOrderWithNullsAndReadsBack) {
  MediaOptions o;
  o.quality = 720;
  o.subs = std::vector<std::string>{"en", "de"};
  o.embed_subs = false;
  o.clip_start = 12.5;
  // The quotes inside the value force the writer to escape them, and reading the text back has to
  // undo that.
  o.format_id = "137+\"140\"";
  const auto text = o.to_json_text();
  EXPECT_EQ(text,
            R"({"format_id":"137+\"140\"","quality":720,"audio_only":null,"subs":["en","de"],"container":null,)"
            R"("embed_thumbnail":null,"embed_metadata":null,"embed_subs":false,"live_from_start":null,)"
            R"("clip_start":12.5,"clip_end":null})");
  // Comparing the whole object shows that null reads back as an absent field, while the false in
  // embed_subs stays a value of its own.
  EXPECT_EQ(MediaOptions::from_json_text(text), o);
  EXPECT_EQ(MediaOptions().to_json_text(),
            R"({"format_id":null,"quality":null,"audio_only":null,"subs":null,"container":null,)"
            R"("embed_thumbnail":null,"embed_metadata":null,"embed_subs":null,"live_from_start":null,)"
            R"("clip_start":null,"clip_end":null})");
}

TEST(MediaOptionsText, ReadsObjectsAndArrays) {
  struct Case {
    const char* text;
    MediaOptions want;
  };
  // Unknown keys are skipped with their nested value, and key order is free. Null means absent,
  // but [] is a list that is present and empty, and quality 0 is a value too. An array is read by
  // position: its sixth element, true, lands in embed_thumbnail. 4294967295 is the largest u32.
  const std::vector<Case> cases = {
      {R"(  {"clip_end":30,"quality":0,"unknown":{"a":[1]},"container":"mkv"} )",
       {.quality = 0, .container = "mkv", .clip_end = 30.0}},
      {R"({"quality":null,"subs":[]})", {.subs = std::vector<std::string>{}}},
      {R"(["f",null,"mp3",null,null,true,null,null,false,1.5,null])",
       {.format_id = "f", .audio_only = "mp3", .embed_thumbnail = true, .live_from_start = false, .clip_start = 1.5}},
      {R"({"quality":4294967295})", {.quality = 4294967295u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = MediaOptions::from_json_text(c.text);
    // The message is evaluated only when the assertion fails, so error() is not touched on a good
    // result.
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, c.want);
  }
}

TEST(MediaOptionsText, RefusesWithTheReadersMessage) {
  struct Case {
    const char* text;
    const char* message_part;
  };
  // The array form needs exactly eleven elements: two are too few, and twelve are refused even
  // when all are null. 4294967296 is one past the u32 range. Text after the closing brace is an
  // error, unlike the trailing space accepted above.
  const std::vector<Case> cases = {
      {R"({"quality":720,"quality":1080})", "duplicate field `quality`"},
      {R"({"quality":1080.5})", "expected u32"},
      {R"({"quality":-1})", "expected u32"},
      {R"({"quality":4294967296})", "expected u32"},
      {R"({"subs":"en"})", "invalid type"},
      {R"({"embed_subs":"yes"})", "invalid type"},
      {R"(["f",null])", "struct MediaOptions with 11 elements"},
      {R"([null,null,null,null,null,null,null,null,null,null,null,null])", "fewer elements in array"},
      {R"({"quality":1} x)", "line 1"},
      {R"("text")", "struct MediaOptions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = MediaOptions::from_json_text(c.text);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find(c.message_part), std::string::npos) << read.error().message;
  }
}

TEST(MediaOptionsText, MatchFieldIsExact) {
  EXPECT_EQ(MediaOptions::match_field("format_id"), 0u);
  EXPECT_EQ(MediaOptions::match_field("clip_end"), 10u);
  // Valid indexes run from 0 to 10, so 11, the number of fields, doubles as "no match". Adding a
  // field moves this value.
  EXPECT_EQ(MediaOptions::match_field("Quality"), 11u);
  EXPECT_EQ(MediaOptions::match_field("quality "), 11u);
  EXPECT_EQ(MediaOptions::match_field(""), 11u);
}

// "ask" is not a number, so these defaults leave quality absent.
const FakeSettings kDefaults{
    {"media.default_quality", "ask"},     {"media.container", "mp4"},    {"media.subtitle_langs", {"ar", "en"}},
    {"media.embed_subs", true},           {"media.embed_thumbnail", true}, {"media.embed_metadata", true},
};

TEST(ResolveMediaOptions, GivenFieldsStayAndTheRestComeFromSettings) {
  // An empty list and false count as given, so they must win over the "ar", "en" and true in the
  // settings.
  const auto got = resolve_media_options(kDefaults, {.quality = 720, .subs = std::vector<std::string>{},
                                                     .embed_subs = false});
  EXPECT_EQ(got, (MediaOptions{.quality = 720, .subs = std::vector<std::string>{}, .container = "mp4",
                               .embed_thumbnail = true, .embed_metadata = true, .embed_subs = false}));
  // Nothing fills the audio format, the live start or the clip.
  const auto empty = resolve_media_options(kDefaults, {});
  EXPECT_EQ(empty, (MediaOptions{.subs = std::vector<std::string>{"ar", "en"}, .container = "mp4",
                                 .embed_thumbnail = true, .embed_metadata = true, .embed_subs = true}));
}

TEST(ResolveMediaOptions, DefaultQualitySetting) {
  struct Case {
    json::Value setting;
    MediaOptions given;
    std::optional<std::uint32_t> want;
  };
  // A sign or leading zero is accepted and read as decimal, but a leading space is not trimmed.
  // The setting must be a text: the number 720 is ignored just like null.
  const std::vector<Case> cases = {
      {"1080", {}, 1080},
      {"+720", {}, 720},
      {"0720", {}, 720},
      {"ask", {}, std::nullopt},
      {"best", {}, std::nullopt},
      {"", {}, std::nullopt},
      {" 720", {}, std::nullopt},
      {"4294967296", {}, std::nullopt},
      {720, {}, std::nullopt},
      {nullptr, {}, std::nullopt},
      // A chosen format is not narrowed by the default quality.
      {"1080", {.format_id = "22"}, std::nullopt},
      {"1080", {.quality = 480}, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dump(c.setting));
    const FakeSettings settings{{"media.default_quality", c.setting}};
    EXPECT_EQ(resolve_media_options(settings, c.given).quality, c.want);
  }
}

TEST(ResolveMediaOptions, SettingsOfTheWrongTypeLeaveFieldsAbsent) {
  // The fallback differs by field: flags are not converted from "true" or 1 and stay absent, while
  // a bad language setting gives an empty list that is present.
  const FakeSettings settings{{"media.container", ""},
                              {"media.subtitle_langs", "en"},
                              {"media.embed_subs", "true"},
                              {"media.embed_thumbnail", 1}};
  const auto got = resolve_media_options(settings, {});
  EXPECT_EQ(got.container, "");  // an empty text is still a text
  EXPECT_EQ(got.subs, std::vector<std::string>{});
  EXPECT_EQ(got.embed_subs, std::nullopt);
  EXPECT_EQ(got.embed_thumbnail, std::nullopt);
  // One entry that is not a text voids the whole list, so "en" is lost as well.
  EXPECT_EQ(subtitle_langs_setting(FakeSettings{{"media.subtitle_langs", {"en", 3}}}), std::vector<std::string>{});
  EXPECT_EQ(subtitle_langs_setting(kDefaults), (std::vector<std::string>{"ar", "en"}));
}

TEST(PlaylistItems, ReadsPiecesInOrder) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> want;
  };
  // Blank pieces between commas are skipped, so a text with nothing else gives an empty list and
  // no error. Ranges include both ends, and order and repeats are kept: "3,1,3" gives three
  // entries. Trimming also covers the Unicode spaces U+00A0 and U+3000.
  const std::vector<Case> cases = {
      {"", {}},
      {" , ,, ", {}},
      {"1-3,7", {1, 2, 3, 7}},
      {"2 - 4 , ,9", {2, 3, 4, 9}},
      {"3,1,3", {3, 1, 3}},
      {"+5", {5}},
      {"4294967295", {4294967295u}},
      {"\u00a05\u3000", {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_playlist_items(c.text);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.want);
  }
  // This pins the size limit from the accepted side; "1-10002" is refused in the next test.
  const auto longest = parse_playlist_items("1-10001");
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 10001u);
  EXPECT_EQ(longest->back(), 10001u);
}

TEST(PlaylistItems, RefusesTheWholeText) {
  // A good first piece does not save the text. The last row has a range ending on the largest u32,
  // where a 32-bit counter tested with <= would wrap to 0 and never stop.
  for (const char* text : {"0", "1,0-2", "4-2", "-3", "3-", "1-2-3", "1,a", "+", "-", "1-10002", "4294967296",
                           "1 2", "4294967294-4294967295,x"}) {
    SCOPED_TRACE(text);
    const auto got = parse_playlist_items(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "invalid");
    // The error quotes the entire input, so "1,a" is reported in full and not just as "a".
    EXPECT_EQ(got.error().display(), std::string("invalid playlist items: ") + text);
  }
}

}  // namespace
}  // namespace orvane::core
