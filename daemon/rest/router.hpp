#pragma once
// The routes of the local listener: exact paths whose ":name" segments match any one segment,
// each with the methods it serves. The router decides everything that comes before a handler:
// the empty 404, the guard of guarded paths, 405 with Allow, HEAD answered by GET.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before asio: Boost 1.74 uses std::exchange without including it
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/verb.hpp>

#include "daemon/rest/guard.hpp"
#include "daemon/rest/http.hpp"

namespace orvane::daemon::rest {

// One request as a handler sees it: the message (its body read whole) and the path's parts.
struct RouteRequest {
  const Request& message;
  std::vector<std::string_view> params;  // the ":name" segments, in order, as they stood (encoded)
  std::string_view query;                // after '?', empty without one
};

// A handler's answer. A handler that takes the connection over (a WebSocket upgrade) sets
// `take_over`: the server then hands it the stream and the request instead of writing `response`.
struct Reply {
  Response response;
  std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream, Request)> take_over;
};

using Handler = std::function<boost::asio::awaitable<Reply>(RouteRequest&)>;

// What the router makes of a request's line and headers.
struct Decision {
  std::optional<Response> answer;  // set: send it (404, a refusal, 405) and call nothing
  const Handler* handler = nullptr;
  std::vector<std::string_view> params;
  std::string_view query;
};

class Router {
 public:
  // Paths registered with an access are guarded by `authorize_request` with it, which runs before
  // the method check; others are open (they check what they need themselves).
  void add(boost::beast::http::verb method, std::string_view pattern, Handler handler,
           std::optional<Access> guard = std::nullopt);

  // The request's handler, or the answer that stands in for one. Refers into the router and the
  // request.
  Decision decide(const Request& request) const;

  // The methods served on `pattern`, as the Allow header names them; empty for an unknown path.
  std::string allowed(std::string_view pattern) const;

  // Every (pattern, method) registered, in registration order.
  std::vector<std::pair<std::string, boost::beast::http::verb>> routes() const;

 private:
  struct Method {
    boost::beast::http::verb verb;
    Handler handler;
  };
  struct Path {
    std::string pattern;
    std::vector<std::string> segments;
    std::optional<Access> guard;
    std::vector<Method> methods;
  };

  const Path* match(std::string_view path, std::vector<std::string_view>& params) const;
  static std::string allow_header(const Path& path);

  std::vector<Path> paths_;
};

// Splits "/a/b" into its segments; a trailing or doubled "/" gives an empty segment.
std::vector<std::string_view> path_segments(std::string_view path);

}  // namespace orvane::daemon::rest
