/*
 * Runs one engine connection as two coroutines on a strand, a reader and a writer, joined to
 * callers by shared state. A call takes an id, leaves a waiter in `pending` and queues its JSON;
 * the writer frames it, and the reader matches the reply by id and pushes the answer into the slot
 * the call waits on. Event notifications go to a queue of their own. Dropping the client closes
 * the outgoing queue, which ends the writer; the reader goes on until the stream ends, then fails
 * the calls still pending. Both tasks co-own the state, so it can outlive the client.
 */
#include "proto/client/ipc_client.hpp"

#include <unistd.h>

#include <array>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "async/spawn.hpp"
#include "platform/local_socket.hpp"
#include "proto/decode.hpp"
#include "proto/client/frame_io.hpp"
#include "proto/pipe_name.hpp"

namespace orvane::proto {

namespace asio = boost::asio;
using asio::local::stream_protocol;

// A reply as its caller asked for it: the error, or the parsed result, or the result's text.
struct IpcClient::Answer {
  CallResult value;
  std::string text;
};

using Slot = core::AsyncQueue<IpcClient::Answer>;

struct Waiter {
  // Shared by the waiting call and the map entry, so the answer can be pushed after the entry is
  // erased. Null marks an id nobody waits for.
  std::shared_ptr<Slot> slot;
  bool text = false;
};

struct IpcClient::Shared {
  Shared(const asio::any_io_executor& executor, int fd) : strand(asio::make_strand(executor)), socket(strand) {
    boost::system::error_code ec;
    socket.assign(stream_protocol(), fd, ec);
    // The socket owns `fd` only once assign succeeds. After a failure it stays unopened, so the
    // reader's first read fails and calls end as disconnected.
    if (ec) ::close(fd);
  }

  asio::strand<asio::any_io_executor> strand;
  stream_protocol::socket socket;  // touched only by the reader and the writer, on the strand
  core::AsyncQueue<std::string> outgoing;
  std::atomic<std::uint64_t> next_id{1};

  // Calls may run off the strand, so `pending` and `reader_ended` are touched only under this
  // lock.
  std::mutex pending_mu;
  std::unordered_map<std::uint64_t, Waiter> pending;
  bool reader_ended = false;

  std::mutex events_mu;
  std::shared_ptr<EventStream::Queue> events = std::make_shared<EventStream::Queue>();
  bool events_taken = false;
};

namespace {

// A JSON value may hold 7 as signed or unsigned, so both kinds pass; -1, 7.0 and "7" give none.
std::optional<std::uint64_t> reply_id(const json::Value& message) {
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

void route(IpcClient::Shared& s, json::Value message) {
  if (!message.is_object()) return;
  if (auto it = message.find("id"); it != message.end()) {
    auto id = reply_id(message);
    if (!id) return;  // id null (the answer to a frame that was not JSON), negative, fractional...
    Waiter waiter;
    {
      std::lock_guard lock(s.pending_mu);
      if (auto p = s.pending.find(*id); p != s.pending.end()) {
        // Taken out under the lock and answered outside it; a second reply with the same id finds
        // no entry and is dropped.
        waiter = std::move(p->second);
        s.pending.erase(p);
      }
    }
    if (!waiter.slot) return;
    IpcClient::Answer answer;
    if (auto err = message.find("error"); err != message.end()) {
      answer.value = std::unexpected(rpc_error_from_member(*err));
    } else if (auto res = message.find("result"); res != message.end()) {
      if (waiter.text) {
        answer.text = json::dump(*res);
      } else {
        answer.value = std::move(*res);
      }
    } else if (waiter.text) {
      // With neither error nor result, a text caller gets the text of null, matching the null that
      // `value` holds by default.
      answer.text = "null";
    }
    waiter.slot->push(std::move(answer));
    return;
  }
  auto method = message.find("method");
  if (method == message.end() || !method->is_string() || method->get_ref<const std::string&>() != "event") return;
  auto params = message.find("params");
  s.events->push(params == message.end() ? json::Value() : std::move(*params));
}

// A successful reply for a caller of text hands the result's bytes over as they came, cut out of
// the frame in place; false leaves the frame to be read as JSON.
bool hand_over_text(IpcClient::Shared& s, std::string& body) {
  auto frame = result_frame(body);
  if (!frame) return false;
  Waiter waiter;
  {
    std::lock_guard lock(s.pending_mu);
    auto p = s.pending.find(frame->id);
    // A caller of parsed JSON keeps its entry, so that `route` still finds it when the frame is
    // read as JSON.
    if (p == s.pending.end() || !p->second.text) return false;
    waiter = std::move(p->second);
    s.pending.erase(p);
  }
  // The tail goes first, since cutting the front would shift `result_at`. With `result_at` 33 and
  // size 3 the body shrinks to 36 bytes, then to the last 3.
  body.resize(frame->result_at + frame->result_size);
  body.erase(0, frame->result_at);
  waiter.slot->push(IpcClient::Answer{json::Value(), std::move(body)});
  return true;
}

asio::awaitable<void> ipc_reader_task(std::shared_ptr<IpcClient::Shared> s) {
  std::string body;
  while (co_await read_frame(s->socket, body)) {
    if (hand_over_text(*s, body)) continue;
    auto parsed = json::parse(body);
    if (!parsed) continue;
    route(*s, std::move(*parsed));
  }
  std::unordered_map<std::uint64_t, Waiter> dropped;
  {
    // Setting the flag and taking the map in one locked step leaves no gap: a request is either in
    // `dropped` and gets closed, or sees `reader_ended` and does not wait.
    std::lock_guard lock(s->pending_mu);
    s->reader_ended = true;
    dropped.swap(s->pending);
  }
  for (auto& [id, waiter] : dropped) waiter.slot->close();
  s->events->close();
}

asio::awaitable<void> ipc_writer_task(std::shared_ptr<IpcClient::Shared> s) {
  for (;;) {
    auto body = co_await s->outgoing.pop();
    if (!body) break;
    const FrameHeader header = frame_header(body->size());
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(*body)};
    boost::system::error_code ec;
    co_await asio::async_write(s->socket, frame, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // Later calls find the queue closed; the reader keeps reading the replies already due.
  s->outgoing.close();
  boost::system::error_code ignored;
  s->socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
}

}  // namespace

// Matches the engine's exact key order and spacing without parsing. For
// {"id":7,"jsonrpc":"2.0","result":[1]} the digits start at 6, the result at 33, and the closing
// brace is at 36, giving id 7, `result_at` 33 and size 3. The result itself is not checked to be
// valid JSON.
std::optional<ResultFrame> result_frame(std::string_view body) {
  constexpr std::string_view kHead = "{\"id\":";
  constexpr std::string_view kAfterId = ",\"jsonrpc\":\"2.0\",\"result\":";
  if (!body.starts_with(kHead) || !body.ends_with('}')) return std::nullopt;
  std::size_t at = kHead.size();
  const std::size_t digits = at;
  std::uint64_t id = 0;
  // At most 19 digits: always within 64 bits.
  while (at < body.size() && at - digits < 19 && body[at] >= '0' && body[at] <= '9') {
    id = id * 10 + std::uint64_t(body[at] - '0');
    ++at;
  }
  // A leading zero, as in 07, is not a JSON number. A 20-digit id stops after 19 digits and fails
  // the next test on its last digit.
  if (at == digits || (body[digits] == '0' && at - digits > 1)) return std::nullopt;
  if (body.substr(at, kAfterId.size()) != kAfterId) return std::nullopt;
  at += kAfterId.size();
  const std::size_t end = body.size() - 1;
  if (end <= at) return std::nullopt;
  return ResultFrame{id, at, end - at};
}

RpcError disconnected_error() { return RpcError{kDisconnectedCode, std::string(kDisconnectedText), std::nullopt}; }

// An `error` of "boom" is no record, so its text, quotes included, becomes the message.
RpcError rpc_error_from_member(const json::Value& member) {
  auto decoded = decode_rpc_error(member);
  if (decoded) return std::move(*decoded);
  return RpcError{kEngineErrorCode, json::dump(member), std::nullopt};
}

EventStream::~EventStream() {
  // A stream that was moved from has no queue.
  if (queue_) queue_->close();
}

asio::awaitable<std::optional<json::Value>> EventStream::next() { co_return co_await queue_->pop(); }

asio::awaitable<EventStream::Queue::Timed> EventStream::next_until(std::chrono::steady_clock::time_point deadline) {
  co_return co_await queue_->pop_until(deadline);
}

asio::awaitable<std::expected<IpcClient, std::error_code>> IpcClient::connect() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // The name is taken anew for every attempt.
    auto path = platform::socket_path(pipe_name());
    if (!path) co_return std::unexpected(path.error());
    auto fd = platform::connect_unix(*path);
    // Only a full backlog is waited out; other errors, such as no engine listening, return at
    // once.
    if (!fd && fd.error() == std::errc::resource_unavailable_try_again) {
      asio::steady_timer timer(executor, std::chrono::milliseconds(50));
      boost::system::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    if (!fd) co_return std::unexpected(fd.error());
    // Whoever serves the name must be us or root: we send addresses, headers and passwords.
    if (!platform::peer_allowed(*fd)) {
      ::close(*fd);
      co_return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    co_return IpcClient(executor, *fd);
  }
}

IpcClient::IpcClient(const asio::any_io_executor& executor, int fd) : shared_(std::make_shared<Shared>(executor, fd)) {
  // Each task gets its own reference to the state. Running both on the strand keeps their socket
  // operations from overlapping.
  core::spawn_detached(shared_->strand, ipc_reader_task(shared_), "socket reader");
  core::spawn_detached(shared_->strand, ipc_writer_task(shared_), "socket writer");
}

IpcClient& IpcClient::operator=(IpcClient&& other) noexcept {
  if (this != &other) {
    // Dropping the pointer alone would leave the old connection's writer waiting on its queue,
    // since the tasks keep that state alive.
    release();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

IpcClient::~IpcClient() { release(); }

void IpcClient::release() {
  if (shared_) shared_->outgoing.close();
  shared_.reset();
}

asio::awaitable<CallResult> IpcClient::call(std::string method, json::Value params) {
  co_return co_await request<CallResult>(std::move(method), std::move(params), false);
}

asio::awaitable<TextResult> IpcClient::call_text(std::string method, json::Value params) {
  co_return co_await request<TextResult>(std::move(method), std::move(params), true);
}

template <class Result>
asio::awaitable<Result> IpcClient::request(std::string method, json::Value params, bool text) {
  // This copy keeps the state alive while the call waits, even if the client is destroyed or moved
  // meanwhile.
  auto s = shared_;
  const std::uint64_t id = s->next_id.fetch_add(1);
  json::Value request = json::Value::object();
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = std::move(method);
  request["params"] = std::move(params);
  std::string body = json::dump(request);
  // Checked before the waiter is registered, so there is nothing to undo.
  if (body.size() > kMaxFramePayload) {
    co_return std::unexpected(RpcError{kRequestTooLargeCode, std::string(kRequestTooLargeText), std::nullopt});
  }
  auto slot = std::make_shared<Slot>();
  bool ended = false;
  {
    std::lock_guard lock(s->pending_mu);
    ended = s->reader_ended;
    // Registered before the request is queued; otherwise a quick reply could arrive and find no
    // waiter.
    if (!ended) s->pending.emplace(id, Waiter{slot, text});
  }
  if (ended) co_return std::unexpected(disconnected_error());
  if (!s->outgoing.push(std::move(body))) {
    {
      std::lock_guard lock(s->pending_mu);
      // The writer has ended but the reader may still run, so the entry would linger until the
      // stream ends.
      s->pending.erase(id);
    }
    co_return std::unexpected(disconnected_error());
  }
  auto answer = co_await slot->pop();
  if (!answer) co_return std::unexpected(disconnected_error());
  // Holds for text calls too: errors travel in `value`, which is a plain null when `text` carries
  // the result.
  if (!answer->value) co_return std::unexpected(std::move(answer->value.error()));
  if constexpr (std::is_same_v<Result, TextResult>) {
    co_return std::move(answer->text);
  } else {
    co_return std::move(*answer->value);
  }
}

std::optional<EventStream> IpcClient::take_events() {
  std::lock_guard lock(shared_->events_mu);
  if (shared_->events_taken) return std::nullopt;
  // The queue has been filling since the connection began, so events that came before this call
  // are still delivered.
  shared_->events_taken = true;
  return EventStream(shared_->events);
}

}  // namespace orvane::proto
