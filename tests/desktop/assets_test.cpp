// The asset table: the serving chain, the content types and the policy, on a small table made
// here; and the table the build generated, against the build output it came from.

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "tests/desktop/support.hpp"

#include "desktop/config/config.hpp"
#include "desktop/core/assets.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane::desktop;

// The size goes in as the room available and comes back as the bytes written, hence the resize.
// The library's upper bound holds from quality 2 upwards, and 5 is used here.
std::string compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}


// Output of a command run without a shell's help beyond the pipe.
std::string run(const std::string& command) {
  std::string out;
  // When the pipe cannot be opened the result is empty, which a caller sees as a digest that does
  // not match.
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Trailing line ends have been removed by now; base64 ends its output with one, and it would
  // otherwise land inside the quoted digest.
  return out;
}

// Bytes that do not compress, large enough for many 4096-byte steps each way.
std::string noise(std::size_t size) {
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 gen(7);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

const std::string kPage = "<!doctype html><html><head><script type=module src=/assets/app-1.js></script></head></html>";
const std::string kDocsPage = "<!doctype html><title>docs</title>";
const std::string kScript = "console.log(1)";
// The length of 8 covers the whole PNG signature, from which the type is recognised.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
// Half a million bytes in two parts: the noise needs about as much input as it gives output, while
// the run of one letter yields a lot of output from very little input.
const std::string kLarge = noise(300'000) + std::string(200'000, 'a');

// A table as the generator lays it out: entries sorted by path.
class SmallTable {
 public:
  // The paths are added in sorted order because add does not sort. Entries are made after the last
  // add: they point at the strings' bytes, and a growing vector moves its strings, which would
  // leave pointers to short ones dangling. For the same reason a copy of this object would still
  // point into the original.
  SmallTable() {
    add("/assets/app-1.js", compress(kScript));
    add("/assets/big.bin", compress(kLarge));
    add("/assets/f.woff", compress("wOFFxxxx"));
    add("/assets/f.woff2", compress("wOF2xxxx"));
    add("/assets/style.css", compress("body{}"));
    add("/broken.html", "not brotli at all, not at all");
    add("/docs/index.html", compress(kDocsPage));
    add("/icon.png", compress(kPng));
    add("/index.html", compress(kPage));
    // Five bytes are a valid beginning without an end, unlike /broken.html, which was never
    // compressed.
    add("/short.html", compress(kDocsPage).substr(0, 5));
    for (std::size_t i = 0; i < data_.size(); ++i) {
      entries_.push_back({paths_[i], {reinterpret_cast<const unsigned char*>(data_[i].data()), data_[i].size()}});
    }
    table.entries = entries_;
    table.scripts = scripts_;
    table.pages = pages_;
  }
  AssetTable table;

 private:
  void add(std::string path, std::string data) {
    paths_.push_back(std::move(path));
    data_.push_back(std::move(data));
  }
  std::vector<std::string> paths_, data_;
  std::vector<AssetEntry> entries_;
  std::array<std::string_view, 1> scripts_ = {"'sha256-AAAA'"};
  std::array<std::string_view, 1> docs_digests_ = {"'sha256-BBBB'"};
  // Declared after docs_digests_, which its initialiser uses; members are initialised in the order
  // of declaration.
  std::array<PageDigests, 2> pages_ = {{{"/docs/index.html", docs_digests_}, {"/index.html", {}}}};
};

// What a page without inline scripts of its own must carry: the fixed policy and the digests of
// the table's script files.
const std::string kPolicy = std::string(config::kContentPolicy) + "; script-src 'self' 'sha256-AAAA'";

TEST(AssetServing, TheLookupChainEndsWithTheEntryPage) {
  SmallTable t;
  struct Case {
    std::string request;
    std::string answered_by;
  };
  // The path is tried as it stands, then with ".html", then with "/index.html", and last comes the
  // entry page. "/docs" succeeds at the third try and "/docs/index" at the second. An entry that
  // does not decompress counts as absent, so the chain goes on. Before the lookup a query or
  // fragment is cut off and a missing leading slash is added.
  const std::vector<Case> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/icon", "/index.html"},          // only ".html" and "/index.html" are tried as additions
      {"/settings", "/index.html"},      // a view's name
      {"/no/such/file.js", "/index.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/index", "/docs/index.html"},
      {"/broken", "/index.html"},        // its entry does not decompress
      {"/broken.html", "/index.html"},
      {"/short.html", "/index.html"},    // a cut stream
      {"/icon.png", "/icon.png"},
      {"icon.png", "/icon.png"},
      {"/assets/app-1.js?v=3", "/assets/app-1.js"},
      {"/assets/app-1.js#top", "/assets/app-1.js"},
      {"/assets/app-1.js?a#b", "/assets/app-1.js"},
      {"?x=1", "/index.html"},
      {"/Index.html", "/index.html"},    // exact paths only: this one falls through
  };
  for (const auto& c : cases) {
    auto served = serve_asset(t.table, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.answered_by) << c.request;
  }
}

TEST(AssetServing, PagesCarryThePolicyWithTheirScriptDigestsAndNothingElseDoes) {
  SmallTable t;
  // No such entry exists, so the entry page answers; type and policy must follow the page that is
  // sent, not the path requested.
  auto page = serve_asset(t.table, "/icon");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, kPage);
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_EQ(page->policy, kPolicy);
  // The bridge is no fetch origin: connect-src names the page's own and nothing more.
  EXPECT_NE(page->policy->find("connect-src 'self';"), std::string::npos);
  EXPECT_EQ(page->policy->find("ipc"), std::string::npos);

  auto docs = serve_asset(t.table, "/docs");
  ASSERT_TRUE(docs);
  // The page's own inline digest follows those shared by all pages.
  EXPECT_EQ(docs->policy, kPolicy + " 'sha256-BBBB'");

  for (std::string path : {"/assets/app-1.js", "/icon.png", "/assets/style.css"}) {
    auto other = serve_asset(t.table, path);
    ASSERT_TRUE(other) << path;
    // Compared with nullopt because an empty policy would be something else than none.
    EXPECT_EQ(other->policy, std::nullopt) << path;
  }
}

TEST(AssetServing, ContentTypesBySignatureThenByExtension) {
  SmallTable t;
  const std::vector<std::pair<std::string, std::string>> served = {
      {"/index.html", "text/html"},          {"/assets/app-1.js", "text/javascript"},
      {"/assets/style.css", "text/css"},     {"/icon.png", "image/png"},
      {"/assets/f.woff", "application/font-woff"}, {"/assets/f.woff2", "application/font-woff"},
  };
  for (const auto& [path, type] : served) EXPECT_EQ(serve_asset(t.table, path)->content_type, type) << path;

  struct Case {
    std::string path, bytes, type;
  };
  // The extension counts when the bytes have no known signature, and it is compared without regard
  // to case, as .WOFF2 shows. A dot in a folder's name does not make an extension, so
  // "/dir.d/noext" gets the general type.
  const std::vector<Case> cases = {
      {"/x.png", "wOF2....", "application/font-woff"},  // the bytes win over the name
      {"/x.txt", kPng, "image/png"},
      {"/font.WOFF2", "plain", "application/font-woff"},
      {"/m.mjs", "", "text/javascript"},
      {"/a.svg", "<svg/>", "image/svg+xml"},
      {"/noext", "data", "application/octet-stream"},
      {"/dir.d/noext", "data", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_of(c.path, c.bytes), c.type) << c.path;
}

TEST(AssetServing, LargeAssetsDecompressWholeAcrossManySteps) {
  SmallTable t;
  // This lookup takes the exact path and has no fallback: "/short.html" gives nothing here, where
  // serve_asset answers with the entry page.
  auto bytes = asset_bytes(t.table, "/assets/big.bin");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kLarge);
  EXPECT_EQ(asset_bytes(t.table, "/short.html"), std::nullopt);
  EXPECT_EQ(asset_bytes(t.table, "/nothing"), std::nullopt);
  // Nothing is kept between requests: each answer is made again.
  EXPECT_EQ(asset_bytes(t.table, "/assets/big.bin"), kLarge);
}

// ---- The generated table ----

const fs::path kDist = ORVANE_UI_DIST;

// Gives paths in the table's form, with a leading slash and forward slashes. A directory is walked
// in no fixed order, so the sort is needed before comparing with the sorted table.
std::vector<std::string> built_files() {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(kDist)) {
    if (e.is_regular_file()) out.push_back("/" + e.path().lexically_relative(kDist).generic_string());
  }
  std::ranges::sort(out);
  return out;
}

TEST(EmbeddedAssets, EveryBuiltFileIsInTheTableAndComesBackByteForByte) {
  const AssetTable& table = embedded_assets();
  auto files = built_files();
  ASSERT_FALSE(files.empty());
  std::vector<std::string> paths;
  for (const auto& e : table.entries) paths.emplace_back(e.path);
  // Comparing whole lists finds a missing file, a left-over entry and a wrong order alike.
  EXPECT_EQ(paths, files);
  for (const auto& path : files) {
    auto bytes = asset_bytes(table, path);
    ASSERT_TRUE(bytes) << path;
    // The leading slash has to go: joining an absolute path would replace kDist instead of
    // extending it.
    EXPECT_EQ(*bytes, orvane::test::file_text(kDist / path.substr(1))) << path;
  }
}

TEST(EmbeddedAssets, TheScriptDigestsAreThoseOpensslComputes) {
  const AssetTable& table = embedded_assets();
  std::vector<std::string> expected;
  for (const auto& path : built_files()) {
    if (!path.ends_with(".js")) continue;
    const fs::path file = kDist / path.substr(1);
    // The digest is taken over the file on disk by another program, so an error in the generator's
    // own hashing cannot hide. The quotes keep a path with spaces in one piece.
    expected.push_back("'sha256-" + run("openssl dgst -sha256 -binary '" + file.string() + "' | base64") + "'");
  }
  ASSERT_FALSE(expected.empty());
  std::vector<std::string> digests(table.scripts.begin(), table.scripts.end());
  // Both lists are sorted because the order of digests in the table is not what is checked.
  std::ranges::sort(expected);
  std::ranges::sort(digests);
  EXPECT_EQ(digests, expected);

  auto page = serve_asset(table, "/");
  ASSERT_TRUE(page);
  for (const auto& d : expected) EXPECT_NE(page->policy->find(d), std::string::npos) << d;
}

TEST(AssetGenerator, InlineScriptsOfAPageAreDigestedAndOnlyThose) {
  orvane::test::TempDir dir;
  const fs::path out = dir.path() / "table.cpp";
  const fs::path fixture = fs::path(ORVANE_DESKTOP_TEST_DIR) / "fixtures/inline";
  ASSERT_EQ(std::system(("'" + std::string(ORVANE_ASSET_GEN) + "' '" + fixture.string() + "' '" + out.string() + "'").c_str()), 0);
  const std::string text = orvane::test::file_text(out);
  auto digest_of = [&](const std::string& body) {
    orvane::test::TempDir d;
    // The unnamed stream is destroyed at the end of this statement, which writes the file out and
    // closes it before openssl reads it.
    std::ofstream(d.path() / "s") << body;
    return "'sha256-" + run("openssl dgst -sha256 -binary '" + (d.path() / "s").string() + "' | base64") + "'";
  };
  const std::string first = digest_of("window.first = 1;");
  const std::string second = digest_of("window.second = 2;");
  // The digest of a script file covers all its bytes, so the final newline belongs to it.
  const std::string file = digest_of("export const a = 1;\n");
  // The text includes the closing brace, so a third digest or another order would not match. The
  // inline bodies are digested exactly as they stand between their tags.
  EXPECT_NE(text.find("kPage0[] = {\"" + first + "\", \"" + second + "\", }"), std::string::npos) << text.substr(text.size() - 600);
  EXPECT_NE(text.find("kScripts[] = {\"" + file + "\", }"), std::string::npos);

  // A folder without an entry page makes no table.
  orvane::test::TempDir empty;
  std::ofstream(empty.path() / "a.js") << "1";
  // The generator has to report the failure through its exit status, which a build can act on; its
  // message is discarded to keep the test output short.
  EXPECT_NE(std::system(("'" + std::string(ORVANE_ASSET_GEN) + "' '" + empty.path().string() + "' '" + (dir.path() / "x.cpp").string() + "' 2>/dev/null").c_str()), 0);
}

}  // namespace
