#pragma once
// The process's local time zone set for a test's scope, and the one before put back.

#include <time.h>

#include <optional>

#include "tests/support/scoped_env.hpp"

namespace orvane::test {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    tz_.emplace("TZ", zone);
    tzset();
  }
  ~ScopedTimeZone() {
    tz_.reset();
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> tz_;
};

}  // namespace orvane::test
