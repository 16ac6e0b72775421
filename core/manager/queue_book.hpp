#pragma once
// The queue bookkeeping that starts and results consult, kept in memory only: which queues run,
// which downloads go back to their queue when stopped or after a passing fault, which start may
// replace its file, and the cookies of a refreshed link.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace orvane::core {

class QueueBook {
 public:
  void set_started(std::int64_t queue_id, bool started);
  bool started(std::int64_t queue_id) const;
  std::set<std::int64_t> started_queues() const;

  // The download's next stop ends it as "queued" (its queue was stopped).
  void requeue_on_stop(const std::string& id);
  // Whether the stop now ending is such a one; the mark goes with the answer.
  bool take_requeue_on_stop(const std::string& id);

  // Counts one more move to the end of its queue after a passing fault. False when `limit` moves
  // in a row were counted already: the count then starts over.
  bool count_requeue(const std::string& id, std::uint32_t limit);
  void clear_requeues(const std::string& id);

  // The download's next start may replace its existing file.
  void mark_restart_overwrite(const std::string& id);
  bool take_restart_overwrite(const std::string& id);

  // Cookies sent with the download's requests.
  void set_cookies(const std::string& id, std::string cookies);
  std::optional<std::string> cookies(const std::string& id) const;
  void forget_cookies(const std::string& id);

 private:
  mutable std::mutex mutex_;
  std::set<std::int64_t> started_;
  std::set<std::string> requeue_on_stop_;
  std::map<std::string, std::uint32_t> requeue_counts_;
  std::set<std::string> restart_overwrite_;
  std::map<std::string, std::string> cookies_;
};

}  // namespace orvane::core
