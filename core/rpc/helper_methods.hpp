#pragma once
// The "helpers.*" methods: the state of yt-dlp and ffmpeg, and installing them anew.

#include "core/rpc/method.hpp"

namespace orvane::core::rpc {

MethodRows helper_methods();

}  // namespace orvane::core::rpc
