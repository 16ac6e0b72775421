#pragma once
// The engine's database file: opening, migration to the current schema and the backup taken before
// an existing schema changes.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/db/schema.hpp"
#include "core/db/sqlite.hpp"
#include "proto/error.hpp"

namespace orvane::core {

// One connection for the whole engine; the manager guards it with its own mutex.
using Database = Connection;

// Opens or creates the file read-write (URI names allowed, no SQLite mutex), switches it to WAL and
// migrates it, taking the backup next to the file.
proto::Result<Database> open_database(const std::filesystem::path& path);

// Brings the schema to `kSchemaVersion`. With `backup` (the database file's path) an existing schema
// is copied to a free backup name first. All steps and the version row run in one transaction. On
// any error the connection is closed.
proto::Result<void> migrate_database(Database& db, std::optional<std::filesystem::path> backup);

// A compact copy of the whole database at `target`; SQLite refuses a target that is not empty.
proto::Result<void> backup_database(Database& db, const std::filesystem::path& target);

proto::Result<void> delete_schema_version(Database& db);

// The stored version; no row is version 0.
proto::Result<std::int64_t> read_schema_version(Database& db);

// `orvane.db` at version 3 gives `orvane.db.bak-v3`; when that name is taken (by a backup of an
// earlier attempt) the first free one of `.bak-v3.1`, `.bak-v3.2`, ... An existing file is never
// reused or overwritten.
proto::Result<std::filesystem::path> free_backup_path(const std::filesystem::path& db_path, std::int64_t version);

}  // namespace orvane::core
