/*
 * Turns rows of the engine's method table into guarded HTTP routes. At registration each row's
 * params kind picks one reader coroutine; when a request comes, that reader builds JSON params
 * from the path, query or body, and a part it cannot read ends the request with a refusal before
 * any dispatch. Otherwise call_rpc_for_rest runs the method and turns its result or error into a
 * JSON answer. The OpenAPI document is the one route added outside the table.
 */
#include "daemon/rest/resources.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "core/rpc/dispatch.hpp"
#include "daemon/rest/extract.hpp"
#include "daemon/rest/openapi.hpp"
#include "proto/records.hpp"

namespace orvane::daemon::rest {
namespace {

namespace asio = boost::asio;
using http::verb;

// Awaited first, then wrapped: g++ 12 destroys an aggregate built inside a co_await expression twice.
asio::awaitable<Reply> reply_of(asio::awaitable<Response> answer) {
  Response response = co_await std::move(answer);
  co_return Reply{std::move(response), {}};
}

Reply refused(Response r) { return Reply{std::move(r), {}}; }

// Params built outside the coroutines: g++ 12 cannot compile some initializer lists inside one.
json::Value id_value(std::string id) { return json::Value{{"id", std::move(id)}}; }
// Wraps the single id of a path in a list: "a1" becomes {"ids":["a1"]}.
json::Value ids_value(std::string id) { return json::Value{{"ids", json::Value::array({std::move(id)})}}; }
Response not_an_object() {
  return rest_error_response(http::status::bad_request, "invalid", "the body must be a JSON object");
}
// For "a1" and true this gives {"ids":["a1"],"delete_files":true}; the flag is written even when
// false.
json::Value remove_value(std::string id, bool delete_files) {
  json::Value params = ids_value(std::move(id));
  params["delete_files"] = delete_files;
  return params;
}

// The handlers keep a share of the manager only for as long as a request runs.
using Body = asio::awaitable<Reply> (*)(std::shared_ptr<core::Manager>, std::string, RouteRequest&);

// Like the other readers, this coroutine holds the request by reference and runs only once
// awaited, so the caller must keep the RouteRequest alive until the reply is there. The manager
// and the name are taken by value and live in the coroutine's frame.
asio::awaitable<Reply> list_query_params(std::shared_ptr<core::Manager> m, std::string method, RouteRequest& r) {
  auto params = list_params_from_query(r.query);
  if (!params) co_return refused(std::move(params.error()));
  co_return co_await reply_of(call_rpc_for_rest(std::move(m), std::move(method), std::move(*params)));
}

asio::awaitable<Reply> created_params(std::shared_ptr<core::Manager> m, std::string method, RouteRequest& r) {
  auto body = json_body(r.message);
  if (!body) co_return refused(std::move(body.error()));
  auto res = co_await call_rpc_for_rest(std::move(m), std::move(method), std::move(*body));
  // Only a success becomes 201; an error keeps the status rest_status_of chose.
  if (res.result() == http::status::ok) res.result(http::status::created);
  co_return Reply{std::move(res), {}};
}

asio::awaitable<Reply> id_params(std::shared_ptr<core::Manager> m, std::string method, RouteRequest& r) {
  // at(0) throws when the route captured nothing, so a row with this params kind needs a pattern
  // with a path parameter.
  auto id = path_text(r.params.at(0));
  if (!id) co_return refused(std::move(id.error()));
  co_return co_await reply_of(call_rpc_for_rest(std::move(m), std::move(method), id_value(std::move(*id))));
}

asio::awaitable<Reply> body_with_id_params(std::shared_ptr<core::Manager> m, std::string method, RouteRequest& r) {
  auto id = path_text(r.params.at(0));
  if (!id) co_return refused(std::move(id.error()));
  auto body = json_body(r.message);
  if (!body) co_return refused(std::move(body.error()));
  // Has to come before the id is written, since only an object can take a key. With a1 in the
  // path, {"id":"b2","priority":3} is dispatched as {"id":"a1","priority":3}.
  if (!body->is_object()) co_return refused(not_an_object());
  // The path decides which download changes, whatever the body names.
  (*body)["id"] = *id;
  co_return co_await reply_of(call_rpc_for_rest(std::move(m), std::move(method), std::move(*body)));
}

asio::awaitable<Reply> ids_params(std::shared_ptr<core::Manager> m, std::string method, RouteRequest& r) {
  auto id = path_text(r.params.at(0));
  if (!id) co_return refused(std::move(id.error()));
  co_return co_await reply_of(call_rpc_for_rest(std::move(m), std::move(method), ids_value(std::move(*id))));
}

asio::awaitable<Reply> ids_and_delete_files_params(std::shared_ptr<core::Manager> m, std::string method,
                                                   RouteRequest& r) {
  auto id = path_text(r.params.at(0));
  if (!id) co_return refused(std::move(id.error()));
  // Read before the dispatch, so an unreadable flag refuses the request with nothing removed.
  auto delete_files = delete_files_from_query(r.query);
  if (!delete_files) co_return refused(std::move(delete_files.error()));
  co_return co_await reply_of(
      call_rpc_for_rest(std::move(m), std::move(method), remove_value(std::move(*id), *delete_files)));
}

asio::awaitable<Reply> no_params(std::shared_ptr<core::Manager> m, std::string method, RouteRequest&) {
  co_return co_await reply_of(call_rpc_for_rest(std::move(m), std::move(method), json::Value::object()));
}

// One way of reading params per kind, in the order of `core::RestParams`.
constexpr std::array<Body, 7> kParamReaders{
    &list_query_params, &created_params, &id_params, &body_with_id_params,
    &ids_params,        &ids_and_delete_files_params, &no_params,
};
// Pins None at 6, the last of seven readers, so a kind added before it fails the build until the
// array grows. Two kinds swapped in the enum would still compile; their order has to be kept in
// step by hand.
static_assert(static_cast<std::size_t>(core::RestParams::None) + 1 == kParamReaders.size());

verb verb_of(core::RestVerb v) {
  switch (v) {
    case core::RestVerb::Get: return verb::get;
    case core::RestVerb::Post: return verb::post;
    case core::RestVerb::Patch: return verb::patch;
    case core::RestVerb::Delete: return verb::delete_;
  }
  // Reached only by a value outside the four enumerators above.
  return verb::unknown;
}

asio::awaitable<Reply> get_openapi(RouteRequest&) {
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, kJsonType);
  // The document is already JSON text; json_response would need it as a parsed value, so the body
  // is set directly.
  res.body() = std::string(kOpenApiDocument);
  res.prepare_payload();
  co_return Reply{std::move(res), {}};
}

// The methods' routes, each path where the table first names it and its verbs in `RestVerb`
// order, so that Allow lists them alike whatever order the rows come in.
std::vector<const core::MethodRow*> routed_rows() {
  // Holds pointers to the table's own rows, so the table must outlive the list.
  std::vector<const core::MethodRow*> rows;
  std::vector<std::string_view> paths;
  for (const auto& row : core::method_table()) {
    // A row without a REST entry or without a handler gets no route.
    if (!row.rest || row.handler == nullptr) continue;
    rows.push_back(&row);
    if (std::find(paths.begin(), paths.end(), row.rest->pattern) == paths.end()) paths.push_back(row.rest->pattern);
  }
  // Ranks a row by its path's first appearance, then by verb. Rows of the second path found get
  // {1, verb} and so sort after every {0, verb}. It needs the finished paths list, hence the
  // separate loop before it.
  auto rank = [&](const core::MethodRow* row) {
    const auto path = std::find(paths.begin(), paths.end(), row->rest->pattern) - paths.begin();
    return std::pair{path, static_cast<int>(row->rest->verb)};
  };
  std::stable_sort(rows.begin(), rows.end(), [&](auto* a, auto* b) { return rank(a) < rank(b); });
  return rows;
}

}  // namespace

http::status rest_status_of(const proto::RpcError& error) {
  // Tested first, so an error with the invalid-params code but the reason "not_found" answers 404,
  // not 400.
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
  for (const auto* row : routed_rows()) {
    const auto& rest = *row->rest;
    // The enum value is the array index, which is why kParamReaders must follow the order of
    // core::RestParams.
    const Body read = kParamReaders[static_cast<std::size_t>(rest.params)];
    router.add(
        verb_of(rest.verb), rest.pattern,
        [manager = state.manager, read, method = std::string(row->name)](RouteRequest& r) {
          // Passes copies of the manager share and the name, so the coroutine does not depend on
          // the captures of this closure.
          return read(manager, method, r);
        },
        state.access);
  }
  // Has no engine method behind it, yet takes the same access check as the other routes.
  router.add(verb::get, "/api/v1/openapi.json", &get_openapi, state.access);
}

}  // namespace orvane::daemon::rest
