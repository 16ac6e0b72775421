/*
 * Gets a client a connection to the engine, launching the engine if the first attempt fails.
 * `connect_or_start` wraps `connect_or_spawn` and turns its error code into text for the user.
 */
#include "proto/client/engine_start.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/spawn_detached.hpp"

namespace orvane::proto {

namespace asio = boost::asio;

std::string os_error_text(std::error_code ec) {
  // The generic category's message is strerror's text.
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::error_code spawn_daemon() {
  auto dir = platform::own_exe_dir();
  if (!dir) return dir.error();
  auto started = platform::spawn_detached(*dir / kEngineProgram);
  return started ? std::error_code() : started.error();
}

asio::awaitable<std::expected<IpcClient, std::error_code>> connect_or_spawn(StartPolicy policy) {
  auto first = co_await IpcClient::connect();
  if (first) co_return std::move(*first);
  // An empty error code means the launch succeeded; only then is polling worthwhile.
  if (std::error_code ec = policy.spawn()) co_return std::unexpected(ec);
  auto executor = co_await asio::this_coro::executor;
  std::error_code last = first.error();
  for (int i = 0; i < policy.retries; ++i) {
    // The wait comes before each attempt, giving the new process time to open its socket. By
    // default 50 waits of 100 ms make about 5 s, plus the attempts.
    asio::steady_timer timer(executor, policy.interval);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    auto attempt = co_await IpcClient::connect();
    if (attempt) co_return std::move(*attempt);
    last = attempt.error();
  }
  co_return std::unexpected(last);
}

asio::awaitable<std::expected<IpcClient, std::string>> connect_or_start(std::string failure_format,
                                                                        StartPolicy policy) {
  auto client = co_await connect_or_spawn(std::move(policy));
  if (client) co_return std::move(*client);
  // The format is known only at run time, so fmt checks it here and throws on a malformed one.
  co_return std::unexpected(fmt::format(fmt::runtime(failure_format), os_error_text(client.error())));
}

}  // namespace orvane::proto
