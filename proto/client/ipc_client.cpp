#include "proto/client/ipc_client.hpp"

#include <unistd.h>

#include <array>
#include <mutex>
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

using Slot = core::AsyncQueue<CallResult>;

struct IpcClient::Shared {
  Shared(const asio::any_io_executor& executor, int fd) : strand(asio::make_strand(executor)), socket(strand) {
    boost::system::error_code ec;
    socket.assign(stream_protocol(), fd, ec);
    if (ec) ::close(fd);
  }

  asio::strand<asio::any_io_executor> strand;
  stream_protocol::socket socket;  // touched only by the reader and the writer, on the strand
  core::AsyncQueue<std::string> outgoing;
  std::atomic<std::uint64_t> next_id{1};

  std::mutex pending_mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> pending;
  bool reader_ended = false;

  std::mutex events_mu;
  std::shared_ptr<EventStream::Queue> events = std::make_shared<EventStream::Queue>();
  bool events_taken = false;
};

namespace {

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
    CallResult outcome;
    if (auto err = message.find("error"); err != message.end()) {
      outcome = std::unexpected(rpc_error_from_member(*err));
    } else if (auto res = message.find("result"); res != message.end()) {
      outcome = std::move(*res);
    } else {
      outcome = json::Value();
    }
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(s.pending_mu);
      if (auto p = s.pending.find(*id); p != s.pending.end()) {
        slot = std::move(p->second);
        s.pending.erase(p);
      }
    }
    if (slot) slot->push(std::move(outcome));
    return;
  }
  auto method = message.find("method");
  if (method == message.end() || !method->is_string() || method->get_ref<const std::string&>() != "event") return;
  auto params = message.find("params");
  s.events->push(params == message.end() ? json::Value() : std::move(*params));
}

asio::awaitable<void> ipc_reader_task(std::shared_ptr<IpcClient::Shared> s) {
  std::string body;
  while (co_await read_frame(s->socket, body)) {
    auto parsed = json::parse(body);
    if (!parsed) continue;
    route(*s, std::move(*parsed));
  }
  std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> dropped;
  {
    std::lock_guard lock(s->pending_mu);
    s->reader_ended = true;
    dropped.swap(s->pending);
  }
  for (auto& [id, slot] : dropped) slot->close();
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

RpcError disconnected_error() { return RpcError{kDisconnectedCode, std::string(kDisconnectedText), std::nullopt}; }

RpcError rpc_error_from_member(const json::Value& member) {
  auto decoded = decode_rpc_error(member);
  if (decoded) return std::move(*decoded);
  return RpcError{kEngineErrorCode, json::dump(member), std::nullopt};
}

EventStream::~EventStream() {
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
  core::spawn_detached(shared_->strand, ipc_reader_task(shared_), "socket reader");
  core::spawn_detached(shared_->strand, ipc_writer_task(shared_), "socket writer");
}

IpcClient& IpcClient::operator=(IpcClient&& other) noexcept {
  if (this != &other) {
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
  auto s = shared_;
  const std::uint64_t id = s->next_id.fetch_add(1);
  json::Value request = json::Value::object();
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = std::move(method);
  request["params"] = std::move(params);
  std::string body = json::dump(request);
  if (body.size() > kMaxFramePayload) {
    co_return std::unexpected(RpcError{kRequestTooLargeCode, std::string(kRequestTooLargeText), std::nullopt});
  }
  auto slot = std::make_shared<Slot>();
  bool ended = false;
  {
    std::lock_guard lock(s->pending_mu);
    ended = s->reader_ended;
    if (!ended) s->pending.emplace(id, slot);
  }
  if (ended) co_return std::unexpected(disconnected_error());
  if (!s->outgoing.push(std::move(body))) {
    {
      std::lock_guard lock(s->pending_mu);
      s->pending.erase(id);
    }
    co_return std::unexpected(disconnected_error());
  }
  auto outcome = co_await slot->pop();
  if (!outcome) co_return std::unexpected(disconnected_error());
  co_return std::move(*outcome);
}

std::optional<EventStream> IpcClient::take_events() {
  std::lock_guard lock(shared_->events_mu);
  if (shared_->events_taken) return std::nullopt;
  shared_->events_taken = true;
  return EventStream(shared_->events);
}

}  // namespace orvane::proto
