#pragma once
// Runs blocking work (hashing, bulk database work, name resolution) off the
// io_context's threads and brings the result back to the caller.

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/thread_pool.hpp>

#include "async/asio.hpp"
#include "proto/error.hpp"

namespace orvane::core {

// What `BlockingPool::try_run` gives back: a job's own `proto::Result` as it is, any other value
// wrapped in one; an exception the job threw becomes the error.
template <class R>
struct BlockingResultOf {
  using type = proto::Result<R>;
};
template <class T>
struct BlockingResultOf<proto::Result<T>> {
  using type = proto::Result<T>;
};
template <class R>
using BlockingResult = typename BlockingResultOf<R>::type;

// The error of a blocking job that threw.
proto::EngineError blocking_job_error(const std::exception_ptr& error);

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Lets running jobs finish; jobs not yet started are dropped with their
  // waiting coroutines. Destroy the pool before the io_contexts it serves.
  ~BlockingPool();

  // Calls f() on a pool thread and resumes on the awaiting coroutine's own
  // executor with its result; an exception from f is rethrown there (and, in a
  // detached task, reaches `spawn_detached`). Callers that go on after a
  // failure use `try_run`, never a `catch (...) {}`.
  // A lambda that owns something must be named and moved in: g++ 12
  // destroys lambda and aggregate temporaries in a co_await expression twice.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F f) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "return a value from blocking work");
    if constexpr (std::is_void_v<R>) {
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr)>(
          Launch(pool_.get_executor(), unfinished_), boost::asio::use_awaitable, std::move(f));
    } else {
      // optional: the handler needs a value to pass when f threw
      auto r = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                    void(std::exception_ptr, std::optional<R>)>(
          Launch(pool_.get_executor(), unfinished_), boost::asio::use_awaitable, std::move(f));
      co_return std::move(*r);
    }
  }

  // Like `run`, but a job that throws is a failure the caller reads from the result; nothing is
  // rethrown. For callers that go on after a failed job, so no failure passes unseen.
  template <class F>
  boost::asio::awaitable<BlockingResult<std::invoke_result_t<F&>>> try_run(F f) {
    using R = std::invoke_result_t<F&>;
    auto job = [f = std::move(f)]() mutable -> BlockingResult<R> {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          return {};
        } else {
          return BlockingResult<R>(f());
        }
      } catch (...) {
        return std::unexpected(blocking_job_error(std::current_exception()));
      }
    };
    co_return co_await run(std::move(job));
  }

  // Waits until every job given so far has ended and posted its result. For the end of the
  // process: nothing may be run on the pool afterwards.
  void finish() { pool_.join(); }

  boost::asio::thread_pool::executor_type get_executor() noexcept {
    return pool_.get_executor();
  }

  // Jobs given whose results have not yet reached their callers' executors and been handed on.
  // For tests that step an io_context by hand and must know whether a result is still to come.
  std::size_t unfinished() const noexcept { return unfinished_.load(); }

 private:
  struct Launch {
    // Not an aggregate, for the g++ 12 fault above.
    Launch(boost::asio::thread_pool::executor_type ex, std::atomic<std::size_t>& unfinished)
        : pool(std::move(ex)), unfinished(&unfinished) {}

    boost::asio::thread_pool::executor_type pool;
    std::atomic<std::size_t>* unfinished;

    template <class Handler, class F>
    void operator()(Handler handler, F f) const {
      auto back = boost::asio::get_associated_executor(handler);
      // Tracked, so the caller's io_context keeps running while the job
      // is away from it. The claim travels back with the result and ends
      // there after the handler: ended on the pool thread it could come
      // after the caller's run() returned and stop a restarted io_context
      // that it found without other work.
      auto work = boost::asio::prefer(back, boost::asio::execution::outstanding_work.tracked);
      unfinished->fetch_add(1);
      boost::asio::post(pool, [handler = std::move(handler), f = std::move(f), back = std::move(back),
                               work = std::move(work), unfinished = unfinished]() mutable {
        using R = std::invoke_result_t<F&>;
        // Moved on with the result, never copied: a share left here would be let go on this
        // thread while the caller may already be handling the exception.
        std::exception_ptr error;
        // The job (and whatever it owns) is destroyed here on the pool, before the caller
        // resumes: its captures must never outlive the awaiting frame.
        if constexpr (std::is_void_v<R>) {
          try {
            auto job = std::move(f);
            job();
          } catch (...) {
            error = std::current_exception();
          }
          boost::asio::post(back, [handler = std::move(handler), error = std::move(error), work = std::move(work),
                                   unfinished]() mutable {
            unfinished->fetch_sub(1);
            handler(error);
          });
        } else {
          std::optional<R> result;
          try {
            auto job = std::move(f);
            result.emplace(job());
          } catch (...) {
            error = std::current_exception();
          }
          boost::asio::post(back, [handler = std::move(handler), error = std::move(error), result = std::move(result),
                                   work = std::move(work), unfinished]() mutable {
            unfinished->fetch_sub(1);
            handler(error, std::move(result));
          });
        }
      });
    }
  };

  std::atomic<std::size_t> unfinished_{0};
  boost::asio::thread_pool pool_;
};

}  // namespace orvane::core
