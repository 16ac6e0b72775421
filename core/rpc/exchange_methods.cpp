/*
 * Passes import and export requests to the engine's coroutines and turns their result into a
 * reply. Preview and run are the same call but for one flag, so both read the same record and
 * report errors alike.
 */
#include "core/rpc/exchange_methods.hpp"

#include <array>

#include "core/manager/exchange.hpp"
#include "core/manager/manager.hpp"
#include "proto/exchange_records.hpp"

namespace orvane::core::rpc {
namespace {

namespace asio = boost::asio;

// `run` is false for a preview and true for the real import; it is handed on unchanged to
// `import_downloads`, which decides what it means.
asio::awaitable<RpcResult> import_list(std::shared_ptr<Manager> m, json::Value params, bool run) {
  auto p = read_params<proto::ImportParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto result = co_await import_downloads(std::move(m), std::move(*p), run);
  if (!result) co_return engine_error(result.error());
  // The result is already the reply value, so it is moved out without conversion.
  co_return std::move(*result);
}

asio::awaitable<RpcResult> import_preview(std::shared_ptr<Manager> m, json::Value params) {
  co_return co_await import_list(std::move(m), std::move(params), false);
}

asio::awaitable<RpcResult> import_run(std::shared_ptr<Manager> m, json::Value params) {
  co_return co_await import_list(std::move(m), std::move(params), true);
}

asio::awaitable<RpcResult> export_run(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::ExportParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto count = co_await export_downloads(std::move(m), std::move(*p));
  if (!count) co_return engine_error(count.error());
  co_return json::Value{{"count", *count}};
}

constexpr std::array<MethodRow, 3> kExchangeRows{{
    {"import.preview", &import_preview},
    {"import.run", &import_run},
    {"export.run", &export_run},
}};

}  // namespace

MethodRows exchange_methods() { return kExchangeRows; }

}  // namespace orvane::core::rpc
