#include "proto/pipe_name.hpp"

#include <cstdlib>

#include "base/unicode.hpp"

namespace orvane::proto {

std::string pipe_name() {
  if (const char* v = std::getenv("ORVANE_PIPE"); v != nullptr) {
    std::string_view value = v;
    if (base::is_valid_utf8(value) && !base::trim(value).empty()) {
      // The prefix test is on the raw value: a name is never trimmed.
      std::string name;
      if (!value.starts_with(kPipePrefix)) name = kPipePrefix;
      name += value;
      return name;
    }
  }
  std::string name(kPipePrefix);
  name += "orvane-";
  name += platform::user_name();
  return name;
}

}  // namespace orvane::proto
