/*
 * Keeps a flag per thread that says whether it runs an io loop. A mark sets the flag and later
 * puts back the value it found, so marks can nest; the check reads only the calling thread's flag.
 */
#include "platform/io_thread.hpp"

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace orvane::platform {
namespace {

thread_local bool io_thread = false;

}  // namespace

IoThreadMark::IoThreadMark() noexcept : was_(io_thread) { io_thread = true; }

IoThreadMark::~IoThreadMark() { io_thread = was_; }

bool on_io_thread() noexcept { return io_thread; }

void expect_not_on_io_thread([[maybe_unused]] const char* what) noexcept {
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
  if (!io_thread) return;
  std::fprintf(stderr, "%s: blocking disk work on an io thread\n", what);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_print_stack_trace();
#endif
  std::abort();
#endif
}

}  // namespace orvane::platform
