#pragma once
// The user's folders, read fresh on every call (the user may change them while the engine runs).

#include <filesystem>
#include <optional>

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

}  // namespace orvane::platform
