#pragma once
// The engine's side of the local socket: one task per connected client, reading length-prefixed
// JSON-RPC frames and writing replies and event notifications.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "proto/frame.hpp"

namespace orvane::core {
class Manager;
}

namespace orvane::daemon {

inline constexpr std::uint32_t kMaxFrame = proto::kMaxFramePayload;
// Past this much unsent output, event notifications are dropped for the connection; replies never.
inline constexpr std::size_t kMaxQueuedEventBytes = 32 * 1024 * 1024;

// Replies and notifications queued on every connection and not yet written.
std::size_t pending_output();

boost::asio::awaitable<void> serve_pipe_connection(boost::asio::local::stream_protocol::socket socket,
                                                   std::shared_ptr<core::Manager> manager);

}  // namespace orvane::daemon
