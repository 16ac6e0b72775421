#pragma once
// The engine's side of the local socket: one task per connected client, reading length-prefixed
// JSON-RPC frames and writing replies and event notifications.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/json/json.hpp"
#include "async/broadcast.hpp"
#include "async/timers.hpp"
#include "core/rpc/reply.hpp"
#include "proto/events.hpp"
#include "proto/frame.hpp"

namespace orvane::daemon {

inline constexpr std::uint32_t kMaxFrame = proto::kMaxFramePayload;
// Past this much unsent output, event notifications are dropped for the connection; replies never.
inline constexpr std::size_t kMaxQueuedEventBytes = 32 * 1024 * 1024;
// A connection's backlog: the requests it has running and the replies it has not yet written.
// Its requests are not read while the backlog is over either bound, so a client that sends without
// reading stops being read instead of growing the engine.
inline constexpr std::size_t kMaxBacklogBytes = 1024 * 1024;
inline constexpr std::size_t kMaxBacklogRequests = 64;

// What the server needs of the engine; it must outlive every connection.
struct PipeBackend {
  // Runs one request (params null when it had none); the result comes as its JSON text.
  std::function<boost::asio::awaitable<core::RpcText>(std::string method, json::Value params)> call;
  core::BroadcastChannel<proto::Event>* events = nullptr;
  // The methods the connection's reader runs itself, on the socket's thread, so their reply goes
  // out without a hop to another thread: those that answer from memory and never wait. None: all
  // run on `work`.
  bool (*answered_at_once)(std::string_view method) = nullptr;
  // Where requests other than the few answered at once run, so that a long one never holds up the
  // connections that share a thread with its own; none: on the connection's strand.
  boost::asio::any_io_executor work;
};

// Replies and notifications queued on every connection and not yet written.
std::size_t pending_output();
// Waits until none is left (true) or `deadline` on `timers`.
boost::asio::awaitable<bool> output_written(core::Timers& timers, core::Timers::Clock::time_point deadline);
// The backlog bytes of every connection together.
std::size_t backlog_bytes();
// Connections whose requests are not being read because of their backlog.
std::size_t held_back_connections();

// Serves one client on a strand of its own (of the socket's executor: the reads, the requests
// answered at once and the writes run there without handing over to another thread); ends when the
// client has gone and its output is done.
boost::asio::awaitable<void> serve_pipe_connection(boost::asio::local::stream_protocol::socket socket,
                                                   std::shared_ptr<const PipeBackend> backend);

}  // namespace orvane::daemon
