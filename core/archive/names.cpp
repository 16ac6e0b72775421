/*
 * Decides by name alone, without touching the disk, what may be unpacked and where its entries go.
 * Entry names and link targets are split at both kinds of slash and resolved part by part; a ".."
 * with nothing before it marks a way out of the folder. link_leaves_folder does not check its
 * entry argument, so that name has to go through enclosed_entry_path first.
 */
#include "core/archive/names.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "base/decimal.hpp"
#include "base/unicode.hpp"

namespace orvane::core {
namespace {

constexpr std::array<std::string_view, 3> kEndings{".zip", ".7z", ".rar"};

bool ends_with_lower(std::string_view name, std::string_view ending) {
  return name.size() >= ending.size() && base::ascii_iequals(name.substr(name.size() - ending.size()), ending);
}

// The part number after the last ".part" of a stem: an optional "+" and decimal digits that fit
// in 32 bits.
std::optional<std::uint32_t> part_number(std::string_view stem) {
  const auto at = stem.rfind(".part");
  if (at == std::string_view::npos) return std::nullopt;
  return base::parse_decimal<std::uint32_t>(stem.substr(at + 5));
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_device_name(std::string_view part) {
  // An extension does not free a device name: nul.txt is refused like nul. com1 to com9 count,
  // com0 and com10 do not.
  const auto base_name = base::ascii_lower(part.substr(0, part.find('.')));
  static constexpr std::array<std::string_view, 4> kPlain{"con", "prn", "aux", "nul"};
  for (auto d : kPlain) {
    if (base_name == d) return true;
  }
  return base_name.size() == 4 && (base_name.starts_with("com") || base_name.starts_with("lpt")) &&
         base_name[3] >= '1' && base_name[3] <= '9';
}

std::size_t utf16_units(std::string_view part) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < part.size();) {
    const auto s = base::decode_utf8(part, at);
    // Windows counts names in UTF-16 units, so a character above U+FFFF, such as an emoji, takes
    // 2.
    units += s.code_point > 0xFFFF ? 2 : 1;
    at += s.length;
  }
  return units;
}

bool is_windows_name(std::string_view part) {
  static constexpr std::string_view kForbidden = "<>:\"/\\|?*";
  for (unsigned char c : part) {
    if (c < 0x20 || kForbidden.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  if (part.ends_with(' ') || part.ends_with('.')) return false;
  return utf16_units(part) < 256 && !is_device_name(part);
}

std::vector<std::string_view> split_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // i reaches size itself so that the last part is stored too; a//b gives a and b, without an
  // empty part.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Applies "." and ".." to the parts; nothing when ".." climbs above the start.
std::optional<std::vector<std::string_view>> resolve_parts(const std::vector<std::string_view>& parts) {
  std::vector<std::string_view> kept;
  for (auto part : parts) {
    if (part == ".") continue;
    if (part == "..") {
      // a/../../b ends here: the first ".." removes a, the second finds nothing left.
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  return kept;
}

std::string_view drop_root(std::string_view name) {
  // C:\x and C:x both become x; setting bit 0x20 folds the drive letter to lower case.
  if (name.size() >= 2 && name[1] == ':' && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z')) name.remove_prefix(2);
  while (!name.empty() && is_separator(name.front())) name.remove_prefix(1);
  return name;
}

std::string join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace

bool is_extractable_archive(std::string_view name) {
  if (ends_with_lower(name, ".zip") || ends_with_lower(name, ".7z")) return true;
  if (!ends_with_lower(name, ".rar")) return false;
  const auto stem = base::ascii_lower(name.substr(0, name.size() - 4));
  const auto part = part_number(stem);
  // Parts 0 and 1 pass, as does a name without a part number; x.part02.rar gives 2 and is refused.
  return !part || *part < 2;
}

std::string archive_folder_name(std::string_view file_name) {
  auto stem = file_name;
  for (auto ending : kEndings) {
    if (ends_with_lower(stem, ending)) {
      stem.remove_suffix(ending.size());
      break;
    }
  }
  if (part_number(stem)) stem = stem.substr(0, stem.rfind(".part"));
  return stem.empty() ? std::string("extracted") : std::string(stem);
}

std::optional<std::string> enclosed_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const auto parts = split_parts(drop_root(name));
  for (auto part : parts) {
    // "." and ".." are let through because their final dot would fail the name check. Checking
    // before resolving means a?/../b is refused although the bad part would vanish.
    if (part != "." && part != ".." && !is_windows_name(part)) return std::nullopt;
  }
  auto kept = resolve_parts(parts);
  if (!kept) return std::nullopt;
  return join(*kept);
}

bool link_leaves_folder(std::string_view entry, std::string_view target) {
  // drop_root shortens a drive-relative target such as C:x, which the slash test alone would let
  // pass.
  if (target.empty() || is_separator(target.front()) || drop_root(target).size() != target.size()) return true;
  auto parts = split_parts(entry);
  if (!parts.empty()) parts.pop_back();  // the link's own name: the target is read from its folder
  for (auto part : split_parts(target)) parts.push_back(part);
  // From a/link the target ../b resolves to b and stays; ../../b climbs above the folder.
  return !resolve_parts(parts).has_value();
}

}  // namespace orvane::core
