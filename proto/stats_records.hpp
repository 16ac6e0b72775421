/*
 * Holds the data of the traffic calls and their JSON tables. A request carries only a period; the
 * report that answers it repeats the period and nests buckets, per-key totals and a quota status,
 * each read and written through its own table. Those tables stand before the report's, since it is
 * built from them. The records only carry numbers: sums, averages and limits are computed
 * elsewhere, and nothing here checks that they agree.
 */
#pragma once
// The traffic records: the statistics report of "stats.get" and the quota status of "quota.get".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"
#include "proto/enum_count.hpp"

namespace orvane::proto {

enum class StatsPeriod : std::uint8_t { Daily, Weekly, Monthly };

struct StatsParams {
  StatsPeriod period = StatsPeriod::Daily;
};

struct QuotaInfo {
  std::uint64_t monthly_used = 0;
  // Empty means that no limit is held, and is written as null. That differs from 0, which is a
  // limit of zero bytes.
  std::optional<std::uint64_t> monthly_limit;
  std::uint64_t window_used = 0;
  std::optional<std::uint64_t> window_limit;
  std::uint32_t window_hours = 4;
  bool paused = false;

  bool operator==(const QuotaInfo&) const = default;
};

struct StatsBucket {
  // Kept as text. With four-digit years and two-digit months and days, comparing the strings also
  // orders the dates: "2024-09-30" sorts before "2024-10-01".
  std::string start;  // "%Y-%m-%d" of its first day
  std::uint64_t bytes = 0;
  std::uint32_t files = 0;
  std::uint64_t avg_speed = 0;

  bool operator==(const StatsBucket&) const = default;
};

struct StatsKey {
  std::string key;
  std::uint64_t bytes = 0;
  std::uint32_t files = 0;

  bool operator==(const StatsKey&) const = default;
};

// Has no equality operator, unlike its parts, so a comparison has to go member by member.
struct StatsReport {
  StatsPeriod period = StatsPeriod::Daily;
  std::vector<StatsBucket> buckets;  // oldest first
  std::uint64_t total_bytes = 0;
  std::uint32_t total_files = 0;
  std::uint64_t avg_speed = 0;
  std::vector<StatsKey> hosts;  // at most 10
  std::vector<StatsKey> categories;
  QuotaInfo quota;
};

}  // namespace orvane::proto

namespace orvane::json {

template <>
struct EnumNames<proto::StatsPeriod> {
  static constexpr std::array<std::string_view, 3> names{"daily", "weekly", "monthly"};
};
// A fourth period without its text fails to compile here.
static_assert(proto::names_every_enumerator<proto::StatsPeriod>(EnumNames<proto::StatsPeriod>::names));

template <>
struct RecordSpec<proto::StatsParams> {
  using P = proto::StatsParams;
  static constexpr std::string_view name = "StatsParams";
  static const auto& fields() {
    // A missing period means daily, so `{}` and null parameters both ask for the daily report. A
    // period given as null is still an error, because a default covers absence only.
    static const auto f = std::tuple{defaulted<&P::period>("period", proto::StatsPeriod::Daily)};
    return f;
  }
};

template <>
struct RecordSpec<proto::QuotaInfo> {
  using Q = proto::QuotaInfo;
  static constexpr std::string_view name = "QuotaInfo";
  static const auto& fields() {
    static const auto f = std::tuple{required<&Q::monthly_used>("monthly_used"), optional<&Q::monthly_limit>("monthly_limit"),
                                     required<&Q::window_used>("window_used"), optional<&Q::window_limit>("window_limit"),
                                     required<&Q::window_hours>("window_hours"), required<&Q::paused>("paused")};
    return f;
  }
};

template <>
struct RecordSpec<proto::StatsBucket> {
  using B = proto::StatsBucket;
  static constexpr std::string_view name = "StatsBucket";
  static const auto& fields() {
    static const auto f = std::tuple{required<&B::start>("start"), required<&B::bytes>("bytes"),
                                     required<&B::files>("files"), required<&B::avg_speed>("avg_speed")};
    return f;
  }
};

template <>
struct RecordSpec<proto::StatsKey> {
  using K = proto::StatsKey;
  static constexpr std::string_view name = "StatsKey";
  static const auto& fields() {
    static const auto f = std::tuple{required<&K::key>("key"), required<&K::bytes>("bytes"), required<&K::files>("files")};
    return f;
  }
};

template <>
struct RecordSpec<proto::StatsReport> {
  using R = proto::StatsReport;
  static constexpr std::string_view name = "StatsReport";
  static const auto& fields() {
    // Everything is required, the lists included: a report without traffic holds empty arrays, not
    // missing keys. `quota` is an object nested under its own key, so its members don't mix with
    // the report's.
    static const auto f = std::tuple{required<&R::period>("period"),         required<&R::buckets>("buckets"),
                                     required<&R::total_bytes>("total_bytes"), required<&R::total_files>("total_files"),
                                     required<&R::avg_speed>("avg_speed"),     required<&R::hosts>("hosts"),
                                     required<&R::categories>("categories"),   required<&R::quota>("quota")};
    return f;
  }
};

}  // namespace orvane::json
