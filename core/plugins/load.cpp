#include "core/plugins/load.hpp"

#include "core/plugins/manifest.hpp"
#include "core/plugins/wasm/sandbox.hpp"

namespace orvane::core::plugins {

proto::Result<PluginHandle> load_plugin(std::string_view bytes) {
  auto compiled = orvane::plugins::wasm::compile_module(bytes.data(), bytes.size());
  if (!compiled.module) return std::unexpected(proto::EngineError::plugin("not a WebAssembly module: " + compiled.error));
  // Until the manifest is read the plugin has no id and no hosts: every fetch is refused.
  LoadedPlugin provisional{{}, compiled.module};
  auto text = call_plugin_export(provisional, std::nullopt, "manifest", nullptr);
  if (!text) return std::unexpected(std::move(text.error()));
  auto info = read_manifest(*text);
  if (!info) return std::unexpected(std::move(info.error()));
  if (auto checked = check_manifest(*info); !checked) return std::unexpected(std::move(checked.error()));
  return std::make_shared<const LoadedPlugin>(LoadedPlugin{std::move(*info), std::move(compiled.module)});
}

}  // namespace orvane::core::plugins
