#pragma once
// The "queue.*" and "schedule.*" methods and the maintenance and action methods of "system.*".
// Each reads its record first: a record that does not read answers -32602 and changes nothing.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/rpc/dispatch.hpp"

namespace orvane::core {

boost::asio::awaitable<RpcResult> queue_list(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> queue_create(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> queue_update(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> queue_delete(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> queue_start(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> queue_stop(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> schedule_get(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> schedule_set(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> system_orphans(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> system_clean_orphans(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> system_cancel_action(std::shared_ptr<Manager> m, json::Value params);

}  // namespace orvane::core
