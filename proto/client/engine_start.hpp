#pragma once
// Connecting to the engine, starting it from our own directory when none answers. Each client
// program passes the failure text it shows.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "proto/client/ipc_client.hpp"

namespace orvane::proto {

// The engine's file name; it lies beside every client program.
inline constexpr std::string_view kEngineProgram = "orvaned";

// "No such file or directory (os error 2)".
std::string os_error_text(std::error_code ec);

// Starts the engine next to the running executable; does not wait for it.
std::error_code spawn_daemon();

struct StartPolicy {
  int retries = 50;
  std::chrono::milliseconds interval{100};
  std::function<std::error_code()> spawn = spawn_daemon;
};

// Connects; on any failure starts the engine (a failed start is returned at once) and retries
// `retries` times, `interval` apart. The error is that of the last attempt.
boost::asio::awaitable<std::expected<IpcClient, std::error_code>> connect_or_spawn(StartPolicy policy = {});

// connect_or_spawn with the caller's failure text, whose "{}" receives os_error_text.
boost::asio::awaitable<std::expected<IpcClient, std::string>> connect_or_start(std::string failure_format,
                                                                               StartPolicy policy = {});

}  // namespace orvane::proto
