// WebVTT segments read and joined into one subtitle file: what a cue is, what is skipped, and the
// time line a timestamp map gives across segments.

#include <gtest/gtest.h>

#include "core/media/webvtt.hpp"

namespace orvane::core {
namespace {

// Feeds literal WebVTT text through parse_webvtt and checks the cues and timestamp map that come
// out, then hands lists of parsed segments to join_webvtt_segments and compares the written text
// character for character. Both tests are tables of cases that take their documents from this
// helper, which turns a refused text into a test failure. Texts that must be refused go to
// parse_webvtt directly, since a refusal here counts as an error.
WebVttDocument parsed(std::string_view text) {
  auto doc = parse_webvtt(text);
  EXPECT_TRUE(doc) << text;
  // The failed EXPECT above doesn't return, so an empty document stands in and the caller's
  // comparisons can still run.
  return doc ? *doc : WebVttDocument{};
}

TEST(WebVtt, ReadsCues) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<WebVttTimestampMap> map;
    std::vector<WebVttCue> cues;
  };
  // Cue times are in milliseconds, so 01:00:01.000 becomes 3601000. A cue lists start, end,
  // settings and text, with its text lines joined by \n whatever line ending the input used. The
  // map lists its MPEGTS value first, then the local time in milliseconds.
  const std::vector<Case> cases = {
      {"plain", "WEBVTT\n\n00:01.000 --> 00:02.500\nhello\n", {}, {{1000, 2500, "", "hello"}}},
      {"bom, crlf, id, settings, two lines",
       "\xEF\xBB\xBFWEBVTT - title\r\n\r\ncue-1\r\n01:00:00.000 --> 01:00:01.000  align:start line:0\r\na\r\nb\r\n",
       {},
       {{3600000, 3601000, "align:start line:0", "a\nb"}}},
      {"lone carriage returns", "WEBVTT\r\r00:00.000 --> 00:00.001\rx", {}, {{0, 1, "", "x"}}},
      {"map in either order", "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:01.000,MPEGTS:900000\n\n00:01.000 --> 00:02.000\nx\n",
       WebVttTimestampMap{900000, 1000}, {{1000, 2000, "", "x"}}},
      {"note, style and a bad timing line skipped",
       "WEBVTT\n\nNOTE a --> b\nsaid\n\nSTYLE\n::cue {}\n\n00:61.000 --> 00:62.000\nbad seconds\n\n00:01.000 --> 00:00.500\n"
       "backwards\n\n0:01.000 --> 00:02.000\none-digit minutes\n\n00:03.000 --> 00:04.000\nkept\n",
       {},
       {{3000, 4000, "", "kept"}}},
      {"an arrow line starts the next cue", "WEBVTT\n\n00:01.000 --> 00:02.000\na\n00:03.000 --> 00:04.000\nb\n", {},
       {{1000, 2000, "", "a"}, {3000, 4000, "", "b"}}},
      {"a cue right after the signature", "WEBVTT\n00:01.000 --> 00:02.000\na\n", {}, {{1000, 2000, "", "a"}}},
      {"a bad map is no map", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:-5,LOCAL:00:00:00.000\n\n", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = parsed(c.text);
    EXPECT_EQ(doc.timestamp_map, c.map);
    EXPECT_EQ(doc.cues, c.cues);
  }
  // The signature must stand at the very start and be a whole word: WEBVTTX and a leading space
  // are refused, though the byte order mark in the table above is accepted.
  for (const std::string_view bad : {"", "WEBVT", "WEBVTTX\n", "#EXTM3U\nWEBVTT\n", " WEBVTT"}) {
    EXPECT_FALSE(parse_webvtt(bad)) << bad;
  }
}

// Packagers restart cue times in every segment (a map per segment) or write running times (the
// same map, or none): both give one time line that starts with the first segment's times.
TEST(WebVtt, JoinsSegmentsOnOneTimeLine) {
  struct Case {
    const char* name;
    std::vector<std::string_view> segments;
    std::string joined;
  };
  // MPEGTS counts 90000 ticks a second. In the first case the maps differ by 180000 ticks, or 2000
  // ms, so the second segment's 00:00.500 is written as 00:00:02.500. In the wrap case the first
  // value lies 4000 ticks below 2^33, so 86000 is 90000 ticks further on, one second. In the last
  // case the second map moves times back by 10 s: the cue at 4 to 9 s falls wholly before 0, and
  // 9.5 to 12 s becomes 0 to 2 s.
  const std::vector<Case> cases = {
      {"restarted times",
       {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\n\n00:00.500 --> 00:01.500\nfirst\n",
        "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:1080000,LOCAL:00:00:00.000\n\n00:00.500 --> 00:01.500\nsecond\n"},
       "WEBVTT\n\n00:00:00.500 --> 00:00:01.500\nfirst\n\n00:00:02.500 --> 00:00:03.500\nsecond\n\n"},
      {"running times, a cue repeated across the boundary written once",
       {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:10.000\n\n00:10.500 --> 00:12.500 align:end\nlong\n",
        "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:1080000,LOCAL:00:00:12.000\n\n00:10.500 --> 00:12.500 align:end\nlong\n\n"
        "00:13.000 --> 00:13.500\nnext\n"},
       "WEBVTT\n\n00:00:10.500 --> 00:00:12.500 align:end\nlong\n\n00:00:13.000 --> 00:00:13.500\nnext\n\n"},
      {"the clock wraps", {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:8589930592,LOCAL:00:00:00.000\n\n00:00.000 --> 00:01.000\na\n",
                           "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:86000,LOCAL:00:00:00.000\n\n00:00.000 --> 00:01.000\nb\n"},
       "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\na\n\n00:00:01.000 --> 00:00:02.000\nb\n\n"},
      {"no maps: times kept, an empty segment adds nothing",
       {"WEBVTT\n\n00:01.000 --> 00:02.000\na\n", "WEBVTT\n", "WEBVTT\n\n00:03.000 --> 00:04.000\nb\n"},
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\na\n\n00:00:03.000 --> 00:00:04.000\nb\n\n"},
      {"a segment without a map keeps the last shift; times before 0 are cut",
       {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\n\n00:01.000 --> 00:02.000\na\n",
        "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:10.000\n\n00:04.000 --> 00:09.000\ngone\n\n"
        "00:09.500 --> 00:12.000\ncut\n",
        "WEBVTT\n\n00:13.000 --> 00:14.000\ncarried\n"},
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\na\n\n00:00:00.000 --> 00:00:02.000\ncut\n\n"
       "00:00:03.000 --> 00:00:04.000\ncarried\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WebVttDocument> docs;
    for (const auto text : c.segments) docs.push_back(parsed(text));
    const auto joined = join_webvtt_segments(docs);
    EXPECT_EQ(joined, c.joined);
    EXPECT_TRUE(parse_webvtt(joined));
  }
}

}  // namespace
}  // namespace orvane::core
