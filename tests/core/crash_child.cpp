// Dies the way it is told to, with the crash hook installed: the subject of the crash-file tests.
//   crash_child <data dir> <on|off> <throw|segv|abort|panic>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "core/diagnostics/crash.hpp"
#include "core/diagnostics/store.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  orvane::core::install_crash_hook(argv[1]);
  orvane::core::apply_log_settings(orvane::json::Value{{"advanced.crash_reports", std::string_view(argv[2]) == "on"}});
  const std::string_view how = argv[3];
  if (how == "throw") throw std::runtime_error("fetch failed for https://alice:s3cret@example.test/file");
  if (how == "segv") {
    // Not null: the undefined-behaviour checker would stop the process before the fault.
    volatile int* nowhere = reinterpret_cast<volatile int*>(std::uintptr_t{16});
    *nowhere = 1;
  }
  if (how == "abort") std::abort();
  if (how == "panic") orvane::core::panic("broken invariant, token in https://bob:hunter2@h.test/x");
  return 3;
}
