/*
 * Plain structs for the queue and schedule calls, each paired with a table that maps its members
 * to JSON keys. A table entry holds a member pointer, the key, and whether the key must be given;
 * the generic record reader and writers work from these entries, so the structs carry no parsing
 * code. A new member stays outside JSON until its table lists it. Only types and number ranges are
 * checked on this level: times, dates and ids arrive as given.
 */
#pragma once
// Records of the queue, schedule and maintenance methods, read with the record kit.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"

namespace orvane::proto {

// "queue.start", "queue.stop", "queue.delete" and "schedule.get".
struct QueueIdParams {
  std::int64_t id = 0;
};

struct QueueCreateParams {
  std::string name;
};

// Every field but `id` optional: not given leaves it unchanged.
struct QueueUpdateParams {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::uint32_t> concurrency;
  // Null reads like a missing key, so neither can ask for the limit to be removed; a 0 arrives as
  // a value of its own.
  std::optional<std::uint64_t> speed_limit;
  std::optional<std::string> on_finish;
  std::optional<std::string> on_finish_cmd;
};

// "system.cleanOrphans": the leftovers the caller wants gone.
struct PathsParams {
  std::vector<std::string> paths;
};

// A queue's schedule: local wall-clock times "HH:MM", weekdays (bit 0 Sunday) or one date.
struct Schedule {
  std::int64_t queue_id = 0;
  std::optional<std::string> start_time;
  std::optional<std::string> stop_time;
  // 127 sets bits 0 to 6, all seven days. Monday to Friday would be 2+4+8+16+32 = 62.
  std::uint8_t days_mask = 127;
  std::optional<std::string> once_date;
  bool enabled = true;

  bool operator==(const Schedule&) const = default;
};

// A leftover work file that no unfinished download owns.
struct OrphanFile {
  std::string path;
  std::uint64_t size = 0;

  bool operator==(const OrphanFile&) const = default;
};

}  // namespace orvane::proto

namespace orvane::json {

template <>
struct RecordSpec<proto::QueueIdParams> {
  using P = proto::QueueIdParams;
  static constexpr std::string_view name = "QueueIdParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::id>("id")};
    return f;
  }
};

template <>
struct RecordSpec<proto::QueueCreateParams> {
  using P = proto::QueueCreateParams;
  static constexpr std::string_view name = "QueueCreateParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::name>("name")};
    return f;
  }
};

template <>
struct RecordSpec<proto::QueueUpdateParams> {
  using P = proto::QueueUpdateParams;
  static constexpr std::string_view name = "QueueUpdateParams";
  static const auto& fields() {
    // The order matters for the array form, which needs all six elements: an optional one may be
    // null there but not left off. The object `{"id": 3, "name": "x"}` fills two members and
    // leaves four empty.
    static const auto f = std::tuple{
        required<&P::id>("id"),
        optional<&P::name>("name"),
        optional<&P::concurrency>("concurrency"),
        optional<&P::speed_limit>("speed_limit"),
        optional<&P::on_finish>("on_finish"),
        optional<&P::on_finish_cmd>("on_finish_cmd"),
    };
    return f;
  }
};

template <>
struct RecordSpec<proto::PathsParams> {
  using P = proto::PathsParams;
  static constexpr std::string_view name = "PathsParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::paths>("paths")};
    return f;
  }
};

template <>
struct RecordSpec<proto::Schedule> {
  using S = proto::Schedule;
  static constexpr std::string_view name = "Schedule";
  static const auto& fields() {
    // `days_mask` and `enabled` are required although their members have initializers. Those serve
    // schedules built in code; JSON without either key is refused.
    static const auto f = std::tuple{
        required<&S::queue_id>("queue_id"),   optional<&S::start_time>("start_time"),
        optional<&S::stop_time>("stop_time"), required<&S::days_mask>("days_mask"),
        optional<&S::once_date>("once_date"), required<&S::enabled>("enabled"),
    };
    return f;
  }
};

template <>
struct RecordSpec<proto::OrphanFile> {
  using O = proto::OrphanFile;
  static constexpr std::string_view name = "OrphanFile";
  static const auto& fields() {
    static const auto f = std::tuple{required<&O::path>("path"), required<&O::size>("size")};
    return f;
  }
};

}  // namespace orvane::json
