/*
 * Parses a plugin's manifest and decides whether its declarations are acceptable. Reading covers
 * the JSON and its record shape, checking covers the meaning, and both report the first problem as
 * a plugin error.
 */
#include "core/plugins/manifest.hpp"

#include <algorithm>

#include "base/json/json.hpp"
#include "base/unicode.hpp"
#include "core/plugins/patterns.hpp"

namespace orvane::core::plugins {
namespace {

// The id later becomes the file name "<id>.wasm" on install, so the allowed characters leave out
// path separators. Upper case is refused: "my-plugin.2" passes, "My-Plugin" does not.
bool id_valid(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

}  // namespace

proto::Result<proto::PluginInfo> read_manifest(std::string_view text) {
  auto value = json::parse(text, json::ParseOptions{.reject_duplicate_keys = true});
  if (!value) return std::unexpected(proto::EngineError::plugin("bad manifest: " + value.error().message));
  auto info = json::read_record<proto::PluginInfo>(*value);
  if (!info) return std::unexpected(proto::EngineError::plugin("bad manifest: " + info.error().message));
  // A file name claimed by the manifest is dropped; the folder scan fills in the real one.
  info->file.clear();
  return std::move(*info);
}

proto::Result<void> check_manifest(const proto::PluginInfo& info) {
  // A name of spaces alone counts as missing. `hosts` may be empty, `matches` may not.
  if (!id_valid(info.id) || base::trim(info.name).empty() || info.matches.empty()) {
    return std::unexpected(proto::EngineError::plugin(
        "the manifest needs an id (a-z, 0-9, . _ -), a name and at least one match"));
  }
  if (manifest_entries_invalid(info)) {
    return std::unexpected(
        proto::EngineError::plugin("matches and hosts must be host names or schemes, without \"*\" alone"));
  }
  // A plugin from anywhere must not reach this machine or the local network through its fetches.
  if (const auto local = local_manifest_host(info); !local.empty() && !local_plugin_hosts_allowed()) {
    return std::unexpected(proto::EngineError::plugin(
        "hosts must not name this machine or a private network: " + std::string(local)));
  }
  return {};
}

}  // namespace orvane::core::plugins
