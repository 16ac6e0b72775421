#pragma once
// The links of a fetched page and what the crawl does with each: a wanted file, a page to visit,
// or nothing. Pure text and address work; the three link patterns are compiled once per process.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "proto/error.hpp"

namespace re2 {
class RE2;
}

namespace orvane::core::grabber {

// The pattern texts: href/src values, srcset lists, and the <base> tag's href.
inline constexpr std::string_view kLinkPattern = R"re((?i)\b(?:href|src)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))re";
inline constexpr std::string_view kSrcsetPattern = R"re((?i)\bsrcset\s*=\s*(?:"([^"]*)"|'([^']*)'))re";
inline constexpr std::string_view kBasePattern =
    R"re((?i)<base\b[^>]*\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))re";

// A user's include or exclude pattern, compiled.
using Filter = std::shared_ptr<const re2::RE2>;

// Absolute http(s) addresses without fragments, in order: every href/src value, then every
// srcset entry, resolved against the page's <base> (the first one) or the page address.
std::vector<base::Url> extract_links(std::string_view page, const base::Url& page_url);

// None for no text or only white space; "invalid regular expression" for a pattern that does not
// compile or compiles to more than 1 MiB.
proto::Result<Filter> compile_filter_regex(const std::optional<std::string>& text);
// The pattern matches anywhere in the address's text.
bool filter_matches(const re2::RE2& filter, std::string_view url);

bool is_logout_link(std::string_view url);
// The last path segment's extension, 1 to 10 characters, ASCII-lowered.
std::optional<std::string> link_extension(const base::Url& url);
bool is_page_extension(const std::optional<std::string>& ext);
// The link is on the start's site: the same host, or a subdomain of it, leading "www." ignored.
bool same_site(const base::Url& start, const base::Url& link);
// The written host is missing, localhost, or a listed local address.
bool is_local_host(const base::Url& url);

// The deepest page whose links are followed, whatever the job asks.
inline constexpr std::uint8_t kMaxDepth = 5;

struct LinkClass {
  enum class Kind : std::uint8_t { Skip, File, Page };
  Kind kind = Kind::Skip;
  std::string ext;  // for File
};

// What the classification needs of a running job.
struct ClassifyInputs {
  const base::Url* start = nullptr;
  bool start_is_local = false;
  const std::set<std::string>* wanted = nullptr;
  Filter include;
  Filter exclude;
  bool same_domain = false;
  std::uint8_t job_depth = 0;
  // Tests only: links to this one origin are not local (see crawl.hpp).
  std::optional<std::string> exempt_origin;
};

LinkClass classify_link(const base::Url& link, const ClassifyInputs& job, std::uint8_t page_depth);

}  // namespace orvane::core::grabber
