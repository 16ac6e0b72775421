#pragma once
// The manifest a plugin's export "manifest" returns: reading it and checking what it declares.

#include <string_view>

#include "proto/error.hpp"
#include "proto/plugin_records.hpp"

namespace orvane::core::plugins {

// Reads a manifest text (strict JSON, a repeated key refused); `file` is always left empty.
proto::Result<proto::PluginInfo> read_manifest(std::string_view text);

// The id, name and entry rules, in that order, and no host on this machine or a private network.
proto::Result<void> check_manifest(const proto::PluginInfo& info);

}  // namespace orvane::core::plugins
