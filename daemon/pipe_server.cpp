#include "daemon/pipe_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json/record.hpp"
#include "async/cancel.hpp"
#include "async/queue.hpp"
#include "async/spawn.hpp"
#include "async/waiters.hpp"
#include "proto/events.hpp"
#include "proto/frame.hpp"
#include "proto/client/frame_io.hpp"

namespace orvane::daemon {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

// Requests running and bodies queued on any connection and not yet written: lets the engine finish
// writing replies, such as the one to "system.shutdown", before it exits.
core::WorkCount g_pending;
std::atomic<std::size_t> g_backlog_bytes{0};
std::atomic<std::size_t> g_held_back{0};

struct Body {
  std::string text;
  bool reply = false;  // counts in the backlog; events don't
};

// Bodies written in one gathered write when several are queued.
constexpr std::size_t kBodiesPerWrite = 16;

// What the connection's tasks share. All of them run on the connection's strand, the writes'
// completions too; the counts are atomic only for the process-wide sums read elsewhere.
struct Outbox {
  Outbox(stream_protocol::socket& s, asio::any_io_executor e) : socket(s), strand(std::move(e)) {}

  stream_protocol::socket& socket;
  asio::any_io_executor strand;
  // Written in order by one write at a time, started by whoever queues into an idle outbox: a
  // reply goes out without waking a writer task first.
  std::deque<Body> queue;
  // The current write's frames; the write reads them until it completes.
  std::array<proto::FrameHeader, kBodiesPerWrite> headers{};
  std::array<asio::const_buffer, 2 * kBodiesPerWrite> frames;
  std::size_t in_flight = 0;  // bodies at the queue's front the current write holds
  bool closed = false;
  core::CancellationToken drained;  // once closed and everything is written or counted off
  std::atomic<std::size_t> queued_bytes{0};
  std::atomic<bool> writer_alive{true};
  // The backlog: requests running with their frames' bytes, and unsent reply bytes.
  std::size_t running = 0;
  std::size_t backlog_bytes = 0;
  // A token whenever the backlog shrank or the writer ended; the reader waits on it when held back.
  core::AsyncQueue<std::monostate> room{1};

  bool over_backlog() const { return running >= kMaxBacklogRequests || backlog_bytes >= kMaxBacklogBytes; }
  void add_backlog(std::size_t n) {
    backlog_bytes += n;
    g_backlog_bytes += n;
  }
  void drop_backlog(std::size_t n) {
    backlog_bytes -= n;
    g_backlog_bytes -= n;
    room.push({});
  }
};

void count_off_front(Outbox& out) {
  const Body& body = out.queue.front();
  out.queued_bytes -= body.text.size();
  if (body.reply) out.drop_backlog(body.text.size());
  out.queue.pop_front();
  g_pending.done();
}

// After a failed write the rest is only counted off: the client is gone.
void write_next(const std::shared_ptr<Outbox>& out) {
  if (!out->writer_alive.load()) {
    while (!out->queue.empty()) count_off_front(*out);
  }
  if (out->queue.empty()) {
    if (out->closed) out->drained.cancel();
    return;
  }
  out->in_flight = std::min(out->queue.size(), kBodiesPerWrite);
  auto& frames = out->frames;
  for (std::size_t i = 0; i < out->in_flight; ++i) {
    const std::string& text = out->queue[i].text;
    out->headers[i] = proto::frame_header(text.size());
    frames[2 * i] = asio::buffer(out->headers[i]);
    frames[2 * i + 1] = asio::buffer(text);
  }
  const std::span<const asio::const_buffer> batch(frames.data(), 2 * out->in_flight);
  asio::async_write(out->socket, batch,
                    asio::bind_executor(out->strand, [out](const boost::system::error_code& ec, std::size_t) {
                      if (ec) {
                        out->writer_alive.store(false);
                        out->room.push({});
                      }
                      for (; out->in_flight > 0; --out->in_flight) count_off_front(*out);
                      write_next(out);
                    }));
}

bool writing(const Outbox& out) { return out.in_flight > 0; }

void close_outbox(const std::shared_ptr<Outbox>& out) {
  out->closed = true;
  if (!writing(*out)) write_next(out);
}

// Held by every task that may still queue output; the last one to go closes the outbox so that
// what is left is written and the connection can end.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close_outbox(outbox_); }

  Outbox& outbox() { return *outbox_; }
  const std::shared_ptr<Outbox>& shared() const { return outbox_; }

 private:
  std::shared_ptr<Outbox> outbox_;
};

using SenderRef = std::shared_ptr<Sender>;

void send_body(const std::shared_ptr<Outbox>& out, std::string text, bool reply) {
  if (!out->writer_alive.load() || out->closed) return;
  const std::size_t n = text.size();
  out->queued_bytes += n;
  if (reply) out->add_backlog(n);
  g_pending.add();
  out->queue.push_back(Body{std::move(text), reply});
  if (!writing(*out)) write_next(out);
}

void send_reply(const std::shared_ptr<Outbox>& out, const json::Value& value) {
  send_body(out, json::dump(value), true);
}

void make_reply(const std::shared_ptr<Outbox>& out, const std::optional<json::Value>& id, core::RpcText outcome) {
  if (!id) return;
  if (outcome) {
    // The same text as the reply object's, written around the result's text: in its own buffer,
    // which a large result leaves room in, so a page of rows is not copied to a new one.
    constexpr std::string_view kBeforeResult = ",\"jsonrpc\":\"2.0\",\"result\":";
    std::string head = "{\"id\":";
    json::dump_to(head, *id);
    head += kBeforeResult;
    std::string text = std::move(*outcome);
    text.insert(0, head);
    text += '}';
    send_body(out, std::move(text), true);
    return;
  }
  json::Value reply = json::Value::object();
  reply["id"] = *id;
  reply["jsonrpc"] = "2.0";
  reply["error"] = json::to_json_value(outcome.error());
  send_reply(out, reply);
}

// The outcome of a request run on another executor, or what it threw.
struct Handed {
  std::exception_ptr error;
  std::optional<core::RpcText> outcome;
};

// Runs `call` on `work` and resumes on the caller's executor. The caller's frame waits here, with the
// connection, rather than inside the other executor's handler: each side's teardown ends only
// what is its own.
asio::awaitable<core::RpcText> run_on(asio::any_io_executor work, asio::awaitable<core::RpcText> call) {
  auto handed = std::make_shared<core::AsyncQueue<Handed>>(1);
  asio::co_spawn(std::move(work), std::move(call), [handed](std::exception_ptr error, core::RpcText outcome) {
    handed->push(error ? Handed{error, std::nullopt} : Handed{nullptr, std::move(outcome)});
  });
  auto got = co_await handed->pop();
  if (got->error) std::rethrow_exception(got->error);
  co_return std::move(*got->outcome);
}

asio::awaitable<void> handle_pipe_request(std::shared_ptr<const PipeBackend> backend, SenderRef sender,
                                          std::optional<json::Value> id, std::string method, json::Value params,
                                          std::size_t frame_bytes, bool at_once) {
  // A request in flight counts as pending output until its reply is queued.
  g_pending.add();
  auto call = backend->call(std::move(method), std::move(params));
  core::RpcText outcome;
  if (at_once || !backend->work) {
    outcome = co_await std::move(call);
  } else {
    outcome = co_await run_on(backend->work, std::move(call));
  }
  auto& out = sender->outbox();
  make_reply(sender->shared(), id, std::move(outcome));
  --out.running;
  out.drop_backlog(frame_bytes);
  g_pending.done();
}

void forward_event(const std::shared_ptr<Outbox>& out, const proto::Event& event) {
  if (out->queued_bytes.load() > kMaxQueuedEventBytes) return;  // a client that stopped reading
  // The notification's members in key order, as its value would be written.
  std::string text = R"({"jsonrpc":"2.0","method":"event","params":)";
  proto::append_event_value_text(text, event);
  text += '}';
  send_body(out, std::move(text), false);
}

constexpr std::size_t kEventsBetweenYields = 64;

asio::awaitable<void> forward_events(core::BroadcastChannel<proto::Event>::Receiver receiver, SenderRef sender,
                                     core::CancellationToken stop) {
  auto executor = co_await asio::this_coro::executor;
  // A message ready beats the cancel in recv, so a steady stream of events needs its own check.
  for (std::size_t n = 1; !stop.is_cancelled(); ++n) {
    auto next = co_await receiver.recv(stop);
    if (std::holds_alternative<core::Closed>(next)) break;
    // Lagged: the missed events are gone.
    if (const auto* event = std::get_if<proto::Event>(&next)) forward_event(sender->shared(), *event);
    // recv does not suspend while events are waiting: now and then let the connection's reader and
    // writer run. Not after every event, which would let a busy engine's ring overtake the client.
    if (n % kEventsBetweenYields == 0) co_await asio::post(executor, asio::use_awaitable);
  }
}

// Waits while the connection's backlog is over its bounds; false when the client is gone.
asio::awaitable<bool> wait_for_room(Outbox& out) {
  if (!out.over_backlog()) co_return out.writer_alive.load();
  ++g_held_back;
  while (out.over_backlog() && out.writer_alive.load()) co_await out.room.pop();
  --g_held_back;
  co_return out.writer_alive.load();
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

void reply_parse_error(const std::shared_ptr<Outbox>& out, const std::string& message) {
  json::Value reply = json::Value::object();
  reply["id"] = nullptr;
  reply["jsonrpc"] = "2.0";
  reply["error"] = json::to_json_value(proto::RpcError{proto::kParseErrorCode, message, std::nullopt});
  send_reply(out, reply);
}

// The connection's reader; it and every task of the connection run on one strand.
asio::awaitable<void> serve_on_strand(stream_protocol::socket socket, std::shared_ptr<const PipeBackend> backend) {
  auto executor = co_await asio::this_coro::executor;
  auto outbox = std::make_shared<Outbox>(socket, executor);
  auto sender = std::make_shared<Sender>(outbox);
  const core::CancellationToken drained = outbox->drained;

  std::optional<core::CancellationToken> forwarder;
  proto::BufferedFrames frames;
  std::string body;
  for (;;) {
    if (!co_await wait_for_room(*outbox)) break;
    if (!co_await frames.read(socket, body)) break;
    auto parsed = json::parse(body);
    if (!parsed) {
      reply_parse_error(outbox, parsed.error().message);
      continue;
    }
    Request request = read_request(*parsed);
    if (request.method == "events.subscribe") {
      if (!forwarder && backend->events != nullptr) {
        forwarder.emplace();
        core::spawn_detached(executor, forward_events(backend->events->subscribe(), sender, *forwarder), "event forwarder");
      }
      make_reply(outbox, request.id, json::dump(core::ok_value()));
      continue;
    }
    ++outbox->running;
    outbox->add_backlog(body.size());
    const bool at_once = backend->answered_at_once != nullptr && backend->answered_at_once(request.method);
    auto handled = handle_pipe_request(backend, sender, std::move(request.id), std::move(request.method),
                                       std::move(request.params), body.size(), at_once);
    if (at_once) {
      co_await std::move(handled);
    } else {
      core::spawn_detached(executor, std::move(handled), "request");
    }
  }

  if (forwarder) forwarder->cancel();
  sender.reset();
  outbox.reset();
  co_await core::wait_cancelled(drained);
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

std::size_t pending_output() { return g_pending.value(); }

asio::awaitable<bool> output_written(core::Timers& timers, core::Timers::Clock::time_point deadline) {
  co_return co_await g_pending.wait_zero(timers, deadline, core::CancellationToken());
}
std::size_t backlog_bytes() { return g_backlog_bytes.load(); }
std::size_t held_back_connections() { return g_held_back.load(); }

asio::awaitable<void> serve_pipe_connection(stream_protocol::socket socket, std::shared_ptr<const PipeBackend> backend) {
  // The reader and the writer share the socket, so they must not run at once.
  auto strand = asio::make_strand(socket.get_executor());
  co_await asio::co_spawn(strand, serve_on_strand(std::move(socket), std::move(backend)), asio::use_awaitable);
}

}  // namespace orvane::daemon
