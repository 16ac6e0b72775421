// The grabber's link scan and the file-or-page decision for each link.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/grabber/links.hpp"

namespace orvane::core::grabber {
namespace {

// Checks the link scan and the per-link decisions with tables of addresses and exact expected
// results. Addresses are written as text and go through url(), which throws on one that does not
// parse, so a slip in a table ends the test instead of reading an empty result. scan() hands a
// page and its own address to extract_links and flattens the links to text, so order and repeats
// are compared as well. The classification tests then join a start address, wanted extensions,
// compiled filters and depths into one decision per link.
base::Url url(std::string_view text) {
  auto u = base::Url::parse(text);
  if (!u) throw std::runtime_error("not a URL: " + std::string(text));
  return *u;
}

std::vector<std::string> scan(std::string_view page, std::string_view page_url) {
  std::vector<std::string> out;
  for (const auto& link : extract_links(page, url(page_url))) out.push_back(link.href());
  return out;
}

TEST(GrabberLinks, PatternsAreTheFixedTexts) {
  // Pins the lengths only, so an added or dropped character shows here. What a scan finds in a
  // page is checked by ExtractTable.
  EXPECT_EQ(kLinkPattern.size(), 60u);
  EXPECT_EQ(kSrcsetPattern.size(), 42u);
  EXPECT_EQ(kBasePattern.size(), 64u);
}

TEST(GrabberLinks, ExtractTable) {
  using Links = std::vector<std::string>;
  const struct {
    const char* label;
    std::string page;
    std::string page_url;
    Links expected;
  } cases[] = {
      {"quotes, bare value and srcset in order",
       R"(<a HREF='/files/a.pdf'>x</a><img src=pic.jpg><source srcset="s.jpg 1x, l.jpg 2x">)",
       "http://h.test/dir/index.html",
       {"http://h.test/files/a.pdf", "http://h.test/dir/pic.jpg", "http://h.test/dir/s.jpg", "http://h.test/dir/l.jpg"}},
      {"srcset early still comes after every href", R"(<img srcset="early.jpg 1x"><a href="late.pdf">)",
       "http://h.test/", {"http://h.test/late.pdf", "http://h.test/early.jpg"}},
      {"srcset widths without spaces after commas", R"(<img srcset="a.jpg 480w,b.jpg 800w">)", "http://h.test/",
       {"http://h.test/a.jpg", "http://h.test/b.jpg"}},
      {"srcset without quotes gives nothing", "<img srcset=a.jpg>", "http://h.test/", {}},
      {"&amp; once only, other references stay", R"(<a href="/get?id=1&amp;part=2"><a href="/x?a=&amp;amp;&quot;">)",
       "http://h.test/", {"http://h.test/get?id=1&part=2", "http://h.test/x?a=&amp;&quot;"}},
      {"fragments", R"(<a href="#top"><a href="page.html#sec">)", "http://h.test/d/", {"http://h.test/d/page.html"}},
      {"other schemes dropped, capitals kept where they belong",
       R"x(<a href="mailto:a@b"><a href="javascript:x()"><a href="data:,x"><a href="ftp://h/f"><a href="HTTP://EXAMPLE.COM/A.PDF">)x",
       "http://h.test/", {"http://example.com/A.PDF"}},
      {"base tag: first one counts and is itself a link",
       R"(<base href="/mirror/"><base href="/other/"><a href="x.pdf">)", "http://h.test/dir/index.html",
       {"http://h.test/mirror/", "http://h.test/other/", "http://h.test/mirror/x.pdf"}},
      {"base that cannot be resolved leaves the page address",
       R"(<base href="http://[bad"><a href="x.pdf">)", "http://h.test/dir/index.html",
       {"http://h.test/dir/x.pdf"}},
      {"same link twice stays twice", R"(<a href="a.pdf"><a href="a.pdf">)", "http://h.test/",
       {"http://h.test/a.pdf", "http://h.test/a.pdf"}},
      {"protocol-relative takes the base scheme", R"(<a href="//cdn.test/f.zip">)", "https://h.test/",
       {"https://cdn.test/f.zip"}},
      {"data-src and xlink:href count", R"(<img data-src="d.png"><use xlink:href="u.svg">)", "http://h.test/",
       {"http://h.test/d.png", "http://h.test/u.svg"}},
  };
  // Whole vectors are compared, so a missing, extra, reordered or merged link fails the case.
  for (const auto& c : cases) EXPECT_EQ(scan(c.page, c.page_url), c.expected) << c.label;
}

// The extension is the lower-cased text after the last dot of the last path segment, without the
// query. It may have ten characters at most: "abcdefghij" passes, while "abcdefghijk" with eleven
// gives none. An escaped dot (%2E) is not decoded first.
TEST(GrabberLinks, ExtensionTable) {
  const struct {
    std::string address;
    std::optional<std::string> ext;
  } cases[] = {
      {"http://h/a/b/file.tar.gz", "gz"},   {"http://h/file.PDF?x=1", "pdf"},  {"http://h/dir/", std::nullopt},
      {"http://h/file.", std::nullopt},     {"http://h/.htaccess", "htaccess"}, {"http://h/f.abcdefghijk", std::nullopt},
      {"http://h/f.abcdefghij", "abcdefghij"}, {"http://h/file%2Epdf", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(link_extension(url(c.address)), c.ext) << c.address;
  // An address without an extension counts as a page, since "/dir/" or "/list" usually answers
  // with HTML.
  EXPECT_TRUE(is_page_extension(std::nullopt));
  EXPECT_TRUE(is_page_extension("html"));
  EXPECT_TRUE(is_page_extension("aspx"));
  EXPECT_FALSE(is_page_extension("pdf"));
  EXPECT_FALSE(is_page_extension("json"));
  // Extensions are compared as they stand. link_extension already gives lower case, so other
  // callers have to do the same.
  EXPECT_FALSE(is_page_extension("HTML"));
}

TEST(GrabberLinks, SameSiteTable) {
  const struct {
    std::string start, link;
    bool same;
  } cases[] = {
      {"http://www.d.test/", "http://d.test/x", true},
      {"http://d.test/", "http://cdn.d.test/x", true},
      {"http://cdn.d.test/", "http://d.test/x", false},
      {"http://d.test/", "http://otherd.test/x", false},
      {"http://d.test/", "https://d.test:8443/x", true},
      {"http://www.www.d.test/", "http://d.test/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_site(url(c.start), url(c.link)), c.same) << c.start << " " << c.link;
}

TEST(GrabberLinks, LocalHostTable) {
  const struct {
    std::string address;
    bool local;
  } cases[] = {
      {"http://localhost/", true},       {"http://LOCALHOST/", true},        {"http://app.localhost/", true},
      {"http://127.0.0.1/", true},       {"http://10.1.2.3/", true},         {"http://172.31.0.1/", true},
      {"http://192.168.0.1/", true},     {"http://169.254.9.9/", true},      {"http://0.0.0.0/", true},
      {"http://[::1]/", true},           {"http://[fd00::1]/", true},        {"http://[fe80::1]/", true},
      {"http://172.32.0.1/", false},     {"http://100.64.0.1/", false},      {"http://8.8.8.8/", false},
      {"http://[::ffff:7f00:1]/", false}, {"http://example.com/", false},    {"http://notlocalhost/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_host(url(c.address)), c.local) << c.address;
}

// The whole address is searched without regard to case, so the word counts in the path, the query
// or the host. "catalog" shows that "log" alone is not enough.
TEST(GrabberLinks, LogoutTable) {
  for (auto text : {"http://h/LogOut.php", "http://h/account/sign_out", "http://h/?next=logoff", "http://signout.h/"}) {
    EXPECT_TRUE(is_logout_link(text)) << text;
  }
  EXPECT_FALSE(is_logout_link("http://h/catalog"));
}

TEST(GrabberLinks, FilterCompile) {
  auto spaces = compile_filter_regex("   ");
  ASSERT_TRUE(spaces);
  // Two levels of result: the outer one fails for a bad pattern, while a blank pattern succeeds
  // with a null pointer, meaning no filter.
  EXPECT_EQ(*spaces, nullptr);
  auto bad = compile_filter_regex("a[b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid regular expression");
  // The spaces around the pattern are kept and must match too, so " pdf " does not match an
  // address without spaces.
  auto padded = compile_filter_regex(" pdf ");
  ASSERT_TRUE(padded && *padded);
  EXPECT_FALSE(filter_matches(**padded, "http://h/a.pdf"));
  // A pattern that compiles far beyond the 1 MiB limit is refused like a malformed one.
  auto huge = compile_filter_regex("(((a{100}){100}){100})");
  // Three nested repeats of 100 ask for 1,000,000 copies of one letter, though the text itself is
  // tiny.
  EXPECT_FALSE(huge);
}

// A wanted extension makes a link a file at every depth shown, while a page is followed only when
// the depth of the page holding it is below the job's depth, itself capped at 5. With a job depth
// of 9, page depth 4 is followed and 5 is not.
TEST(GrabberLinks, ClassifyTable) {
  using Kind = LinkClass::Kind;
  // ClassifyInputs holds plain pointers to the start address and the wanted set, so these locals
  // must outlive each classify_link call.
  const base::Url start = url("http://site.test/");
  const std::set<std::string> pdf{"pdf"};
  const std::set<std::string> html{"html"};
  auto report = compile_filter_regex("report");
  ASSERT_TRUE(report);
  const struct {
    const char* label;
    std::string link;
    const std::set<std::string>* wanted;
    Filter include;
    bool same_domain;
    std::uint8_t job_depth, page_depth;
    Kind kind;
  } cases[] = {
      {"include filter passes", "http://site.test/2024/report.pdf", &pdf, *report, false, 3, 0, Kind::File},
      {"include filter refuses: skip, not page", "http://site.test/2024/summary.pdf", &pdf, *report, false, 3, 0, Kind::Skip},
      {"page below the limit", "http://site.test/list.php", &pdf, nullptr, true, 3, 2, Kind::Page},
      {"page at the limit", "http://site.test/list.php", &pdf, nullptr, true, 3, 3, Kind::Skip},
      {"wanted html is a file", "http://site.test/a.html", &html, nullptr, false, 3, 0, Kind::File},
      {"depth 9 stops at 5", "http://site.test/deep/", &pdf, nullptr, false, 9, 5, Kind::Skip},
      {"depth 9 follows at 4", "http://site.test/deep/", &pdf, nullptr, false, 9, 4, Kind::Page},
      {"depth 0: no pages", "http://site.test/p.html", &pdf, nullptr, false, 0, 0, Kind::Skip},
      {"depth 0: files still found", "http://site.test/f.pdf", &pdf, nullptr, false, 0, 0, Kind::File},
      {"other site with same_domain", "http://other.test/p.html", &pdf, nullptr, true, 3, 0, Kind::Skip},
      {"other site without same_domain", "http://other.test/p.html", &pdf, nullptr, false, 3, 0, Kind::Page},
      {"logout link", "http://site.test/logout", &pdf, nullptr, false, 3, 0, Kind::Skip},
      {"local link from a public start", "http://192.168.1.1/f.pdf", &pdf, nullptr, false, 3, 0, Kind::Skip},
      {"not a page, not wanted", "http://site.test/a.zip", &pdf, nullptr, false, 3, 0, Kind::Skip},
  };
  for (const auto& c : cases) {
    ClassifyInputs job;
    job.start = &start;
    job.wanted = c.wanted;
    job.include = c.include;
    job.same_domain = c.same_domain;
    job.job_depth = c.job_depth;
    EXPECT_EQ(classify_link(url(c.link), job, c.page_depth).kind, c.kind) << c.label;
  }
}

TEST(GrabberLinks, ExcludeFilterAndLocalStart) {
  const base::Url start = url("http://127.0.0.1:8080/");
  const std::set<std::string> pdf{"pdf"};
  auto exclude = compile_filter_regex("draft");
  ASSERT_TRUE(exclude);
  ClassifyInputs job;
  job.start = &start;
  job.start_is_local = true;
  job.wanted = &pdf;
  job.exclude = *exclude;
  job.job_depth = 2;
  // A local start may stay local.
  EXPECT_EQ(classify_link(url("http://10.0.0.5/a.pdf"), job, 0).kind, LinkClass::Kind::File);
  // The extension is wanted and the host allowed, so only the exclude filter can cause this skip.
  EXPECT_EQ(classify_link(url("http://10.0.0.5/draft.pdf"), job, 0).kind, LinkClass::Kind::Skip);
  EXPECT_EQ(classify_link(url("http://10.0.0.5/a.pdf"), job, 0).ext, "pdf");
}

}  // namespace
}  // namespace orvane::core::grabber
