/*
 * Stores named crawl configurations as JSON text in one SQLite table and reads them back. Saving
 * trims the name, strips the password and writes the same name into both the row and the JSON;
 * listing turns each row back into a project. A run finds its project by that name, not by id,
 * when it stamps the start time. The SQL texts and the code around them agree by position: bound
 * values follow the ?n numbers, and row columns follow the SELECT list.
 */
#include "core/grabber/projects.hpp"

#include <sqlite3.h>

#include "base/json/json.hpp"
#include "base/unicode.hpp"
#include "core/db/rows.hpp"

namespace orvane::core::grabber {
namespace {

using proto::EngineError;
using proto::Result;

constexpr std::string_view kUpdate = "UPDATE grabber_projects SET name=?2, config_json=?3 WHERE id=?1";
constexpr std::string_view kInsert = "INSERT INTO grabber_projects (name, config_json) VALUES (?1, ?2)";
constexpr std::string_view kList = "SELECT id, name, config_json, last_run_at FROM grabber_projects ORDER BY name";
constexpr std::string_view kDelete = "DELETE FROM grabber_projects WHERE id=?1";
constexpr std::string_view kStamp = "UPDATE grabber_projects SET last_run_at=?2 WHERE name=?1";

// A stored text that is not a configuration lists as the default one.
proto::GrabberConfig config_from_text(const std::string& text) {
  auto value = json::parse(text);
  if (!value) return {};
  // Text that is JSON but not this record also falls back to the default, so one damaged
  // configuration does not fail the whole list. A column that cannot be read does fail it.
  auto config = json::read_record<proto::GrabberConfig>(*value);
  return config ? std::move(*config) : proto::GrabberConfig{};
}

Result<proto::GrabberProject> grabber_project_from_row(const Statement& row) {
  auto id = row.column_int64(0);
  if (!id) return std::unexpected(id.error());
  auto name = row.column_text(1);
  if (!name) return std::unexpected(name.error());
  auto config = row.column_text(2);
  if (!config) return std::unexpected(config.error());
  // Null for a project that has never been run, as an insert leaves last_run_at out.
  auto last = row.column_optional_int64(3);
  if (!last) return std::unexpected(last.error());
  return proto::GrabberProject{*id, std::move(*name), config_from_text(*config), *last};
}

}  // namespace

std::string grabber_config_to_json(const proto::GrabberConfig& config) { return json::to_json_text(config); }

Result<std::int64_t> save_grabber_project(Database& db, const proto::GrabberProjectSaveParams& params) {
  const std::string name(base::trim(params.name));
  if (name.empty()) return std::unexpected(EngineError::invalid("the project needs a name"));
  proto::GrabberConfig stored = params.config;
  stored.password.reset();
  // start_grab stamps by the name inside the configuration, so it has to equal the row's trimmed
  // name: " Docs " is stored as "Docs" in both places.
  stored.name = name;
  const std::string text = grabber_config_to_json(stored);
  if (params.id) {
    const BoundValue values[] = {*params.id, name, text};
    if (auto done = execute(db, kUpdate, values); !done) return std::unexpected(done.error());
    // SQLite counts a matched row as changed even when the new values equal the old, so zero means
    // that the id does not exist.
    if (db.changes() == 0) return std::unexpected(EngineError::not_found(std::to_string(*params.id)));
    return *params.id;
  }
  const BoundValue values[] = {name, text};
  if (auto done = execute(db, kInsert, values); !done) return std::unexpected(done.error());
  // The row id belongs to the connection's latest insert, so the caller's lock must last until it
  // is read.
  return sqlite3_last_insert_rowid(db.handle());
}

Result<std::vector<proto::GrabberProject>> list_grabber_projects(Database& db) {
  auto stmt = db.prepare(kList);
  if (!stmt) return std::unexpected(stmt.error());
  return read_rows(*stmt, &grabber_project_from_row);
}

Result<void> delete_grabber_project(Database& db, std::int64_t id) {
  const BoundValue values[] = {id};
  // An id that does not exist deletes nothing and still succeeds.
  return execute(db, kDelete, values);
}

Result<void> stamp_grabber_project(Database& db, std::string_view name, std::int64_t unix_ms) {
  const BoundValue values[] = {std::string(name), unix_ms};
  return execute(db, kStamp, values);
}

}  // namespace orvane::core::grabber
