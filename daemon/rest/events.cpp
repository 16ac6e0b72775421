#include "daemon/rest/events.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "async/spawn.hpp"
#include "core/manager/manager.hpp"
#include "daemon/rest/event_checks.hpp"
#include "daemon/rest/server.hpp"

namespace orvane::daemon::rest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Socket = websocket::stream<beast::tcp_stream>;
using Receiver = core::BroadcastChannel<proto::Event>::Receiver;

constexpr std::size_t kClientMessageLimit = 64 * 1024 * 1024;
constexpr std::size_t kClientFrameLimit = 16 * 1024 * 1024;

// Closes the socket under a send that has waited too long; the send then fails.
class SendDeadline {
 public:
  explicit SendDeadline(const std::shared_ptr<Socket>& ws) : timer_(ws->get_executor()) {
    timer_.expires_after(kEventSendTimeout);
    timer_.async_wait([weak = std::weak_ptr<Socket>(ws)](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto live = weak.lock()) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*live).socket().close(ignored);
      }
    });
  }
  ~SendDeadline() { timer_.cancel(); }
  SendDeadline(const SendDeadline&) = delete;
  SendDeadline& operator=(const SendDeadline&) = delete;

 private:
  asio::steady_timer timer_;
};

// Reads and drops what the client sends until it closes, breaks or fails; then ends `done`. A
// frame over its limit or a message over its own fails the read, and the connection ends.
asio::awaitable<void> read_until_gone(std::shared_ptr<Socket> ws, core::CancellationToken done) {
  std::array<char, 16 * 1024> scratch;
  std::size_t in_message = 0;  // bytes of the current message read so far
  for (;;) {
    // The message bound is checked at each frame's header against the message so far plus the
    // frame: set to what has been read and one frame more, it bounds the frame.
    ws->read_message_max(std::min(kClientMessageLimit, in_message + kClientFrameLimit));
    boost::system::error_code ec;
    const std::size_t n =
        co_await ws->async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    in_message = ws->is_message_done() ? 0 : in_message + n;
  }
  done.cancel();
}

asio::awaitable<void> forward_events_to_socket(std::shared_ptr<Socket> ws, std::shared_ptr<Receiver> events,
                                               core::CancellationToken stop) {
  // Fires with the stop signal or when the client is gone; the receiver's wait races it.
  const core::CancellationToken done = stop.child();
  core::spawn_detached(ws->get_executor(), read_until_gone(ws, done), "event socket reader");
  ws->text(true);
  while (!done.is_cancelled()) {
    auto next = co_await events->recv(done);
    if (std::holds_alternative<core::Closed>(next)) break;
    const auto* event = std::get_if<proto::Event>(&next);
    if (!event) continue;  // lagged: the missed events are gone, the client is told nothing
    const std::string text = event_text_for_socket(*event);
    boost::system::error_code ec;
    {
      SendDeadline deadline(ws);
      co_await ws->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) break;
  }
  events.reset();
  {
    boost::system::error_code ignored;
    SendDeadline deadline(ws);
    const websocket::close_reason no_code;  // an empty payload: no status code, no reason
    co_await ws->async_close(no_code, asio::redirect_error(asio::use_awaitable, ignored));
  }
  // The reader ends with the socket; its answering close is not waited for.
  boost::system::error_code ignored;
  beast::get_lowest_layer(*ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

// Switches the connection and streams; a client that leaves during the switch ends it silently.
asio::awaitable<void> switch_and_stream(beast::tcp_stream stream, Request request, std::shared_ptr<Receiver> events,
                                        core::CancellationToken stop, std::optional<std::string> subprotocol) {
  auto ws = std::make_shared<Socket>(std::move(stream));
  ws->set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
    if (subprotocol) res.set(http::field::sec_websocket_protocol, *subprotocol);
    add_security_headers(res);
  }));
  boost::system::error_code ec;
  co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await forward_events_to_socket(std::move(ws), std::move(events), std::move(stop));
}

asio::awaitable<Reply> open_event_socket(RestState state, RouteRequest& r) {
  if (auto refusal = upgrade_refusal(r.message)) co_return Reply{std::move(*refusal), {}};
  // Subscribed before the answer: every event from here on waits for the socket.
  auto events = std::make_shared<Receiver>(state.manager->subscribe_events());
  std::optional<std::string> subprotocol;
  if (auto entry = bearer_from_subprotocol(r.message)) subprotocol = std::string(*entry);
  Reply reply;
  reply.take_over = [events, stop = state.cancel, subprotocol](beast::tcp_stream stream, Request request) {
    return switch_and_stream(std::move(stream), std::move(request), events, stop, subprotocol);
  };
  co_return reply;
}

}  // namespace

void add_event_socket(Router& router, const RestState& state) {
  router.add(
      http::verb::get, "/api/v1/events", [state](RouteRequest& r) { return open_event_socket(state, r); },
      state.access);
}

}  // namespace orvane::daemon::rest
