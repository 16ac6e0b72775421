// Manifests returned by plugin modules: any text is refused as a bad manifest, or reads into a
// record whose file is the engine's (empty); a record the checks accept keeps to their rules.

#include <algorithm>
#include <string>

#include "base/unicode.hpp"
#include "core/plugins/manifest.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace orvane;

bool valid_entry(const std::string& e) { return !base::trim(e).empty() && e != "*" && e.find('/') == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto info = core::plugins::read_manifest(fuzz::text(data, size));
  if (!info) {
    ORVANE_FUZZ_REQUIRE(info.error().display().starts_with("plugin: bad manifest: "));
    return 0;
  }
  ORVANE_FUZZ_REQUIRE(info->file.empty());
  const auto checked = core::plugins::check_manifest(*info);
  if (!checked) {
    ORVANE_FUZZ_REQUIRE(checked.error().code() == "plugin_failed");
    return 0;
  }
  ORVANE_FUZZ_REQUIRE(!info->id.empty() && info->id.size() <= 64 && !info->matches.empty());
  ORVANE_FUZZ_REQUIRE(std::all_of(info->id.begin(), info->id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  }));
  ORVANE_FUZZ_REQUIRE(std::all_of(info->matches.begin(), info->matches.end(), valid_entry));
  ORVANE_FUZZ_REQUIRE(std::all_of(info->hosts.begin(), info->hosts.end(), valid_entry));
  return 0;
}
