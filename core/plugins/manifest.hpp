#pragma once
// Loading a module as a plugin: compile it, ask its export "manifest" and check what it declares.

#include <string_view>

#include "core/plugins/runtime.hpp"

namespace orvane::core::plugins {

// The plugin with `file` empty, or `EngineError::Plugin` with the first check that failed.
proto::Result<PluginHandle> load_plugin(std::string_view bytes);

// Reads a manifest text (strict JSON, a repeated key refused); `file` is always left empty.
proto::Result<proto::PluginInfo> read_manifest(std::string_view text);

// The id, name and entry rules, in that order, and no host on this machine or a private network.
proto::Result<void> check_manifest(const proto::PluginInfo& info);

}  // namespace orvane::core::plugins
