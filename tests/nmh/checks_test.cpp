// The bridge's own tests of addresses, hosts and names, the earlier-copy match and the video options.

#include <gtest/gtest.h>

#include <string>

#include "nmh/bridge.hpp"
#include "nmh/checks.hpp"
#include "nmh/handler.hpp"

namespace orvane::nmh {
namespace {

TEST(Checks, Addresses) {
  const struct {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://a.test/f.zip", true},
      {"HTTPS://a.test/f.zip", true},
      {"Http://a.test", true},
      {"ftp://a.test/f", false},
      {"https:/a.test/f", false},
      {"a.test/f", false},
      {"javascript://x", false},
      {"https://a.test/a b", false},
      {"https://a.test/a\u00a0b", false},
      {"https://a.test/a\u3000b", false},
      {"https://a.test/a\u0085b", false},
      {"https://a.test/a\tb", false},
      {"https://a.test/\u00e9t\u00e9", true},
      {"https://a.test/" + std::string(8192 - 15, 'x'), true},
      {"https://a.test/" + std::string(8193 - 15, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_url(c.url), c.ok) << c.url;
}

// An empty proxy passes but an empty format id does not. The boundaries are inclusive: 300
// characters pass for a proxy and 200 for a post type, one more fails. Line breaks in a post type
// are refused even at its very end, while the ordinary space after "form-data;" is allowed.
TEST(Checks, ProxyPostTypeAndFormat) {
  EXPECT_TRUE(proxy_ok(""));
  EXPECT_TRUE(proxy_ok("http://p.test:8080"));
  EXPECT_TRUE(proxy_ok(std::string(300, 'p')));
  EXPECT_FALSE(proxy_ok(std::string(301, 'p')));
  EXPECT_FALSE(proxy_ok("http://p .test"));
  EXPECT_FALSE(proxy_ok("http://p\u2028.test"));
  EXPECT_FALSE(proxy_ok("http://p\v.test"));
  EXPECT_TRUE(post_type_ok(std::string(200, 't')));
  EXPECT_FALSE(post_type_ok(std::string(201, 't')));
  EXPECT_FALSE(post_type_ok("text/plain\nX: y"));
  EXPECT_FALSE(post_type_ok("text/plain\r"));
  EXPECT_TRUE(post_type_ok("multipart/form-data; boundary=x"));
  EXPECT_TRUE(format_id_ok("137+140"));
  EXPECT_TRUE(format_id_ok("hls-720p_a.b"));
  EXPECT_FALSE(format_id_ok(""));
  EXPECT_FALSE(format_id_ok(std::string(101, 'f')));
  EXPECT_FALSE(format_id_ok("137 140"));
  EXPECT_FALSE(format_id_ok("a/b"));
}

// A nullopt in the stored column means the host is refused; otherwise it is the exact text kept.
// Trimming takes the no-break space as well and comes before the emptiness test, so three blanks
// are refused. Only characters and length are judged, not the shape of the labels: ".a..b" comes
// back unchanged, and 253 characters is the longest accepted.
TEST(Checks, HostsAsStored) {
  const struct {
    std::string given;
    std::optional<std::string> stored;
  } cases[] = {
      {"  Video.Example.COM \u00a0", "video.example.com"},
      {"*.cdn.test", "*.cdn.test"},
      {".a..b", ".a..b"},
      {"*", "*"},
      {"a_b.test", std::nullopt},
      {"a b.test", std::nullopt},
      {"b\u00fccher.test", std::nullopt},
      {"   ", std::nullopt},
      {std::string(253, 'h'), std::string(253, 'h')},
      {std::string(254, 'h'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_host(c.given), c.stored) << c.given;
}

TEST(Checks, HostListKeepsItsTextEntries) {
  // Entries that are not text are dropped one by one and the rest keep their order; a nested array
  // is not flattened, so "c" is lost. A value that is not an array gives an empty list, even when
  // it is a single string.
  EXPECT_EQ(host_list(*json::parse(R"(["a.test",3,null,"b.test",["c"]])")), (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_TRUE(host_list(*json::parse("null")).empty());
  EXPECT_TRUE(host_list(*json::parse(R"("a.test")")).empty());
}

TEST(Checks, NameFromAddress) {
  // The query has to go before the last slash is looked for: cutting at the slash first would turn
  // "x=1/2" into the name "2". The fragment in the next case works the same way. The letter case
  // of the name is kept.
  EXPECT_EQ(name_from_url("https://a.test/dir/list.META4?x=1/2"), "list.META4");
  EXPECT_EQ(name_from_url("https://a.test/f.zip#frag/x"), "f.zip");
  EXPECT_EQ(name_from_url("https://a.test/"), "");
  // With no path, the last slash is the second one of "//", so the host itself comes back as the
  // name.
  EXPECT_EQ(name_from_url("https://a.test"), "a.test");
}

// The key is what copies of one file share: lower case, split at the last dot only, with
// separators, brackets and a trailing number gone from the stem. "my-file--v2 .tar.gz" keeps its
// 2, which belongs to "v2", and its "tar". The sigma rows fix the order of steps: the whole name
// is lowered before the extension is cut off, or the sigma before ".txt" would come out in its
// final form.
TEST(Checks, NameKeys) {
  const struct {
    const char* name;
    const char* stem;
    const char* ext;
  } cases[] = {
      {"Report (2).PDF", "report", "pdf"},
      {"clip_01.mp4", "clip", "mp4"},
      {"my-file--v2 .tar.gz", "myfilev2tar", "gz"},
      {"README", "readme", ""},
      // a final sigma, and one that is not (the dot does not end the word)
      {"\u0391\u0392\u0393\u03a3 1.txt", "\u03b1\u03b2\u03b3\u03c2", "txt"},
      {"\u0391\u0392\u0393\u03a3.txt", "\u03b1\u03b2\u03b3\u03c3", "txt"},
      {"\u00c9t\u00e9 2024.ZIP", "\u00e9t\u00e9", "zip"},
  };
  for (const auto& c : cases) {
    const NameKey key = name_key(c.name);
    EXPECT_EQ(key.stem, c.stem) << c.name;
    EXPECT_EQ(key.ext, c.ext) << c.name;
  }
}

// The default size of 1000 equals the size the test passes to relink_matches, so a row that leaves
// it out differs from the new download only in name, state or code.
proto::Download earlier(std::string name, proto::DownloadState state, std::optional<std::string> code,
                        std::optional<std::uint64_t> size = 1000) {
  proto::Download d;
  d.filename = std::move(name);
  d.state = state;
  d.error_code = std::move(code);
  d.size = size;
  return d;
}

// A match needs an expired link, the same known size, the same extension and related stems.
// LinkExpired counts without a code, Failed needs a fitting code, and Paused with http_403 counts
// too. Stems may contain one another: "report" lies within "bigreport". Two letters are too few
// even for equal names ("ab"), three are enough ("abc").
TEST(Checks, EarlierFailedCopies) {
  using S = proto::DownloadState;
  const struct {
    proto::Download item;
    std::string candidate;
    bool matches;
  } cases[] = {
      {earlier("Report (1).PDF", S::LinkExpired, std::nullopt), "report.pdf", true},
      {earlier("report.pdf", S::Failed, "http_410"), "report (3).pdf", true},
      {earlier("report.pdf", S::Failed, "http_403"), "big-report.pdf", true},
      {earlier("report.pdf", S::Failed, "link_expired"), "report.pdf", true},
      {earlier("report.pdf", S::Failed, "http_404"), "report.pdf", false},
      {earlier("report.pdf", S::Failed, std::nullopt), "report.pdf", false},
      {earlier("report.pdf", S::Paused, "http_403"), "report.pdf", true},
      {earlier("report.pdf", S::LinkExpired, std::nullopt, 999), "report.pdf", false},
      {earlier("report.pdf", S::LinkExpired, std::nullopt, std::nullopt), "report.pdf", false},
      {earlier("report.zip", S::LinkExpired, std::nullopt), "report.pdf", false},
      {earlier("ab.pdf", S::LinkExpired, std::nullopt), "ab.pdf", false},
      {earlier("abc.pdf", S::LinkExpired, std::nullopt), "abc.pdf", true},
      {earlier("summary.pdf", S::LinkExpired, std::nullopt), "report.pdf", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relink_matches(c.item, 1000, c.candidate), c.matches) << c.item.filename << " / " << c.candidate;
  }
}

TEST(Checks, TitleCutByScalars) {
  std::string title;
  for (int i = 0; i < 500; ++i) title += "\u00e9";
  EXPECT_EQ(first_chars(title, 300), title.substr(0, 600));
  EXPECT_EQ(first_chars("short", 300), "short");
}

proto::MediaFormat format(std::string id, proto::MediaFormatKind kind, std::optional<std::uint32_t> height,
                          std::optional<double> fps, std::optional<double> tbr, std::optional<std::uint64_t> size,
                          std::string protocol = "https", bool approx = false) {
  proto::MediaFormat f;
  f.id = std::move(id);
  f.kind = kind;
  f.height = height;
  f.fps = fps;
  f.tbr = tbr;
  f.size = size;
  f.protocol = std::move(protocol);
  f.size_approx = approx;
  return f;
}

// a2 wins the audio by its rate, 128 over 64. Its size is unknown and marked approximate, so each
// option joined with it has a null size and approx true. "480both" carries its own sound, so it
// gets no "+a2" and keeps its 800.
TEST(VideoOptions, OnePerHeightAndRateWithTheBestAudio) {
  using K = proto::MediaFormatKind;
  const std::vector<proto::MediaFormat> formats{
      format("a1", K::Audio, std::nullopt, std::nullopt, 64, 100),
      format("720hls", K::Video, 720, 30, 3000, 3000, "m3u8_native"),
      format("1080p60", K::Video, 1080, 60, 5000, 5000),
      format("720", K::Video, 720, 30, 1500, 1500),
      format("a2", K::Audio, std::nullopt, std::nullopt, 128, std::nullopt, "https", true),
      format("1080p30", K::Video, 1080, 30, 4000, 4000),
      format("nohigh", K::Video, std::nullopt, std::nullopt, 9000, 9000),
      format("zero", K::Video, 0, std::nullopt, 9000, 9000),
      format("480both", K::Both, 480, 50, 800, 800),
  };
  // At 720 the direct format with rate 1500 beats the streamed one with 3000. Formats with no
  // height or height 0 give no option. A rate of 50 is labelled as 60, while 30 adds nothing to
  // the label.
  const auto options = video_options(formats);
  EXPECT_EQ(json::dump(options),
            R"([{"approx":true,"format_id":"1080p60+a2","height":1080,"label":"1080p60","size":null},)"
            R"({"approx":true,"format_id":"1080p30+a2","height":1080,"label":"1080p","size":null},)"
            R"({"approx":true,"format_id":"720+a2","height":720,"label":"720p","size":null},)"
            R"({"approx":false,"format_id":"480both","height":480,"label":"480p60","size":800}])");
}

TEST(VideoOptions, CombinedSizesAndNoAudio) {
  using K = proto::MediaFormatKind;
  // Both sizes are known, so they add up: 1000 + 24 = 1024.
  const auto combined = video_options({format("v", K::Video, 360, 25, std::nullopt, 1000),
                                       format("a", K::Audio, std::nullopt, std::nullopt, std::nullopt, 24)});
  EXPECT_EQ(json::dump(combined), R"([{"approx":false,"format_id":"v+a","height":360,"label":"360p","size":1024}])");
  // With no audio to join, the id stays bare and approx comes from the video format itself.
  const auto alone = video_options({format("v", K::Video, 360, std::nullopt, std::nullopt, std::nullopt, "https", true)});
  EXPECT_EQ(json::dump(alone), R"([{"approx":true,"format_id":"v","height":360,"label":"360p","size":null}])");
}

TEST(VideoOptions, DirectBeatsStreamedAndScoresBreakTies) {
  using K = proto::MediaFormatKind;
  // The streamed format has by far the higher rate, 9000 against 10, so the protocol must be
  // weighed before the score.
  const auto hls = format("h", K::Video, 720, std::nullopt, 9000, std::nullopt, "m3u8");
  const auto direct = format("d", K::Video, 720, std::nullopt, 10, std::nullopt, "http");
  EXPECT_TRUE(format_is_better(direct, hls));
  EXPECT_FALSE(format_is_better(hls, direct));
  const auto by_size = format("s", K::Video, 720, std::nullopt, std::nullopt, 20);
  // Neither side has both figures: one knows only its size, 20, the other only its rate, 10. A
  // missing rate must not lose by itself.
  EXPECT_TRUE(format_is_better(by_size, format("t", K::Video, 720, std::nullopt, 10, std::nullopt)));
  // The comparison is strict: a format does not beat its equal.
  EXPECT_FALSE(format_is_better(by_size, by_size));
}

// The caller may stand at any position tried here, first or second, and must match as a whole: a
// missing final slash, another letter case or an unknown id is refused, and so is an empty
// argument list.
TEST(Caller, OnlyTheExactOriginsAndAddOnId) {
  const struct {
    std::vector<std::string> args;
    bool allowed;
  } cases[] = {
      {{}, false},
      {{"chrome-extension://gnfbelgpmkbodkpahmhkjndbfgcmkjpl/"}, true},
      {{"x", "chrome-extension://bjgbhiejcfekkenfmnmffjaigeliakah/"}, true},
      {{"chrome-extension://gnfbelgpmkbodkpahmhkjndbfgcmkjpl"}, false},
      {{"chrome-extension://GNFBELGPMKBODKPAHMHKJNDBFGCMKJPL/"}, false},
      {{"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"}, false},
      {{"/path/to/manifest.json", "orvane@quindel"}, true},
      {{"Orvane@quindel"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(caller_allowed(c.args), c.allowed) << ::testing::PrintToString(c.args);
}

}  // namespace
}  // namespace orvane::nmh
