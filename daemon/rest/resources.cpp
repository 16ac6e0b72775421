#include "daemon/rest/resources.hpp"

#include "base/json/record.hpp"
#include "core/rpc/dispatch.hpp"
#include "daemon/rest/extract.hpp"
#include "daemon/rest/openapi.hpp"
#include "proto/records.hpp"

namespace orvane::daemon::rest {
namespace {

namespace asio = boost::asio;
using http::verb;

constexpr std::string_view kDownloads = "/api/v1/downloads";
constexpr std::string_view kDownload = "/api/v1/downloads/:id";

// Awaited first, then wrapped: g++ 12 destroys an aggregate built inside a co_await expression twice.
asio::awaitable<Reply> reply_of(asio::awaitable<Response> answer) {
  Response response = co_await std::move(answer);
  co_return Reply{std::move(response), {}};
}

Reply refused(Response r) { return Reply{std::move(r), {}}; }

// Params built outside the coroutines: g++ 12 cannot compile some initializer lists inside one.
json::Value id_params(std::string id) { return json::Value{{"id", std::move(id)}}; }
json::Value ids_params(std::string id) { return json::Value{{"ids", json::Value::array({std::move(id)})}}; }
Response not_an_object() {
  return rest_error_response(http::status::bad_request, "invalid", "the body must be a JSON object");
}
json::Value remove_params(std::string id, bool delete_files) {
  json::Value params = ids_params(std::move(id));
  params["delete_files"] = delete_files;
  return params;
}

// The handlers keep a share of the manager only for as long as a request runs.
using Body = asio::awaitable<Reply> (*)(std::shared_ptr<core::Manager>, RouteRequest&);

asio::awaitable<Reply> list_downloads_rest(std::shared_ptr<core::Manager> m, RouteRequest& r) {
  auto params = list_params_from_query(r.query);
  if (!params) co_return refused(std::move(params.error()));
  co_return co_await reply_of(call_rpc_for_rest(std::move(m), "download.list", std::move(*params)));
}

asio::awaitable<Reply> post_download(std::shared_ptr<core::Manager> m, RouteRequest& r) {
  auto body = json_body(r.message);
  if (!body) co_return refused(std::move(body.error()));
  auto res = co_await call_rpc_for_rest(std::move(m), "download.add", std::move(*body));
  if (res.result() == http::status::ok) res.result(http::status::created);
  co_return Reply{std::move(res), {}};
}

asio::awaitable<Reply> get_download_rest(std::shared_ptr<core::Manager> m, RouteRequest& r) {
  auto id = path_text(r.params.at(0));
  if (!id) co_return refused(std::move(id.error()));
  co_return co_await reply_of(call_rpc_for_rest(std::move(m), "download.get", id_params(std::move(*id))));
}

asio::awaitable<Reply> patch_download_rest(std::shared_ptr<core::Manager> m, RouteRequest& r) {
  auto id = path_text(r.params.at(0));
  if (!id) co_return refused(std::move(id.error()));
  auto body = json_body(r.message);
  if (!body) co_return refused(std::move(body.error()));
  if (!body->is_object()) co_return refused(not_an_object());
  // The path decides which download changes, whatever the body names.
  (*body)["id"] = *id;
  co_return co_await reply_of(call_rpc_for_rest(std::move(m), "download.update", std::move(*body)));
}

asio::awaitable<Reply> delete_download_rest(std::shared_ptr<core::Manager> m, RouteRequest& r) {
  auto id = path_text(r.params.at(0));
  if (!id) co_return refused(std::move(id.error()));
  auto delete_files = delete_files_from_query(r.query);
  if (!delete_files) co_return refused(std::move(delete_files.error()));
  co_return co_await reply_of(
      call_rpc_for_rest(std::move(m), "download.remove", remove_params(std::move(*id), *delete_files)));
}

asio::awaitable<Reply> ids_call(std::shared_ptr<core::Manager> m, RouteRequest& r, std::string method) {
  auto id = path_text(r.params.at(0));
  if (!id) co_return refused(std::move(id.error()));
  co_return co_await reply_of(call_rpc_for_rest(std::move(m), std::move(method), ids_params(std::move(*id))));
}

asio::awaitable<Reply> pause_download_rest(std::shared_ptr<core::Manager> m, RouteRequest& r) {
  return ids_call(std::move(m), r, "download.pause");
}

asio::awaitable<Reply> resume_download_rest(std::shared_ptr<core::Manager> m, RouteRequest& r) {
  return ids_call(std::move(m), r, "download.resume");
}

asio::awaitable<Reply> get_queues(std::shared_ptr<core::Manager> m, RouteRequest&) {
  co_return co_await reply_of(call_rpc_for_rest(std::move(m), "queue.list", json::Value::object()));
}

asio::awaitable<Reply> get_openapi(std::shared_ptr<core::Manager>, RouteRequest&) {
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, kJsonType);
  res.body() = std::string(kOpenApiDocument);
  res.prepare_payload();
  co_return Reply{std::move(res), {}};
}

struct RouteRow {
  verb method;
  std::string_view pattern;
  Body body;
};

// The /api/v1 routes in the order the listener registers them (the event socket joins them).
constexpr RouteRow kRoutes[] = {
    {verb::get, kDownloads, &list_downloads_rest},
    {verb::post, kDownloads, &post_download},
    {verb::get, kDownload, &get_download_rest},
    {verb::patch, kDownload, &patch_download_rest},
    {verb::delete_, kDownload, &delete_download_rest},
    {verb::post, "/api/v1/downloads/:id/pause", &pause_download_rest},
    {verb::post, "/api/v1/downloads/:id/resume", &resume_download_rest},
    {verb::get, "/api/v1/queues", &get_queues},
    {verb::get, "/api/v1/openapi.json", &get_openapi},
};

}  // namespace

http::status rest_status_of(const proto::RpcError& error) {
  if (error.reason == "not_found") return http::status::not_found;
  if (error.code == proto::kInvalidParamsCode || error.reason == "invalid") return http::status::bad_request;
  return http::status::internal_server_error;
}

asio::awaitable<Response> call_rpc_for_rest(std::shared_ptr<core::Manager> manager, std::string method,
                                            json::Value params) {
  auto result = co_await core::dispatch_rpc(std::move(manager), std::move(method), std::move(params));
  if (result) co_return json_response(http::status::ok, *result);
  co_return json_response(rest_status_of(result.error()), json::Value{{"error", json::to_json_value(result.error())}});
}

void add_rest_resources(Router& router, const RestState& state) {
  for (const auto& row : kRoutes) {
    router.add(
        row.method, row.pattern,
        [manager = state.manager, body = row.body](RouteRequest& r) { return body(manager, r); }, state.access);
  }
}

}  // namespace orvane::daemon::rest
