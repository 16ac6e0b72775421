#pragma once
// The user's folders, read fresh on every call (the user may change them while the engine runs).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace orvane::platform {

// $HOME, else the passwd entry's home folder.
std::optional<std::filesystem::path> home_dir();
// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::filesystem::path> data_home();
// XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/user-dirs.dirs), when set
// to an absolute folder other than the home folder itself.
std::optional<std::filesystem::path> user_download_dir();
// $TMPDIR when absolute, else /tmp.
std::filesystem::path temp_dir();

// Folders and files that only their owner may read: 0700 and 0600, whatever the umask.
// `dir` itself is made 0700, created (with its missing parents) when absent.
std::expected<void, std::error_code> make_private_dir(const std::filesystem::path& dir);
// Takes group and other access away from an existing file; a missing one is no error.
std::expected<void, std::error_code> make_private_file(const std::filesystem::path& path);
// `make_private_dir`, then every folder and file below it narrowed the same way (links are left
// alone). How many entries, `dir` included, were open to others.
std::expected<std::size_t, std::error_code> make_private_tree(const std::filesystem::path& dir);

}  // namespace orvane::platform
