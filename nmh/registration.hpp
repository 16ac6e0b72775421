#pragma once
// Registration with the browsers: a Chromium-family and a Firefox manifest under `nmh/` beside
// the bridge (in $XDG_DATA_HOME/<host name>/nmh/ when the user may not write beside it), and a
// byte-identical copy of each in every browser's per-user folder of Native Messaging hosts.

#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/json/json.hpp"

namespace orvane::nmh {

enum class ManifestKind { Chromium, Firefox };

struct BrowserFolder {
  std::filesystem::path dir;   // holds <host name>.json
  std::filesystem::path root;  // the user's folder it lies in, never removed
  ManifestKind kind;
};

// The five browsers' folders, in order: Chrome, Edge, Chromium, Brave ($XDG_CONFIG_HOME, else
// ~/.config), Firefox (~/.mozilla). Fails when there is no home folder.
std::expected<std::vector<BrowserFolder>, std::error_code> browser_folders();

json::Value manifest(ManifestKind kind, const std::filesystem::path& bridge);
// The manifest's file text: two-space indentation, no final line feed.
std::string manifest_text(const json::Value& manifest);

// Creates `folder` with its parents and writes <host name>.json into it; gives the file's path.
std::expected<std::filesystem::path, std::error_code> write_manifest(const std::filesystem::path& folder,
                                                                     const json::Value& manifest);

// The first error met, or success.
std::expected<void, std::error_code> register_bridge();
// Fails only when the bridge's own path is unknown; missing files are no error.
std::expected<void, std::error_code> unregister_bridge();

}  // namespace orvane::nmh
