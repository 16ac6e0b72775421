// Entry names of archives from the network: whatever the name, the enclosed path it gives stays
// inside the folder and is made of names Windows could store; a second pass keeps it as it is.
// The input is split at its first NUL into a link's entry and its target.

#include <string>

#include "core/archive/names.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace orvane;

void check_enclosed(std::string_view name) {
  const auto enclosed = core::enclosed_entry_path(name);
  if (!enclosed) return;
  ORVANE_FUZZ_REQUIRE(!enclosed->starts_with('/'));
  ORVANE_FUZZ_REQUIRE(enclosed->find('\\') == std::string::npos);
  ORVANE_FUZZ_REQUIRE(enclosed->find('\0') == std::string::npos);
  std::size_t start = 0;
  while (start <= enclosed->size() && !enclosed->empty()) {
    const auto end = std::min(enclosed->find('/', start), enclosed->size());
    const auto part = std::string_view(*enclosed).substr(start, end - start);
    ORVANE_FUZZ_REQUIRE(!part.empty() && part != "." && part != "..");
    ORVANE_FUZZ_REQUIRE(part.find(':') == std::string_view::npos);
    start = end + 1;
  }
  ORVANE_FUZZ_REQUIRE(core::enclosed_entry_path(*enclosed) == enclosed);
  // A link to its own enclosed path from the folder's top never leaves it.
  if (!enclosed->empty()) ORVANE_FUZZ_REQUIRE(!core::link_leaves_folder("link", *enclosed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::text(data, size);
  check_enclosed(in);
  const auto [entry, target] = fuzz::split_at_nul(in);
  if (auto enclosed = core::enclosed_entry_path(entry)) (void)core::link_leaves_folder(*enclosed, target);
  const auto folder = core::archive_folder_name(in);
  ORVANE_FUZZ_REQUIRE(!folder.empty());
  (void)core::is_extractable_archive(in);
  return 0;
}
