// Loading a plugin: the manifest's record, its checks in their order, and the pattern language.

#include <gtest/gtest.h>

#include "core/plugins/load.hpp"
#include "core/plugins/manifest.hpp"
#include "core/plugins/patterns.hpp"
#include "tests/core/plugins/plugin_fixture.hpp"

namespace orvane::test {
namespace {

using core::plugins::load_plugin;

// Turns both outcomes into one string, so a table can list accepted and refused manifests side by
// side; "<loaded>" cannot be mistaken for an error, as those start with "plugin: ".
std::string load_error(std::string_view manifest) {
  auto loaded = load_plugin(manifest_module(manifest));
  return loaded ? std::string("<loaded>") : loaded.error().display();
}

// One text covers several checks: a bad or empty id, a blank name and an empty match list all end
// here.
constexpr const char* kNeeds = "plugin: the manifest needs an id (a-z, 0-9, . _ -), a name and at least one match";
constexpr const char* kEntries = "plugin: matches and hosts must be host names or schemes, without \"*\" alone";

TEST(PluginManifest, ChecksComeInTheirOrderWithTheirTexts) {
  struct Case {
    std::string manifest;
    std::string error;
  };
  // The longest id that is accepted; the case that appends one more "a" makes 65 characters and is
  // refused.
  const std::string id64(64, 'a');
  // Parsing errors come first, then kNeeds, then kEntries: the manifest with id "A" and match "*"
  // breaks both later rules and gets kNeeds. A JSON array is read by position and may stop before
  // the hosts. An empty version is fine, but a number is a type error. Blanks around a name or in
  // front of a match are accepted, whereas nothing but blanks is refused.
  const std::vector<Case> cases{
      {R"({"id":"a","name":"A","version":"1","matches":["x.org"]})", "<loaded>"},
      {R"({"id":")" + id64 + R"(","name":"A","version":"1","matches":["x.org"]})", "<loaded>"},
      {R"(["a","A","1","",["x.org"]])", "<loaded>"},
      {R"({"id":"a.b_c-9","name":" A ","version":"","matches":["magnet:"],"hosts":["*.*"]})", "<loaded>"},
      {R"({"id":"a","name":"A","version":"1","matches":[" x.org"]})", "<loaded>"},
      {R"({"name":"A","version":"1","matches":["x.org"]})", "plugin: bad manifest: missing field `id`"},
      {R"({"id":"a","id":"b","name":"A","version":"1","matches":["x.org"]})", "plugin: bad manifest: duplicate field `id`"},
      {R"({"id":"a","name":"A","version":1,"matches":["x.org"]})", "plugin: bad manifest: ..."},
      {"not json", "plugin: bad manifest: ..."},
      {"", "plugin: bad manifest: ..."},
      {R"({"id":"A","name":"A","version":"1","matches":["x.org"]})", kNeeds},
      {R"({"id":")" + id64 + R"(a","name":"A","version":"1","matches":["x.org"]})", kNeeds},
      {R"({"id":"","name":"A","version":"1","matches":["x.org"]})", kNeeds},
      {R"({"id":"a b","name":"A","version":"1","matches":["x.org"]})", kNeeds},
      {R"({"id":"caf\u00e9","name":"A","version":"1","matches":["x.org"]})", kNeeds},
      {R"({"id":"a","name":" \t","version":"1","matches":["x.org"]})", kNeeds},
      {R"({"id":"a","name":"A","version":"1","matches":[]})", kNeeds},
      {R"({"id":"A","name":"A","version":"1","matches":["*"]})", kNeeds},
      {R"({"id":"a","name":"A","version":"1","matches":["*"]})", kEntries},
      {R"({"id":"a","name":"A","version":"1","matches":["x.org/page"]})", kEntries},
      {R"({"id":"a","name":"A","version":"1","matches":["https://x.org"]})", kEntries},
      {R"({"id":"a","name":"A","version":"1","matches":[" "]})", kEntries},
      {R"({"id":"a","name":"A","version":"1","matches":["x.org"],"hosts":[""]})", kEntries},
      {R"({"id":"a","name":"A","version":"1","matches":["x.org"],"hosts":["*"]})", kEntries},
      // A plugin from anywhere must not reach this machine or the local network.
      {R"({"id":"a","name":"A","version":"1","matches":["x.org"],"hosts":["127.0.0.1"]})",
       "plugin: hosts must not name this machine or a private network: 127.0.0.1"},
      {R"({"id":"a","name":"A","version":"1","matches":["x.org"],"hosts":["*.localhost"]})",
       "plugin: hosts must not name this machine or a private network: *.localhost"},
      {R"({"id":"a","name":"A","version":"1","matches":["x.org"],"hosts":["cdn.x.org","192.168.1.1"]})",
       "plugin: hosts must not name this machine or a private network: 192.168.1.1"},
      {R"({"id":"a","name":"A","version":"1","matches":["x.org"],"hosts":["[::1]"]})",
       "plugin: hosts must not name this machine or a private network: [::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    const auto got = load_error(c.manifest);
    // A trailing "..." means that the rest is the parser's own wording, so just the part before
    // these three characters is compared.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
}

TEST(PluginManifest, DefaultsFillTheOptionalFieldsAndTheFileIsTheEngines) {
  // The manifest may carry a "file" value without being refused, but it must not reach the loaded
  // record, where the field stays empty.
  auto loaded = load_plugin(manifest_module(R"({"id":"a","name":"A","version":"1","matches":["x.org"],"file":"evil/../x"})"));
  ASSERT_TRUE(loaded) << loaded.error().display();
  // A reference into the loaded plugin, so `loaded` has to outlive it.
  const auto& info = (*loaded)->info;
  EXPECT_EQ(info.description, "");
  EXPECT_TRUE(info.hosts.empty());
  EXPECT_EQ(info.file, "");
}

TEST(PluginManifest, ModulesThatAreNotWebAssemblyAreRefused) {
  // The cases are no bytes, plain text, a header with version 2 where WebAssembly has 1, and a
  // module cut off after 30 bytes. The header starts with a NUL, so its length of 8 must be given
  // or the string would be empty.
  for (const std::string& bytes : {std::string(), std::string("hello"), std::string("\0asm\x02\0\0\0", 8),
                                  manifest_module("{}").substr(0, 30)}) {
    auto loaded = load_plugin(bytes);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().display().starts_with("plugin: not a WebAssembly module: ")) << loaded.error().display();
  }
}

// Loading runs plugin code to obtain the manifest, so an endless loop has to be stopped by the
// fuel limit. That error already starts with "plugin: " and is passed on whole, hence the doubled
// prefix; the missing memory is reported with a single one.
TEST(PluginManifest, TheManifestCallFailsUnchanged) {
  auto spin = load_plugin(wat_fixture("spin"));
  ASSERT_FALSE(spin);
  EXPECT_EQ(spin.error().display(), "plugin: plugin: out of fuel");
  auto no_memory = load_plugin(wat_fixture("no_memory"));
  ASSERT_FALSE(no_memory);
  EXPECT_EQ(no_memory.error().display(), "plugin: the plugin exports no memory");
}

// A leading "*." stands for the domain itself and for subdomains at any depth, but the match must
// begin at a dot, so badexample.com stays out. Without it the host must be equal, ignoring case
// and port. An entry ending in a colon compares the scheme alone, again ignoring case, and "ftp:"
// does not cover ftps. Blanks are not trimmed: " example.com" loads as an entry but fits nothing
// here.
TEST(PluginPatterns, HostPatternsAndSchemes) {
  struct Case {
    const char* entry;
    const char* url;
    bool fits;
  };
  for (const auto& c : std::vector<Case>{
           {"*.example.com", "https://example.com/", true},
           {"*.example.com", "https://EXAMPLE.com/", true},
           {"*.Example.COM", "https://a.b.example.com/", true},
           {"*.example.com", "https://badexample.com/", false},
           {"*.example.com", "https://example.com.evil.org/", false},
           {"example.com", "https://www.example.com/", false},
           {"example.com", "http://example.com:8080/x", true},
           {"exa*.com", "https://example.com/", false},
           {"exa*.com", "https://exa*.com/", true},  // "*" inside a pattern is an ordinary character
           {" example.com", "https://example.com/", false},
           {"magnet:", "MAGNET:?xt=urn:btih:abc", true},
           {"MAGNET:", "magnet:?xt=urn:btih:abc", true},
           {"ftp:", "ftp://anything.org/file", true},
           {"ftp:", "ftps://anything.org/file", false},
       }) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.url);
    auto url = base::Url::parse(c.url);
    if (!url) {
      EXPECT_FALSE(c.fits);
      continue;
    }
    EXPECT_EQ(core::plugins::plugin_match_fits(c.entry, *url), c.fits);
  }
  // A host pattern never fits a scheme-only entry in `hosts`.
  EXPECT_FALSE(core::plugins::host_pattern_matches("magnet:", "magnet"));
}

}  // namespace
}  // namespace orvane::test
