#include "core/rpc/queue_methods.hpp"

#include <array>

#include "core/manager/manager.hpp"
#include "core/rpc/reply.hpp"
#include "proto/queue_params.hpp"

namespace orvane::core {
namespace asio = boost::asio;

asio::awaitable<RpcResult> queue_list(std::shared_ptr<Manager> m, json::Value) {
  auto all = m->queues();
  if (!all) co_return engine_error(all.error());
  co_return json::to_json_value(*all);
}

asio::awaitable<RpcResult> queue_create(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::QueueCreateParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto id = m->create_queue(p->name);
  if (!id) co_return engine_error(id.error());
  co_return json::Value{{"id", *id}};
}

asio::awaitable<RpcResult> queue_update(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::QueueUpdateParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return ok_or_error(m->update_queue(*p));
}

asio::awaitable<RpcResult> queue_delete(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::QueueIdParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return ok_or_error(m->delete_queue(p->id));
}

asio::awaitable<RpcResult> queue_start(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::QueueIdParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return ok_or_error(m->start_queue(p->id));
}

asio::awaitable<RpcResult> queue_stop(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::QueueIdParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  m->stop_queue(p->id);
  co_return ok_or_error({});
}

asio::awaitable<RpcResult> schedule_get(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::QueueIdParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto s = m->schedule(p->id);
  if (!s) co_return engine_error(s.error());
  co_return *s ? json::to_json_value(**s) : json::Value(nullptr);
}

asio::awaitable<RpcResult> schedule_set(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::Schedule>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return ok_or_error(m->set_schedule(*p));
}

namespace rpc {

constexpr std::array<MethodRow, 8> kQueueRows{{
    {"queue.list", &queue_list, nullptr, false, RestRoute{RestVerb::Get, "/api/v1/queues", RestParams::None}},
    {"queue.create", &queue_create},
    {"queue.update", &queue_update},
    {"queue.delete", &queue_delete},
    {"queue.start", &queue_start},
    {"queue.stop", &queue_stop},
    {"schedule.get", &schedule_get},
    {"schedule.set", &schedule_set},
}};

MethodRows queue_methods() { return kQueueRows; }

}  // namespace rpc

}  // namespace orvane::core
