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

// These may reach the credential store (a D-Bus call), so they run in the blocking pool. The jobs are
// named before they are awaited: g++ 12 destroys a lambda temporary inside `co_await` twice. They
// hold no share of the manager: the awaiting frame does, and the manager must never be released on
// one of its own pool threads.

asio::awaitable<RpcResult> settings_get(std::shared_ptr<Manager> m, json::Value params) {
  auto job = [params = std::move(params)](SettingsStore& store) { return rpc_settings_get(store, params); };
  co_return co_await m->with_settings_in_pool(std::move(job));
}

using StoreFn = std::expected<proto::SettingsMap, proto::RpcError> (*)(SettingsStore&, const json::Value&);

asio::awaitable<RpcResult> store_settings(std::shared_ptr<Manager> m, json::Value params, StoreFn store) {
  auto job = [params = std::move(params), store](SettingsStore& settings) { return store(settings, params); };
  auto stored = co_await m->with_settings_in_pool(std::move(job));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  m->settings_stored(*stored);
  co_return ok_value();
}

asio::awaitable<RpcResult> settings_set(std::shared_ptr<Manager> m, json::Value params) {
  return store_settings(std::move(m), std::move(params), &rpc_settings_set);
}

asio::awaitable<RpcResult> speed_set_global(std::shared_ptr<Manager> m, json::Value params) {
  return store_settings(std::move(m), std::move(params), &rpc_speed_set_global);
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
