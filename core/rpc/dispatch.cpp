/*
 * Joins the row lists of the method families into one table and runs a call through the row its
 * name finds. The table, the name map and the name list are function statics, each built at first
 * use and unchanged after that; the map and the list are made from the table. Lookups go through
 * `wired_row`, so dispatching, the wired check and the at-once check agree on which names count as
 * known.
 */
#include "core/rpc/dispatch.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "core/rpc/archive_methods.hpp"
#include "core/rpc/category_methods.hpp"
#include "core/rpc/download_methods.hpp"
#include "core/rpc/exchange_methods.hpp"
#include "core/rpc/grabber_methods.hpp"
#include "core/rpc/helper_methods.hpp"
#include "core/rpc/log_methods.hpp"
#include "core/rpc/login_methods.hpp"
#include "core/rpc/maintenance_methods.hpp"
#include "core/rpc/media_convert_methods.hpp"
#include "core/rpc/media_methods.hpp"
#include "core/rpc/method.hpp"
#include "core/rpc/network_methods.hpp"
#include "core/rpc/plugin_methods.hpp"
#include "core/rpc/queue_methods.hpp"
#include "core/rpc/settings_methods.hpp"
#include "core/rpc/stats_methods.hpp"
#include "core/rpc/sync_methods.hpp"
#include "core/rpc/system_methods.hpp"
#include "core/rpc/torrent_methods.hpp"
#include "core/rpc/ui_methods.hpp"

namespace orvane::core {
namespace {

// Every family of methods built into this engine. A subsystem wires its methods by adding its file
// here.
constexpr auto kFamilies = std::to_array<MethodRows (*)()>({
    &rpc::download_methods,
    &rpc::queue_methods,
    &rpc::settings_methods,
    &rpc::system_methods,
    &rpc::maintenance_methods,
    &rpc::network_methods,
    &rpc::ui_methods,
    &rpc::category_methods,
    &rpc::log_methods,
    &rpc::stats_methods,
    &rpc::login_methods,
    &rpc::sync_methods,
    &rpc::helper_methods,
    &rpc::torrent_methods,
    &rpc::plugin_methods,
    &rpc::grabber_methods,
    &rpc::archive_methods,
    &rpc::exchange_methods,
    &rpc::media_convert_methods,
    &rpc::media_methods,
});

// The map's values point into the storage of `method_table`, which works because that vector is
// complete before the first pointer is taken and never grows later.
const std::unordered_map<std::string_view, const MethodRow*>& method_map() {
  static const auto map = [] {
    std::unordered_map<std::string_view, const MethodRow*> m;
    // `emplace` keeps an existing key: if two families had a row of the same name, the one listed
    // first in `kFamilies` would answer.
    for (const auto& row : method_table()) m.emplace(row.name, &row);
    return m;
  }();
  return map;
}

// The row of a method built into this engine; null for any other name.
const MethodRow* wired_row(std::string_view method) {
  const auto& map = method_map();
  auto it = map.find(method);
  // A row without a handler counts as unknown, so callers may use `handler` without a null check.
  return it == map.end() || it->second->handler == nullptr ? nullptr : it->second;
}

}  // namespace

// The whole table: the families' rows in the order above.
std::span<const MethodRow> method_table() {
  static const auto table = [] {
    std::vector<MethodRow> rows;
    for (auto family : kFamilies) {
      const auto part = family();
      rows.insert(rows.end(), part.begin(), part.end());
    }
    return rows;
  }();
  return table;
}

bool method_family_is(std::string_view method, std::span<const std::string_view> families) {
  // "grabber.projects.list" gives "grabber"; without a dot `find` returns npos and the whole name
  // is compared.
  const auto family = method.substr(0, method.find('.'));
  return std::find(families.begin(), families.end(), family) != families.end();
}

proto::RpcError unknown_method_error(std::string_view method) {
  return {proto::kMethodNotFoundCode, "unknown method: " + std::string(method), std::nullopt};
}

std::span<const std::string_view> method_names() {
  static const auto names = [] {
    std::vector<std::string_view> n;
    for (const auto& row : method_table()) n.push_back(row.name);
    return n;
  }();
  return names;
}

bool method_is_wired(std::string_view method) { return wired_row(method) != nullptr; }

// False for an unknown name as well, not just for a row that leaves `at_once` unset.
bool method_answered_at_once(std::string_view method) {
  const MethodRow* row = wired_row(method);
  return row != nullptr && row->at_once;
}

boost::asio::awaitable<RpcResult> dispatch_rpc(std::shared_ptr<Manager> manager, std::string method,
                                               json::Value params) {
  const MethodRow* row = wired_row(method);
  if (row == nullptr) co_return std::unexpected(unknown_method_error(method));
  co_return co_await row->handler(std::move(manager), std::move(params));
}

boost::asio::awaitable<RpcText> dispatch_rpc_text(std::shared_ptr<Manager> manager, std::string method,
                                                  json::Value params) {
  const MethodRow* row = wired_row(method);
  if (row == nullptr) co_return std::unexpected(unknown_method_error(method));
  // A row with its own text writer skips the handler and the dump; among the download rows only
  // "download.list" has one. Other rows run the handler and dump its value.
  if (row->text != nullptr) co_return co_await row->text(std::move(manager), std::move(params));
  auto result = co_await row->handler(std::move(manager), std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  std::string text;
  json::dump_to(text, *result);
  co_return text;
}

}  // namespace orvane::core
