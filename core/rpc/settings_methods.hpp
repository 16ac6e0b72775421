#pragma once
// The logic of "settings.get", "settings.set", "settings.locked" and "speed.setGlobal" over a
// `SettingsStore`. A record that does not read answers -32602; an engine error -32000.
// Calls that may reach `api.token` block on the credential store: run them in the blocking pool.

#include <expected>

#include "base/json/json.hpp"
#include "core/rpc/dispatch.hpp"
#include "core/rpc/method.hpp"
#include "core/settings/store.hpp"
#include "proto/error.hpp"
#include "proto/records.hpp"

namespace orvane::core {

// The answer: an object of key → value, every setting or the keys asked for.
RpcResult rpc_settings_get(const SettingsStore& store, const json::Value& params);

// The entries stored. The caller emits one "settings.changed" with them, applies their effects
// (`take_changed_effects`), wakes the dispatcher and answers {"ok": true}.
std::expected<proto::SettingsMap, proto::RpcError> rpc_settings_set(SettingsStore& store, const json::Value& params);

// "settings.set" of `speed.global_limit` = `bytes_per_sec` (absent: 0); the same follow-up.
std::expected<proto::SettingsMap, proto::RpcError> rpc_speed_set_global(SettingsStore& store,
                                                                        const json::Value& params);

// The locked keys, sorted.
RpcResult rpc_settings_locked(const SettingsStore& store);

namespace rpc {
// The rows of the "settings.*" and "speed.*" methods: the calls above over the manager's store.
MethodRows settings_methods();
}  // namespace rpc

}  // namespace orvane::core
