#pragma once
// Threads that run io loops carry a mark while they do, so blocking disk work that lands on one
// is caught in checked builds instead of stalling every task of that loop unseen.

namespace orvane::platform {

// Marks the calling thread as running an io loop for the mark's lifetime.
class IoThreadMark {
 public:
  IoThreadMark() noexcept;
  ~IoThreadMark();
  IoThreadMark(const IoThreadMark&) = delete;
  IoThreadMark& operator=(const IoThreadMark&) = delete;

 private:
  bool was_;
};

bool on_io_thread() noexcept;

// In checked builds (sanitizers, or assertions on) ends the process with `what` when called on a
// marked thread; a no-op otherwise.
void expect_not_on_io_thread(const char* what) noexcept;

}  // namespace orvane::platform
