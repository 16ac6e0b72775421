/*
 * Finds the user's folders from the environment, the passwd entry and user-dirs.dirs, and closes
 * files and folders to group and others. The lookups build on each other: the download folder
 * needs the home folder, both for the default config path and to expand $HOME in the value it
 * reads. The three make_private functions look at an entry without following links and hand its
 * status to narrow, which picks the new mode and tells whether the entry was open.
 */
#include "platform/dirs.hpp"
#include "platform/files.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvane::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as unset too: its first character is the NUL, not a slash.
  if (!v || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

// Reads a value of user-dirs.dirs: "$HOME/Downloads" or "/abs/path", with \" and \\ escapes.
std::optional<std::filesystem::path> user_dirs_value(std::string_view raw, const std::filesystem::path& home) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  raw = raw.substr(1, raw.size() - 2);
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The backslash is dropped and the character after it taken as it is; a lone backslash at the
    // end stays.
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    value += raw[i];
  }
  if (value.starts_with("$HOME")) {
    std::string rest = value.substr(5);
    // $HOME must end there or meet a slash: "$HOMEwork/x" leaves "work/x" and is refused.
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    // The leading slashes had to go first, since appending an absolute path would replace `home`
    // altogether.
    return rest.empty() ? home : home / rest;
  }
  if (value.starts_with("/")) return std::filesystem::path(value);
  return std::nullopt;
}

namespace fs = std::filesystem;

constexpr fs::perms kOthers = fs::perms::group_all | fs::perms::others_all;

// Narrows one entry found by lstat; true when it was open to group or others.
std::expected<bool, std::error_code> narrow(const fs::path& path, const fs::file_status& status) {
  const bool open = (status.permissions() & kOthers) != fs::perms::none;
  fs::perms wanted = status.permissions() & ~kOthers;
  // A folder gets exactly 0700, so missing owner bits come back. A file only loses bits: 0755
  // becomes 0600, 0444 becomes 0400.
  if (status.type() == fs::file_type::directory) wanted = fs::perms::owner_all;
  else if (status.type() == fs::file_type::regular) wanted &= ~fs::perms::owner_exec;
  else return false;  // links, sockets and the like keep their modes
  if (wanted == status.permissions()) return false;
  std::error_code ec;
  // Not a link (lstat said so), so following it changes the entry itself.
  fs::permissions(path, wanted, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(ec);
  // Changed does not mean open: a 0700 file loses its exec bit here and still gives false.
  return open;
}

}  // namespace

std::expected<void, std::error_code> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  // Created as 0700 at once, so it is never open to others, even briefly. An existing entry goes
  // on to the checks below, where a link or a file is refused.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  const auto status = fs::symlink_status(dir, ec);
  if (ec) return std::unexpected(ec);
  if (status.type() != fs::file_type::directory) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  if (auto narrowed = narrow(dir, status); !narrowed) return std::unexpected(narrowed.error());
  return {};
}

std::expected<void, std::error_code> make_private_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // Tested before `ec`, because a missing entry can set the error code as well.
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return std::unexpected(ec);
  if (auto narrowed = narrow(path, status); !narrowed) return std::unexpected(narrowed.error());
  return {};
}

std::expected<std::size_t, std::error_code> make_private_tree(const fs::path& dir) {
  std::error_code ec;
  // Taken before make_private_dir narrows the folder, or an open `dir` would not be counted.
  const auto before = fs::symlink_status(dir, ec);
  const bool was_open = fs::exists(before) && (before.permissions() & kOthers) != fs::perms::none;
  if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
  std::size_t opened = was_open ? 1 : 0;
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    // A folder is narrowed on its visit, before increment goes into it, so owner bits it lacked
    // are back by then.
    auto narrowed = narrow(it->path(), status);
    if (!narrowed) return std::unexpected(narrowed.error());
    if (*narrowed) ++opened;
  }
  if (ec) return std::unexpected(ec);
  return opened;
}

std::optional<std::filesystem::path> home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  // An entry too big for this buffer makes getpwuid_r fail, and the home folder is then unknown.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      result->pw_dir[0] == '/') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> data_home() {
  if (auto d = absolute_env("XDG_DATA_HOME")) return d;
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_download_dir() {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  const auto config = absolute_env("XDG_CONFIG_HOME").value_or(*home / ".config");
  // A missing or unreadable file reads as empty, so the loop finds nothing.
  const auto text = read_file(config / "user-dirs.dirs").value_or("");
  std::optional<std::filesystem::path> found;
  for (std::string_view rest = text; !rest.empty();) {
    // Without a final newline find gives npos, and the line runs to the end of the text.
    const auto end = std::min(rest.find('\n'), rest.size());
    std::string_view l = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with(key)) continue;
    l.remove_prefix(key.size());
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    // The last assignment wins; a malformed one clears what an earlier line set.
    found = user_dirs_value(l, *home);
  }
  // The home folder itself means "no such folder" in user-dirs.dirs.
  if (found && *found == *home) return std::nullopt;
  return found;
}

std::filesystem::path temp_dir() { return absolute_env("TMPDIR").value_or("/tmp"); }

}  // namespace orvane::platform
