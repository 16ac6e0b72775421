#pragma once
// Traffic statistics per local calendar day: bytes received and active seconds from the speed loop
// (`stats_daily`), finished files by host and by category (`stats_breakdown`), and the report of
// "stats.get" over 30 days, 12 Monday weeks or 12 months.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/quota/host.hpp"
#include "proto/stats_records.hpp"

namespace orvane::core {

// One second of traffic on today's row; nothing for 0, failures ignored.
void add_stats_bytes(TrafficHost& host, std::uint64_t bytes);
// A finished download on today's row and under its host and category; failures ignored.
void count_finished_file(TrafficHost& host, const std::string& id);
// The same, with `also` (the completion's own write) in the same commit after the counters. The
// result is `also`'s, or the commit's failure, which leaves none of it; the counters alone stay best
// effort. A download that is gone still runs `also`.
proto::Result<void> count_finished_file(TrafficHost& host, const std::string& id,
                                        const std::function<proto::Result<void>(Database&)>& also);
// The counters of a finished file on the day of `unix_seconds`, inside the caller's transaction;
// failures ignored.
void count_finished_row(Database& db, std::int64_t unix_seconds, const proto::Download& download);
// The host a finished file counts under: without leading "www." and in lower case; none without one.
std::optional<std::string> stats_host_key(std::string_view url);
// The first day of each bucket of `period` ending today, oldest first.
std::vector<std::string> stats_bucket_starts(proto::StatsPeriod period, std::int64_t now);
proto::Result<proto::StatsReport> stats_report(TrafficHost& host, proto::StatsPeriod period);

}  // namespace orvane::core
