#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/media/extractor_errors.hpp"
#include "core/media/report.hpp"

namespace orvane::core {
namespace {

using proto::MediaFormat;
using proto::MediaFormatKind;
using proto::MediaInfo;

json::Value report(std::string_view text) { return *json::parse(text); }

MediaInfo info_of(std::string_view text, std::vector<std::string> langs = {}) {
  return parse_media_info(report(text), langs);
}

TEST(MediaInfoReport, SingleVideo) {
  const auto info = info_of(R"({
    "id": "abc", "title": "A clip", "channel": "Chan", "duration": 12, "thumbnail": "https://i.example/t.jpg",
    "original_url": "https://v.example/watch?v=abc", "extractor": "generic", "is_live": false,
    "formats": [
      {"format_id": "a1", "ext": "m4a", "vcodec": "none", "acodec": "mp4a.40.2", "filesize": 1000, "tbr": 128.5,
       "protocol": "https", "format_note": "medium"},
      {"format_id": "v1", "ext": "mp4", "vcodec": "avc1.64001F", "acodec": "none", "height": 720, "fps": 30,
       "filesize_approx": 5000, "protocol": "m3u8_native"},
      {"format_id": "b1", "ext": "mp4"},
      {"format_id": "mh", "protocol": "mhtml", "ext": "mhtml"},
      {"ext": "mp4", "vcodec": "h264"},
      {"format_id": "nn", "vcodec": "none", "acodec": "none"},
      {"format_id": "o1", "vcodec": "none", "acodec": "opus", "ext": "", "height": -1, "filesize": 1.5}
    ]})");
  EXPECT_EQ(info.title, "A clip");
  EXPECT_EQ(info.uploader, "Chan");
  EXPECT_EQ(info.duration, 12.0);
  EXPECT_EQ(info.thumbnail, "https://i.example/t.jpg");
  EXPECT_EQ(info.webpage_url, "https://v.example/watch?v=abc");
  EXPECT_EQ(info.extractor, "generic");
  EXPECT_FALSE(info.drm);
  EXPECT_FALSE(info.playlist);
  const std::vector<MediaFormat> want = {
      {.id = "a1", .ext = "m4a", .kind = MediaFormatKind::Audio, .acodec = "mp4a.40.2", .tbr = 128.5, .size = 1000,
       .size_approx = false, .protocol = "https", .note = "medium"},
      {.id = "v1", .ext = "mp4", .kind = MediaFormatKind::Video, .height = 720, .fps = 30.0, .vcodec = "avc1.64001F",
       .size = 5000, .size_approx = true, .protocol = "m3u8_native"},
      {.id = "b1", .ext = "mp4", .kind = MediaFormatKind::Both, .size_approx = true, .protocol = "https"},
      {.id = "o1", .ext = "", .kind = MediaFormatKind::Audio, .acodec = "opus", .size_approx = true,
       .protocol = "https"},
  };
  EXPECT_EQ(info.formats, want);
}

TEST(MediaInfoReport, DefaultsForAReportWithoutUsableFields) {
  for (const char* text : {R"({})", R"({"title": "none", "formats": {}, "subtitles": []})", R"({"title": ""})",
                           R"([1, 2])", R"("text")", R"({"title": 5, "_type": "Playlist", "is_live": "true"})"}) {
    SCOPED_TRACE(text);
    const auto info = info_of(text);
    EXPECT_EQ(info, (MediaInfo{.title = "video"}));
  }
}

TEST(MediaInfoReport, DrmPages) {
  struct Case {
    const char* text;
    bool drm;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {R"({"formats": [{"format_id": "a", "has_drm": true}, {"format_id": "b", "has_drm": true}]})", true, {}},
      {R"({"formats": [{"format_id": "a", "has_drm": true}, {"format_id": "b"}]})", false, {"b"}},
      {R"({"formats": [{"format_id": "a", "has_drm": "yes"}]})", false, {"a"}},
      {R"({"has_drm": true, "formats": []})", true, {}},
      {R"({"formats": []})", false, {}},
      {R"({"has_drm": true, "formats": [{"format_id": "b"}]})", true, {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto info = info_of(c.text);
    EXPECT_EQ(info.drm, c.drm);
    std::vector<std::string> ids;
    for (const auto& f : info.formats) ids.push_back(f.id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(MediaInfoReport, LivePage) {
  const auto info = info_of(R"({"title": "On air", "is_live": true, "uploader": "U", "channel": "C",
                                "webpage_url": "https://live.example/", "extractor_key": "Generic",
                                "extractor": "generic",
                                "formats": [{"format_id": "hls-1", "protocol": "m3u8", "ext": "mp4"}]})");
  EXPECT_TRUE(info.is_live);
  EXPECT_EQ(info.uploader, "U");
  EXPECT_EQ(info.extractor, "Generic");
  ASSERT_EQ(info.formats.size(), 1u);
  EXPECT_EQ(info.formats[0].protocol, "m3u8");
}

TEST(MediaInfoReport, Playlist) {
  const auto info = info_of(R"({
    "_type": "playlist", "id": "PL1", "title": "List",
    "entries": [
      {"id": "e1", "title": "First", "url": "https://v.example/1", "duration": 61.5,
       "thumbnails": [{"url": "https://i.example/1s.jpg"}, {"url": "https://i.example/1m.jpg"},
                      {"url": "https://i.example/1l.jpg"}]},
      {"id": "e2", "title": "No address"},
      {"id": "e3", "webpage_url": "https://v.example/3", "url": "https://other.example/3",
       "thumbnail": "https://i.example/3.jpg"},
      {"id": "e4", "url": "file:///etc/passwd"},
      {"id": "e5", "url": "https://v.example/5", "thumbnails": []}
    ]})");
  EXPECT_EQ(info.title, "List");
  ASSERT_TRUE(info.playlist);
  EXPECT_EQ(info.playlist->id, "PL1");
  EXPECT_EQ(info.playlist->title, "List");
  const std::vector<proto::PlaylistEntry> want = {
      {.index = 1, .id = "e1", .url = "https://v.example/1", .title = "First", .duration = 61.5,
       .thumbnail = "https://i.example/1l.jpg"},
      {.index = 3, .id = "e3", .url = "https://v.example/3", .title = "", .thumbnail = "https://i.example/3.jpg"},
      {.index = 5, .id = "e5", .url = "https://v.example/5"},
  };
  EXPECT_EQ(info.playlist->entries, want);
  // The page's own title defaults to "video", the playlist's to empty.
  const auto bare = info_of(R"({"_type": "playlist"})");
  EXPECT_EQ(bare.title, "video");
  EXPECT_EQ(bare.playlist, (proto::MediaPlaylist{}));
}

TEST(MediaInfoReport, Subtitles) {
  const auto info = info_of(R"({
    "subtitles": {
      "fr": [{"ext": "vtt"}, {"ext": "srt", "name": "Français"}, {"ext": "vtt", "name": "later"}],
      "live_chat": [{"ext": "json"}],
      "de": "not an array",
      "ar": [{"name": "Arabic"}]
    },
    "automatic_captions": {
      "en": [{"ext": "vtt", "name": "English"}], "en-GB": [{"ext": "srt"}], "eng": [{"ext": "vtt"}],
      "es": [{"ext": "vtt"}], "live_chat": [{"ext": "json"}]
    }})",
                            {"en"});
  const std::vector<proto::MediaSubtitle> want = {
      {.lang = "ar", .name = "Arabic", .automatic = false, .exts = {}},
      {.lang = "de", .automatic = false},
      {.lang = "fr", .name = "Français", .automatic = false, .exts = {"vtt", "srt", "vtt"}},
      {.lang = "en", .name = "English", .automatic = true, .exts = {"vtt"}},
      {.lang = "en-GB", .automatic = true, .exts = {"srt"}},
  };
  EXPECT_EQ(info.subtitles, want);
  // Without languages no automatic caption is kept.
  EXPECT_EQ(info_of(R"({"automatic_captions": {"en": [{"ext": "vtt"}]}})").subtitles.size(), 0u);
}

// A page writes its own report: addresses that are not http(s) never leave the reader.
TEST(MediaInfoReport, OnlyWebAddressesAreTaken) {
  const auto info = info_of(R"J({"thumbnail": "file:///etc/shadow", "webpage_url": "javascript:alert(1)",
                                "original_url": "https://ok.example/"})J");
  EXPECT_EQ(info.thumbnail, std::nullopt);
  EXPECT_EQ(info.webpage_url, "");
}

TEST(RequestedFormat, ReadsStreamsAndRefusesOthers) {
  const auto f = parse_requested_format(report(R"({
      "format_id": "137", "url": "https://cdn.example/v", "protocol": "m3u8_native", "vcodec": "avc1",
      "acodec": "none", "filesize_approx": 77,
      "http_headers": {"User-Agent": "UA", "Accept": "*/*", "X-Num": 5}})"));
  ASSERT_TRUE(f) << f.error().display();
  EXPECT_EQ(*f, (RequestedFormat{.format_id = "137",
                                 .url = "https://cdn.example/v",
                                 .protocol = "m3u8_native",
                                 .ext = "mp4",
                                 .http_headers = {{"Accept", "*/*"}, {"User-Agent", "UA"}},
                                 .vcodec = "avc1",
                                 .size = 77}));
  const auto plain = parse_requested_format(report(R"({"url": "http://cdn.example/a", "filesize": 5,
                                                      "filesize_approx": 9, "ext": "webm"})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->protocol, "https");
  EXPECT_EQ(plain->size, 5u);
  EXPECT_EQ(plain->ext, "webm");
  for (const char* bad : {R"({"protocol": "https"})", R"({"url": "https://x/", "protocol": "http_dash_segments"})",
                          R"({"url": "https://x/", "protocol": "dash"})", R"({"url": "https://x/", "protocol": "f4m"})",
                          R"({"url": "https://x/", "protocol": "m3u"})", R"({"url": "https://x/", "protocol": "rtmp"})",
                          R"({"url": "file:///etc/passwd", "protocol": "https"})",
                          R"({"url": "concat:/a|/b", "protocol": "http"})", R"({"url": "none"})"}) {
    SCOPED_TRACE(bad);
    const auto refused = parse_requested_format(report(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "extract_failed");
    EXPECT_EQ(refused.error().display(), "video: extract_failed");
  }
}

TEST(RequestedSubtitles, KeyOrderAndDefaults) {
  EXPECT_EQ(requested_subtitles(report(R"({"fr": {"url": "https://s/fr", "ext": "srt"}, "en": {"url": "https://s/en"},
                                          "de": {"ext": "vtt"}, "xx": {"url": "file:///etc/passwd"},
                                          "it": {"url": "https://s/it.m3u8", "ext": "vtt", "protocol": "m3u8_native"}})")),
            (std::vector<RequestedSubtitle>{{"en", "https://s/en", "vtt", ""},
                                            {"fr", "https://s/fr", "srt", ""},
                                            {"it", "https://s/it.m3u8", "vtt", "m3u8_native"}}));
  EXPECT_TRUE(requested_subtitles(json::Value()).empty());
  EXPECT_TRUE(requested_subtitles(report("[]")).empty());
}

TEST(ExtractorErrors, Classify) {
  struct Case {
    const char* err;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"ERROR: [generic] x: This video is DRM protected", "drm_protected"},
      {"ERROR: Unsupported URL: https://example.com/", "unsupported_site"},
      {"ERROR: [youtube] x: Private video. Sign in if you've been granted access", "private_video"},
      {"ERROR: This video is private", "private_video"},
      {"ERROR: The uploader has not made this video available in your country", "geo_blocked"},
      {"ERROR: geo-restricted", "geo_blocked"},
      {"ERROR: Sign in to confirm you're not a bot. Use --cookies-from-browser", "bot_check"},
      {"ERROR: Use --cookies for the authentication", "login_required"},
      {"ERROR: This video requires LOGIN", "login_required"},
      {"ERROR: [youtube] x: Video unavailable", "video_unavailable"},
      {"ERROR: This video is not available", "video_unavailable"},
      {"ERROR: HTTP Error 500", "extract_failed"},
      {"", "extract_failed"},
      // The whole text counts, not only the ERROR: line.
      {"WARNING: drm detected\nERROR: HTTP Error 403", "drm_protected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(classify_extractor_error(c.err), c.code);
  }
}

TEST(ExtractorErrors, Summarize) {
  struct Case {
    std::string err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"WARNING: slow\r\nERROR: [generic] Unable to download https://a.example/x?y=1 now: HTTP 404\r\nERROR: second",
       "ERROR: [generic] Unable to download <url> now: HTTP 404"},
      {"WARNING: nothing wrong\n", ""},
      {"error: lower case\nERROR:x", "ERROR:x"},
      {"ERROR: at Xhttps://h/p, ftp+x.y-z://q and 9s://r; bad :// and a://", "ERROR: at X<url> <url> and 9<url> bad :// and a://"},
      {"ERROR: HTTPS://UPPER.example/ stays", "ERROR: HTTPS://UPPER.example/ stays"},
      {"ERROR: https://x/\xe2\x80\x83next", "ERROR: <url>\xe2\x80\x83next"},  // an em space ends the address
      {"ERROR: " + std::string(993, 'a'), "ERROR: " + std::string(293, 'a')},
      {"ERROR: " + std::string(400, 'a') + "://x", "ERROR: <url>"},
      {"ERROR: " + std::string(300, 'b') + "\xc3\xa9", "ERROR: " + std::string(293, 'b')},
      {"ERROR: " + std::string(292, 'b') + "\xc3\xa9\xc3\xa9", "ERROR: " + std::string(292, 'b') + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.substr(0, 80));
    EXPECT_EQ(summarize_extractor_error(c.err), c.want);
  }
}

}  // namespace
}  // namespace orvane::core
