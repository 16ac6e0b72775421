// The DASH reader: templates, durations, byte ranges, and whole manifests into tracks.

#include <gtest/gtest.h>

#include "core/streams/dash.hpp"
#include "tests/core/streams/plan_print.hpp"

namespace orvane::test {
namespace {

using core::streams::ByteRange;
using core::streams::StreamTrack;

// Folder that the test manifest sits in. A relative address such as a.mp4 resolves to kBase plus
// a.mp4, and summary cuts the same prefix off again, so the expected strings stay short. The
// trailing slash matters to both steps: without it the file name would run into the folder's name.
const std::string kBase = "http://cdn.test/d/";
// Must stay below kBase, because variables at namespace scope in one file are initialized in the
// order of their definitions. Its last part shows up in one expected result: a representation with
// no segment information plays the manifest's own address, printed as manifest.mpd.
const base::Url kManifest = test_url(kBase + "manifest.mpd");

// Pins how names between dollar signs are filled. The width in %05d is a minimum, so number 3
// becomes 00003 while $Time%03d$ leaves 90000 at its five digits. RepresentationID ignores a
// width, and a width that can't be read, as in %0xd, means no padding. A doubled dollar sign
// stands for one, and an unknown name stays in place but loses its width. A name without its
// closing dollar sign is still filled, so a$Number gives a3, yet a lone dollar sign at the end is
// kept.
TEST(DashTemplateTest, Table) {
  struct Case {
    std::string pattern;
    std::string filled;  // id "v1", bandwidth 800000, number 3, time 90000
  };
  const std::vector<Case> cases = {
      {"seg-$Number%05d$.m4s", "seg-00003.m4s"},
      {"seg-$Number$.m4s", "seg-3.m4s"},
      {"$RepresentationID$/$Time$.m4s", "v1/90000.m4s"},
      {"$RepresentationID%05d$/x", "v1/x"},
      {"$Bandwidth%010d$", "0000800000"},
      {"$Time%03d$", "90000"},
      {"$Number%05ddd$", "00003"},
      {"$Number%0xd$", "3"},
      {"cost$$5", "cost$5"},
      {"$Unknown$-$Unknown%05d$", "$Unknown$-$Unknown$"},
      {"a$Number", "a3"},
      {"a$", "a$"},
      {"$Number%070000d$", "3"},
      {"plain.mp4", "plain.mp4"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The same four values go into every row, so two results differ only through their patterns.
    // Rows have no name of their own; the pattern in the message tells which one failed.
    EXPECT_EQ(core::streams::fill_dash_template(c.pattern, "v1", 800000, 3, 90000), c.filled) << c.pattern;
  }
  // A width of 65535 is still honoured and pads the number 7 to 65535 characters, whereas the
  // table's row with 70000 gets no padding at all. Comparing the size instead of the text keeps a
  // failure message short.
  EXPECT_EQ(core::streams::fill_dash_template("$Number%065535d$", "v", 0, 7, 0).size(), 65535u);
}

// Days, hours, minutes and seconds add up: PT1H2M3.5S is 3600 + 120 + 3.5 = 3723.5, and P0.5D is
// half of 86400. Years, months and weeks have no fixed place in that sum: P1Y2M3W reads as 0, but
// P1Y2D, where they stand before a day count, is refused. Text after a complete duration is
// ignored, as in PT5Sjunk. A unit without a number, a second decimal point, a lower-case p,
// infinity and a number too large for a double are refused as well.
TEST(DashDurationTest, Table) {
  struct Case {
    std::string text;
    // Empty means the text is refused, which is not the same as zero: PT is a valid duration of 0
    // seconds, while PTS and the empty string have no value.
    std::optional<double> seconds;
  };
  const std::vector<Case> cases = {
      {"PT1H2M3.5S", 3723.5},
      {"P1DT1S", 86401},
      {"P0.5D", 43200},
      {"P1Y", 0},
      {"P1Y2M3W", 0},
      {"PT", 0},
      {"PT10S", 10},
      {"PT1M30S", 90},
      {"PT0.25S", 0.25},
      {"PT5Sjunk", 5},
      {"PTS", std::nullopt},
      {"PT1.2.3S", std::nullopt},
      {"P1Y2D", std::nullopt},
      {"pT10S", std::nullopt},
      {"T10S", std::nullopt},
      {"", std::nullopt},
      {"PTinfS", std::nullopt},
      {"PT1e400S", std::nullopt},
  };
  // The comparison is exact, without a tolerance. That works because the expected fractions, such
  // as 3723.5 and 0.25, have exact binary forms; a row like PT0.1S would depend on how the parser
  // rounds.
  for (const auto& c : cases) EXPECT_EQ(core::streams::parse_iso8601_duration(c.text), c.seconds) << c.text;
}

// The text names the first and the last byte, both included, while ByteRange holds an offset and a
// length, so 100-199 becomes offset 100 and length 199 - 100 + 1 = 100. Both ends are required,
// spaces are refused and a plus sign is accepted. The two rows ending in 18446744073709551615 mark
// the overflow: from byte 0 the length would be 2^64, one more than 64 bits can hold, but from
// byte 1 it is exactly the largest value that fits.
TEST(DashByteRangeTest, Table) {
  struct Case {
    std::string text;
    std::optional<ByteRange> range;
  };
  const std::vector<Case> cases = {
      {"100-199", ByteRange{100, 100}},
      {"0-0", ByteRange{0, 1}},
      {"+5-+9", ByteRange{5, 5}},
      {"200-100", std::nullopt},
      {"100-", std::nullopt},
      {"-100", std::nullopt},
      {"100", std::nullopt},
      {"1 - 2", std::nullopt},
      {"0-18446744073709551615", std::nullopt},
      {"1-18446744073709551615", ByteRange{1, 18446744073709551615ull}},
      {"", std::nullopt},
  };
  // An empty result also has a use in whole manifests: a SegmentURL whose mediaRange is 200-100 is
  // kept as a segment without a range, not dropped, as the segment list case further down expects.
  for (const auto& c : cases) EXPECT_EQ(core::streams::read_dash_byte_range(c.text), c.range) << c.text;
}

// Each track as "video mp4: a | b[100+100] | ...", addresses shown relative to the manifest's folder.
std::vector<std::string> summary(const std::vector<StreamTrack>& tracks) {
  // One line per track, in the order the parser returned them, so the comparison also checks
  // whether video or audio comes first.
  std::vector<std::string> lines;
  for (const auto& track : tracks) {
    std::string line = std::string(track.audio ? "audio " : "video ") + std::string(track.container) + ":";
    for (std::size_t i = 0; i < track.segments.size(); ++i) {
      const auto& s = track.segments[i];
      // The first segment follows the colon after a space and later ones follow a bar. A track
      // without segments therefore ends at its colon.
      line += i == 0 ? " " : " | ";
      // An address outside the manifest's folder is printed in full. The case with base URLs at
      // every level relies on this to show that another host was taken over from the manifest.
      line += s.url.starts_with(kBase) ? s.url.substr(kBase.size()) : s.url;
      // The second number is a length, not the last byte: a mediaRange of 5-5 prints as [5+1].
      if (s.range) line += "[" + std::to_string(s.range->offset) + "+" + std::to_string(s.range->length) + "]";
    }
    lines.push_back(line);
  }
  return lines;
}

// Wraps a body in an MPD root with the DASH namespace as its default, so the elements inside need
// no prefix. Both arguments are pasted in without escaping and must already be well-formed XML.
// With empty attributes the presentation has no duration, which makes the length of a period
// unknown unless the period gives its own.
std::string mpd(const std::string& attributes, const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" " + attributes + ">" + body + "</MPD>";
}

// One manifest and what parsing it should give. The name is what a failure prints, since the
// manifest text would be too long to tell rows apart.
struct ManifestCase {
  std::string name;
  // A complete document. Rows that need a namespace prefix on the root, a document type
  // declaration, another root element or broken XML spell it out by hand, because mpd can't
  // produce those.
  std::string text;
  // Highest video height to accept; empty means no limit. With 720 the choice among 480, 720 and
  // 1080 falls on 720. Audio isn't bound by it: the 128000 track wins over the 64000 one.
  std::optional<std::uint32_t> max_height;
  // Either ok or the text of the error, as the outcome helper prints it. Where two reasons apply,
  // the row fixes which one is reported: a dynamic manifest that also has ContentProtection is
  // live_stream, not drm_protected.
  std::string outcome;
  // Expected lines from summary, left empty in the rows that fail, because the loop below doesn't
  // look at tracks then.
  std::vector<std::string> tracks;
};

// Opens an adaptation set and leaves it open: whatever is appended has to close it with
// </AdaptationSet>, or the case turns into a test of broken XML.
const std::string kVideo = "<AdaptationSet mimeType=\"video/mp4\">";

// Follows a manifest from its text to the tracks a download would fetch. Periods are joined end to
// end into at most one video and one audio track in these cases, and the first period decides the
// order and the container: a webm period after an mp4 one is appended to the track still called
// mp4. Template attributes are inherited one by one from period to set to representation, but a
// timeline isn't: a representation with its own template and a duration ignores the timeline of
// its set.
TEST(DashManifestTest, Table) {
  // Rows with times can be worked out by hand. With timescale 2, d=4 lasts 2 seconds, so r=-1 in a
  // 10 second period gives 5 segments, at 0, 4, 8, 12 and 16. A duration of 4 in 10 seconds gives
  // 2.5, rounded up to 3. In the 5 second presentation the first period ends where the next
  // starts, at 3, the second runs to 5 and the third has its own duration of 1, hence 3, 2 and 1
  // segments. An S without t continues where the previous one ended.
  const std::vector<ManifestCase> cases = {
      {"live comes before DRM",
       mpd("type=\"dynamic\"", "<ContentProtection/><Period>" + kVideo + "<Representation/></AdaptationSet></Period>"),
       std::nullopt, "live_stream", {}},
      {"one protected representation protects the manifest",
       mpd("type=\"static\"", "<Period>" + kVideo + "<Representation id=\"a\"/><Representation id=\"b\">"
                              "<ContentProtection schemeIdUri=\"x\"/></Representation></AdaptationSet></Period>"),
       std::nullopt, "drm_protected", {}},
      {"prefixed protection counts too",
       "<m:MPD xmlns:m=\"urn:mpeg:dash:schema:mpd:2011\"><m:Period><m:AdaptationSet><m:Representation>"
       "<c:ContentProtection xmlns:c=\"urn:c\"/></m:Representation></m:AdaptationSet></m:Period></m:MPD>",
       std::nullopt, "drm_protected", {}},
      {"contentType wins over the MIME type",
       mpd("", "<Period><AdaptationSet contentType=\"audio\"><Representation mimeType=\"video/mp4\">"
               "<BaseURL>a.mp4</BaseURL></Representation></AdaptationSet></Period>"),
       std::nullopt, "ok", {"audio m4a: a.mp4"}},
      {"the set's MIME type for a representation without one",
       mpd("", "<Period><AdaptationSet mimeType=\"audio/webm\"><Representation><BaseURL>a.webm</BaseURL>"
               "</Representation></AdaptationSet></Period>"),
       std::nullopt, "ok", {"audio webm: a.webm"}},
      {"the height limit picks the video; audio by bandwidth whatever the limit",
       mpd("", "<Period>" + kVideo +
                   "<Representation height=\"480\"><BaseURL>480.mp4</BaseURL></Representation>"
                   "<Representation height=\"720\"><BaseURL>720.mp4</BaseURL></Representation>"
                   "<Representation height=\"1080\"><BaseURL>1080.mp4</BaseURL></Representation></AdaptationSet>"
                   "<AdaptationSet mimeType=\"audio/mp4\">"
                   "<Representation bandwidth=\"128000\"><BaseURL>128.m4a</BaseURL></Representation>"
                   "<Representation bandwidth=\"64000\"><BaseURL>64.m4a</BaseURL></Representation>"
                   "</AdaptationSet></Period>"),
       720, "ok", {"video mp4: 720.mp4", "audio m4a: 128.m4a"}},
      {"text and image sets are skipped; equal audio bandwidths take the last",
       mpd("", "<Period><AdaptationSet contentType=\"text\"><Representation/></AdaptationSet>"
               "<AdaptationSet mimeType=\"image/jpeg\"><Representation/></AdaptationSet>"
               "<AdaptationSet mimeType=\"audio/mp4\"><Representation bandwidth=\"5\"><BaseURL>1.m4a</BaseURL>"
               "</Representation><Representation bandwidth=\"+5\"><BaseURL>2.m4a</BaseURL></Representation>"
               "</AdaptationSet></Period>"),
       std::nullopt, "ok", {"audio m4a: 2.m4a"}},
      {"a numbered template with a start number",
       mpd("mediaPresentationDuration=\"PT8S\"",
           "<Period>" + kVideo + "<Representation id=\"v\" bandwidth=\"9\"><SegmentTemplate startNumber=\"3\" "
           "duration=\"4\" initialization=\"$RepresentationID$/init.mp4\" media=\"$RepresentationID$/seg-$Number%05d$.m4s\"/>"
           "</Representation></AdaptationSet></Period>"),
       std::nullopt, "ok", {"video mp4: v/init.mp4 | v/seg-00003.m4s | v/seg-00004.m4s"}},
      {"a timeline with repeats and a running time",
       mpd("", "<Period>" + kVideo + "<Representation><SegmentTemplate startNumber=\"5\" media=\"$Number$-$Time$\">"
               "<SegmentTimeline><S t=\"0\" d=\"10\" r=\"2\"/><S d=\"5\"/></SegmentTimeline></SegmentTemplate>"
               "</Representation></AdaptationSet></Period>"),
       std::nullopt, "ok", {"video mp4: 5-0 | 6-10 | 7-20 | 8-30"}},
      {"a timeline whose t jumps ahead; unreadable t and r fall back",
       mpd("", "<Period>" + kVideo + "<Representation><SegmentTemplate media=\"$Time$\">"
               "<SegmentTimeline><S t=\"100\" d=\"1\"/><S t=\"x\" d=\"2\" r=\"y\"/><S t=\"500\" d=\"3\" r=\"+1\"/>"
               "</SegmentTimeline></SegmentTemplate></Representation></AdaptationSet></Period>"),
       std::nullopt, "ok", {"video mp4: 100 | 101 | 500 | 503"}},
      {"r=-1 runs to the period's end",
       mpd("mediaPresentationDuration=\"PT10S\"",
           "<Period>" + kVideo + "<Representation><SegmentTemplate timescale=\"2\" media=\"$Time$\">"
           "<SegmentTimeline><S d=\"4\" r=\"-1\"/></SegmentTimeline></SegmentTemplate></Representation>"
           "</AdaptationSet></Period>"),
       std::nullopt, "ok", {"video mp4: 0 | 4 | 8 | 12 | 16"}},
      {"r=-1 in a period of unknown length is one segment",
       mpd("", "<Period>" + kVideo + "<Representation><SegmentTemplate timescale=\"2\" media=\"$Time$\">"
               "<SegmentTimeline><S d=\"4\" r=\"-1\"/></SegmentTimeline></SegmentTemplate></Representation>"
               "</AdaptationSet></Period>"),
       std::nullopt, "ok", {"video mp4: 0"}},
      {"r=-1 already past the end gives none",
       mpd("mediaPresentationDuration=\"PT2S\"",
           "<Period>" + kVideo + "<Representation><SegmentTemplate media=\"$Time$\">"
           "<SegmentTimeline><S t=\"5\" d=\"1\" r=\"-1\"/><S d=\"1\"/></SegmentTimeline></SegmentTemplate>"
           "</Representation></AdaptationSet></Period>"),
       std::nullopt, "ok", {"video mp4: 5"}},
      {"a duration template rounds the count up",
       mpd("mediaPresentationDuration=\"PT10S\"",
           "<Period>" + kVideo + "<Representation><SegmentTemplate duration=\"4\" timescale=\"1\" "
           "initialization=\"i\" media=\"$Number$\"/></Representation></AdaptationSet></Period>"),
       std::nullopt, "ok", {"video mp4: i | 1 | 2 | 3"}},
      {"two periods without start or duration each last the whole presentation",
       mpd("mediaPresentationDuration=\"PT2S\"",
           "<Period>" + kVideo + "<Representation><SegmentTemplate duration=\"1\" media=\"a$Number$\"/>"
           "</Representation></AdaptationSet></Period><Period>" + kVideo +
           "<Representation><SegmentTemplate duration=\"1\" media=\"b$Number$\"/></Representation></AdaptationSet>"
           "</Period>"),
       std::nullopt, "ok", {"video mp4: a1 | a2 | b1 | b2"}},
      {"period ends from the next start and from the presentation",
       mpd("mediaPresentationDuration=\"PT5S\"",
           "<Period start=\"PT0S\">" + kVideo + "<Representation><SegmentTemplate duration=\"1\" media=\"a$Number$\"/>"
           "</Representation></AdaptationSet></Period><Period start=\"PT3S\">" + kVideo +
           "<Representation><SegmentTemplate duration=\"1\" media=\"b$Number$\"/></Representation></AdaptationSet>"
           "</Period><Period duration=\"PT1S\">" + kVideo +
           "<Representation><SegmentTemplate duration=\"1\" media=\"c$Number$\"/></Representation></AdaptationSet>"
           "</Period>"),
       std::nullopt, "ok", {"video mp4: a1 | a2 | a3 | b1 | b2 | c1"}},
      {"audio first when the first period has only audio",
       mpd("", "<Period><AdaptationSet mimeType=\"audio/mp4\"><Representation><BaseURL>a1.m4a</BaseURL>"
               "</Representation></AdaptationSet></Period><Period>" + kVideo +
               "<Representation><BaseURL>v2.mp4</BaseURL></Representation></AdaptationSet>"
               "<AdaptationSet mimeType=\"audio/mp4\"><Representation><BaseURL>a2.m4a</BaseURL></Representation>"
               "</AdaptationSet></Period>"),
       std::nullopt, "ok", {"audio m4a: a1.m4a | a2.m4a", "video mp4: v2.mp4"}},
      {"the first period's container stays",
       mpd("", "<Period>" + kVideo + "<Representation><BaseURL>1.mp4</BaseURL></Representation></AdaptationSet>"
               "</Period><Period><AdaptationSet mimeType=\"video/webm\"><Representation><BaseURL>2.webm</BaseURL>"
               "</Representation></AdaptationSet></Period>"),
       std::nullopt, "ok", {"video mp4: 1.mp4 | 2.webm"}},
      {"a segment list with ranges",
       mpd("", "<Period>" + kVideo + "<Representation><BaseURL>all.mp4</BaseURL><SegmentList duration=\"9\">"
               "<Initialization range=\"0-99\"/><SegmentURL mediaRange=\"100-199\"/>"
               "<SegmentURL mediaRange=\"200-100\"/><SegmentURL media=\"x.m4s\" mediaRange=\"5-5\"/>"
               "</SegmentList></Representation></AdaptationSet></Period>"),
       std::nullopt, "ok", {"video mp4: all.mp4[0+100] | all.mp4[100+100] | all.mp4 | x.m4s[5+1]"}},
      {"a segment list from the adaptation set, with an init address",
       mpd("", "<Period><AdaptationSet mimeType=\"video/mp4\"><SegmentList><Initialization sourceURL=\" i.mp4 \"/>"
               "<SegmentURL media=\"s1.m4s\"/></SegmentList><Representation/></AdaptationSet></Period>"),
       std::nullopt, "ok", {"video mp4: i.mp4 | s1.m4s"}},
      {"only a SegmentBase: the base URL whole",
       mpd("", "<Period>" + kVideo + "<Representation><BaseURL>one.mp4</BaseURL><SegmentBase indexRange=\"0-99\"/>"
               "</Representation></AdaptationSet></Period>"),
       std::nullopt, "ok", {"video mp4: one.mp4"}},
      {"no segment information at all: the manifest's own address",
       mpd("", "<Period>" + kVideo + "<Representation/></AdaptationSet></Period>"), std::nullopt, "ok",
       {"video mp4: manifest.mpd"}},
      {"the representation's own template without timeline uses durations",
       mpd("mediaPresentationDuration=\"PT2S\"",
           "<Period><AdaptationSet mimeType=\"video/mp4\"><SegmentTemplate media=\"t$Time$\">"
           "<SegmentTimeline><S d=\"1\" r=\"5\"/></SegmentTimeline></SegmentTemplate>"
           "<Representation><SegmentTemplate duration=\"1\" media=\"n$Number$\"/></Representation>"
           "</AdaptationSet></Period>"),
       std::nullopt, "ok", {"video mp4: n1 | n2"}},
      {"template attributes inherited one by one",
       mpd("mediaPresentationDuration=\"PT4S\"",
           "<Period><SegmentTemplate duration=\"2\"/><AdaptationSet mimeType=\"video/mp4\">"
           "<SegmentTemplate timescale=\"1\" startNumber=\"0\" media=\"set$Number$\"/>"
           "<Representation id=\"r\"><SegmentTemplate media=\"$RepresentationID$-$Number$\"/></Representation>"
           "</AdaptationSet></Period>"),
       std::nullopt, "ok", {"video mp4: r-0 | r-1"}},
      {"base URLs at every level",
       mpd("", "<BaseURL>http://media.test/root/</BaseURL><Period><BaseURL>p/</BaseURL>"
               "<AdaptationSet mimeType=\"video/mp4\"><BaseURL>as/</BaseURL><Representation><BaseURL> r/ </BaseURL>"
               "<SegmentList><SegmentURL media=\"s.m4s\"/><SegmentURL media=\"/abs.m4s\"/></SegmentList>"
               "</Representation></AdaptationSet></Period>"),
       std::nullopt, "ok", {"video mp4: http://media.test/root/p/as/r/s.m4s | http://media.test/abs.m4s"}},
      {"prefixed elements match, prefixed attributes do not",
       "<m:MPD xmlns:m=\"urn:mpeg:dash:schema:mpd:2011\" xmlns:x=\"urn:x\"><m:Period><m:AdaptationSet "
       "mimeType=\"video/mp4\"><m:Representation><m:SegmentList><m:SegmentURL x:media=\"no.m4s\" media=\"yes.m4s\"/>"
       "</m:SegmentList></m:Representation></m:AdaptationSet></m:Period></m:MPD>",
       std::nullopt, "ok", {"video mp4: yes.m4s"}},
      {"not XML", "<MPD><Period>", std::nullopt, "invalid manifest: not XML", {}},
      {"a document type declaration",
       "<?xml version=\"1.0\"?><!DOCTYPE MPD [<!ENTITY e \"x\">]><MPD><Period/></MPD>", std::nullopt,
       "invalid manifest: not XML", {}},
      {"another root", "<SmoothStreamingMedia/>", std::nullopt, "invalid manifest: not a DASH manifest", {}},
      {"no Period", mpd("", ""), std::nullopt, "invalid manifest: no Period", {}},
      {"no audio or video", mpd("", "<Period><AdaptationSet contentType=\"text\"><Representation/></AdaptationSet></Period>"),
       std::nullopt, "invalid manifest: no audio or video", {}},
      {"a template without media",
       mpd("mediaPresentationDuration=\"PT4S\"", "<Period>" + kVideo + "<Representation><SegmentTemplate duration=\"2\"/>"
                                                 "</Representation></AdaptationSet></Period>"),
       std::nullopt, "invalid manifest: SegmentTemplate without media", {}},
      {"a template without timeline or duration",
       mpd("mediaPresentationDuration=\"PT4S\"", "<Period>" + kVideo + "<Representation><SegmentTemplate "
                                                 "media=\"$Number$\" duration=\"0\"/></Representation></AdaptationSet></Period>"),
       std::nullopt, "invalid manifest: SegmentTemplate without duration", {}},
      {"a duration template in a period of unknown length",
       mpd("", "<Period>" + kVideo + "<Representation><SegmentTemplate media=\"$Number$\" duration=\"2\"/>"
               "</Representation></AdaptationSet></Period>"),
       std::nullopt, "invalid manifest: unknown duration", {}},
      {"an S without d",
       mpd("", "<Period>" + kVideo + "<Representation><SegmentTemplate media=\"$Number$\"><SegmentTimeline>"
               "<S t=\"0\" d=\"0\"/></SegmentTimeline></SegmentTemplate></Representation></AdaptationSet></Period>"),
       std::nullopt, "invalid manifest: S without d", {}},
      {"a base URL that does not resolve",
       mpd("", "<BaseURL>http://[bad/</BaseURL><Period>" + kVideo + "<Representation/></AdaptationSet></Period>"),
       std::nullopt, "invalid URL in the manifest", {}},
  };
  for (const auto& c : cases) {
    const auto tracks = core::streams::parse_dash_manifest(c.text, kManifest, c.max_height);
    // Checked with EXPECT, so a wrong outcome is reported and the remaining rows still run.
    EXPECT_EQ(outcome(tracks), c.outcome) << c.name;
    // A failed parse holds an error and no tracks, so dereferencing it has to wait for this check.
    if (tracks) {
      EXPECT_EQ(summary(*tracks), c.tracks) << c.name;
    }
  }
}

// Builds a manifest with a single video track driven by the given S elements. It gives no
// presentation duration, so the number of segments follows from the r values alone and not from
// the end of a period. The media pattern lands inside a quoted attribute and must not contain a
// quote.
std::string one_timeline(const std::string& media, const std::string& s) {
  return mpd("", "<Period>" + kVideo + "<Representation><SegmentTemplate media=\"" + media +
                     "\"><SegmentTimeline>" + s + "</SegmentTimeline></SegmentTemplate></Representation>"
                     "</AdaptationSet></Period>");
}

// The repeat count is the largest signed 64-bit number. An S stands for r + 1 segments, and that
// sum would no longer fit the type, so the limit has to take effect before the count is added up
// or any address is built. Going over it shortens this element and doesn't fail the manifest.
TEST(DashManifestTest, OneSElementExpandsToAtMost200000Segments) {
  const auto tracks =
      core::streams::parse_dash_manifest(one_timeline("$Number$", "<S d=\"1\" r=\"9223372036854775807\"/>"), kManifest, {});
  // Stops the test here on failure, since the lines below dereference the result. The same goes
  // for the size check before element 0 is used.
  ASSERT_TRUE(tracks) << outcome(tracks);
  ASSERT_EQ(tracks->size(), 1u);
  EXPECT_EQ((*tracks)[0].segments.size(), 200'000u);
  // Numbering starts at 1 when there is no startNumber, so the last kept segment has the number
  // 200000. This shows that the end was cut off, not the beginning.
  EXPECT_EQ((*tracks)[0].segments.back().url, kBase + "200000");
}

// The limit on one S doesn't bound the whole plan, because a manifest may hold many of them and
// each address may be long. This test covers the total.
TEST(DashManifestTest, APlanTooLargeForMemoryIsRefused) {
  // A few hundred bytes that would expand to gigabytes of addresses.
  std::string s;
  // An r of 199999 means 200000 segments, exactly what one element may give, so no element is
  // shortened. Twenty of them ask for 4,000,000 segments.
  for (int i = 0; i < 20; ++i) s += "<S d=\"1\" r=\"199999\"/>";
  // The width of 20000 is within what the template accepts, so each address would carry 20000
  // digits. Times 4,000,000 that is 80,000,000,000 bytes; the refusal has to come while the plan
  // is growing, not after it is complete.
  const auto tracks = core::streams::parse_dash_manifest(one_timeline("$Number%020000d$", s), kManifest, {});
  // Unlike a single long S, a plan that is too large is an error as a whole: a shortened one would
  // look like a complete but truncated video.
  EXPECT_EQ(outcome(tracks), "invalid manifest: too many segments");
}

}  // namespace
}  // namespace orvane::test
