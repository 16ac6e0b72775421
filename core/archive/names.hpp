#pragma once
// Which finished files are archives the engine unpacks, the folder each one unpacks into, and the
// check that keeps every entry of an archive inside that folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::core {

// ".zip" and ".7z" always; ".rar" unless the name is a later part of a set ("x.part2.rar").
// Letters compared without case; takes a file name or a whole path.
bool is_extractable_archive(std::string_view name);

// The folder name for an archive's file name: the stem without its archive ending and without a
// ".partN" of a set, "extracted" when nothing is left.
std::string archive_folder_name(std::string_view file_name);

// The entry's name as a relative path that stays inside the target folder ("a/b.txt"), or nothing
// when it would leave it or cannot be a Windows file name. A leading root or drive prefix is
// dropped, "." parts vanish, ".." removes the part before it. The empty text is the folder itself.
std::optional<std::string> enclosed_entry_path(std::string_view name);

// A link stored as `entry` (an enclosed path) pointing at `target`: true when the target is
// absolute or climbs above the folder.
bool link_leaves_folder(std::string_view entry, std::string_view target);

}  // namespace orvane::core
