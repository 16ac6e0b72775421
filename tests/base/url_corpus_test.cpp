// The web-platform-tests URL corpus (tests/data/urltestdata.json), run whole: one test that
// lists every case whose outcome differs, with its input and base.

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "tests/support/text.hpp"

namespace orvane::base {
namespace {

using orvane::test::read_file;

// Reads hex digits of either case, most significant first, and returns -1 at the first other
// character. "D83D" goes 13, 216, 3459, 55357. The length is not checked: an empty view gives 0,
// and the caller passes four digits, so the value stays within 0xFFFF.
int hex4(std::string_view s) {
  int v = 0;
  for (char c : s) {
    v *= 16;
    if (c >= '0' && c <= '9') v += c - '0';
    else if (c >= 'a' && c <= 'f') v += c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v += c - 'A' + 10;
    else return -1;
  }
  return v;
}

// The corpus holds lone UTF-16 surrogates, which UTF-8 cannot carry; a browser makes them
// U+FFFD before its parser sees them, so the test does the same to the JSON text.
std::string replace_lone_surrogates(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  const auto escape_at = [&](std::size_t i) {
    return i + 6 <= json.size() && json[i] == '\\' && json[i + 1] == 'u' ? hex4(json.substr(i + 2, 4)) : -1;
  };
  for (std::size_t i = 0; i < json.size();) {
    if (json[i] != '\\') {
      out += json[i++];
      continue;
    }
    const int unit = escape_at(i);
    if (unit < 0) {
      // Both characters of another escape are copied together. With an escaped backslash followed
      // by uD800, stepping by one would take the second backslash for the start of a surrogate
      // escape.
      out.append(json.substr(i, 2));
      i += 2;
      continue;
    }
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    const int next = escape_at(i + 6);
    // A high unit directly followed by a low one is a real pair, so all 12 characters stay as they
    // are.
    if (high && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(json.substr(i, 12));
      i += 12;
    } else if (high || low) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out.append(json.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

// An absent port becomes an empty string, the form in which it is compared with the corpus.
std::string port_text(const Url& url) { return url.port() ? std::to_string(*url.port()) : std::string(); }

// What differs between `url` and the expected parts, empty when nothing does.
std::string differences(const Url& url, const nlohmann::json& expected) {
  const std::vector<std::pair<const char*, std::string>> actual = {
      {"href", url.href()},
      {"protocol", std::string(url.protocol())},
      {"username", std::string(url.username())},
      {"password", std::string(url.password())},
      {"host", std::string(url.host())},
      {"hostname", std::string(url.hostname())},
      {"port", port_text(url)},
      {"pathname", std::string(url.pathname())},
      {"search", std::string(url.search())},
      {"hash", std::string(url.hash())},
      {"origin", url.origin()},
  };
  std::string out;
  for (const auto& [key, value] : actual) {
    if (!expected.contains(key)) continue;  // older cases give no origin
    const auto want = expected.at(key).get<std::string>();
    // Every differing part is added, so one run shows them all for a case.
    if (value != want) out += "\n    " + std::string(key) + ": got \"" + value + "\", want \"" + want + "\"";
  }
  return out;
}

TEST(UrlCorpus, WebPlatformTestsAllPass) {
  const std::string text = read_file(std::string(ORVANE_TEST_DATA) + "/urltestdata.json");
  ASSERT_FALSE(text.empty()) << "tests/data/urltestdata.json is missing";
  const auto corpus = nlohmann::json::parse(replace_lone_surrogates(text));

  int cases = 0;
  int passed = 0;
  std::string report;
  for (const auto& item : corpus) {
    if (!item.is_object()) continue;  // comments between the cases
    ++cases;
    const auto input = item.at("input").get<std::string>();
    const auto& base_value = item.at("base");
    std::optional<Url> result;
    if (base_value.is_null()) {
      result = Url::parse(input);
    } else if (const auto base = Url::parse(base_value.get<std::string>())) {
      // If the base itself does not parse, result stays empty and the case counts as a failed
      // parse; the input is not retried without a base.
      result = Url::parse(input, &*base);
    }
    std::string problem;
    // Cases without a "failure" key are expected to parse.
    if (item.value("failure", false)) {
      if (result) problem = "\n    should fail, gave \"" + result->href() + "\"";
    } else if (!result) {
      problem = "\n    failed, want \"" + item.at("href").get<std::string>() + "\"";
    } else {
      problem = differences(*result, item);
    }
    if (problem.empty()) {
      ++passed;
    } else {
      report += "\n  input " + nlohmann::json(input).dump() + " base " + base_value.dump() + problem;
    }
  }
  // Guards against a shortened corpus, which could otherwise pass with fewer cases.
  EXPECT_EQ(cases, 601) << "the corpus file changed size";
  EXPECT_EQ(passed, cases) << (cases - passed) << " cases differ:" << report;
}

}  // namespace
}  // namespace orvane::base
