// The add hook: choosing the plugin for an address and turning its answer into add requests.

#include <gtest/gtest.h>

#include "core/plugins/load.hpp"
#include "core/plugins/registry.hpp"
#include "core/plugins/resolve.hpp"
#include "tests/core/plugins/plugin_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
namespace plugins = core::plugins;
using Headers = std::map<std::string, std::string>;

// Compiled on first use and held by a static handle, so the reference stays valid for all tests
// here. The tests pass the answer in as text, and the id "site" is what they look for in errors
// and log lines.
const plugins::LoadedPlugin& site() {
  static const auto plugin = fixture_plugin("output", {}, "site");
  return *plugin;
}

proto::AddParams request(std::string url = "https://x.org/page") {
  proto::AddParams p;
  p.url = std::move(url);
  return p;
}

// A success becomes "<ok>", so a test that expects an error fails with a readable text instead of
// reading an error that is not there.
std::string error_of(const proto::Result<std::vector<proto::AddParams>>& r) {
  return r ? std::string("<ok>") : r.error().display();
}

TEST(PluginAnswer, ReadsOneArrayOfItems) {
  struct Case {
    std::string answer;
    std::string error;  // "" when it reads; a start of the text otherwise
  };
  // The accepted answers are one JSON array with optional white space around it. An item may be an
  // object, where the extra key "size" does no harm, or an array of four values; the same array
  // with three values is refused. An empty text, null, a lone object and anything after the
  // closing bracket are errors. So are a url that is absent, given twice or not a string.
  for (const auto& c : std::vector<Case>{
           {"[]", ""},
           {" [ ]\n", ""},
           {R"([{"url":"https://cdn.x.org/a","size":3}])", ""},
           {R"([["https://cdn.x.org/a",null,null,null]])", ""},
           {"", "plugin: site: bad resolve result: "},
           {"null", "plugin: site: bad resolve result: "},
           {R"({"url":"https://cdn.x.org/a"})", "plugin: site: bad resolve result: "},
           {"[] []", "plugin: site: bad resolve result: "},
           {"[]x", "plugin: site: bad resolve result: "},
           {R"([{"filename":"a"}])", "plugin: site: bad resolve result: missing field `url`"},
           {R"([{"url":"https://a","url":"https://b"}])", "plugin: site: bad resolve result: duplicate field `url`"},
           {R"([{"url":7}])", "plugin: site: bad resolve result: "},
           {R"([["https://cdn.x.org/a",null,null]])", "plugin: site: bad resolve result: "},
       }) {
    SCOPED_TRACE(c.answer);
    auto got = plugins::requests_from_answer(site(), request(), "https://x.org/page", c.answer);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << error_of(got);
    } else {
      // Only the start is compared: some cases give just the common prefix, as the rest of the
      // text is the JSON reader's own wording.
      EXPECT_TRUE(error_of(got).starts_with(c.error)) << error_of(got);
    }
  }
}

TEST(PluginAnswer, AnEmptyArrayLeavesTheRequestAndIsLogged) {
  // The spaces around the address and the chosen file name are there to be kept: the comparison
  // below needs the request back unchanged, not a trimmed copy.
  auto incoming = request("  https://x.org/page ");
  incoming.filename = "mine";
  const auto before = PluginLog::get().size();
  auto got = plugins::requests_from_answer(site(), incoming, "https://x.org/page", "[]");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front(), incoming);
  const auto lines = PluginLog::get().since(before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "plugin resolved an address");
  // Finding nothing is a success, so the count of 0 in the log is what tells this case from a
  // plugin that was not asked.
  EXPECT_EQ(lines[0].field("found"), "0");
  EXPECT_EQ(lines[0].field("plugin"), "site");
}

TEST(PluginAnswer, OnlySixSchemesPassAndOneBadItemFailsThemAll) {
  struct Case {
    std::string url;
    bool passes;
  };
  // Case does not matter for the scheme, and a bare "ftp" passes too, so no colon is demanded. The
  // refused ones are schemes that name scripts, local files or inline data.
  for (const auto& c : std::vector<Case>{{"HTTPS://cdn.x.org/a", true},
                                         {"magnet:?xt=urn:btih:abc", true},
                                         {"sftp://h/f", true},
                                         {"ftp", true},
                                         {"javascript:alert(1)", false},
                                         {"file:///etc/passwd", false},
                                         {"data:text/plain,x", false}}) {
    SCOPED_TRACE(c.url);
    // The first item is good in each case. When the second is refused the whole result must be an
    // error, not a list with one request left in it.
    const auto answer = R"([{"url":"https://cdn.x.org/ok"},{"url":")" + c.url + R"("}])";
    auto got = plugins::requests_from_answer(site(), request(), "https://x.org/page", answer);
    if (c.passes) {
      ASSERT_TRUE(got) << error_of(got);
      EXPECT_EQ(got->at(1).url, c.url);
    } else {
      EXPECT_EQ(error_of(got), "plugin: site: unsupported address " + c.url);
    }
  }
}

TEST(PluginAnswer, ItemsFillNamesReferrersAndHeaders) {
  // One answer and what is expected of it. The last three vectors run in parallel, with one entry
  // per resulting request, and nullopt stands for a field that must stay unset.
  struct Case {
    const char* what;
    std::string address;
    std::optional<std::string> filename, referer;
    std::optional<Headers> headers;
    std::string answer;
    std::vector<std::optional<std::string>> filenames, referers;
    std::vector<std::optional<Headers>> header_sets;
  };
  // The request's file name is used only when the answer has exactly one item: "mine" beats "its"
  // there, but with two items a nameless one stays nameless, as one name cannot serve both. The
  // referrer is the item's, else the request's, else the page address if that starts with a
  // lower-case web scheme. Header names are compared exactly, so "Accept" is replaced by
  // "text/html" while "accept" is added beside it. A header map that ends up empty is left unset.
  const std::vector<Case> cases{
      {"one item: the request's name wins", "https://x.org/p", "mine", std::nullopt, std::nullopt,
       R"([{"url":"https://a/1","filename":"its"}])", {"mine"}, {"https://x.org/p"}, {std::nullopt}},
      {"two items keep their own names", "https://x.org/p", "mine", std::nullopt, std::nullopt,
       R"([{"url":"https://a/1","filename":"one"},{"url":"https://a/2","filename":"two"}])", {"one", "two"},
       {"https://x.org/p", "https://x.org/p"}, {std::nullopt, std::nullopt}},
      {"two items, one without a name", "https://x.org/p", "mine", std::nullopt, std::nullopt,
       R"([{"url":"https://a/1"},{"url":"https://a/2","filename":"two"}])", {std::nullopt, "two"},
       {"https://x.org/p", "https://x.org/p"}, {std::nullopt, std::nullopt}},
      {"no name anywhere", "https://x.org/p", std::nullopt, std::nullopt, std::nullopt, R"([{"url":"https://a/1"}])",
       {std::nullopt}, {"https://x.org/p"}, {std::nullopt}},
      {"the item's referrer, then the request's", "https://x.org/p", std::nullopt, "https://from/", std::nullopt,
       R"([{"url":"https://a/1","referer":"https://its/"},{"url":"https://a/2"}])", {std::nullopt, std::nullopt},
       {"https://its/", "https://from/"}, {std::nullopt, std::nullopt}},
      {"no default referrer for a magnet page", "magnet:?xt=urn:btih:abc", std::nullopt, std::nullopt,
       std::nullopt, R"([{"url":"https://a/1"}])", {std::nullopt}, {std::nullopt}, {std::nullopt}},
      {"nor for an upper-case scheme", "HTTPS://x.org/p", std::nullopt, std::nullopt, std::nullopt,
       R"([{"url":"https://a/1"}])", {std::nullopt}, {std::nullopt}, {std::nullopt}},
      {"item headers laid over the request's, by exact name", "https://x.org/p", std::nullopt, std::nullopt,
       Headers{{"Accept", "*/*"}, {"X-Keep", "1"}},
       R"([{"url":"https://a/1","headers":{"Accept":"text/html","accept":"lower"}}])", {std::nullopt},
       {"https://x.org/p"}, {Headers{{"Accept", "text/html"}, {"X-Keep", "1"}, {"accept", "lower"}}}},
      {"empty headers stay absent", "https://x.org/p", std::nullopt, std::nullopt, Headers{},
       R"([{"url":"https://a/1","headers":{}}])", {std::nullopt}, {"https://x.org/p"}, {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto incoming = request(c.address);
    incoming.filename = c.filename;
    incoming.referer = c.referer;
    incoming.headers = c.headers;
    // These two fields have no counterpart in the answers, so each resulting request must carry
    // them over, also when one request turns into two.
    incoming.connections = 3;
    incoming.description = "kept";
    auto got = plugins::requests_from_answer(site(), incoming, c.address, c.answer);
    ASSERT_TRUE(got) << error_of(got);
    // Stops the case on a wrong count, because the loop below uses the same index for the results
    // and the expected vectors.
    ASSERT_EQ(got->size(), c.filenames.size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      const auto& r = (*got)[i];
      EXPECT_EQ(r.filename, c.filenames[i]) << i;
      EXPECT_EQ(r.referer, c.referers[i]) << i;
      EXPECT_EQ(r.headers, c.header_sets[i]) << i;
      EXPECT_EQ(r.connections, 3u);
      EXPECT_EQ(r.description, "kept");
    }
  }
}

class PluginChoice : public ::testing::Test {
 protected:
  // The matches argument is a ready JSON array and is spliced in as it stands. The function
  // returns void because ASSERT_TRUE leaves its function with a plain return.
  void install(const std::string& id, const std::string& name, const std::string& matches) {
    const auto path = sources_.path() / (id + ".wasm");
    std::ofstream(path, std::ios::binary) << manifest_module(R"({"id":")" + id + R"(","name":")" + name +
                                                             R"(","version":"1","matches":)" + matches + "}");
    auto info = plugins::install_plugin(data_.path(), path);
    ASSERT_TRUE(info) << info.error().display();
  }
  std::string chosen(std::string_view url) {
    auto p = plugins::find_plugin_for_url(data_.path(), url);
    return p ? p->info.id : "<none>";
  }
  TempDir data_;
  TempDir sources_;
};

TEST_F(PluginChoice, TheFirstPluginInRegistryOrderServesTheAddress) {
  install("zed", "Zed", R"(["*.x.org"])");
  install("abc", "Abc", R"(["other.org","www.x.org"])");
  install("mag", "Mag", R"(["magnet:"])");
  EXPECT_EQ(chosen("https://www.x.org/page"), "abc");
  // Fits only the wildcard, and only if the blanks and the tab around the address are ignored.
  EXPECT_EQ(chosen("  https://cdn.x.org/page\t"), "zed");
  EXPECT_EQ(chosen("magnet:?xt=urn:btih:abc"), "mag");
  EXPECT_EQ(chosen("https://y.org/"), "<none>");
  EXPECT_EQ(chosen("x.org"), "<none>");  // a bare word is no address
}

}  // namespace
}  // namespace orvane::test
