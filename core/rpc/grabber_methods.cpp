/*
 * Starts, stops and reads grab jobs, and lists, saves and deletes the stored grabber projects. A
 * run answers with a job id, and the stop and results calls find the job again by that id, not
 * through the `Manager`. The project calls go to the `Manager` instead.
 */
#include "core/rpc/grabber_methods.hpp"

#include <array>

#include "core/grabber/jobs.hpp"
#include "core/grabber/projects.hpp"
#include "core/manager/grabber_host.hpp"
#include "core/manager/manager.hpp"
#include "proto/grabber_records.hpp"
#include "proto/params.hpp"

namespace orvane::core::rpc {
namespace {

namespace asio = boost::asio;

asio::awaitable<RpcResult> grabber_run(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::GrabberConfig>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  // The answer carries only the job's id, not its findings: those are fetched with
  // "grabber.results".
  auto job = grabber::start_grab(grabber_host(m), std::move(*p));
  if (!job) co_return engine_error(job.error());
  co_return json::Value{{"job", *job}};
}

asio::awaitable<RpcResult> grabber_stop(std::shared_ptr<Manager>, json::Value params) {
  auto p = read_params<proto::JobParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  // An id that matches no job gives the engine's error and nothing is cancelled. After the cancel
  // request the reply goes out without waiting here for the job to end.
  auto job = grabber::find_grab_job(p->job);
  if (!job) co_return engine_error(job.error());
  (*job)->cancel().cancel();
  co_return ok_value();
}

asio::awaitable<RpcResult> grabber_results(std::shared_ptr<Manager>, json::Value params) {
  auto p = read_params<proto::JobParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto job = grabber::find_grab_job(p->job);
  if (!job) co_return engine_error(job.error());
  // The JSON is built inside the callback, so no reference to the job's state is kept once
  // `with_state` returns.
  co_return (*job)->with_state([](const proto::GrabResults& s) { return json::to_json_value(s); });
}

asio::awaitable<RpcResult> grabber_projects_list(std::shared_ptr<Manager> m, json::Value) {
  auto projects = m->grabber_projects();
  if (!projects) co_return engine_error(projects.error());
  co_return json::to_json_value(*projects);
}

asio::awaitable<RpcResult> grabber_projects_save(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::GrabberProjectSaveParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  // One call serves as the only way to save a project, and success is answered with the id, unlike
  // a category update, which answers ok.
  auto id = m->save_grabber_project(*p);
  if (!id) co_return engine_error(id.error());
  co_return json::Value{{"id", *id}};
}

asio::awaitable<RpcResult> grabber_projects_delete(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::RowIdParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return ok_or_error(m->delete_grabber_project(p->id));
}

constexpr std::array<MethodRow, 6> kGrabberRows{{
    {"grabber.run", &grabber_run},
    {"grabber.stop", &grabber_stop},
    {"grabber.results", &grabber_results},
    {"grabber.projects.list", &grabber_projects_list},
    {"grabber.projects.save", &grabber_projects_save},
    {"grabber.projects.delete", &grabber_projects_delete},
}};

}  // namespace

MethodRows grabber_methods() { return kGrabberRows; }

}  // namespace orvane::core::rpc
