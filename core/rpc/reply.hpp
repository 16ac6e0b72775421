#pragma once
// What every method handler needs to read its parameters and shape its answer.

#include <expected>
#include <string>
#include <utility>

#include "base/json/record.hpp"
#include "proto/error.hpp"

namespace orvane::core {

using RpcResult = std::expected<json::Value, proto::RpcError>;
// A result as JSON text: the bytes of `json::dump` of its value.
using RpcText = std::expected<std::string, proto::RpcError>;

// The record of the parameters, or -32602 with the reader's message.
template <class R>
std::expected<R, proto::RpcError> read_params(const json::Value& params) {
  auto r = json::read_record<R>(params);
  if (!r) return std::unexpected(proto::RpcError{proto::kInvalidParamsCode, std::move(r.error().message), std::nullopt});
  return std::move(*r);
}

inline RpcResult engine_error(const proto::EngineError& e) { return std::unexpected(proto::rpc_error_from_engine(e)); }

inline json::Value ok_value() { return json::Value{{"ok", true}}; }

inline RpcResult ok_or_error(const proto::Result<void>& done) {
  if (!done) return engine_error(done.error());
  return ok_value();
}

}  // namespace orvane::core
