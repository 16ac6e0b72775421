// A crawled page's text: the links found in it and what the crawl makes of each. The input is split
// at its first NUL into the page text and the page's address.

#include <set>
#include <string>

#include "base/unicode.hpp"
#include "core/grabber/links.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace orvane;

void check_link(const base::Url& link, const base::Url& page) {
  ORVANE_FUZZ_REQUIRE(link.scheme() == "http" || link.scheme() == "https");
  ORVANE_FUZZ_REQUIRE(link.hash().empty() && link.href().find('#') == std::string::npos);
  if (auto ext = core::grabber::link_extension(link)) {
    ORVANE_FUZZ_REQUIRE(!ext->empty() && ext->size() <= 10 && base::ascii_lower(*ext) == *ext);
    ORVANE_FUZZ_REQUIRE(ext->find('/') == std::string::npos && ext->find('.') == std::string::npos);
  }
  static const std::set<std::string> wanted{"pdf", "zip"};
  core::grabber::ClassifyInputs job;
  job.start = &page;
  job.wanted = &wanted;
  job.job_depth = 9;
  const auto kind = core::grabber::classify_link(link, job, 0);
  if (kind.kind == core::grabber::LinkClass::Kind::File) ORVANE_FUZZ_REQUIRE(wanted.contains(kind.ext));
  if (kind.kind != core::grabber::LinkClass::Kind::Skip) {
    ORVANE_FUZZ_REQUIRE(!core::grabber::is_local_host(link) && !core::grabber::is_logout_link(link.href()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [raw_page, address] = fuzz::split_at_nul(fuzz::text(data, size));
  auto page_url = base::Url::parse(address.empty() ? std::string_view("http://example.com/dir/index.html") : address);
  if (!page_url) return 0;
  const std::string page = base::to_valid_utf8(raw_page);
  for (const auto& link : core::grabber::extract_links(page, *page_url)) check_link(link, *page_url);
  return 0;
}
