#include "core/rpc/queue_methods.hpp"

#include "core/manager/manager.hpp"
#include "core/rpc/reply.hpp"
#include "proto/queue_params.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;

RpcResult ok_or_error(const proto::Result<void>& done) {
  if (!done) return engine_error(done.error());
  return ok_value();
}

}  // namespace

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

// Listing walks the download folders: the pool, not a runtime thread. The jobs hold a reference;
// the awaiting frame keeps the manager alive.
asio::awaitable<RpcResult> system_orphans(std::shared_ptr<Manager> m, json::Value) {
  auto job = [&manager = *m] { return manager.list_orphan_files(); };
  auto found = co_await m->blocking().run(std::move(job));
  if (!found) co_return engine_error(found.error());
  co_return json::to_json_value(*found);
}

asio::awaitable<RpcResult> system_clean_orphans(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::PathsParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto job = [&manager = *m, paths = std::move(p->paths)] { return manager.clean_orphans(paths); };
  auto deleted = co_await m->blocking().run(std::move(job));
  if (!deleted) co_return engine_error(deleted.error());
  co_return json::Value{{"deleted", *deleted}};
}

asio::awaitable<RpcResult> system_cancel_action(std::shared_ptr<Manager> m, json::Value) {
  m->cancel_pending_action();
  co_return ok_or_error({});
}

}  // namespace orvane::core
