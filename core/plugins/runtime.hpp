#pragma once
// Calling one export of a plugin: a fresh sandbox per call with the fixed limits, the host state
// that `http_get`, `read` and `log` work on, and the restricted fetch.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/net/http_client.hpp"
#include "proto/error.hpp"
#include "proto/plugin_records.hpp"

namespace orvane::plugins::wasm {
struct CompiledModule;
}

namespace orvane::core::plugins {

inline constexpr std::uint32_t kMaxFetches = 32;
inline constexpr std::size_t kMaxFetchBody = 8 * 1024 * 1024;
inline constexpr auto kFetchTimeLimit = std::chrono::seconds(30);

// A plugin ready to run; shared read-only by the registry and every call.
struct LoadedPlugin {
  proto::PluginInfo info;
  std::shared_ptr<const orvane::plugins::wasm::CompiledModule> module;
};
using PluginHandle = std::shared_ptr<const LoadedPlugin>;

// The HTTP client and the runtime its fetches run on. Absent for the manifest call.
struct PluginClient {
  net::SharedHttpClient http;
  boost::asio::any_io_executor executor;
};

// "{id}: {cause}", the word "plugin" standing for an empty id.
proto::EngineError plugin_error(const std::string& id, const std::string& cause);

// Blocks its thread until the export returns: never call it on a thread of the runtime that
// `client` names. Every failure is `EngineError::Plugin`.
proto::Result<std::string> call_plugin_export(const LoadedPlugin& plugin, std::optional<PluginClient> client,
                                              const std::string& name, const std::string* input);

}  // namespace orvane::core::plugins
