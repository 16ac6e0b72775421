#include "core/rpc/settings_methods.hpp"

#include "base/json/record.hpp"
#include "core/rpc/reply.hpp"
#include "proto/params.hpp"

namespace orvane::core {
namespace {

std::expected<proto::SettingsMap, proto::RpcError> stored_or_error(proto::Result<proto::SettingsMap> stored) {
  if (!stored) return std::unexpected(proto::rpc_error_from_engine(stored.error()));
  return std::move(*stored);
}

}  // namespace

RpcResult rpc_settings_get(const SettingsStore& store, const json::Value& params) {
  auto p = read_params<proto::SettingsGetParams>(params);
  if (!p) return std::unexpected(std::move(p.error()));
  auto map = store.settings(p->keys);
  if (!map) return std::unexpected(proto::rpc_error_from_engine(map.error()));
  return std::move(*map);
}

std::expected<proto::SettingsMap, proto::RpcError> rpc_settings_set(SettingsStore& store, const json::Value& params) {
  auto p = read_params<proto::SettingsSetParams>(params);
  if (!p) return std::unexpected(std::move(p.error()));
  return stored_or_error(store.set_settings(json::to_json_value(p->values)));
}

std::expected<proto::SettingsMap, proto::RpcError> rpc_speed_set_global(SettingsStore& store,
                                                                        const json::Value& params) {
  auto p = read_params<proto::SpeedParams>(params);
  if (!p) return std::unexpected(std::move(p.error()));
  return stored_or_error(store.set_global_speed_limit(p->bytes_per_sec.value_or(0)));
}

RpcResult rpc_settings_locked(const SettingsStore& store) {
  json::Value keys = json::Value::array();
  for (auto& key : store.locked_settings()) keys.push_back(std::move(key));
  return keys;
}

}  // namespace orvane::core
