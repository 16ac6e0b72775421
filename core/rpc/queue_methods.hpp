#pragma once
// The "queue.*" and "schedule.*" methods.
// Each reads its record first: a record that does not read answers -32602 and changes nothing.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/rpc/method.hpp"

namespace orvane::core {

boost::asio::awaitable<RpcResult> queue_list(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> queue_create(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> queue_update(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> queue_delete(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> queue_start(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> queue_stop(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> schedule_get(std::shared_ptr<Manager> m, json::Value params);
boost::asio::awaitable<RpcResult> schedule_set(std::shared_ptr<Manager> m, json::Value params);

namespace rpc {
// The rows of the "queue.*" and "schedule.*" methods.
MethodRows queue_methods();
}  // namespace rpc

}  // namespace orvane::core
