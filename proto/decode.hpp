#pragma once
// The clients' reading of call results and records. Unlike the engine's parameter reader, a
// result of null is not an empty record: it fails like any other value of the wrong type.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "proto/records.hpp"

namespace orvane::proto {

template <json::JsonRecord R>
json::Read<R> decode(const json::Value& value) {
  if (!value.is_object() && !value.is_array()) {
    return std::unexpected(json::invalid_type(value, fmt::format("struct {}", json::RecordSpec<R>::name)));
  }
  return json::read_record<R>(value);
}

// A JSON array of records, in order; the first element that fails fails the list.
template <json::JsonRecord R>
json::Read<std::vector<R>> decode_list(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<R> out;
  for (const auto& element : value) {
    auto item = decode<R>(element);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// Records that only ever arrive inside events, where enumerations may be {"text":{}}.
template <json::JsonRecord R>
json::Read<R> decode_event_record(const json::Value& value) {
  json::EventEnumScope scope;
  return decode<R>(value);
}

// The `error` member of a reply; null and other non-records fail.
inline json::Read<RpcError> decode_rpc_error(const json::Value& value) { return decode<RpcError>(value); }

}  // namespace orvane::proto
