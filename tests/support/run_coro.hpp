#pragma once
// Runs one coroutine to its end on a test's io_context (on `threads` threads) and gives its result.

#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "async/asio.hpp"

namespace orvane::test {

template <class T>
T run_coro(boost::asio::io_context& io, boost::asio::awaitable<T> coro, int threads = 1) {
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    io.stop();  // other work (idle connections, timers) may stay behind
  });
  std::vector<std::thread> more;
  for (int i = 1; i < threads; ++i) more.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : more) t.join();
  io.restart();
  if (error) std::rethrow_exception(error);
  // run() also returns when the io_context was stopped before the coroutine ended.
  if (!result) throw std::logic_error("the io_context stopped before the coroutine ended");
  return std::move(*result);
}

}  // namespace orvane::test
