/*
 * Ties the program into the user's session by writing small files and running two helper programs.
 * The functions work alike: a path is built from the environment or the home folder, what is on
 * disk is looked at first, and only a difference leads to a write or a child process. A folder
 * that cannot be found travels as an empty optional and quietly ends the operation. The files
 * themselves are the only state kept between calls. Both desktop entries pass the executable's
 * path through the same quoting before it lands in their Exec line.
 */
#include "desktop/integration/system.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "desktop/config/config.hpp"
#include "platform/child_process.hpp"
#include "platform/dirs.hpp"
#include "platform/files.hpp"

namespace orvane::desktop {

namespace fs = std::filesystem;

namespace {

// None means the file could not be opened; an empty file gives an empty string. The callers rely
// on that difference.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<fs::path> autostart_config_home() {
  // Unset, empty and relative values all fall through to ~/.config; testing the first character
  // covers the empty string too.
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v == '/') return fs::path(v);
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

bool write_entry(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  return platform::write_file_replacing(path, text).has_value();
}

}  // namespace

std::optional<fs::path> current_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

bool is_dev_build(const std::optional<fs::path>& exe) {
  if (!exe) return true;
  for (const auto& part : *exe) {
    // Whole components are compared: /src/target/debug/app matches, /opt/targets/app does not.
    if (part.native() == "target") return true;
  }
  return false;
}

std::optional<fs::path> bridge_marker(const fs::path& exe, std::string_view version) {
  const fs::path dir = exe.parent_path();
  const std::string name = fmt::format(".nmh-registered-{}", version);
  // The version is part of the name, so an updated program finds no marker and registers again.
  if (::access(dir.c_str(), W_OK) == 0) return dir / name;
  auto data = platform::data_home();
  if (!data) return std::nullopt;
  return *data / config::identifier() / name;
}

void register_bridge_once(const std::optional<fs::path>& exe, std::string_view version) {
  if (!exe || !exe->has_parent_path()) return;
  const fs::path dir = exe->parent_path();
  const auto marker = bridge_marker(*exe, version);
  if (!marker) return;
  std::error_code ec;
  // An error while looking counts as "not there", so the registration runs rather than being
  // skipped.
  if (fs::exists(*marker, ec)) return;
  if (is_dev_build(exe)) return;
  const std::array<std::string, 1> args = {"--register"};
  // Discard: input and output on /dev/null, never the browser's stream we may have inherited.
  auto child = platform::spawn_child(dir / "orvane-nmh", args, platform::ChildOutput::Discard);
  if (!child) return;
  auto code = child->wait();
  // Without a marker the next start repeats the registration, so only a clean exit may get past
  // here.
  if (!code || *code != 0) return;
  fs::create_directories(marker->parent_path(), ec);
  (void)platform::write_file_replacing(*marker, "");
}

// Escapes twice, in this order: first for the Exec quoting, then for the string value holding it.
// The path /opt/My App/a$b has a space and a dollar sign, so it is quoted and becomes "/opt/My
// App/a\$b"; the second pass doubles the backslash, giving "/opt/My App/a\\$b". A literal
// backslash ends up as four.
std::string desktop_exec_argument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  // An empty argument needs the quotes as well, or it would vanish from the command line.
  bool needs_quotes = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (needs_quotes) quoted += '"';
  for (char c : arg) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    if (c == '%') quoted += '%';  // a field code otherwise
    quoted += c;
  }
  if (needs_quotes) quoted += '"';
  // The key's value is a string: its own backslashes are escaped once more.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::optional<fs::path> autostart_path() {
  auto base = autostart_config_home();
  if (!base) return std::nullopt;
  return *base / "autostart" / fmt::format("{}.desktop", config::identifier());
}

bool autostart_enabled(const fs::path& entry) {
  auto text = read_text(entry);
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = base::trim(rest.substr(0, end));
    if (line == "Hidden=true") return false;
    // A last line without a newline must leave here: npos + 1 wraps to 0, nothing would be removed
    // and the loop would not end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

void set_autostart(const fs::path& exe, bool on) {
  auto path = autostart_path();
  if (!path) return;
  // An entry with Hidden=true counts as off: switching on overwrites it, switching off leaves it
  // in place.
  if (autostart_enabled(*path) == on) return;
  if (!on) {
    std::error_code ignored;
    fs::remove(*path, ignored);
    return;
  }
  (void)write_entry(*path, fmt::format("[Desktop Entry]\n"
                                       "Type=Application\n"
                                       "Name={}\n"
                                       "Exec={} --autostart\n"
                                       "Icon={}\n"
                                       "Terminal=false\n"
                                       "X-GNOME-Autostart-enabled=true\n",
                                       config::kProductName, desktop_exec_argument(exe.native()),
                                       config::kProgramName));
}

// The %u is a field code and stays outside desktop_exec_argument, which would double its percent
// sign.
std::string scheme_entry(const fs::path& exe) {
  return fmt::format("[Desktop Entry]\n"
                     "Type=Application\n"
                     "Name={}\n"
                     "Exec={} %u\n"
                     "Icon={}\n"
                     "Terminal=false\n"
                     "NoDisplay=true\n"
                     "MimeType=x-scheme-handler/{};\n",
                     config::kProductName, desktop_exec_argument(exe.native()), config::kProgramName,
                     config::kDeepLinkScheme);
}

void register_scheme(const fs::path& exe) {
  auto data = platform::data_home();
  if (!data) return;
  const std::string name = fmt::format("{}.desktop", config::identifier());
  const fs::path path = *data / "applications" / name;
  const std::string text = scheme_entry(exe);
  // A missing file compares unequal to the text, so the first start and a moved executable both
  // lead to a write.
  if (read_text(path) == text) return;
  if (!write_entry(path, text)) return;
  const std::array<std::string, 3> args = {"default", name, fmt::format("x-scheme-handler/{}", config::kDeepLinkScheme)};
  auto child = platform::spawn_child("xdg-mime", args, platform::ChildOutput::Discard);
  if (child) (void)child->wait();
}

}  // namespace orvane::desktop
