#include "core/rpc/settings_methods.hpp"

#include <array>

#include "base/json/record.hpp"
#include "core/manager/manager.hpp"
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

namespace {

RpcResult locked_keys_value(std::vector<std::string> locked) {
  json::Value keys = json::Value::array();
  for (auto& key : locked) keys.push_back(std::move(key));
  return keys;
}

}  // namespace

RpcResult rpc_settings_locked(const SettingsStore& store) { return locked_keys_value(store.locked_settings()); }

namespace rpc {
namespace {

namespace asio = boost::asio;

// The engine reads and stores them in its blocking pool.
asio::awaitable<RpcResult> settings_get(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::SettingsGetParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto map = co_await m->read_settings(std::move(p->keys));
  if (!map) co_return std::unexpected(proto::rpc_error_from_engine(map.error()));
  co_return std::move(*map);
}

RpcResult stored_reply(proto::Result<proto::SettingsMap> stored) {
  if (!stored) return std::unexpected(proto::rpc_error_from_engine(stored.error()));
  return ok_value();
}

asio::awaitable<RpcResult> settings_set(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::SettingsSetParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return stored_reply(co_await m->store_settings(json::to_json_value(p->values)));
}

asio::awaitable<RpcResult> speed_set_global(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::SpeedParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return stored_reply(co_await m->store_global_speed_limit(p->bytes_per_sec.value_or(0)));
}

asio::awaitable<RpcResult> settings_locked(std::shared_ptr<Manager> m, json::Value) {
  co_return locked_keys_value(m->locked_settings());
}

constexpr std::array<MethodRow, 4> kSettingsRows{{
    {"settings.get", &settings_get},
    {"settings.set", &settings_set},
    {"settings.locked", &settings_locked},
    {"speed.setGlobal", &speed_set_global},
}};

}  // namespace

MethodRows settings_methods() { return kSettingsRows; }

}  // namespace rpc

}  // namespace orvane::core
