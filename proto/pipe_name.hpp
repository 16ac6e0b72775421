#pragma once
// The per-user engine endpoint's name, as logs and ORVANE_PIPE know it.

#include <string>
#include <string_view>

#include "platform/local_socket.hpp"

namespace orvane::proto {

using platform::kPipePrefix;

// ORVANE_PIPE when it is valid UTF-8 and not blank (kept as given, with
// kPipePrefix put in front when it lacks it); else kPipePrefix + "orvane-" +
// the user name.
std::string pipe_name();

// The file name the pipe name maps to in the runtime directory.
using platform::pipe_leaf;

}  // namespace orvane::proto
