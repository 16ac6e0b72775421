/*
 * Tells the JSON layer how to read a `core::ListParams` and declares the download handlers. The
 * specialization has to be seen before `read_params<ListParams>` is used, so code that reads such
 * a record needs it included first. The handlers have external linkage, unlike those of the
 * archive, category, exchange and grabber families, which sit in unnamed namespaces, so other code
 * can call them directly as well as through the rows of `download_methods`.
 */
#pragma once
// The "download.*" methods: each reads its record, calls the manager and answers.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/json/record.hpp"
#include "core/db/downloads.hpp"
#include "core/rpc/method.hpp"
#include "proto/download_params.hpp"

namespace orvane::json {

// Binds the JSON keys to the members of `ListParams`. A new filter needs its entry in the tuple
// here, or a request that names it never reaches `list_downloads`.
template <>
struct RecordSpec<core::ListParams> {
  using P = core::ListParams;
  static constexpr std::string_view name = "ListParams";
  static const auto& fields() {
    // Built once, on the first call, and given out by reference afterwards.
    static const auto f = std::tuple{optional<&P::states>("states"), optional<&P::category>("category"),
                                     optional<&P::queue>("queue"),   optional<&P::search>("search"),
                                     optional<&P::offset>("offset"), optional<&P::limit>("limit")};
    return f;
  }
};

}  // namespace orvane::json

namespace orvane::core {

namespace rpc {
// The rows of the "download.*" methods.
MethodRows download_methods();

boost::asio::awaitable<RpcResult> download_add(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> download_add_batch(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> download_get(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> download_list(std::shared_ptr<Manager> m, json::Value params);
// The text twin of `download_list`, with another result type so that the finished text needs no
// JSON value around it.
boost::asio::awaitable<RpcText> download_list_text(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> download_probe(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> download_pause(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> download_queue(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> download_resume(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> download_restart(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> download_remove(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> download_update(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> download_verify(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> download_move(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> download_segments(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> download_refresh_link(std::shared_ptr<Manager> m, json::Value params);
}  // namespace rpc

}  // namespace orvane::core
