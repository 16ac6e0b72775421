// File names from the network: a Content-Disposition value, an address, a Content-Type, and any
// offered name made safe. The input is split at its first NUL into two offered names, so that two
// different safe names are seen to keep different work files.

#include <filesystem>
#include <string>

#include "base/unicode.hpp"
#include "core/names/filename.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

// What every safe name is. Not that sanitizing it again keeps it: nothing is trimmed after the cut
// of a long name, nor white space that a removed final dot bares, and a second pass trims both.
void check_safe(const std::string& name) {
  ORVANE_FUZZ_REQUIRE(!name.empty() && name.size() <= core::kMaxNameBytes);
  ORVANE_FUZZ_REQUIRE(base::is_valid_utf8(name));
  ORVANE_FUZZ_REQUIRE(name != "." && name != "..");
  for (const unsigned char c : name) {
    ORVANE_FUZZ_REQUIRE(c >= 0x20 && c != 0x7f);
    ORVANE_FUZZ_REQUIRE(std::string_view(R"(/\:*?"<>|)").find(static_cast<char>(c)) == std::string_view::npos);
  }
}

std::string work_name(const std::string& name, std::string_view suffix) {
  return core::work_file_path(fs::path("/dl") / name, suffix).filename().string();
}

void check_work_files(const std::string& name) {
  const std::string part = core::part_path(fs::path("/dl") / name).filename().string();
  const std::string state = core::state_path(fs::path("/dl") / name).filename().string();
  ORVANE_FUZZ_REQUIRE(part.size() <= core::kMaxNameBytes);
  ORVANE_FUZZ_REQUIRE(state.size() + core::kTempSuffix.size() <= core::kMaxNameBytes);
  ORVANE_FUZZ_REQUIRE(part.ends_with(core::kPartSuffix) && state.ends_with(core::kStateSuffix));
  ORVANE_FUZZ_REQUIRE(base::is_valid_utf8(part));
  ORVANE_FUZZ_REQUIRE(work_name(name, core::kPartSuffix) == part);
}

void check_offered(std::string_view offered) {
  const std::string safe = core::sanitize_filename(offered);
  check_safe(safe);
  check_work_files(safe);
  if (const auto suggested = core::filename_from_content_disposition(offered)) {
    ORVANE_FUZZ_REQUIRE(!suggested->empty());
    check_safe(core::sanitize_filename(*suggested));
  }
  if (const auto from_url = core::filename_from_url(offered)) {
    ORVANE_FUZZ_REQUIRE(!from_url->empty() && base::is_valid_utf8(*from_url));
  }
  if (const auto mime = core::mime_from_content_type(offered)) {
    ORVANE_FUZZ_REQUIRE(mime->find(';') == std::string::npos && base::ascii_lower(*mime) == *mime);
    ORVANE_FUZZ_REQUIRE(base::trim(*mime) == *mime);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [first, second] = fuzz::split_at_nul(fuzz::text(data, size));
  check_offered(first);
  check_offered(second);
  const std::string a = core::sanitize_filename(first);
  const std::string b = core::sanitize_filename(second);
  if (a != b) ORVANE_FUZZ_REQUIRE(core::part_path(fs::path("/dl") / a) != core::part_path(fs::path("/dl") / b));
  return 0;
}
