#pragma once
// When schedules apply and start, on the local wall clock of base/time.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/time.hpp"
#include "proto/queue_params.hpp"

namespace orvane::core {

// The schedule applies on this local day: its one date, or else its weekday bit.
bool schedule_applies(const proto::Schedule& schedule, const base::LocalMinute& day);

// The earliest start of the enabled schedules after `now` (Unix seconds) within today and the
// seven days after, as Unix seconds.
std::optional<std::int64_t> next_scheduled_start(const std::vector<proto::Schedule>& schedules, std::int64_t now);

}  // namespace orvane::core
