// Requests to the REST listener as they come off the wire: the HTTP parser with the listener's
// limits, then the router's decision (path match, guard, method), and the readers of the query,
// the path segment and the JSON body. A request the guard lets through must have come from a
// local Host without an Origin and with the token.

#include "daemon/rest/extract.hpp"
#include "daemon/rest/guard.hpp"
#include "daemon/rest/router.hpp"
#include "tests/fuzz/fuzz.hpp"
#include "tests/fuzz/http_request.hpp"

namespace {

using namespace orvane::daemon::rest;
using boost::beast::http::verb;

const std::string kToken = "0123456789abcdef0123456789abcdef";

const Router& router() {
  static const Router r = [] {
    Router built;
    const auto access = make_access(6800, kToken);
    for (auto [method, pattern] : {std::pair{verb::get, "/api/v1/downloads"}, {verb::post, "/api/v1/downloads"},
                                   {verb::get, "/api/v1/downloads/:id"}, {verb::patch, "/api/v1/downloads/:id"},
                                   {verb::delete_, "/api/v1/downloads/:id"},
                                   {verb::post, "/api/v1/downloads/:id/pause"}}) {
      built.add(method, pattern, Handler{}, access);
    }
    built.add(verb::post, "/jsonrpc", Handler{});
    return built;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = orvane::fuzz::listener_request(orvane::fuzz::text(data, size));
  if (!parsed) return 0;
  const Request& request = *parsed;

  const auto decided = router().decide(request);
  orvane::fuzz::require(decided.answer.has_value() != (decided.handler != nullptr), "an answer or a handler");
  if (decided.answer) {
    const int status = static_cast<int>(decided.answer->result());
    orvane::fuzz::require(status == 404 || status == 401 || status == 403 || status == 405, "a router status");
  }
  const std::string_view target(request.target().data(), request.target().size());
  if (decided.handler && !target.starts_with("/jsonrpc")) {
    orvane::fuzz::require(request.find(http::field::origin) == request.end(), "no Origin passes");
    orvane::fuzz::require(host_allowed(request, *make_access(6800, kToken).allowed_hosts), "only local Hosts pass");
  }

  (void)list_params_from_query(decided.query);
  (void)delete_files_from_query(decided.query);
  for (auto segment : decided.params) {
    if (auto id = path_text(segment)) orvane::fuzz::require(!id->empty() || segment.empty(), "a segment decodes");
  }
  (void)json_body(request);
  return 0;
}
