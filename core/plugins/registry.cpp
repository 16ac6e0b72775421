/*
 * Keeps the plugins of each data directory's folder loaded in a process-wide cache and changes
 * that folder on install and removal. `scan_plugins` fills the cache on first use;
 * `install_plugin` and `remove_plugin` work from such a snapshot, change the files and then drop
 * the cache entry, so the next caller scans again. Callers get copies of shared handles, so a
 * plugin in use survives its removal from the cache.
 */
#include "core/plugins/registry.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/unicode.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/plugins/load.hpp"
#include "platform/files.hpp"

namespace orvane::core::plugins {
namespace {

namespace fs = std::filesystem;

struct Registry {
  std::mutex lock;  // held for a whole scan, so a caller arriving meanwhile gets its result
  std::map<std::string, std::vector<PluginHandle>> folders;
};

Registry& plugin_registry() {
  static Registry registry;
  return registry;
}

// Takes the registry lock itself, so it must not be called with that lock held: the mutex is not
// recursive.
void drop_cache(const fs::path& folder) {
  auto& registry = plugin_registry();
  std::lock_guard guard(registry.lock);
  registry.folders.erase(folder.string());
}

proto::Result<std::string> read_file(const fs::path& path) {
  auto content = platform::read_file(path);
  if (!content) return std::unexpected(proto::EngineError::io("cannot read " + path.string() + ": " + content.error().message()));
  return std::move(*content);
}

bool wasm_extension(const fs::path& path) { return base::ascii_iequals(path.extension().string(), ".wasm"); }

// One candidate file; the plugin or nothing, with the warning logged.
PluginHandle load_file(const fs::path& path) {
  auto bytes = read_file(path);
  proto::Result<PluginHandle> plugin =
      bytes ? load_plugin(*bytes) : proto::Result<PluginHandle>(std::unexpected(bytes.error()));
  if (plugin) return *plugin;
  log::warn(log_target::kPlugins, "plugin not loaded", {{"file", path.string()}, {"error", plugin.error().display()}});
  return nullptr;
}

std::vector<PluginHandle> scan_folder(const fs::path& folder) {
  std::vector<PluginHandle> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A missing folder sets `ec` at once and gives an empty list; an error part way ends the loop
  // and keeps the plugins found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    std::error_code kind;
    if (!wasm_extension(path) || !it->is_regular_file(kind)) continue;
    auto plugin = load_file(path);
    if (!plugin) continue;
    const auto same = [&](const PluginHandle& p) { return p->info.id == plugin->info.id; };
    // The first file met with an id wins, and directory iteration has no specified order, so which
    // of two duplicates loads is not fixed.
    if (std::any_of(found.begin(), found.end(), same)) {
      log::warn(log_target::kPlugins, "a plugin with this id is already loaded",
                {{"plugin", plugin->info.id}, {"file", path.string()}});
      continue;
    }
    // The loaded plugin is const behind its handle, so the file name goes into a copy.
    auto named = std::make_shared<LoadedPlugin>(*plugin);
    named->info.file = base::to_valid_utf8(path.filename().string());
    found.push_back(std::move(named));
  }
  std::vector<std::pair<std::string, PluginHandle>> keyed;
  // Lower-case keys are computed once per plugin and put "alpha" before "Beta"; equal names keep
  // the order in which they were found.
  for (auto& p : found) keyed.emplace_back(base::unicode_lower(p->info.name), std::move(p));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PluginHandle> sorted;
  for (auto& [key, p] : keyed) sorted.push_back(std::move(p));
  return sorted;
}

const PluginHandle* find_id(const std::vector<PluginHandle>& plugins, const std::string& id) {
  auto it = std::find_if(plugins.begin(), plugins.end(), [&](const PluginHandle& p) { return p->info.id == id; });
  // The pointer leads into the caller's vector and is valid only while that vector lives
  // unchanged, which is why callers keep the scan in a local variable.
  return it == plugins.end() ? nullptr : &*it;
}

}  // namespace

fs::path plugins_folder(const fs::path& data_dir) { return data_dir / "plugins"; }

std::vector<PluginHandle> scan_plugins(const fs::path& data_dir) {
  const auto folder = plugins_folder(data_dir);
  auto& registry = plugin_registry();
  std::lock_guard guard(registry.lock);
  // An empty result is cached like any other, so a file copied in by hand later stays unseen until
  // the entry is dropped.
  auto [it, fresh] = registry.folders.try_emplace(folder.string());
  if (fresh) it->second = scan_folder(folder);
  return it->second;
}

std::vector<proto::PluginInfo> list_plugins(const fs::path& data_dir) {
  std::vector<proto::PluginInfo> infos;
  for (const auto& p : scan_plugins(data_dir)) infos.push_back(p->info);
  return infos;
}

proto::Result<proto::PluginInfo> install_plugin(const fs::path& data_dir, const fs::path& path) {
  std::error_code ec;
  // The size is checked before the file is read into memory; exactly 32 MiB (33554432 bytes) is
  // still accepted.
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(proto::EngineError::io(ec));
  if (size > kMaxPluginFile) return std::unexpected(proto::EngineError::plugin("the file is too large for a plugin"));
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Loading before the folder is touched means a module that does not compile or has a bad
  // manifest changes nothing on disk.
  auto plugin = load_plugin(*bytes);
  if (!plugin) return std::unexpected(std::move(plugin.error()));
  const auto folder = plugins_folder(data_dir);
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(proto::EngineError::io(ec));

  const auto& id = (*plugin)->info.id;
  const std::string file = id + ".wasm";
  // Taken before the write, while the list still shows which file held this id. A scan after it
  // could find two files with the same id and keep just one.
  const auto installed = scan_plugins(data_dir);
  // A failed write, or one cut short by a crash, never loses the plugin it was to replace.
  if (auto written = platform::replace_file(folder / file, *bytes); !written) {
    return std::unexpected(proto::EngineError::io("cannot write " + (folder / file).string() + ": " + written.error().message()));
  }
  // If id "foo" was loaded from "my-foo.wasm", that file is deleted once "foo.wasm" is in place;
  // otherwise both would claim the id at the next scan. A file already named "foo.wasm" was simply
  // replaced.
  if (const auto* old = find_id(installed, id); old && (*old)->info.file != file) fs::remove(folder / (*old)->info.file, ec);
  drop_cache(folder);
  log::info(log_target::kPlugins, "plugin installed", {{"plugin", id}, {"version", (*plugin)->info.version}});
  // `load_plugin` leaves `file` empty, so the returned record gets the installed name here.
  auto info = (*plugin)->info;
  info.file = file;
  return info;
}

proto::Result<void> remove_plugin(const fs::path& data_dir, const std::string& id) {
  const auto installed = scan_plugins(data_dir);
  const auto* plugin = find_id(installed, id);
  if (!plugin) return std::unexpected(proto::EngineError::not_found("plugin " + id));
  const auto folder = plugins_folder(data_dir);
  std::error_code ec;
  // A file already deleted by hand counts as removed.
  fs::remove(folder / (*plugin)->info.file, ec);
  if (ec) return std::unexpected(proto::EngineError::io(ec));
  drop_cache(folder);
  log::info(log_target::kPlugins, "plugin removed", {{"plugin", id}});
  return {};
}

}  // namespace orvane::core::plugins
