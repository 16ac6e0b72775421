// The record readers on any JSON: the records and events the clients decode, and the parameter
// records the engine reads from requests. A record or event that reads must write out to a value
// that reads back to the same thing.

#include <optional>

#include "base/json/json.hpp"
#include "proto/add_params.hpp"
#include "proto/decode.hpp"
#include "proto/download_params.hpp"
#include "proto/events.hpp"
#include "proto/params.hpp"
#include "proto/queue_params.hpp"
#include "proto/records.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using orvane::json::Value;

template <class R>
void round_trip(const Value& value) {
  const auto read = orvane::proto::decode<R>(value);
  if (!read) return;
  const auto again = orvane::proto::decode<R>(orvane::json::to_json_value(*read));
  ORVANE_FUZZ_REQUIRE(again && *again == *read);
  // Enumerations inside events may come as one-member objects; the plain form must still read.
  ORVANE_FUZZ_REQUIRE(orvane::proto::decode_event_record<R>(value).has_value());
}

template <class... R>
void round_trips(const Value& value) {
  (round_trip<R>(value), ...);
  (void)(orvane::proto::decode_list<R>(value), ...);
}

// Parameters are read by the engine only: reading must not crash, whatever the value.
template <class... R>
void read_all(const Value& value) {
  (void)(orvane::json::read_record<R>(value), ...);
}

void event_round_trip(const Value& value) {
  const auto event = orvane::proto::event_from_json_value(value);
  if (!event) return;
  const auto from_value = orvane::proto::event_from_json_value(orvane::proto::event_to_json_value(*event));
  ORVANE_FUZZ_REQUIRE(from_value && *from_value == *event);
  const auto text = orvane::json::parse(orvane::proto::event_to_json_text(*event));
  ORVANE_FUZZ_REQUIRE(text.has_value());
  const auto from_text = orvane::proto::event_from_json_value(*text);
  ORVANE_FUZZ_REQUIRE(from_text && *from_text == *event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = orvane::json::parse(orvane::fuzz::text(data, size));
  if (!value) return 0;
  namespace p = orvane::proto;
  round_trips<p::Download, p::CategoryRule, p::Category, p::Queue, p::LogEntry, p::ListResult, p::SystemInfo,
              p::GrabbedFile, p::GrabResults, p::RpcError>(*value);
  event_round_trip(*value);
  read_all<p::AddParams, p::AddBatchParams, p::IdParams, p::IdsParams, p::RemoveParams, p::UpdateParams,
           p::RefreshLinkParams, p::ProbeParams, p::MoveParams, p::VerifyParams, p::MetalinkParams, p::UiOpenParams,
           p::DiskFreeParams, p::SpeedParams, p::SettingsGetParams, p::SettingsSetParams, p::LogQueryParams,
           p::CategorySaveParams, p::RowIdParams, p::QueueIdParams, p::QueueCreateParams, p::QueueUpdateParams,
           p::PathsParams, p::Schedule, p::OrphanFile>(*value);
  return 0;
}
