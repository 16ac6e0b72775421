#include "core/process/run.hpp"

#include <fcntl.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include "async/spawn.hpp"
#include "async/timers.hpp"
#include "async/waiters.hpp"
#include "platform/child_process.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

// What the readers and the exit watcher share with the waiting coroutine; all of them run on one
// strand.
struct Capture {
  Capture(const asio::any_io_executor& ex, platform::UniqueFd out_fd, platform::UniqueFd err_fd, platform::UniqueFd exit_fd,
          std::size_t cap)
      : out(ex, out_fd.release()), err(ex, err_fd.release()), exit(ex, exit_fd.release()), cap(cap) {}

  Descriptor out;
  Descriptor err;
  Descriptor exit;  // the pidfd
  const std::size_t cap;

  std::mutex mutex;
  ProcessResult result;
  int open_pipes = 2;
  bool exited = false;
  std::error_code failure;
  ConditionWaiters waiters;

  bool finished() {
    std::lock_guard lock(mutex);
    return (open_pipes == 0 && exited) || failure;
  }
  bool has_exited() {
    std::lock_guard lock(mutex);
    return exited;
  }
};

asio::awaitable<void> pump(std::shared_ptr<Capture> c, Descriptor& from, std::string& into, bool& truncated,
                           std::function<void(std::string_view)> forward = {}) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    boost::system::error_code ec;
    const auto n = co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (forward && n > 0) forward(std::string_view(buffer.data(), n));
    {
      std::lock_guard lock(c->mutex);
      if (!forward) {
        const auto room = c->cap - std::min(c->cap, into.size());
        into.append(buffer.data(), std::min(n, room));
        if (n > room) truncated = true;
      }
      if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted) c->failure = ec;
      if (ec) --c->open_pipes;
    }
    if (ec) break;
  }
  c->waiters.notify_all();
}

asio::awaitable<void> watch_exit(std::shared_ptr<Capture> c) {
  boost::system::error_code ec;
  co_await c->exit.async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lock(c->mutex);
    if (!ec) c->exited = true;
    else if (ec != asio::error::operation_aborted) c->failure = ec;
  }
  c->waiters.notify_all();
}

// Kills the group of a child whose wait is abandoned and reaps it once it is gone.
asio::awaitable<void> put_down(platform::Child& child, const std::shared_ptr<Capture>& c) {
  child.kill_group();
  // SIGKILL cannot be held off, so this wait ends.
  // Named: g++ 12 destroys lambda temporaries of a co_await expression twice.
  std::function<bool()> gone = [c] { return c->has_exited(); };
  co_await c->waiters.wait_until(std::move(gone), timers_or_steady(nullptr), Timers::Clock::time_point::max(), CancellationToken{});
  // Pipes may still be open in programs that left the group.
  c->out.cancel();
  c->err.cancel();
  c->exit.cancel();
  child.wait();
}

asio::awaitable<ProcessOutcome> run_on_strand(ProcessRequest request, CancellationToken token) {
  auto child = platform::spawn_child(request.program, request.args, platform::ChildOutput::Capture);
  if (!child) co_return std::unexpected(ProcessError{ProcessFailure::CannotStart, child.error()});
  platform::UniqueFd exit_fd(::fcntl(child->pidfd(), F_DUPFD_CLOEXEC, 0));
  if (!exit_fd) {
    const std::error_code error(errno, std::generic_category());
    co_return std::unexpected(ProcessError{ProcessFailure::Io, error});
  }
  const auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Capture>(ex, child->take_stdout(), child->take_stderr(), std::move(exit_fd), request.output_cap);
  spawn_detached(ex, pump(c, c->out, c->result.out, c->result.out_truncated, std::move(request.on_output)),
                 "process output");
  spawn_detached(ex, pump(c, c->err, c->result.err, c->result.err_truncated), "process errors");
  spawn_detached(ex, watch_exit(c), "process exit");

  std::function<bool()> done = [c] { return c->finished(); };
  const auto timers = request.timers;  // held while the wait uses it
  Timers& clock = timers_or_steady(timers);
  const bool finished = co_await c->waiters.wait_until(std::move(done), clock, deadline_after(clock, request.time_limit), token);
  if (!finished || c->failure) {
    co_await put_down(*child, c);
    if (finished) co_return std::unexpected(ProcessError{ProcessFailure::Io, c->failure});
    const auto why = token.is_cancelled() ? ProcessFailure::Cancelled : ProcessFailure::TimedOut;
    co_return std::unexpected(ProcessError{why, {}});
  }
  auto status = child->wait();
  if (!status) co_return std::unexpected(ProcessError{ProcessFailure::Io, status.error()});
  std::lock_guard lock(c->mutex);
  c->result.exit_status = *status;
  co_return std::move(c->result);
}

}  // namespace

asio::awaitable<ProcessOutcome> run_process(ProcessRequest request, CancellationToken token) {
  // One strand for the readers, the exit watcher and the wait, so the descriptors are never
  // touched from two threads at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_on_strand(std::move(request), std::move(token)), asio::use_awaitable);
}

}  // namespace orvane::core
