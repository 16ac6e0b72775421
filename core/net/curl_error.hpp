#pragma once
// libcurl's result codes in the engine's terms: the one place that sorts client failures into
// time-outs, connect failures, send and body errors (worth another attempt) and the rest.

#include <string_view>

#include <curl/curl.h>

#include "proto/error.hpp"

namespace orvane::core::net {

proto::HttpFailure failure_class(CURLcode code);

// `detail` is libcurl's error buffer for the transfer; empty: the code's generic text.
proto::EngineError error_from_curl(CURLcode code, std::string_view detail);

}  // namespace orvane::core::net
