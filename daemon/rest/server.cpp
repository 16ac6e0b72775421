#include "daemon/rest/server.hpp"

#include <array>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "async/spawn.hpp"
#include "async/waiters.hpp"

namespace orvane::daemon::rest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

constexpr auto kAcceptRetry = std::chrono::seconds(1);
// A request line and headers larger than this are not a local program's.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// How long a stopped server waits for its connections to end: they end by themselves once the
// request in hand is answered, so this only bounds a stuck peer.
constexpr auto kDrainBound = std::chrono::hours(1);

constexpr std::string_view kBufferRefusal = "Failed to buffer the request body: ";
// What is read and dropped after an answer to a request whose body was left unread, so that the
// client, still sending, gets to read the answer instead of a reset.
constexpr std::size_t kDrainLimit = 16 * 1024 * 1024;

asio::awaitable<void> drain_input(beast::tcp_stream& stream) {
  std::array<char, 64 * 1024> scratch;
  std::size_t dropped = 0;
  while (dropped < kDrainLimit) {
    boost::system::error_code ec;
    dropped += co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

// Closes what `stop` must interrupt, on the strand that owns it, if it still exists.
template <class Io>
core::CancelRegistration close_on(const core::CancellationToken& stop, const std::shared_ptr<Io>& io) {
  return stop.on_cancel([weak = std::weak_ptr<Io>(io), ex = io->get_executor()] {
    asio::post(ex, [weak] {
      if (auto live = weak.lock()) {
        boost::system::error_code ignored;
        if constexpr (std::is_same_v<Io, tcp::acceptor>) {
          live->close(ignored);
        } else {
          live->socket().cancel(ignored);
        }
      }
    });
  });
}

Response body_refusal(const boost::system::error_code& ec) {
  const auto status = ec == http::error::body_limit ? http::status::payload_too_large : http::status::bad_request;
  return text_response(status, std::string(kBufferRefusal) + ec.message());
}

// The body, read whole under the limit; the refusal when it cannot be. A client that waits for
// leave to send it (Expect: 100-continue, as curl does for large bodies) is told to go on.
asio::awaitable<std::optional<Response>> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                   http::request_parser<http::string_body>& parser) {
  boost::system::error_code ec;
  if (!parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, 11};
    co_await http::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return body_refusal(ec);
  }
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return std::nullopt;
  co_return body_refusal(ec);
}

asio::awaitable<void> serve_connection(std::shared_ptr<beast::tcp_stream> stream, std::shared_ptr<const Router> router,
                                       core::CancellationToken stop, std::shared_ptr<core::WorkCount> connections) {
  core::CountedWork counted(*connections);
  auto registration = close_on(stop, stream);
  beast::flat_buffer buffer;
  bool unread_input = false;
  while (!stop.is_cancelled()) {
    http::request_parser<http::string_body> parser;
    // The limit is the body's, checked once the route and its guard have seen the headers: a
    // declared length met while the headers are read would cut them short, the token among them.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(kHeaderLimit);
    boost::system::error_code ec;
    co_await http::async_read_header(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    parser.body_limit(kBodyLimit);

    Reply reply;
    bool keep_alive = parser.get().keep_alive();
    if (auto decided = router->decide(parser.get()); decided.answer) {
      reply.response = std::move(*decided.answer);
      // The unread body would be taken for the next request.
      if (!parser.is_done()) {
        keep_alive = false;
        unread_input = true;
      }
    } else if (const auto length = parser.content_length(); length && *length > kBodyLimit) {
      // A declared length over the limit is refused before any of the body is read.
      reply.response = body_refusal(http::error::body_limit);
      keep_alive = false;
      unread_input = true;
    } else if (auto refused = co_await read_body(*stream, buffer, parser)) {
      reply.response = std::move(*refused);
      keep_alive = false;
      unread_input = true;
    } else {
      RouteRequest route{parser.get(), std::move(decided.params), decided.query};
      reply = co_await (*decided.handler)(route);
    }
    if (reply.take_over) {
      registration.reset();
      beast::tcp_stream taken(std::move(*stream));
      Request request = parser.release();
      co_await reply.take_over(std::move(taken), std::move(request));
      co_return;
    }
    finish_response(reply.response, parser.get());
    reply.response.keep_alive(keep_alive && !stop.is_cancelled());
    co_await http::async_write(*stream, reply.response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !reply.response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_input) co_await drain_input(*stream);
}

}  // namespace

void finish_response(Response& response, const Request& request) {
  add_security_headers(response);
  if (request.method() == http::verb::head) {
    const auto length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
}

asio::awaitable<void> serve_rest(tcp::acceptor acceptor_in, asio::any_io_executor connections_on,
                                 std::shared_ptr<const Router> router, core::CancellationToken stop,
                                 core::Timers& timers) {
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(acceptor_in));
  auto connections = std::make_shared<core::WorkCount>();
  {
    auto registration = close_on(stop, acceptor);
    while (!stop.is_cancelled()) {
      boost::system::error_code ec;
      auto socket = co_await acceptor->async_accept(asio::make_strand(connections_on),
                                                    asio::redirect_error(asio::use_awaitable, ec));
      if (stop.is_cancelled()) break;
      if (ec) {
        if (!co_await timers.sleep_until(timers.now() + kAcceptRetry, stop)) break;
        continue;
      }
      // Answers go out whole at once; nothing is gained by holding them back for more.
      socket.set_option(tcp::no_delay(true), ec);
      auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      core::spawn_detached(stream->get_executor(), serve_connection(stream, router, stop, connections),
                           "REST connection");
    }
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);
  (void)co_await connections->wait_zero(timers, timers.now() + kDrainBound, {});
}

}  // namespace orvane::daemon::rest
