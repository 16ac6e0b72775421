#pragma once
// Loading a module as a plugin: compile it, ask its export "manifest" and check what it declares.

#include <string_view>

#include "core/plugins/runtime.hpp"

namespace orvane::core::plugins {

// The plugin with `file` empty, or `EngineError::Plugin` with the first check that failed.
proto::Result<PluginHandle> load_plugin(std::string_view bytes);

}  // namespace orvane::core::plugins
