#pragma once
// Connection caps per host that a server taught us (429/503 under many connections), kept for
// seven days; fixed rows (learned = 0) never expire and are never changed here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/database.hpp"

namespace orvane::core::net {

inline constexpr std::int64_t kHostLimitWindow = 604800;  // seconds

// The host of an absolute address with ASCII letters lower-cased; none without one.
std::optional<std::string> host_key(std::string_view url);

// The caller holds the database lock; `now` is Unix seconds. Errors and NULL counts give none.
std::optional<std::uint32_t> learned_host_limit(Database& db, std::string_view url, std::int64_t now);
// Keeps the smaller of a fresh count and `count`, or `count` once the old one expired.
void remember_host_limit(Database& db, std::string_view url, std::uint32_t count, std::int64_t now);

}  // namespace orvane::core::net
