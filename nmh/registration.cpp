#include "nmh/registration.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "nmh/identity.hpp"
#include "platform/dirs.hpp"
#include "platform/files.hpp"

namespace orvane::nmh {
namespace {

namespace fs = std::filesystem;

std::expected<fs::path, std::error_code> own_exe() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return exe;
}

std::string manifest_name() { return std::string(kHostName) + ".json"; }

// Without a trailing separator, so that it compares equal to a parent of the folders in it.
fs::path plain(const fs::path& dir) {
  fs::path p = dir.lexically_normal();
  return p.has_filename() ? p : p.parent_path();
}

// The browser folders a registration made, so that unregistering removes those and no folder the
// user had before: kept beside our own manifests.
fs::path made_record(const fs::path& own) { return own / "made-folders.json"; }

std::vector<fs::path> read_made(const fs::path& own) {
  std::vector<fs::path> made;
  const auto text = platform::read_file(made_record(own));
  const auto list = json::parse(text.value_or(""));
  if (!list || !list->is_array()) return made;
  for (const auto& entry : *list) {
    if (entry.is_string()) made.emplace_back(entry.get<std::string>());
  }
  return made;
}

std::expected<void, std::error_code> write_made(const fs::path& own, const std::vector<fs::path>& made) {
  json::Value list = json::Value::array();
  for (const auto& dir : made) list.push_back(dir.string());
  return platform::replace_file(made_record(own), json::dump(list));
}

// Creates `dir` and its missing parents below `root`, adding each one made to `made`.
std::expected<void, std::error_code> make_folders(const fs::path& dir, const fs::path& root, std::vector<fs::path>& made) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; p != root && p.has_relative_path() && !fs::exists(p, ec); p = p.parent_path()) missing.push_back(p);
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(ec);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const bool created = fs::create_directory(*it, ec);
    if (ec) return std::unexpected(ec);
    if (created && std::find(made.begin(), made.end(), *it) == made.end()) made.push_back(*it);
  }
  return {};
}

// Our own copy of the manifests and the record of made folders: nmh/ beside the bridge, or in the
// user's data folder where they may not write beside it (a system install such as /usr/bin).
fs::path own_folder(const fs::path& exe) {
  const fs::path beside = exe.parent_path() / "nmh";
  std::error_code ec;
  const fs::path probe = fs::exists(beside, ec) ? beside : exe.parent_path();
  if (::access(probe.c_str(), W_OK) == 0) return beside;
  if (auto data = platform::data_home()) return plain(*data) / kHostName / "nmh";
  return beside;
}

fs::path config_home(const fs::path& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return plain(xdg);
  return home / ".config";
}

}  // namespace

std::expected<std::vector<BrowserFolder>, std::error_code> browser_folders() {
  auto home = platform::home_dir();
  if (!home) return std::unexpected(std::error_code(ENOENT, std::generic_category()));
  const fs::path user = plain(*home);
  const fs::path config = config_home(user);
  return std::vector<BrowserFolder>{
      {config / "google-chrome" / "NativeMessagingHosts", config, ManifestKind::Chromium},
      {config / "microsoft-edge" / "NativeMessagingHosts", config, ManifestKind::Chromium},
      {config / "chromium" / "NativeMessagingHosts", config, ManifestKind::Chromium},
      {config / "BraveSoftware" / "Brave-Browser" / "NativeMessagingHosts", config, ManifestKind::Chromium},
      {user / ".mozilla" / "native-messaging-hosts", user, ManifestKind::Firefox},
  };
}

json::Value manifest(ManifestKind kind, const fs::path& bridge) {
  json::Value m{{"description", kDescription},
                {"name", kHostName},
                {"path", base::to_valid_utf8(bridge.string())},
                {"type", "stdio"}};
  if (kind == ManifestKind::Chromium) {
    json::Value origins = json::Value::array();
    for (auto id : kChromiumIds) origins.push_back(fmt::format("chrome-extension://{}/", id));
    m["allowed_origins"] = std::move(origins);
  } else {
    m["allowed_extensions"] = json::Value::array({kFirefoxId});
  }
  return m;
}

std::string manifest_text(const json::Value& m) { return json::dump_indented(m, 2); }

std::expected<fs::path, std::error_code> write_manifest(const fs::path& folder, const json::Value& m) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  const fs::path file = folder / manifest_name();
  // Replaced whole and synced: a browser never reads half a manifest, nor an empty one after a crash.
  if (auto written = platform::replace_file(file, manifest_text(m)); !written) return std::unexpected(written.error());
  return file;
}

std::expected<void, std::error_code> register_bridge() {
  auto exe = own_exe();
  if (!exe) return std::unexpected(exe.error());
  const fs::path own = own_folder(*exe);
  const json::Value chromium = manifest(ManifestKind::Chromium, *exe);
  const json::Value firefox = manifest(ManifestKind::Firefox, *exe);
  if (auto w = write_manifest(own / "chromium", chromium); !w) return std::unexpected(w.error());
  if (auto w = write_manifest(own / "firefox", firefox); !w) return std::unexpected(w.error());
  auto folders = browser_folders();
  if (!folders) return std::unexpected(folders.error());
  auto made = read_made(own);
  std::expected<void, std::error_code> outcome;
  for (const auto& folder : *folders) {
    outcome = make_folders(folder.dir, folder.root, made);
    if (!outcome) break;
    auto w = write_manifest(folder.dir, folder.kind == ManifestKind::Chromium ? chromium : firefox);
    if (!w) {
      outcome = std::unexpected(w.error());
      break;
    }
  }
  // Also after a failure: what was made so far is ours to remove.
  auto recorded = write_made(own, made);
  if (!outcome) return outcome;
  return recorded;
}

std::expected<void, std::error_code> unregister_bridge() {
  auto exe = own_exe();
  if (auto folders = browser_folders()) {
    for (const auto& folder : *folders) {
      std::error_code ignored;
      fs::remove(folder.dir / manifest_name(), ignored);
    }
  }
  if (!exe) return std::unexpected(exe.error());
  const fs::path own = own_folder(*exe);
  // Folders our registration made go too, deepest first; one with anything else in it stays.
  auto made = read_made(own);
  std::sort(made.begin(), made.end(), [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  std::error_code ignored;
  for (const auto& dir : made) fs::remove(dir, ignored);
  fs::remove_all(own, ignored);
  return {};
}

}  // namespace orvane::nmh
