#pragma once
// The client end of one connection to the engine: framed JSON-RPC calls matched by id, and the
// engine's event notifications. Shared by the command line, the desktop program and the bridge.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "async/asio.hpp"
#include "async/queue.hpp"
#include "base/json/json.hpp"
#include "proto/error.hpp"
#include "proto/frame.hpp"

namespace orvane::proto {

inline constexpr std::int64_t kDisconnectedCode = -32099;
inline constexpr std::string_view kDisconnectedText = "the ORVANE engine disconnected";
// A request the engine would drop the connection for is never sent.
inline constexpr std::int64_t kRequestTooLargeCode = -32600;
inline constexpr std::string_view kRequestTooLargeText = "the request is larger than 16 MiB";

using CallResult = std::expected<json::Value, RpcError>;
// A result as the JSON text of its value.
using TextResult = std::expected<std::string, RpcError>;

RpcError disconnected_error();

// The members of a successful reply in the form the engine writes it,
// {"id":<unsigned>,"jsonrpc":"2.0","result":<value>}: the id and where the result's text lies.
// None for any other frame, which is then read as JSON.
struct ResultFrame {
  std::uint64_t id;
  std::size_t result_at;
  std::size_t result_size;
};
std::optional<ResultFrame> result_frame(std::string_view body);

// The `error` member of a reply as the caller sees it: the RpcError it holds, or -32000 with the
// member's compact JSON text when it is not one.
RpcError rpc_error_from_member(const json::Value& member);

// The events of one connection, in arrival order; ends after the connection has ended and every
// queued value was taken. Dropping it drops later events.
class EventStream {
 public:
  using Queue = core::AsyncQueue<json::Value>;
  explicit EventStream(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  EventStream(EventStream&&) noexcept = default;
  EventStream& operator=(EventStream&&) noexcept = default;
  ~EventStream();

  // The next event's params; nullopt at the end of the stream.
  boost::asio::awaitable<std::optional<json::Value>> next();
  // Also gives up at `deadline` (timed_out set).
  boost::asio::awaitable<Queue::Timed> next_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<Queue> queue_;
};

class IpcClient {
 public:
  // Opens the engine's socket (named by pipe_name()), waiting in 50 ms steps while the engine's
  // backlog is full. The engine must run as our user or as root (EACCES otherwise). Does not
  // start an engine.
  static boost::asio::awaitable<std::expected<IpcClient, std::error_code>> connect();

  // Takes over a connected socket descriptor; the connection's tasks run on `executor`.
  IpcClient(const boost::asio::any_io_executor& executor, int fd);
  IpcClient(IpcClient&&) noexcept = default;
  IpcClient& operator=(IpcClient&&) noexcept;
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;
  // Closes the outgoing queue; the writer sends what is queued and ends.
  ~IpcClient();

  // The reply's result (null when it has none) or its error; -32099 when the connection is lost.
  boost::asio::awaitable<CallResult> call(std::string method, json::Value params);
  // The same, with the result as the text the engine wrote: a long list passed on as it came is
  // neither parsed nor written out again here.
  boost::asio::awaitable<TextResult> call_text(std::string method, json::Value params);

  // The event stream the first time, nullopt afterwards.
  std::optional<EventStream> take_events();

  struct Shared;
  struct Answer;

 private:
  template <class Result>
  boost::asio::awaitable<Result> request(std::string method, json::Value params, bool text);
  void release();
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvane::proto
