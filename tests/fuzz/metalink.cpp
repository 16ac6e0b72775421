// Metalink documents from the network or a caller: any text either fails with one of the reader's
// messages or gives files whose names are safe, whose addresses are usable and unrepeated and
// whose checksum has the "<type>:<lower-case hex>" form.

#include <algorithm>
#include <string>

#include "base/unicode.hpp"
#include "core/metalink/metalink.hpp"
#include "core/names/filename.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace orvane;

bool usable(std::string_view url) {
  const auto lower = base::ascii_lower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("ftp://");
}

void check_file(const core::MetalinkFile& f) {
  ORVANE_FUZZ_REQUIRE(!f.name.empty() && f.name == core::sanitize_filename(f.name));
  ORVANE_FUZZ_REQUIRE(f.name.find('/') == std::string::npos && f.name.find('\\') == std::string::npos);
  ORVANE_FUZZ_REQUIRE(!f.urls.empty());
  for (std::size_t i = 0; i < f.urls.size(); ++i) {
    ORVANE_FUZZ_REQUIRE(usable(f.urls[i]) && base::trim(f.urls[i]) == f.urls[i]);
    ORVANE_FUZZ_REQUIRE(std::find(f.urls.begin() + static_cast<std::ptrdiff_t>(i) + 1, f.urls.end(), f.urls[i]) == f.urls.end());
  }
  if (!f.checksum) return;
  const auto colon = f.checksum->find(':');
  ORVANE_FUZZ_REQUIRE(colon != std::string::npos);
  const auto type = f.checksum->substr(0, colon);
  ORVANE_FUZZ_REQUIRE(type == "sha512" || type == "sha256" || type == "sha1" || type == "md5");
  const auto value = f.checksum->substr(colon + 1);
  ORVANE_FUZZ_REQUIRE(!value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto files = core::import_metalink(fuzz::text(data, size));
  if (!files) {
    const auto text = files.error().display();
    ORVANE_FUZZ_REQUIRE(files.error().code() == "invalid");
    ORVANE_FUZZ_REQUIRE(text.starts_with("not a Metalink file") || text == "the Metalink file lists no downloadable file");
    return 0;
  }
  ORVANE_FUZZ_REQUIRE(!files->empty());
  for (const auto& f : *files) check_file(f);
  return 0;
}
