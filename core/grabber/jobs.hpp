#pragma once
// Grabber runs: the job a run registers in the engine's job map, its start, and the lookups of
// "grabber.stop" and "grabber.results". Jobs live in memory only; the map drops finished jobs,
// oldest first, once 20 or more are in it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "async/cancel.hpp"
#include "core/grabber/host.hpp"
#include "proto/error.hpp"
#include "proto/events.hpp"
#include "proto/grabber_records.hpp"
#include "proto/records.hpp"

namespace orvane::core::grabber {

inline constexpr std::size_t kKeptJobs = 20;

class GrabJob {
 public:
  using Emit = std::function<void(proto::Event)>;
  GrabJob(std::string id, Emit emit) : id_(std::move(id)), emit_(std::move(emit)) {}

  const std::string& id() const { return id_; }
  const CancellationToken& cancel() const { return cancel_; }

  // Runs `f` with the results under the job's lock: a short step, never a wait.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(state_);
  }
  // One "grabber.progress" with the counts now and `done` as given, sent under the lock so the
  // events of a job never overtake each other.
  void emit_progress(bool done);

 private:
  std::string id_;
  Emit emit_;
  CancellationToken cancel_;
  std::mutex mu_;
  proto::GrabResults state_;
};

// Checks the configuration, stamps its project, registers the job and starts its crawl; gives the
// job id at once.
proto::Result<std::string> start_grab(const std::shared_ptr<GrabberHost>& host, proto::GrabberConfig config);
proto::Result<std::shared_ptr<GrabJob>> find_grab_job(const std::string& id);

// Tests of the private-address guard crawl a site on 127.0.0.1, which would switch the guard off
// (a local start may stay local). With this set (ORVANE_TEST_GRABBER_SEED=1 read by the engine at
// start-up), a start on a loopback address is judged like a public one, and only its own origin
// (that address and port) is let through the guard.
void allow_loopback_seed_for_tests();

}  // namespace orvane::core::grabber
