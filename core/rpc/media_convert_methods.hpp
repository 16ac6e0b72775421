#pragma once
// "media.report" (a media address a client saw, passed on as "media.found") and "media.convert"
// (a finished download converted to MP4 in the background).

#include "core/rpc/method.hpp"

namespace orvane::core::rpc {

MethodRows media_convert_methods();

}  // namespace orvane::core::rpc
