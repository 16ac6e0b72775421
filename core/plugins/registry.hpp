#pragma once
// The process-wide plugin registry: the plugins of a data directory's folder "plugins", compiled
// once per scan and cached until an install or a removal changes the folder.

#include <filesystem>
#include <string>
#include <vector>

#include "core/plugins/runtime.hpp"

namespace orvane::core::plugins {

inline constexpr std::uintmax_t kMaxPluginFile = 32 * 1024 * 1024;

std::filesystem::path plugins_folder(const std::filesystem::path& data_dir);

// The cached list, or a fresh scan; never fails (a missing folder gives an empty list).
std::vector<PluginHandle> scan_plugins(const std::filesystem::path& data_dir);

std::vector<proto::PluginInfo> list_plugins(const std::filesystem::path& data_dir);

// Copies the module at `path` in as "<id>.wasm". A failure leaves the plugin it would replace.
proto::Result<proto::PluginInfo> install_plugin(const std::filesystem::path& data_dir, const std::filesystem::path& path);

proto::Result<void> remove_plugin(const std::filesystem::path& data_dir, const std::string& id);

}  // namespace orvane::core::plugins
