#include "core/db/database.hpp"

#include <sqlite3.h>

#include "core/db/rows.hpp"
#include "core/db/transaction.hpp"
#include "platform/dirs.hpp"

#include <string>
#include <system_error>

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

proto::Result<void> run_steps_and_set_version(Database& db, std::int64_t from) {
  for (auto step = from + 1; step <= kSchemaVersion; ++step) {
    if (auto done = db.exec(kMigrationSteps[static_cast<std::size_t>(step - 1)]); !done) return done;
  }
  if (auto done = delete_schema_version(db); !done) return done;
  auto insert = db.prepare("INSERT INTO schema_version (version) VALUES (?1)");
  if (!insert) return std::unexpected(insert.error());
  if (auto bound = insert->bind_int64(1, kSchemaVersion); !bound) return bound;
  return insert->run();
}

// Any failure rolls back, so the file keeps its old schema.
proto::Result<void> migrate_in_transaction(Database& db, std::int64_t from) {
  return Transaction::run(db, TransactionKind::Deferred, [&] { return run_steps_and_set_version(db, from); });
}

proto::Result<void> migrate_open(Database& db, const std::optional<fs::path>& backup) {
  // Per connection, so on every open; the ON DELETE CASCADE clauses depend on it.
  if (auto on = db.exec("PRAGMA foreign_keys = ON"); !on) return on;
  if (auto made = db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);"); !made) return made;
  auto version = read_schema_version(db);
  if (!version) return std::unexpected(version.error());
  if (*version >= kSchemaVersion) return {};
  // A negative version is no schema we wrote; treat it like an empty file's.
  const std::int64_t from = *version > 0 ? *version : 0;

  if (backup && from > 0) {
    auto target = free_backup_path(*backup, from);
    if (!target) return std::unexpected(target.error());
    if (auto copied = backup_database(db, *target); !copied) return copied;
  }
  return migrate_in_transaction(db, from);
}

}  // namespace

namespace {

// The file and its journals hold addresses, cookies and form bodies: the user's alone. SQLite gives
// the journals the mode of the file, so narrowing the file before the first write covers new ones.
proto::Result<void> make_private(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    auto file = path;
    file += suffix;
    if (auto done = platform::make_private_file(file); !done) return std::unexpected(proto::EngineError::io(done.error()));
  }
  return {};
}

}  // namespace

proto::Result<Database> open_database(const fs::path& path) {
  auto db = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return db;
  if (auto narrowed = make_private(path); !narrowed) return std::unexpected(narrowed.error());
  if (auto wal = db->exec("PRAGMA journal_mode = WAL"); !wal) return std::unexpected(wal.error());
  // In WAL mode a commit then only appends to the log; the log is synced at checkpoints. A power
  // cut may lose the last commits but never the file's consistency, and a commit stops costing a
  // sync of its own (an add of a hundred downloads made a hundred).
  if (auto sync = db->exec("PRAGMA synchronous = NORMAL"); !sync) return std::unexpected(sync.error());
  if (auto narrowed = make_private(path); !narrowed) return std::unexpected(narrowed.error());
  if (auto migrated = migrate_database(*db, path); !migrated) return std::unexpected(migrated.error());
  return db;
}

proto::Result<void> migrate_database(Database& db, std::optional<fs::path> backup) {
  auto done = migrate_open(db, backup);
  if (!done) db.close();
  return done;
}

proto::Result<void> backup_database(Database& db, const fs::path& target) {
  auto vacuum = db.prepare("VACUUM INTO ?1");
  if (!vacuum) return std::unexpected(vacuum.error());
  if (auto bound = vacuum->bind_text(1, target.native()); !bound) return bound;
  if (auto done = vacuum->run(); !done) return done;
  if (auto narrowed = platform::make_private_file(target); !narrowed) return std::unexpected(proto::EngineError::io(narrowed.error()));
  return {};
}

proto::Result<void> delete_schema_version(Database& db) { return db.exec("DELETE FROM schema_version"); }

proto::Result<std::int64_t> read_schema_version(Database& db) {
  auto select = db.prepare("SELECT version FROM schema_version");
  if (!select) return std::unexpected(select.error());
  auto version = read_first_row(*select, [](const Statement& row) { return row.column_int64(0); });
  if (!version) return std::unexpected(version.error());
  return version->value_or(0);
}

proto::Result<fs::path> free_backup_path(const fs::path& db_path, std::int64_t version) {
  auto base = db_path;
  base.replace_extension("db.bak-v" + std::to_string(version));
  auto candidate = base;
  for (std::uint64_t n = 1;; ++n) {
    std::error_code ec;
    // symlink_status: a dangling link still takes the name.
    const auto status = fs::symlink_status(candidate, ec);
    if (status.type() == fs::file_type::not_found) return candidate;
    if (ec) return std::unexpected(proto::EngineError::io(ec));
    candidate = base;
    candidate += "." + std::to_string(n);
  }
}

}  // namespace orvane::core
