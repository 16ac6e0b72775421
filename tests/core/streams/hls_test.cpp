// The HLS readers: attribute lists, byte ranges, keys, master and media playlists.

#include <gtest/gtest.h>

#include "core/streams/hls.hpp"
#include "tests/core/streams/plan_print.hpp"

namespace orvane::test {
namespace {

using core::streams::AudioRendition;
using core::streams::ByteRange;
using core::streams::HlsAttributes;
using core::streams::HlsByteRange;
using core::streams::HlsVariant;
using core::streams::SegmentKey;
using core::streams::StreamSegment;

const base::Url kPlaylist = test_url("http://cdn.test/v/index.m3u8");

// Pins down how lenient the attribute reader is: it reports no error, so malformed text shows up
// as odd pairs or as no pairs at all.
TEST(HlsAttributesTest, Table) {
  struct Case {
    std::string text;
    HlsAttributes pairs;
  };
  // Quotes protect commas, and a quote left open runs to the end of the text. What follows a
  // closing quote belongs to the next name, so "junk,B" becomes a name. Spaces before a name and
  // around the equals sign are treated differently: the name is trimmed, while an unquoted value
  // keeps its spaces, as in " 1 ". Empty entries between commas are skipped, repeated names are
  // all kept in order, and text without an equals sign gives nothing.
  const std::vector<Case> cases = {
      {"A=1,B=\"x,y\",C=z", {{"A", "1"}, {"B", "x,y"}, {"C", "z"}}},
      {"A=\"open,B=2", {{"A", "open,B=2"}}},
      {"A=\"q\"junk,B=1", {{"A", "q"}, {"junk,B", "1"}}},
      {" A = 1 , B=2", {{"A", " 1 "}, {"B", "2"}}},
      {"A=1,,, B=2", {{"A", "1"}, {"B", "2"}}},
      {"A=1,A=2", {{"A", "1"}, {"A", "2"}}},
      {"A=", {{"A", ""}}},
      {"NOEQUALS", {}},
      {"", {}},
      {"URI=\"k=1\",IV=0x1", {{"URI", "k=1"}, {"IV", "0x1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(core::streams::parse_hls_attributes(c.text), c.pairs) << c.text;
  // The reader keeps duplicates, so the lookup has to choose, and it takes the first.
  EXPECT_EQ(core::streams::hls_attribute({{"A", "1"}, {"A", "2"}}, "A"), "1");
  // Names are matched with their case, and a missing name gives nullopt, which differs from the
  // empty value of "A=".
  EXPECT_EQ(core::streams::hls_attribute({{"a", "1"}}, "A"), std::nullopt);
}

TEST(HlsByteRangeTest, Table) {
  struct Case {
    std::string text;
    std::optional<HlsByteRange> range;
  };
  // The form is a length with an optional offset after "@". A missing offset stays nullopt,
  // because its meaning depends on the segments before it; once "@" is written a number must
  // follow. A plus sign is accepted, spaces and a minus sign are not. The largest 64-bit number,
  // 18446744073709551615, still passes, and one more is refused instead of wrapping to 0.
  const std::vector<Case> cases = {
      {"1000", HlsByteRange{1000, std::nullopt}},
      {"1000@0", HlsByteRange{1000, 0}},
      {"+5@+6", HlsByteRange{5, 6}},
      {"0@18446744073709551615", HlsByteRange{0, 18446744073709551615ull}},
      {"5@", std::nullopt},
      {"@5", std::nullopt},
      {" 5", std::nullopt},
      {"5@ 6", std::nullopt},
      {"-1", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"5@6@7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // outcome() gives "ok" or the error as text, so a failed parse can be compared with one
    // string.
    const auto parsed = core::streams::parse_hls_byte_range(c.text);
    if (c.range) {
      EXPECT_EQ(parsed, *c.range) << c.text;
    } else {
      EXPECT_EQ(outcome(parsed), "invalid manifest: byte range") << c.text;
    }
  }
}

TEST(HlsKeyTest, Table) {
  struct Case {
    std::string attributes;
    std::string outcome;
    std::optional<core::streams::HlsKey> key;
  };
  const std::string key_url = "http://cdn.test/v/k.bin";
  // The IV is read as a number and placed at the low end of the 16 bytes, so 0x1 sets the last
  // byte to 1. Its value is limited, not its digit count: long leading zeros pass, while a value
  // that needs a seventeenth byte fails. An AES-128 key needs a URI, and an unknown key format or
  // method counts as DRM. Methods are matched with their case, so "aes-128" is DRM as well. With
  // METHOD=NONE the other attributes are not examined, which is why a junk IV passes.
  const std::vector<Case> cases = {
      {"METHOD=AES-128,URI=\"k.bin\"", "ok", core::streams::HlsKey{key_url, std::nullopt}},
      {"METHOD=AES-128,URI=\"k.bin\",IV=0x1", "ok", core::streams::HlsKey{key_url, iv_ending({1})}},
      {"METHOD=AES-128,URI=\"k.bin\",IV=0X+0A0b", "ok", core::streams::HlsKey{key_url, iv_ending({0x0a, 0x0b})}},
      {"METHOD=AES-128,URI=\"k.bin\",IV=0x000000000000000000000000000000000000ff", "ok",
       core::streams::HlsKey{key_url, iv_ending({0xff})}},
      {"METHOD=AES-128,URI=\"k.bin\",IV=0x100000000000000000000000000000000", "invalid manifest: IV", std::nullopt},
      {"METHOD=AES-128,URI=\"k.bin\",IV=1", "invalid manifest: IV", std::nullopt},
      {"METHOD=AES-128,URI=\"k.bin\",IV=0x", "invalid manifest: IV", std::nullopt},
      {"METHOD=AES-128,URI=\"k.bin\",IV=0xg1", "invalid manifest: IV", std::nullopt},
      {"METHOD=AES-128", "invalid manifest: AES-128 key without URI", std::nullopt},
      {"METHOD=AES-128,URI=\"http://[bad/k\"", "invalid URL in the manifest", std::nullopt},
      {"METHOD=AES-128,URI=\"k.bin\",KEYFORMAT=\"identity\"", "ok", core::streams::HlsKey{key_url, std::nullopt}},
      {"METHOD=AES-128,URI=\"k.bin\",KEYFORMAT=\"com.apple.streamingkeydelivery\"", "drm_protected", std::nullopt},
      {"METHOD=SAMPLE-AES,URI=\"k.bin\"", "drm_protected", std::nullopt},
      {"METHOD=aes-128,URI=\"k.bin\"", "drm_protected", std::nullopt},
      {"METHOD=NONE,IV=junk", "ok", std::nullopt},
      {"URI=\"k.bin\"", "ok", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto key = core::streams::parse_hls_key(core::streams::parse_hls_attributes(c.attributes), kPlaylist);
    EXPECT_EQ(outcome(key), c.outcome) << c.attributes;
    if (key) {
      // A successful parse can still hold nullopt, which means that no key applies, as after
      // METHOD=NONE. That must stay distinct from an error.
      EXPECT_EQ(*key, c.key) << c.attributes;
    }
  }
}

// One playlist and what is expected of it. A row that expects an error leaves variants empty, and
// they are not compared then.
struct MasterCase {
  std::string name;
  std::string text;
  std::string outcome;
  std::vector<HlsVariant> variants;
};

TEST(HlsMasterTest, Table) {
  // A stream line waits for the next URI line and is used up by it. A second stream line replaces
  // the first, while comments and other tags in between leave it in place, so b.m3u8 gets
  // bandwidth 2 and c.m3u8 is dropped. Unreadable numbers become 0 without failing the playlist:
  // bandwidth -5 gives 0, and "1280X720" gives height 0 because the separator must be a small x.
  // Session keys are checked although they are not kept, so a DRM or malformed one fails the whole
  // playlist.
  const std::vector<MasterCase> cases = {
      {"attributes of a variant",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1280000,RESOLUTION=1280x720,CODECS=\"avc1.4d401f,mp4a.40.2\",AUDIO=\"aud\"\n"
       "v720/index.m3u8\n",
       "ok",
       {{"http://cdn.test/v/v720/index.m3u8", 1280000, 720, "aud"}}},
      {"upper-case X and a negative bandwidth",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=-5,RESOLUTION=1280X720\nhttp://other.test/a.m3u8\n",
       "ok",
       {{"http://other.test/a.m3u8", 0, 0, std::nullopt}}},
      {"the second of two stream lines counts; a second URI needs its own",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-STREAM-INF:BANDWIDTH=2,RESOLUTION=640x+360\n# note\n"
       "#EXT-X-INDEPENDENT-SEGMENTS\nb.m3u8\nc.m3u8\n",
       "ok",
       {{"http://cdn.test/v/b.m3u8", 2, 360, std::nullopt}}},
      {"URI lines without stream information", "#EXTM3U\na.m3u8\nb.m3u8\n", "invalid manifest: no variants", {}},
      {"a DRM session key fails before any variant is used",
       "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n",
       "drm_protected",
       {}},
      {"a malformed session key",
       "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"k\",IV=12\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n",
       "invalid manifest: IV",
       {}},
      {"a clear session key is read and dropped",
       "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"k\"\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n",
       "ok",
       {{"http://cdn.test/v/a.m3u8", 1, 0, std::nullopt}}},
      {"a variant address that does not resolve",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://[bad/a.m3u8\n", "invalid URL in the manifest", {}},
      {"CRLF and spaces",
       "  #EXTM3U\r\n #EXT-X-STREAM-INF:BANDWIDTH=7 \r\n\r\n  a.m3u8  \r\n", "ok",
       {{"http://cdn.test/v/a.m3u8", 7, 0, std::nullopt}}},
  };
  for (const auto& c : cases) {
    const auto master = core::streams::parse_hls_master_playlist(c.text, kPlaylist);
    EXPECT_EQ(outcome(master), c.outcome) << c.name;
    // After an expected error there is no playlist to look into, so the variants are compared on
    // success only.
    if (master) {
      EXPECT_EQ(master->variants, c.variants) << c.name;
    }
  }
}

TEST(HlsMasterTest, AudioRenditionsAndTheirChoice) {
  // Group "aud" has two defaults, "solo" has none because the lower-case "yes" does not count, and
  // "nouri" has no address. The last three media lines have a wrong, lower-case or missing type,
  // and each is marked as default so that accepting it by mistake would change the result.
  const std::string text =
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"A\",URI=\"a/a.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"B\",DEFAULT=YES,URI=\"a/b.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"C\",DEFAULT=YES,URI=\"a/c.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"solo\",DEFAULT=yes,URI=\"s/1.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"solo\",URI=\"s/2.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"nouri\",DEFAULT=YES\n"
      "#EXT-X-MEDIA:TYPE=VIDEO,GROUP-ID=\"aud\",DEFAULT=YES,URI=\"v.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=audio,GROUP-ID=\"aud\",DEFAULT=YES,URI=\"lower.m3u8\"\n"
      "#EXT-X-MEDIA:GROUP-ID=\"aud\",DEFAULT=YES,URI=\"notype.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"aud\"\nv.m3u8\n";
  const auto master = core::streams::parse_hls_master_playlist(text, kPlaylist);
  ASSERT_TRUE(master) << outcome(master);
  // Renditions keep the order of the playlist, which the choice below depends on when a group has
  // several defaults or none.
  const std::vector<AudioRendition> renditions = {
      {"aud", false, "http://cdn.test/v/a/a.m3u8"},
      {"aud", true, "http://cdn.test/v/a/b.m3u8"},
      {"aud", true, "http://cdn.test/v/a/c.m3u8"},
      {"solo", false, "http://cdn.test/v/s/1.m3u8"},
      {"solo", false, "http://cdn.test/v/s/2.m3u8"},
  };
  EXPECT_EQ(master->renditions, renditions);
  // The first default wins: B is taken over A, which comes earlier without being one, and over C,
  // which is a later default.
  EXPECT_EQ(core::streams::find_audio_rendition(*master, "aud"), "http://cdn.test/v/a/b.m3u8");
  // Without a default the first rendition of the group is used.
  EXPECT_EQ(core::streams::find_audio_rendition(*master, "solo"), "http://cdn.test/v/s/1.m3u8");
  // The group's only line had no URI and was dropped, so the lookup finds nothing.
  EXPECT_EQ(core::streams::find_audio_rendition(*master, "nouri"), std::nullopt);
  EXPECT_EQ(core::streams::find_audio_rendition(*master, "AUD"), std::nullopt);
}

// Builds an expected segment without a key, such as an init segment or one after METHOD=NONE.
StreamSegment plain(std::string url, std::optional<ByteRange> range = std::nullopt) {
  return {std::move(url), range, std::nullopt};
}
// Builds an expected encrypted segment. The IV is required here because a parsed segment carries
// the final one, whether it was written in the playlist or derived from the sequence number.
StreamSegment keyed(std::string url, std::string key, core::streams::Iv iv) {
  return {std::move(url), std::nullopt, SegmentKey{std::move(key), iv}};
}

struct MediaCase {
  std::string name;
  std::string body;  // after "#EXTM3U"
  std::string outcome;
  std::vector<StreamSegment> segments;
  // The rows whose playlist has a map expect "mp4" and have to say so; the others rely on this
  // default.
  std::string_view container = "ts";
};

// Follows the state that the reader carries from line to line. A key holds until the next key tag.
// Without an explicit IV each segment's sequence number is used, so after media sequence 7 the
// segments get 7 and 8. The number fills the low eight bytes, highest byte first:
// 72623859790382856 is 0x0102030405060708. An init segment takes no sequence number, so the first
// media segment after it still gets 0.
TEST(HlsMediaTest, Table) {
  const std::string k = "http://cdn.test/v/k.bin";
  // A range without offset continues where the last range of the same resource ended: 1000@0 and
  // then 500 gives offset 1000. That position is kept per resolved address, so other.ts continues
  // at 300 although plain.ts came in between. A range whose end passes 64 bits is refused. A map
  // adds an init segment unless it repeats the previous address and range. A missing end list
  // means a live stream, but a DRM key is reported first.
  const std::vector<MediaCase> cases = {
      {"an end list and no segments", "#EXT-X-ENDLIST\n", "ok", {}},
      {"a map before the first segment, under a key",
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:4,\ns0.m4s\n#EXT-X-ENDLIST\n",
       "ok",
       {plain("http://cdn.test/v/init.mp4"), keyed("http://cdn.test/v/s0.m4s", k, iv_ending({0}))},
       "mp4"},
      {"a key without IV after media sequence 7",
       "#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\na.ts\nb.ts\n#EXT-X-ENDLIST\n",
       "ok",
       {keyed("http://cdn.test/v/a.ts", k, iv_ending({7})), keyed("http://cdn.test/v/b.ts", k, iv_ending({8}))}},
      {"an explicit IV holds for every segment of the key",
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x1\na.ts\nb.ts\n#EXT-X-ENDLIST\n",
       "ok",
       {keyed("http://cdn.test/v/a.ts", k, iv_ending({1})), keyed("http://cdn.test/v/b.ts", k, iv_ending({1}))}},
      {"a big sequence number fills the low eight bytes",
       "#EXT-X-MEDIA-SEQUENCE:+72623859790382856\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\na.ts\n#EXT-X-ENDLIST\n",
       "ok",
       {keyed("http://cdn.test/v/a.ts", k, iv_ending({1, 2, 3, 4, 5, 6, 7, 8}))}},
      {"METHOD NONE ends the key",
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\na.ts\n#EXT-X-KEY:METHOD=NONE\nb.ts\n#EXT-X-ENDLIST\n",
       "ok",
       {keyed("http://cdn.test/v/a.ts", k, iv_ending({0})), plain("http://cdn.test/v/b.ts")}},
      {"a key tag without METHOD means no key", "#EXT-X-KEY:URI=\"k.bin\"\na.ts\n#EXT-X-ENDLIST\n", "ok",
       {plain("http://cdn.test/v/a.ts")}},
      {"byte ranges follow on within one resource",
       "#EXT-X-BYTERANGE:1000@0\nall.ts\n#EXT-X-BYTERANGE:500\nall.ts\n#EXT-X-BYTERANGE:300\nother.ts\n"
       "plain.ts\n#EXT-X-BYTERANGE:200\nother.ts\n#EXT-X-ENDLIST\n",
       "ok",
       {plain("http://cdn.test/v/all.ts", ByteRange{0, 1000}), plain("http://cdn.test/v/all.ts", ByteRange{1000, 500}),
        plain("http://cdn.test/v/other.ts", ByteRange{0, 300}), plain("http://cdn.test/v/plain.ts"),
        plain("http://cdn.test/v/other.ts", ByteRange{300, 200})}},
      {"the same resource written two ways is one text",
       "#EXT-X-BYTERANGE:10@5\nhttp://CDN.test/v/./all.ts\n#EXT-X-BYTERANGE:10\nall.ts\n#EXT-X-ENDLIST\n",
       "ok",
       {plain("http://cdn.test/v/all.ts", ByteRange{5, 10}), plain("http://cdn.test/v/all.ts", ByteRange{15, 10})}},
      {"a pending range goes to the next segment only",
       "#EXT-X-BYTERANGE:10\n#EXT-X-BYTERANGE:20@4\n#EXTINF:1,\na.ts\nb.ts\n#EXT-X-ENDLIST\n",
       "ok",
       {plain("http://cdn.test/v/a.ts", ByteRange{4, 20}), plain("http://cdn.test/v/b.ts")}},
      {"a range that ends past 64 bits", "#EXT-X-BYTERANGE:10@18446744073709551610\na.ts\n#EXT-X-ENDLIST\n",
       "invalid manifest: byte range", {}},
      {"an empty offset", "#EXT-X-BYTERANGE:10@\na.ts\n#EXT-X-ENDLIST\n", "invalid manifest: byte range", {}},
      {"a repeated map is fetched once; another map is a new init segment",
       "#EXT-X-MAP:URI=\"i1.mp4\"\na.m4s\n#EXT-X-MAP:URI=\"i1.mp4\"\nb.m4s\n#EXT-X-MAP:URI=\"i2.mp4\"\nc.m4s\n"
       "#EXT-X-MAP:URI=\"i2.mp4\",BYTERANGE=\"100@0\"\nd.m4s\n#EXT-X-ENDLIST\n",
       "ok",
       {plain("http://cdn.test/v/i1.mp4"), plain("http://cdn.test/v/a.m4s"), plain("http://cdn.test/v/b.m4s"),
        plain("http://cdn.test/v/i2.mp4"), plain("http://cdn.test/v/c.m4s"),
        plain("http://cdn.test/v/i2.mp4", ByteRange{0, 100}), plain("http://cdn.test/v/d.m4s")},
       "mp4"},
      {"a map range without offset starts at 0", "#EXT-X-MAP:URI=\"f.mp4\",BYTERANGE=\"720\"\n#EXT-X-ENDLIST\n",
       "ok", {plain("http://cdn.test/v/f.mp4", ByteRange{0, 720})}, "mp4"},
      {"a map without URI", "#EXT-X-MAP:BYTERANGE=\"1@0\"\n#EXT-X-ENDLIST\n",
       "invalid manifest: EXT-X-MAP without URI", {}},
      {"a bad map range", "#EXT-X-MAP:URI=\"f.mp4\",BYTERANGE=\"x\"\n#EXT-X-ENDLIST\n",
       "invalid manifest: byte range", {}},
      {"a bad media sequence", "#EXT-X-MEDIA-SEQUENCE:-1\n#EXT-X-ENDLIST\n", "invalid manifest: media sequence", {}},
      {"a live playlist, whatever its type tag says", "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:4,\na.ts\n", "live_stream",
       {}},
      {"a DRM key wins over the live check", "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://x\"\na.ts\n", "drm_protected",
       {}},
      {"lines after the end list are read", "#EXT-X-ENDLIST\na.ts\n", "ok", {plain("http://cdn.test/v/a.ts")}},
      {"an end list with trailing text is not one", "#EXT-X-ENDLIST:x\n", "live_stream", {}},
      {"CRLF and spaces", "\r\n  #EXTINF:4,\r\n  a.ts \r\n\t#EXT-X-ENDLIST\t\r\n", "ok",
       {plain("http://cdn.test/v/a.ts")}},
      {"a segment that does not resolve", "http://[bad/a.ts\n#EXT-X-ENDLIST\n", "invalid URL in the manifest", {}},
      {"an absolute segment address", "https://other.test/x/a.ts?t=1\n#EXT-X-ENDLIST\n", "ok",
       {plain("https://other.test/x/a.ts?t=1")}},
  };
  for (const auto& c : cases) {
    // Adds the header line that the bodies leave out. The last argument says that this is not an
    // audio track.
    const auto track = core::streams::parse_hls_media_playlist("#EXTM3U\n" + c.body, kPlaylist, false);
    EXPECT_EQ(outcome(track), c.outcome) << c.name;
    // The outcome above has already been compared, and a failed parse has no track to read.
    if (!track) continue;
    EXPECT_EQ(track->segments, c.segments) << c.name;
    EXPECT_EQ(track->container, c.container) << c.name;
    EXPECT_FALSE(track->audio) << c.name;
  }
}

// The audio flag alone does not decide the container. With a map the track is fragmented MP4 and
// becomes "m4a"; without one it stays "ts", even for audio.
TEST(HlsMediaTest, ContainerOfAnAudioTrack) {
  const auto with_map =
      core::streams::parse_hls_media_playlist("#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\na.m4s\n#EXT-X-ENDLIST\n", kPlaylist, true);
  ASSERT_TRUE(with_map);
  EXPECT_EQ(with_map->container, "m4a");
  EXPECT_TRUE(with_map->audio);
  const auto without = core::streams::parse_hls_media_playlist("#EXTM3U\na.ts\n#EXT-X-ENDLIST\n", kPlaylist, true);
  // Stops here on a failed parse, since the next line reads the track.
  ASSERT_TRUE(without);
  EXPECT_EQ(without->container, "ts");
}

}  // namespace
}  // namespace orvane::test
