#pragma once
// The running-transfer table: one entry per download whose transfer task runs, from its start until
// the task has handed its outcome over. Removals wake those who wait for an entry or for all to go.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/cancel.hpp"
#include "async/timers.hpp"
#include "async/waiters.hpp"
#include "core/db/downloads.hpp"
#include "core/limiter/limiter.hpp"
#include "core/transfer/job.hpp"

namespace orvane::core {

// The table's entry for one running transfer.
struct RunningTask {
  std::optional<std::int64_t> queue_id;
  std::optional<std::uint64_t> last_downloaded;  // at the previous speed sample
  CancellationToken cancel;
  std::shared_ptr<TaskProgress> progress;
  std::shared_ptr<Limiter> limiter;  // the download's own
  double speed = 0.0;                // smoothed bytes per second
  bool from_queue = false;           // started by its running queue
  bool start_again = false;          // asked to start while it was stopping: starts once it ends
  bool ended = false;                // its outcome is being handed over: its progress is final
};

class RunningTable {
 public:
  // False when the download has an entry already (the given one is dropped).
  bool add(const std::string& id, RunningTask task);
  // Takes the entry out and wakes the waiters; true when a start came while the transfer was
  // stopping, so the caller starts it again.
  bool remove(const std::string& id);

  bool contains(const std::string& id) const;
  std::size_t size() const;
  std::vector<std::string> ids() const;
  // Entries started by queue `queue_id`'s run or added to it.
  std::uint32_t count_in_queue(std::int64_t queue_id) const;
  std::optional<LiveProgress> progress(const std::string& id) const;
  // (speed in bytes per second, connections) of a running download.
  std::optional<std::pair<std::uint64_t, std::uint32_t>> stats(const std::string& id) const;
  // True while the entry of `id` is the one that shares `progress`.
  bool runs_with(const std::string& id, const TaskProgress* progress) const;
  bool from_queue(const std::string& id) const;

  // Cancels the transfer of `id`; the latest word is the stop, so no start follows. False when it
  // does not run.
  bool cancel(const std::string& id);
  void cancel_all();
  // Cancels every transfer of the queue; `before` runs for each first, under the table's lock, so
  // the transfer's end sees what it recorded.
  void cancel_queue(std::int64_t queue_id, const std::function<void(const std::string&)>& before);
  // For a start that found the download in the table: a stopping transfer starts again once it
  // ends. False when it is not in the table.
  bool start_when_stopped(const std::string& id);
  // Sets the rate of the download's own limiter; false when it does not run.
  bool set_rate(const std::string& id, std::uint64_t rate);
  // Marks the transfer of `id` as ended before its outcome is handed over: from then on `for_each`
  // passes it by, so no progress of it can follow its final state.
  void mark_ended(const std::string& id);
  // Runs `f` on every entry not ended, under the table's lock: short work only.
  void for_each(const std::function<void(const std::string&, RunningTask&)>& f);

  // Waits until `id` has no entry (also when it never had one), `deadline` on `timers`, or the
  // cancellation of `token`; true when it is gone.
  boost::asio::awaitable<bool> wait_gone(std::string id, Timers& timers, Timers::Clock::time_point deadline,
                                         CancellationToken token);
  // Likewise until the table is empty.
  boost::asio::awaitable<bool> wait_empty(Timers& timers, Timers::Clock::time_point deadline, CancellationToken token);

 private:
  const RunningTask* find(const std::string& id) const;

  mutable std::mutex mutex_;
  std::map<std::string, RunningTask> tasks_;
  ConditionWaiters removed_;
};

// A speed or time as a whole number: truncated, negative and NaN as 0, too large as the largest.
std::uint64_t saturating_u64(double value);

}  // namespace orvane::core
