/*
 * Reads a torrent's bencoded bytes into a Metainfo: info hash, name, file list and trackers.
 * read_metainfo decodes the bytes once and hands parts of the tree to the helpers, which copy out
 * what they need. Broken bytes fail the whole read, whereas a refused file list only leaves files
 * empty, so the other fields stay usable. Each caller decides what that means: Engine::run stops,
 * Engine::check_files lets the choice pass.
 */
#include "core/torrent/metainfo.hpp"

#include <utility>  // before the engine's headers

#include <set>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/hex.hpp>

#include "base/unicode.hpp"

namespace orvane::core::torrent {
namespace lt = libtorrent;

namespace {

constexpr std::string_view kNoName = "torrent-content";

// Checks and duplicate tests work on this converted text, the same that is stored.
std::string text_of(lt::string_view s) { return base::to_valid_utf8(std::string_view(s.data(), s.size())); }

// Tiers are flattened in order: [[a, b], [c]] gives a, b, c. Entries of another type are skipped
// rather than failing the read.
std::vector<std::string> read_trackers(const lt::bdecode_node& root) {
  std::vector<std::string> out;
  const auto tiers = root.dict_find_list("announce-list");
  for (int t = 0; tiers && t < tiers.list_size(); ++t) {
    const auto tier = tiers.list_at(t);
    if (tier.type() != lt::bdecode_node::list_t) continue;
    for (int i = 0; i < tier.list_size(); ++i) {
      const auto entry = tier.list_at(i);
      if (entry.type() == lt::bdecode_node::string_t) out.push_back(text_of(entry.string_value()));
    }
  }
  // The single announce is used only when the list gave no tracker, even if a list is present but
  // empty.
  if (!out.empty()) return out;
  if (const auto single = root.dict_find_string("announce")) out.push_back(text_of(single.string_value()));
  return out;
}

bool bad_component(std::string_view c) {
  // Both slashes are refused, because a backslash separates folders on Windows. An empty component
  // would vanish when the path is joined.
  return c.empty() || c == ".." || c.find('/') != std::string_view::npos || c.find('\\') != std::string_view::npos;
}

std::optional<std::uint64_t> length_of(const lt::bdecode_node& dict) {
  const auto length = dict.dict_find_int("length");
  // Zero passes here, since a list may contain empty files; the callers refuse a torrent that is
  // empty as a whole.
  if (!length || length.int_value() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length.int_value());
}

// One entry of a file list; none when the engine would refuse it.
std::optional<MetaFile> read_entry(const lt::bdecode_node& entry, const std::string& root) {
  if (entry.type() != lt::bdecode_node::dict_t) return std::nullopt;
  auto path = entry.dict_find_list("path.utf-8");
  // The older key is consulted only when the UTF-8 one is absent or not a list.
  if (!path) path = entry.dict_find_list("path");
  if (!path || path.list_size() == 0) return std::nullopt;
  MetaFile file;
  // Rendered as the engine does: below the torrent's name.
  file.path = root;
  for (int i = 0; i < path.list_size(); ++i) {
    const auto part = path.list_at(i);
    if (part.type() != lt::bdecode_node::string_t) return std::nullopt;
    const auto text = text_of(part.string_value());
    if (bad_component(text)) return std::nullopt;
    // Root "a" with parts b and c gives "a/b/c"; without a root it is "b/c", with no leading slash
    // that would make it absolute.
    file.path += (file.path.empty() ? "" : "/") + text;
  }
  const auto size = length_of(entry);
  if (!size) return std::nullopt;
  file.size = *size;
  const auto attr = entry.dict_find_string_value("attr");
  // A missing attr reads as empty text, so the file is an ordinary one.
  file.pad = attr.find('p') != lt::string_view::npos;
  return file;
}

std::optional<std::vector<MetaFile>> read_files(const lt::bdecode_node& info, const std::optional<std::string>& name,
                                                bool has_list) {
  std::vector<MetaFile> files;
  if (!has_list) {
    const auto size = length_of(info);
    if (!size || *size == 0) return std::nullopt;
    const std::string path = name && !name->empty() ? *name : std::string(kNoName);
    if (bad_component(path)) return std::nullopt;
    files.push_back({path, *size, false});
    return files;
  }
  // The name is the top folder: one that climbs out or names another place is refused too.
  if (name && !name->empty() && bad_component(*name)) return std::nullopt;
  const auto list = info.dict_find_list("files");
  std::uint64_t total = 0;
  std::set<std::string> seen;
  for (int i = 0; i < list.list_size(); ++i) {
    auto file = read_entry(list.list_at(i), name.value_or(std::string()));
    // One refused entry refuses the whole list; skipping it would shift the indexes by which files
    // are chosen.
    if (!file) return std::nullopt;
    total += file->size;
    // Two ordinary files at one path would overwrite each other. Padding files may share a path,
    // and they are not recorded as seen.
    if (!file->pad && !seen.insert(file->path).second) return std::nullopt;
    files.push_back(std::move(*file));
  }
  // Padding counts towards the total, so a list is refused for size only when every entry is
  // empty.
  if (files.empty() || total == 0) return std::nullopt;
  return files;
}

}  // namespace

proto::Result<Metainfo> read_metainfo(std::string_view bytes) {
  lt::error_code ec;
  int error_at = 0;
  // The last two arguments limit nesting depth and the number of tokens. The tree points into the
  // given bytes, so they must stay alive until the function returns.
  const auto root = lt::bdecode(lt::span<const char>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), ec,
                                &error_at, 100, 2000000);
  if (ec) return std::unexpected(proto::EngineError::torrent(ec.message()));
  if (root.type() != lt::bdecode_node::dict_t) return std::unexpected(proto::EngineError::torrent("not a dictionary"));
  const auto info = root.dict_find_dict("info");
  if (!info) return std::unexpected(proto::EngineError::torrent("missing or invalid info dictionary"));

  Metainfo meta;
  const auto section = info.data_section();
  // The hash covers the info section exactly as received; encoding it anew could change bytes and
  // give another hash.
  meta.info_hash = lt::aux::to_hex(lt::hasher(section).final());
  auto name = info.dict_find_string("name.utf-8");
  if (!name) name = info.dict_find_string("name");
  if (name) meta.name = text_of(name.string_value());
  // The run lays the files out by this flag: a folder for a list, otherwise one file named after
  // the target.
  meta.has_file_list = static_cast<bool>(info.dict_find_list("files"));
  meta.files = read_files(info, meta.name, meta.has_file_list);
  meta.trackers = read_trackers(root);
  return meta;
}

}  // namespace orvane::core::torrent
