/*
 * Pulls the addresses out of a page's text and decides what the crawl does with each.
 * extract_links finds the page's base, collects the matches of the shared patterns against it and
 * keeps those that parse. classify_link then runs one address through the logout, local-host,
 * wanted-file and page tests in that order, and the first that settles the matter wins. The only
 * shared state is the set of compiled patterns, built on first use.
 */
#include "core/grabber/links.hpp"

#include <array>

#include <re2/re2.h>

#include "base/unicode.hpp"
#include "core/names/filename.hpp"
#include "core/net/private_address.hpp"

namespace orvane::core::grabber {
namespace {

// The RE2 memory budget for a user's pattern, in bytes: 1 << 20 is 1 MiB. The built-in patterns
// keep RE2's default.
constexpr std::int64_t kFilterMemory = 1 << 20;

struct LinkRegexes {
  re2::RE2 link{re2::StringPiece(kLinkPattern.data(), kLinkPattern.size())};
  re2::RE2 srcset{re2::StringPiece(kSrcsetPattern.data(), kSrcsetPattern.size())};
  re2::RE2 base{re2::StringPiece(kBasePattern.data(), kBasePattern.size())};
};

const LinkRegexes& link_regexes() {
  static const LinkRegexes compiled;
  return compiled;
}

// The page's first <base href>, resolved against the page; else the page itself.
base::Url base_of(std::string_view page, const base::Url& page_url) {
  // Group 0 is the whole match; 1 to 3 are the double-quoted, single-quoted and bare forms of the
  // value, of which one takes part.
  std::array<re2::StringPiece, 4> groups;
  const re2::StringPiece text(page.data(), page.size());
  if (!link_regexes().base.Match(text, 0, page.size(), re2::RE2::UNANCHORED, groups.data(), 4)) return page_url;
  for (std::size_t g = 1; g < groups.size(); ++g) {
    // RE2 leaves a null pointer for a group that took no part. An empty value such as href="" has
    // a pointer and length zero, so it still counts as the match.
    if (groups[g].data() == nullptr) continue;
    const std::string value = replace_amp(base::trim(std::string_view(groups[g].data(), groups[g].size())));
    if (auto resolved = base::Url::parse(value, &page_url)) return *resolved;
    // A first base that does not resolve ends the search; a later base tag is not tried.
    break;
  }
  return page_url;
}

std::string_view host_without_www(std::string_view host) {
  while (host.starts_with("www.")) host.remove_prefix(4);
  return host;
}

}  // namespace

std::vector<base::Url> extract_links(std::string_view page, const base::Url& page_url) {
  const base::Url base = base_of(page, page_url);
  const auto& re = link_regexes();
  std::vector<base::Url> links;
  for (const auto& text : collect_regex_matches(page, base, re.link, re.srcset)) {
    if (auto url = base::Url::parse(text)) links.push_back(std::move(*url));
  }
  return links;
}

proto::Result<Filter> compile_filter_regex(const std::optional<std::string>& text) {
  // A null Filter means no filter, and classify_link tests for that before it matches.
  if (!text || base::trim(*text).empty()) return Filter{};
  re2::RE2::Options options;
  options.set_max_mem(kFilterMemory);
  options.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(re2::StringPiece(text->data(), text->size()), options);
  if (!re->ok() || re->ProgramSize() < 0) return std::unexpected(proto::EngineError::invalid("invalid regular expression"));
  return Filter(std::move(re));
}

bool filter_matches(const re2::RE2& filter, std::string_view url) {
  return re2::RE2::PartialMatch(re2::StringPiece(url.data(), url.size()), filter);
}

bool is_logout_link(std::string_view url) {
  static constexpr std::array<std::string_view, 7> kWords{"logout",  "log-out",  "log_out", "signout",
                                                           "sign-out", "sign_out", "logoff"};
  const std::string lower = base::ascii_lower(url);
  for (auto word : kWords) {
    // The word may stand anywhere in the address, query included, so "/page?next=LogOut" counts as
    // a logout link.
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> link_extension(const base::Url& url) {
  if (url.has_opaque_path()) return std::nullopt;
  const std::string_view path = url.pathname();
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the segment.
  // "/a/b.tar.gz" ends up as "gz".
  const std::string_view segment = path.substr(path.rfind('/') + 1);
  const auto dot = segment.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = segment.substr(dot + 1);
  if (ext.empty() || ext.size() > 10) return std::nullopt;
  return base::ascii_lower(ext);
}

bool is_page_extension(const std::optional<std::string>& ext) {
  static constexpr std::array<std::string_view, 9> kPages{"htm", "html", "shtml", "xhtml", "php",
                                                          "asp", "aspx", "jsp",   "cgi"};
  // No extension covers "/docs/" and also endings that link_extension turns down, such as one of
  // more than 10 characters.
  if (!ext) return true;
  for (auto page : kPages) {
    if (*ext == page) return true;
  }
  return false;
}

bool same_site(const base::Url& start, const base::Url& link) {
  const std::string_view a = host_without_www(start.hostname());
  const std::string_view b = host_without_www(link.hostname());
  if (a == b) return true;
  // The character before the suffix must be a dot. For "example.com" (11 long), "cdn.example.com"
  // (15) has one at index 3 and passes, while "badexample.com" (14) has "d" at index 2 and fails.
  // The test goes one way: a start on the subdomain does not take in its parent.
  return b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.';
}

bool is_local_host(const base::Url& url) {
  const std::string_view host = url.hostname();
  if (host.empty()) return true;
  const std::string lower = base::ascii_lower(host);
  if (lower == "localhost") return true;
  if (lower.size() >= 10 && lower.ends_with(".localhost")) return true;
  auto ip = net::host_ip(host);
  return ip && net::is_listed_local_address(*ip);
}

LinkClass classify_link(const base::Url& link, const ClassifyInputs& job, std::uint8_t page_depth) {
  using Kind = LinkClass::Kind;
  if (is_logout_link(link.href())) return {};
  const bool exempt = job.exempt_origin && link.origin() == *job.exempt_origin;
  if (!job.start_is_local && !exempt && is_local_host(link)) return {};
  auto ext = link_extension(link);
  // A wanted extension is settled here for good: a file that the filters turn down is skipped, not
  // tried as a page, even if it is "html". The filters do not touch page links, and files are
  // taken at any depth.
  if (ext && job.wanted->contains(*ext)) {
    if (job.include && !filter_matches(*job.include, link.href())) return {};
    if (job.exclude && filter_matches(*job.exclude, link.href())) return {};
    return {Kind::File, std::move(*ext)};
  }
  // page_depth is that of the page holding the link. A job asking for 9 gets 5, so a page at depth
  // 4 still yields pages and one at depth 5 yields files alone.
  const std::uint8_t limit = std::min(job.job_depth, kMaxDepth);
  if (page_depth < limit && is_page_extension(ext) && (!job.same_domain || same_site(*job.start, link))) {
    return {Kind::Page, {}};
  }
  return {};
}

}  // namespace orvane::core::grabber
