#include "core/rpc/dispatch.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/json/record.hpp"
#include "core/categories/categories.hpp"
#include "core/rpc/category_methods.hpp"
#include "core/log/log.hpp"
#include "core/diagnostics/report.hpp"
#include "core/diagnostics/store.hpp"
#include "core/log/targets.hpp"
#include "core/manager/manager.hpp"
#include "core/net/interfaces.hpp"
#include "core/rpc/download_methods.hpp"
#include "core/rpc/queue_methods.hpp"
#include "core/rpc/reply.hpp"
#include "core/rpc/settings_methods.hpp"
#include "core/version/version.hpp"
#include "platform/disk.hpp"
#include "proto/params.hpp"
#include "proto/records.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
using Handler = asio::awaitable<RpcResult> (*)(std::shared_ptr<Manager>, json::Value);

// ---- system ----

asio::awaitable<RpcResult> system_info(std::shared_ptr<Manager> m, json::Value) {
  proto::SystemInfo info;
  info.version = std::string(kVersion);
  info.os = std::string(kOs);
  info.data_dir = m->data_dir().string();
  info.ui_ready_at = m->ui_ready_at();
  co_return json::to_json_value(info);
}

asio::awaitable<RpcResult> system_ui_ready(std::shared_ptr<Manager> m, json::Value) {
  m->mark_ui_ready();
  co_return ok_value();
}

asio::awaitable<RpcResult> system_shutdown(std::shared_ptr<Manager> m, json::Value) {
  // Answer first; the engine stops once the transfers have ended.
  m->spawn_task(m->shutdown(), "shutdown");
  co_return ok_value();
}

asio::awaitable<RpcResult> system_disk_free(std::shared_ptr<Manager>, json::Value params) {
  auto p = read_params<proto::DiskFreeParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  std::filesystem::path path(p->path);
  std::error_code ec;
  while (!std::filesystem::exists(path, ec) && path.has_parent_path() && path.parent_path() != path) {
    path = path.parent_path();
  }
  const auto bytes = platform::available_bytes(path);
  co_return json::Value{{"bytes", bytes ? json::Value(*bytes) : json::Value(nullptr)}};
}

// ---- net ----

asio::awaitable<RpcResult> net_interfaces(std::shared_ptr<Manager> m, json::Value) {
  auto job = [] { return net::list_network_interfaces(); };
  auto adapters = co_await m->blocking().try_run(std::move(job));
  if (adapters) co_return net::to_json_value(*adapters);
  log::warn(log_target::kNet, "the network adapters could not be listed", {{"error", adapters.error().display()}});
  co_return json::Value::array();  // never an error: no adapters
}

// ---- settings ----
// These may reach the credential store (a D-Bus call), so they run in the blocking pool. The jobs are
// named before they are awaited: g++ 12 destroys a lambda temporary inside `co_await` twice. They
// hold no share of the manager: the awaiting frame does, and the manager must never be released on
// one of its own pool threads.

asio::awaitable<RpcResult> settings_get(std::shared_ptr<Manager> m, json::Value params) {
  auto job = [&store = m->settings(), params = std::move(params)] { return rpc_settings_get(store, params); };
  co_return co_await m->blocking().run(std::move(job));
}

using StoreFn = std::expected<proto::SettingsMap, proto::RpcError> (*)(SettingsStore&, const json::Value&);

asio::awaitable<RpcResult> store_settings(std::shared_ptr<Manager> m, json::Value params, StoreFn store) {
  auto job = [&settings = m->settings(), params = std::move(params), store] { return store(settings, params); };
  auto stored = co_await m->blocking().run(std::move(job));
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
  co_return rpc_settings_locked(m->settings());
}

// ---- categories ----

asio::awaitable<RpcResult> category_list(std::shared_ptr<Manager> m, json::Value) {
  co_return m->with_database([](Database& db) { return rpc_category_list(db); });
}

using CategoryFn = RpcResult (*)(Database&, const json::Value&);

// A change is announced with the whole list; when that read fails the change still stands.
RpcResult change_categories(Manager& m, const json::Value& params, CategoryFn change) {
  auto result = m.with_database([&](Database& db) { return change(db, params); });
  if (!result) return result;
  auto all = m.with_database([](Database& db) { return list_categories(db); });
  if (all) m.emit(proto::event::CategoryChanged{std::move(*all)});
  return result;
}

asio::awaitable<RpcResult> category_create(std::shared_ptr<Manager> m, json::Value params) {
  co_return change_categories(*m, params, &rpc_category_create);
}

asio::awaitable<RpcResult> category_update(std::shared_ptr<Manager> m, json::Value params) {
  co_return change_categories(*m, params, &rpc_category_update);
}

asio::awaitable<RpcResult> category_delete(std::shared_ptr<Manager> m, json::Value params) {
  co_return change_categories(*m, params, &rpc_category_delete);
}

// ---- log ----

asio::awaitable<RpcResult> log_query(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::LogQueryParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto entries = query_logs(*m, *p);
  if (!entries) co_return engine_error(entries.error());
  json::Value out = json::Value::array();
  for (const auto& e : *entries) out.push_back(json::to_json_value(e));
  co_return out;
}

asio::awaitable<RpcResult> log_report(std::shared_ptr<Manager> m, json::Value) {
  auto job = [&manager = *m] { return write_support_report(manager, manager.timers().unix_seconds()); };
  auto path = co_await m->blocking().run(std::move(job));
  if (!path) co_return engine_error(path.error());
  co_return json::Value{{"path", std::move(*path)}};
}

// ---- ui ----

constexpr std::array<std::string_view, 5> kScreens{"add", "video", "batch", "grabber", "playlist"};

asio::awaitable<RpcResult> ui_open(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::UiOpenParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  if (std::find(kScreens.begin(), kScreens.end(), p->screen) == kScreens.end()) {
    co_return engine_error(proto::EngineError::invalid("unknown screen: " + p->screen));
  }
  m->emit(proto::event::UiOpen{std::move(p->screen), std::move(p->payload)});
  co_return ok_value();
}

struct Method {
  std::string_view name;
  Handler handler;  // null: the operation is not built into this engine yet
};

// Every method of the engine. A method whose operation is not built yet answers like an unknown
// name rather than pretending to work.
constexpr std::array<Method, 72> kMethods{{
    {"download.add", &rpc::download_add},
    {"download.addBatch", &rpc::download_add_batch},
    {"download.addMetalink", nullptr},
    {"download.get", &rpc::download_get},
    {"download.list", &rpc::download_list},
    {"download.move", &rpc::download_move},
    {"download.probe", &rpc::download_probe},
    {"download.pause", &rpc::download_pause},
    {"download.queue", &rpc::download_queue},
    {"download.resume", &rpc::download_resume},
    {"download.restart", &rpc::download_restart},
    {"download.remove", &rpc::download_remove},
    {"download.update", &rpc::download_update},
    {"download.verify", &rpc::download_verify},
    {"download.segments", &rpc::download_segments},
    {"download.refreshLink", &rpc::download_refresh_link},
    {"download.syncCheck", nullptr},
    {"queue.list", &queue_list},
    {"queue.create", &queue_create},
    {"queue.update", &queue_update},
    {"queue.delete", &queue_delete},
    {"queue.start", &queue_start},
    {"queue.stop", &queue_stop},
    {"schedule.get", &schedule_get},
    {"schedule.set", &schedule_set},
    {"settings.get", &settings_get},
    {"settings.set", &settings_set},
    {"settings.locked", &settings_locked},
    {"speed.setGlobal", &speed_set_global},
    {"system.info", &system_info},
    {"system.uiReady", &system_ui_ready},
    {"system.orphans", &system_orphans},
    {"system.cleanOrphans", &system_clean_orphans},
    {"system.cancelAction", &system_cancel_action},
    {"system.diskFree", &system_disk_free},
    {"system.shutdown", &system_shutdown},
    {"net.interfaces", &net_interfaces},
    {"ui.open", &ui_open},
    {"category.list", &category_list},
    {"category.create", &category_create},
    {"category.update", &category_update},
    {"category.delete", &category_delete},
    {"torrent.details", nullptr},
    {"torrent.stop", nullptr},
    {"torrent.setFiles", nullptr},
    {"archive.extract", nullptr},
    {"media.add", nullptr},
    {"media.extract", nullptr},
    {"media.report", nullptr},
    {"media.convert", nullptr},
    {"helpers.status", nullptr},
    {"helpers.update", nullptr},
    {"logins.list", nullptr},
    {"logins.set", nullptr},
    {"logins.delete", nullptr},
    {"logins.setProxyPassword", nullptr},
    {"quota.get", nullptr},
    {"stats.get", nullptr},
    {"import.run", nullptr},
    {"import.preview", nullptr},
    {"export.run", nullptr},
    {"log.query", &log_query},
    {"log.report", &log_report},
    {"grabber.run", nullptr},
    {"grabber.stop", nullptr},
    {"grabber.results", nullptr},
    {"grabber.projects.list", nullptr},
    {"grabber.projects.save", nullptr},
    {"grabber.projects.delete", nullptr},
    {"plugin.list", nullptr},
    {"plugin.install", nullptr},
    {"plugin.remove", nullptr},
}};

const std::unordered_map<std::string_view, Handler>& method_map() {
  static const auto map = [] {
    std::unordered_map<std::string_view, Handler> m;
    for (const auto& method : kMethods) m.emplace(method.name, method.handler);
    return m;
  }();
  return map;
}

}  // namespace

bool method_family_is(std::string_view method, std::span<const std::string_view> families) {
  const auto family = method.substr(0, method.find('.'));
  return std::find(families.begin(), families.end(), family) != families.end();
}

proto::RpcError unknown_method_error(std::string_view method) {
  return {proto::kMethodNotFoundCode, "unknown method: " + std::string(method), std::nullopt};
}

std::span<const std::string_view> method_names() {
  static const auto names = [] {
    std::array<std::string_view, kMethods.size()> n{};
    for (std::size_t i = 0; i < kMethods.size(); ++i) n[i] = kMethods[i].name;
    return n;
  }();
  return names;
}

bool method_is_wired(std::string_view method) {
  const auto& map = method_map();
  auto it = map.find(method);
  return it != map.end() && it->second != nullptr;
}

asio::awaitable<RpcResult> dispatch_rpc(std::shared_ptr<Manager> manager, std::string method, json::Value params) {
  const auto& map = method_map();
  auto it = map.find(method);
  if (it == map.end() || it->second == nullptr) co_return std::unexpected(unknown_method_error(method));
  co_return co_await it->second(std::move(manager), std::move(params));
}

}  // namespace orvane::core
