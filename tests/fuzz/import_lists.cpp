// Download lists from other programs: every reader, the format detection and the Wine registry
// list over any text. Addresses of a plain list are single runs without white space; the registry
// list never passes its entry limit and gives only entries with an address.

#include <string>

#include "base/unicode.hpp"
#include "core/exchange/readers.hpp"
#include "core/exchange/registry.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace orvane;

void check_txt(const core::Candidates& list) {
  for (const auto& c : list) {
    ORVANE_FUZZ_REQUIRE(!c.url.empty());
    ORVANE_FUZZ_REQUIRE(base::trim(c.url) == c.url);
    ORVANE_FUZZ_REQUIRE(c.url.find('\n') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto raw = fuzz::text(data, size);
  const auto [path, body] = fuzz::split_at_nul(raw);
  const auto text = base::to_valid_utf8(body);
  (void)core::detect_import_format(path, text);
  check_txt(core::read_txt_list(text));
  (void)core::read_csv_list(text);
  (void)core::read_json_list(text);
  for (const auto& c : core::read_ef2_list(text)) ORVANE_FUZZ_REQUIRE(!c.url.empty());
  (void)core::read_aria2_list(text);
  (void)core::parse_csv(text);
  const auto hive = core::RegistryHive::parse(raw);
  if (auto list = core::read_idm_list(hive)) {
    ORVANE_FUZZ_REQUIRE(list->size() <= 10'001);
    for (const auto& c : *list) {
      ORVANE_FUZZ_REQUIRE(!c.url.empty() && base::is_valid_utf8(c.url));
      for (const auto& [name, value] : c.headers) ORVANE_FUZZ_REQUIRE(!name.empty() && !value.empty());
    }
  }
  for (const auto& [name, value] : core::parse_idm_headers(text)) {
    ORVANE_FUZZ_REQUIRE(!base::ascii_iequals(name, "cookie") && !base::ascii_iequals(name, "authorization"));
  }
  return 0;
}
