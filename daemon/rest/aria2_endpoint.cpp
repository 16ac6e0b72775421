/*
 * Serves JSON-RPC over HTTP at /jsonrpc. A POST body is checked for UTF-8, then its Host, then
 * parsed; each message goes through handle_aria2_request to the method dispatcher, and rpc_answer
 * packs the reply or the batch of replies. Method failures travel inside a 200 answer as an
 * "error" member. The awaited functions take the state by reference, so post_reply's own copy must
 * live until they finish.
 */
#include "daemon/rest/aria2_endpoint.hpp"

#include <boost/beast/http/field.hpp>

#include "base/unicode.hpp"
#include "daemon/rest/aria2_records.hpp"

namespace orvane::daemon::rest::aria2 {
namespace {

namespace asio = boost::asio;
using http::verb;

constexpr std::string_view kPath = "/jsonrpc";
constexpr char kReplyType[] = "application/json-rpc";

json::Value parse_error_reply() {
  return json::Value{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error."}}}};
}

// Sets either "result" or "error", and echoes the id so the client can pair the reply with its
// request.
json::Value reply_object(json::Value id, Outcome outcome) {
  json::Value reply{{"jsonrpc", "2.0"}, {"id", std::move(id)}};
  if (outcome) {
    reply["result"] = std::move(*outcome);
  } else {
    reply["error"] = std::move(outcome.error());
  }
  return reply;
}

Response rpc_answer(const json::Value& reply) {
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, kReplyType);
  res.body() = json::dump(reply);
  // Sets Content-Length from the body, so it must come after the body is assigned.
  res.prepare_payload();
  add_cors_headers(res);
  return res;
}

// The CORS headers let a web page read the refusal text.
Response host_refusal() {
  Response res = text_response(http::status::forbidden, "Host must be 127.0.0.1:<port> or localhost:<port>");
  add_cors_headers(res);
  return res;
}

}  // namespace

void add_cors_headers(Response& response) {
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::access_control_allow_methods, "POST, OPTIONS");
  // A browser sends a preflight for a JSON content type and drops the POST unless this header is
  // allowed.
  response.set(http::field::access_control_allow_headers, "Content-Type");
}

Response aria2_preflight() {
  Response res = empty_response(http::status::no_content);
  add_cors_headers(res);
  return res;
}

asio::awaitable<json::Value> handle_aria2_request(const Aria2State& state, const json::Value& message) {
  Message m = read_message(message);
  auto outcome = co_await dispatch_aria2_method(state, std::move(m.method), std::move(m.params));
  co_return reply_object(std::move(m.id), std::move(outcome));
}

asio::awaitable<Response> handle_aria2_post(const Aria2State& state, const Request& request) {
  const std::string_view body = request.body();
  if (!base::is_valid_utf8(body)) {
    co_return text_response(http::status::bad_request,
                            "Request body didn't contain valid UTF-8: invalid byte sequence");
  }
  if (!host_allowed(request, *state.access.allowed_hosts)) co_return host_refusal();
  auto parsed = json::parse(body);
  // No id could be read, so the reply carries a null one.
  if (!parsed) co_return rpc_answer(parse_error_reply());
  if (!parsed->is_array()) {
    auto reply = co_await handle_aria2_request(state, *parsed);
    co_return rpc_answer(reply);
  }
  // An array is answered with an array: one message in gives one reply in a list, and [] gives [].
  json::Value replies = json::Value::array();
  // One after the other, each finished before the next starts.
  for (const auto& message : *parsed) {
    auto reply = co_await handle_aria2_request(state, message);
    replies.push_back(std::move(reply));
  }
  co_return rpc_answer(replies);
}

namespace {

// The handlers hold a copy of the state for as long as a request runs.
asio::awaitable<Reply> post_reply(Aria2State state, RouteRequest& r) {
  Response res = co_await handle_aria2_post(state, r.message);
  co_return Reply{std::move(res), {}};
}

asio::awaitable<Reply> preflight_reply() { co_return Reply{aria2_preflight(), {}}; }

}  // namespace

void add_aria2_routes(Router& router, const Aria2State& state) {
  router.add(verb::post, kPath, [state](RouteRequest& r) { return post_reply(state, r); });
  router.add(verb::options, kPath, [](RouteRequest&) { return preflight_reply(); });
}

}  // namespace orvane::daemon::rest::aria2
