#pragma once
// A method's parameter record from its `params`, or the -32602 error the caller answers with.

#include <expected>

#include "base/json/record.hpp"
#include "proto/error.hpp"

namespace orvane::core {

template <class R>
std::expected<R, proto::RpcError> read_params(const json::Value& params) {
  auto r = json::read_record<R>(params);
  if (!r) return std::unexpected(proto::RpcError{proto::kInvalidParamsCode, std::move(r.error().message), std::nullopt});
  return std::move(*r);
}

}  // namespace orvane::core
