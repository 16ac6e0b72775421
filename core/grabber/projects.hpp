#pragma once
// Saved grabber configurations (`grabber_projects`). The caller holds the database lock around each
// call. A stored configuration never holds a password.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/database.hpp"
#include "proto/error.hpp"
#include "proto/grabber_records.hpp"

namespace orvane::core::grabber {

// Compact JSON, the 15 fields in order, null for what is absent.
std::string grabber_config_to_json(const proto::GrabberConfig& config);

proto::Result<std::int64_t> save_grabber_project(Database& db, const proto::GrabberProjectSaveParams& params);
proto::Result<std::vector<proto::GrabberProject>> list_grabber_projects(Database& db);
proto::Result<void> delete_grabber_project(Database& db, std::int64_t id);
// Stamps every project of that name with the start of a run.
proto::Result<void> stamp_grabber_project(Database& db, std::string_view name, std::int64_t unix_ms);

}  // namespace orvane::core::grabber
