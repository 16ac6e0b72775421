// The extractor's JSON report as the media readers take it: whatever a page makes the extractor
// print, every address that comes out is http(s), every format has an id, playlist positions
// rise, and no live chat is listed as subtitles.

#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/url.hpp"
#include "core/media/report.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

// The scheme test runs only on text that parsed, so an address that fails to parse counts as no
// web address instead of being dereferenced.
bool web_address(const std::string& text) {
  const auto url = orvane::base::Url::parse(text);
  return url && (url->scheme() == "http" || url->scheme() == "https");
}

// An empty webpage_url and an absent thumbnail are accepted; a thumbnail that is present must be a
// web address.
void check_info(const orvane::proto::MediaInfo& info) {
  ORVANE_FUZZ_REQUIRE(!info.title.empty());
  ORVANE_FUZZ_REQUIRE(info.webpage_url.empty() || web_address(info.webpage_url));
  ORVANE_FUZZ_REQUIRE(!info.thumbnail || web_address(*info.thumbnail));
  for (const auto& f : info.formats) ORVANE_FUZZ_REQUIRE(!f.id.empty() && f.protocol != "mhtml");
  for (const auto& s : info.subtitles) ORVANE_FUZZ_REQUIRE(s.lang != "live_chat");
  if (!info.playlist) return;
  // Starting at 0 with a strict comparison makes the first index at least 1 and bars repeats,
  // while gaps pass: 1, 3, 7 holds, 1, 1 stops the run.
  std::uint32_t last = 0;
  for (const auto& e : info.playlist->entries) {
    ORVANE_FUZZ_REQUIRE(e.index > last);
    ORVANE_FUZZ_REQUIRE(web_address(e.url));
    ORVANE_FUZZ_REQUIRE(!e.thumbnail || web_address(*e.thumbnail));
    last = e.index;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto report = orvane::json::parse(orvane::fuzz::text(data, size));
  if (!report) return 0;
  // No check for an object comes first, so a bare number or array must also yield a non-empty
  // title.
  check_info(orvane::core::parse_media_info(*report, {"en"}));
  if (report->is_object() && report->contains("requested_formats") && (*report)["requested_formats"].is_array()) {
    for (const auto& entry : (*report)["requested_formats"]) {
      const auto f = orvane::core::parse_requested_format(entry);
      // An entry the reader declines is skipped, not a broken property.
      if (!f) continue;
      ORVANE_FUZZ_REQUIRE(web_address(f->url));
      // Matches anywhere in the text, so "http_dash_segments" fails as "dash" does.
      ORVANE_FUZZ_REQUIRE(f->protocol.find("dash") == std::string::npos);
    }
  }
  // A report without the key still exercises the subtitle reader, on a default-constructed value.
  const auto subs = report->is_object() && report->contains("requested_subtitles") ? (*report)["requested_subtitles"]
                                                                                   : orvane::json::Value();
  for (const auto& s : orvane::core::requested_subtitles(subs)) ORVANE_FUZZ_REQUIRE(web_address(s.url));
  if (const auto probe = orvane::core::parse_media_probe(*report)) {
    ORVANE_FUZZ_REQUIRE(!probe->parts.empty());
    for (const auto& p : probe->parts) ORVANE_FUZZ_REQUIRE(web_address(p.url));
    ORVANE_FUZZ_REQUIRE(!probe->thumbnail || web_address(*probe->thumbnail));
  }
  return 0;
}
