#include "daemon/pipe_server.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json/record.hpp"
#include "core/async/cancel.hpp"
#include "core/async/queue.hpp"
#include "core/async/spawn.hpp"
#include "core/manager/manager.hpp"
#include "core/rpc/dispatch.hpp"
#include "proto/events.hpp"
#include "proto/frame.hpp"

namespace orvane::daemon {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

// Requests running and bodies queued on any connection and not yet written: lets the engine finish
// writing replies, such as the one to "system.shutdown", before it exits.
std::atomic<std::size_t> g_pending{0};

// What the connection's tasks share: the outgoing queue, its byte count and whether the writer lives.
struct Outbox {
  core::AsyncQueue<std::string> queue;
  std::atomic<std::size_t> queued_bytes{0};
  std::atomic<bool> writer_alive{true};
};

// Held by every task that may still queue output; the last one to go closes the queue so that the
// writer drains what is left and ends.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { outbox_->queue.close(); }

  Outbox& outbox() { return *outbox_; }

 private:
  std::shared_ptr<Outbox> outbox_;
};

using SenderRef = std::shared_ptr<Sender>;

void send_body(Outbox& out, std::string body) {
  if (!out.writer_alive.load()) return;
  const std::size_t n = body.size();
  out.queued_bytes += n;
  ++g_pending;
  if (!out.queue.push(std::move(body))) {
    out.queued_bytes -= n;
    --g_pending;
  }
}

void send_reply(Outbox& out, const json::Value& value) { send_body(out, json::dump(value)); }

void make_reply(Outbox& out, const std::optional<json::Value>& id, const core::RpcResult& outcome) {
  if (!id) return;
  json::Value reply = json::Value::object();
  reply["id"] = *id;
  reply["jsonrpc"] = "2.0";
  if (outcome) {
    reply["result"] = *outcome;
  } else {
    reply["error"] = json::to_json_value(outcome.error());
  }
  send_reply(out, reply);
}

asio::awaitable<void> pipe_writer_task(std::shared_ptr<Outbox> out, stream_protocol::socket& socket) {
  for (;;) {
    auto body = co_await out->queue.pop();
    if (!body) break;
    const std::size_t n = body->size();
    const proto::FrameHeader header = proto::frame_header(n);
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(*body)};
    boost::system::error_code ec;
    co_await asio::async_write(socket, frame, asio::redirect_error(asio::use_awaitable, ec));
    out->queued_bytes -= n;
    --g_pending;
    if (ec) break;
  }
  out->writer_alive.store(false);
}

asio::awaitable<void> handle_pipe_request(std::shared_ptr<core::Manager> manager, SenderRef sender,
                                          std::optional<json::Value> id, std::string method, json::Value params) {
  // A request in flight counts as pending output until its reply is queued.
  ++g_pending;
  auto outcome = co_await core::dispatch_rpc(std::move(manager), std::move(method), std::move(params));
  make_reply(sender->outbox(), id, outcome);
  --g_pending;
}

asio::awaitable<void> forward_events(core::BroadcastChannel<proto::Event>::Receiver receiver, SenderRef sender,
                                     core::CancellationToken stop) {
  for (;;) {
    auto next = co_await receiver.recv(stop);
    if (std::holds_alternative<core::Closed>(next)) break;
    if (std::holds_alternative<core::Lagged>(next)) continue;  // the missed events are gone
    auto& out = sender->outbox();
    if (out.queued_bytes.load() > kMaxQueuedEventBytes) continue;  // a client that stopped reading
    json::Value note = json::Value::object();
    note["jsonrpc"] = "2.0";
    note["method"] = "event";
    note["params"] = proto::event_to_json_value(std::get<proto::Event>(next));
    send_reply(out, note);
  }
}

struct Request {
  std::optional<json::Value> id;
  std::string method;
  json::Value params;
};

Request read_request(json::Value& body) {
  Request r;
  if (!body.is_object()) return r;
  if (auto it = body.find("id"); it != body.end()) r.id = std::move(*it);
  if (auto it = body.find("method"); it != body.end() && it->is_string()) r.method = it->get<std::string>();
  if (auto it = body.find("params"); it != body.end()) r.params = std::move(*it);
  return r;
}

}  // namespace

std::size_t pending_output() { return g_pending.load(); }

asio::awaitable<void> serve_pipe_connection(stream_protocol::socket socket, std::shared_ptr<core::Manager> manager) {
  auto executor = co_await asio::this_coro::executor;
  auto outbox = std::make_shared<Outbox>();
  auto sender = std::make_shared<Sender>(outbox);

  // The writer owns the socket's writing side until the queue is closed and drained.
  core::CancellationToken writer_done;
  asio::co_spawn(
      executor,
      [&socket, outbox]() -> asio::awaitable<void> { co_await pipe_writer_task(outbox, socket); },
      [writer_done](std::exception_ptr) mutable { writer_done.cancel(); });

  std::optional<core::CancellationToken> forwarder;
  std::string body;
  for (;;) {
    proto::FrameHeader header{};
    boost::system::error_code ec;
    co_await asio::async_read(socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const std::uint32_t n = proto::frame_length(header);
    if (n > kMaxFrame) break;
    body.assign(n, '\0');
    if (n > 0) {
      co_await asio::async_read(socket, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }

    auto parsed = json::parse(body);
    if (!parsed) {
      json::Value reply = json::Value::object();
      reply["id"] = nullptr;
      reply["jsonrpc"] = "2.0";
      reply["error"] = json::to_json_value(proto::RpcError{proto::kParseErrorCode, parsed.error().message, std::nullopt});
      send_reply(*outbox, reply);
      continue;
    }
    Request request = read_request(*parsed);
    if (request.method == "events.subscribe") {
      if (!forwarder) {
        forwarder.emplace();
        core::spawn_detached(executor, forward_events(manager->events().subscribe(), sender, *forwarder), "event forwarder");
      }
      make_reply(*outbox, request.id, json::Value{{"ok", true}});
      continue;
    }
    core::spawn_detached(executor,
                         handle_pipe_request(manager, sender, std::move(request.id), std::move(request.method),
                                             std::move(request.params)),
                         "request");
  }

  if (forwarder) forwarder->cancel();
  sender.reset();
  co_await core::wait_cancelled(writer_done);
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace orvane::daemon
