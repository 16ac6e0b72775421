/*
 * Checks the database layer against real SQLite files, from opening and migrating a database up to
 * cached table reads. Older databases are built by the external sqlite3 tool, opened or migrated
 * through the engine's own functions, and then inspected with small helpers that talk to the
 * SQLite C API directly instead of the tested statement wrapper. The later groups cover foreign
 * keys, column reads, statement reuse, transactions, row loops and the table memo. Many tests are
 * tables of cases run in a loop, with a label added to failure messages. Tests work in a temporary
 * directory or an in-memory database, so they share no data with each other.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/db/database.hpp"
#include "core/db/rows.hpp"
#include "core/db/schema.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/table_memo.hpp"
#include "core/db/transaction.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text.hpp"

// POSIX leaves the declaration of this variable to the program. It is passed on below so that the
// child process gets the same environment as the test.
extern char** environ;

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

using orvane::test::TempDir;

// Runs the sqlite3 tool on `db` with one SQL argument, from an argument vector (no shell).
int run_sqlite3(const fs::path& db, const std::string& sql) {
  // With -bail the tool stops at the first SQL error and exits with a non-zero status, so a
  // half-built database is noticed.
  std::vector<std::string> args{"sqlite3", "-batch", "-bail", db.string(), sql};
  // These pointers refer to the strings' own buffers, so args must neither change nor go away
  // before the spawn call has returned. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns an error number directly, and anything but 0 means that no child was
  // started, so there is nothing to wait for.
  if (::posix_spawnp(&pid, "sqlite3", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal has no exit status and is reported as -1, so 0 stands for a normal,
  // successful exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ASSERT_EQ returns from the function it stands in, which must therefore return void. A failure is
// recorded and ends this helper, while the calling test goes on to its next line.
void build_with_cli(const fs::path& db, const std::string& sql) { ASSERT_EQ(run_sqlite3(db, sql), 0) << sql; }

// Entry i of kMigrationSteps leads from version i to version i + 1, so version 3 joins entries 0,
// 1 and 2. The version must not exceed the number of steps, since the index is not checked.
std::string steps_up_to(std::int64_t version) {
  std::string sql;
  for (std::int64_t i = 0; i < version; ++i) sql += kMigrationSteps[static_cast<std::size_t>(i)];
  return sql;
}

// A database as an engine of that version left it (the version table comes first, made on open),
// built by the sqlite3 tool.
std::string versioned_db_sql(std::int64_t version) {
  // The order counts for the comparison with the golden schema: schema_dump lists objects in the
  // order of their creation, so making the version table after the steps would change the dump.
  return "CREATE TABLE schema_version (version INTEGER NOT NULL);" + steps_up_to(version) +
         "INSERT INTO schema_version (version) VALUES (" + std::to_string(version) + ");";
}

// These rows fit the columns of a version 3 database. The binary body and the rule are looked for
// again after the migration, to show that existing data comes through it.
const std::string kV3Rows =
    "INSERT INTO downloads (id, url, filename, dir, state, added_at, post_body, post_type) VALUES "
    "('d1', 'https://example.org/a.zip', 'a.zip', '/dl', 'completed', 1000, X'6B3D76', "
    "'application/x-www-form-urlencoded');"
    "INSERT INTO category_rules (category_id, type, value, sort) VALUES (5, 'domain', 'example.org', 0);";

// Opens the file without migrating it, so a test can look at an old database or a backup as it is.
// The create flag is left out, so a missing file is a failure and not a new empty database. On
// failure the caller gets a closed connection and the test is marked as failed.
Connection open_raw(const fs::path& path) {
  auto db = Connection::open(path, SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().display());
  return db ? std::move(*db) : Connection{};
}

// First column of every row as SQLite renders it as text ("NULL" for NULL), for compact checks.
std::vector<std::string> texts(Connection& db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* raw = nullptr;
  // The length -1 tells SQLite to read the text up to its terminating zero. When the statement
  // does not compile, raw stays null and the function returns an empty list after recording the
  // failure.
  EXPECT_EQ(sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &raw, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db.handle());
  // Finalizes the statement on every way out. An unfinished one could keep a table locked for the
  // test's next statement.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> st(raw, &sqlite3_finalize);
  if (!st) return out;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    // SQLite owns this text and may release it at the next step, so it is copied into the result
    // at once. A null pointer here means an SQL NULL, which cannot be told apart afterwards from
    // the text 'NULL'.
    const auto* text = sqlite3_column_text(st.get(), 0);
    out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
  }
  // The loop also ends on an error, so the last code is checked: anything but SQLITE_DONE means
  // that rows may be missing from the list.
  EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db.handle());
  return out;
}

// Gives the names in table order. ALTER TABLE ADD COLUMN appends, so back() is the column added
// last, which several tests rely on. The table name goes into the SQL text unescaped and must be a
// plain name.
std::vector<std::string> columns_of(Connection& db, const std::string& table) {
  return texts(db, "SELECT name FROM pragma_table_info('" + table + "')");
}

// Yields -1 unless the query gave exactly one row, so a failed query cannot pass for a count of 0.
// The value must be a number, because std::stoll throws on text such as "NULL".
std::int64_t count(Connection& db, const std::string& sql) {
  auto v = texts(db, sql);
  return v.size() == 1 ? std::stoll(v[0]) : -1;
}

// Indexes that SQLite makes by itself have no SQL text and are left out. The rest follows in order
// of creation, with a semicolon and a newline after each statement, which is the form the golden
// file must have.
std::string schema_dump(Connection& db) {
  std::string out;
  for (const auto& sql : texts(db, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid"))
    out += sql + ";\n";
  return out;
}

// The file name follows kSchemaVersion, so raising the version calls for a new golden file. A file
// that cannot be opened gives an empty string, which the caller has to check for.
std::string golden_schema() {
  const auto name = "schema-v" + std::to_string(kSchemaVersion) + ".sql";
  std::ifstream in(fs::path(ORVANE_TEST_DATA) / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Picks by name alone, so directories and links count too. The result is a set, so the order in
// which the file system lists its entries does not matter.
std::set<std::string> backups_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& name : files_in(dir))
    if (name.find(".bak-v") != std::string::npos) out.insert(name);
  return out;
}

// The stream is a temporary that is flushed and closed at the end of the statement, so the content
// is on file before the next call opens it.
void write_file(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

using orvane::test::read_file;

// ---- migrations ----

struct MigrationCase {
  std::string label;
  std::optional<std::string> existing_sql;  // none: no file at all
  // The complete set of backup names expected after opening. An empty set means that no backup may
  // be made.
  std::set<std::string> backups;
};

// Compares the stored SQL text and not just the tables' meaning, so a migrated database and a new
// one must agree down to the spelling and the order of creation.
TEST(Migration, EveryStartingPointEndsAtTheGoldenSchema) {
  // A backup is expected just where a version row exists: a missing file or an empty version table
  // holds no older state to keep.
  const std::vector<MigrationCase> cases{
      {"missing file", std::nullopt, {}},
      {"schema_version without a row", "CREATE TABLE schema_version (version INTEGER NOT NULL);", {}},
      {"version 1", versioned_db_sql(1), {"orvane.db.bak-v1"}},
      {"version 3", versioned_db_sql(3), {"orvane.db.bak-v3"}},
      {"version 7", versioned_db_sql(7), {"orvane.db.bak-v7"}},
      {"version 10", versioned_db_sql(10), {"orvane.db.bak-v10"}},
  };
  const auto golden = golden_schema();
  // An unreadable golden file stops the test here, instead of showing up as a schema mismatch in
  // every case.
  ASSERT_FALSE(golden.empty());
  for (const auto& c : cases) {
    // A new directory for each case, since a backup left by one case would otherwise show up in
    // the set checked by the next.
    TempDir dir;
    const auto path = dir.path() / "orvane.db";
    if (c.existing_sql) build_with_cli(path, *c.existing_sql);
    auto db = open_database(path);
    ASSERT_TRUE(db.has_value()) << c.label << ": " << db.error().display();
    EXPECT_EQ(schema_dump(*db), golden) << c.label;
    EXPECT_EQ(texts(*db, "SELECT version FROM schema_version"),
              std::vector<std::string>{std::to_string(kSchemaVersion)})
        << c.label;
    EXPECT_EQ(backups_in(dir.path()), c.backups) << c.label;
  }
}

// Opening a path with no file must also put in the built-in categories and the main queue, and set
// up the connection.
TEST(Migration, NewFileIsSeeded) {
  TempDir dir;
  auto db = open_database(dir.path() / "orvane.db");
  ASSERT_TRUE(db.has_value()) << db.error().display();
  // Joining with || gives NULL as soon as one part is NULL, so the nullable columns are tested
  // with IS NULL instead of being joined. The final "11" is those two tests side by side: color is
  // NULL and dir is NULL.
  EXPECT_EQ(
      texts(*db,
            "SELECT id || '|' || name || '|' || icon || '|' || extensions || '|' || sort || '|' || builtin || '|' ||"
            " (color IS NULL) || (dir IS NULL) FROM categories ORDER BY id"),
      (std::vector<std::string>{
          "1|video|film|mp4 mkv avi mov wmv flv webm m4v mpg mpeg 3gp ts|1|1|11",
          "2|music|music|mp3 m4a aac flac wav ogg opus wma|2|1|11",
          "3|documents|file-text|pdf doc docx xls xlsx ppt pptx odt ods txt rtf epub csv|3|1|11",
          "4|programs|app-window|exe msi apk dmg pkg deb rpm appimage msix|4|1|11",
          "5|compressed|file-archive|zip rar 7z tar gz bz2 xz zst iso|5|1|11",
          "6|images|image|jpg jpeg png gif webp svg bmp tif tiff heic avif|6|1|11",
          "7|other|file||99|1|11",
      }));
  EXPECT_EQ(texts(*db,
                  "SELECT id || '|' || name || '|' || concurrency || '|' || on_finish || '|' || builtin || '|' ||"
                  " (speed_limit IS NULL) || (on_finish_cmd IS NULL) FROM queues"),
            std::vector<std::string>{"1|main|3|none|1|11"});
  // The journal mode is stored in the file, while foreign key checks are a setting of the
  // connection and off by default in SQLite. Both are therefore read through the connection that
  // open_database returned.
  EXPECT_EQ(texts(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(texts(*db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
}

TEST(Migration, FromVersion3KeepsRowsAndTakesBackup) {
  TempDir dir;
  const auto path = dir.path() / "orvane.db";
  build_with_cli(path, versioned_db_sql(3) + kV3Rows);
  {
    // The inner block closes the migrated database before the backup is examined.
    auto db = open_database(path);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    const auto cols = columns_of(*db, "downloads");
    // The first two columns already exist at version 3 and must survive; the others have to come
    // from later steps.
    for (const auto* name : {"post_body", "post_type", "proxy", "sync", "synced_at", "mirrors", "torrent_files"})
      EXPECT_NE(std::find(cols.begin(), cols.end(), name), cols.end()) << name;
    EXPECT_EQ(columns_of(*db, "stats_daily").back(), "active_secs");
    // Shows what the new columns hold for a row older than they are: "d1|6B3D76|0|1" means an
    // unchanged body, sync at 0 and proxy at NULL.
    EXPECT_EQ(texts(*db, "SELECT id || '|' || hex(post_body) || '|' || sync || '|' || (proxy IS NULL) FROM downloads"),
              std::vector<std::string>{"d1|6B3D76|0|1"});
    EXPECT_EQ(count(*db, "SELECT count(*) FROM category_rules"), 1);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM categories"), 7);  // not seeded twice
  }
  // The backup is the old file as it was: version 3, the row, none of the later columns.
  const auto backup = dir.path() / "orvane.db.bak-v3";
  ASSERT_TRUE(fs::exists(backup));
  auto old = open_raw(backup);
  EXPECT_EQ(texts(old, "SELECT version FROM schema_version"), std::vector<std::string>{"3"});
  EXPECT_EQ(texts(old, "SELECT id FROM downloads"), std::vector<std::string>{"d1"});
  const auto old_cols = columns_of(old, "downloads");
  // Later columns would be appended after post_type, so finding it last shows that the copy was
  // taken before the first step ran.
  EXPECT_EQ(old_cols.back(), "post_type");
}

// The stored number alone decides whether anything is done. These files carry a current or higher
// version but none of the real tables, so a step or a seeding that ran by mistake would leave
// tables behind.
TEST(Migration, CurrentOrNewerVersionIsLeftAlone) {
  // The first two values are the edge itself and one past it; the third is well beyond.
  for (const std::int64_t version : {kSchemaVersion, kSchemaVersion + 1, std::int64_t{42}}) {
    TempDir dir;
    const auto path = dir.path() / "orvane.db";
    build_with_cli(path,
                   "CREATE TABLE schema_version (version INTEGER NOT NULL);"
                   "INSERT INTO schema_version VALUES (" +
                       std::to_string(version) +
                       ");"
                       "CREATE TABLE marker (x);");
    auto db = open_database(path);
    ASSERT_TRUE(db.has_value()) << version << ": " << db.error().display();
    EXPECT_EQ(texts(*db, "SELECT name FROM sqlite_master ORDER BY name"),
              (std::vector<std::string>{"marker", "schema_version"}))
        << version;
    EXPECT_EQ(texts(*db, "SELECT version FROM schema_version"), std::vector<std::string>{std::to_string(version)});
    EXPECT_TRUE(backups_in(dir.path()).empty()) << version;
  }
}

// Seeding belongs to the creation of a database and not to each opening, so a user's deletions
// must last.
TEST(Migration, ReopeningChangesNothing) {
  TempDir dir;
  const auto path = dir.path() / "orvane.db";
  {
    auto db = open_database(path);
    ASSERT_TRUE(db.has_value());
    // Removes one of the seven seeded categories. If the next opening seeded again, the count of 6
    // checked below would not hold.
    ASSERT_TRUE(db->exec("DELETE FROM categories WHERE id = 6; INSERT INTO settings VALUES ('k', '1');"));
  }
  auto db = open_database(path);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_EQ(count(*db, "SELECT count(*) FROM categories"), 6);
  EXPECT_EQ(texts(*db, "SELECT value FROM settings"), std::vector<std::string>{"1"});
  EXPECT_TRUE(backups_in(dir.path()).empty());
}

// An earlier attempt's backup must not block the start: the new backup takes the next free name and
// the old files stay byte for byte.
TEST(Migration, LeftoverBackupGetsTheNextFreeName) {
  struct Case {
    std::string label;
    // Names already taken before the migration starts. All of them get the same content within one
    // case.
    std::vector<std::string> leftovers;
    std::string expected;
  };
  // The search starts at the plain name and then tries .1, .2 and so on. With only .1 taken, the
  // plain name is free and is used; a name with another version number does not count as taken.
  const std::vector<Case> cases{
      {"first attempt", {}, "orvane.db.bak-v3"},
      {"one leftover", {"orvane.db.bak-v3"}, "orvane.db.bak-v3.1"},
      {"two leftovers", {"orvane.db.bak-v3", "orvane.db.bak-v3.1"}, "orvane.db.bak-v3.2"},
      {"base name free again", {"orvane.db.bak-v3.1"}, "orvane.db.bak-v3"},
      {"empty leftover is kept too", {"orvane.db.bak-v3"}, "orvane.db.bak-v3.1"},
      {"other version's backup is no clash", {"orvane.db.bak-v2"}, "orvane.db.bak-v3"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "orvane.db";
    build_with_cli(path, versioned_db_sql(3) + kV3Rows);
    // The label selects the content here: one that begins with "empty" makes files of zero length.
    // Rewording that label would change what the case tests.
    const std::string content = c.label.starts_with("empty") ? "" : "leftover " + c.label;
    for (const auto& name : c.leftovers) write_file(dir.path() / name, content);

    auto db = open_database(path);
    ASSERT_TRUE(db.has_value()) << c.label << ": " << db.error().display();
    // Finding a late column shows that the migration ran through and was not merely let off by the
    // leftover.
    EXPECT_EQ(count(*db, "SELECT count(*) FROM pragma_table_info('downloads') WHERE name = 'torrent_files'"), 1);
    for (const auto& name : c.leftovers) EXPECT_EQ(read_file(dir.path() / name), content) << c.label << " " << name;
    // The leftovers hold plain text or nothing, so reading version 3 from this name shows that a
    // real backup was written there.
    auto fresh = open_raw(dir.path() / c.expected);
    EXPECT_EQ(texts(fresh, "SELECT version FROM schema_version"), std::vector<std::string>{"3"}) << c.label;
  }
}

// A name counts as taken whatever kind of entry holds it, so the first free one here is .2.
TEST(Migration, LeftoverDirectoryOrLinkAlsoTakesTheName) {
  TempDir dir;
  const auto path = dir.path() / "orvane.db";
  build_with_cli(path, versioned_db_sql(3));
  fs::create_directory(dir.path() / "orvane.db.bak-v3");
  // The link points to nothing. A check that follows links would call this name free, and writing
  // to it would create the target file.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "orvane.db.bak-v3.1");
  auto db = open_database(path);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "orvane.db.bak-v3.2"));
  // Had the backup been written through the link, this file would now exist.
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

// A step that fails after earlier steps ran rolls all of them back, keeps the version and the backup,
// and closes the connection.
TEST(Migration, FailedStepLeavesNoTrace) {
  TempDir dir;
  const auto path = dir.path() / "orvane.db";
  // Step 7 adds `mirrors`; a column of that name already there makes it fail after steps 4 to 6.
  build_with_cli(path, versioned_db_sql(3) + kV3Rows + "ALTER TABLE downloads ADD COLUMN mirrors TEXT;");
  // Migrates through migrate_database and not open_database, so the test keeps the connection and
  // can see afterwards that it was closed.
  auto db = open_raw(path);
  auto migrated = migrate_database(db, path);
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().kind(), proto::ErrorKind::Db);
  EXPECT_EQ(migrated.error().text(), "duplicate column name: mirrors");
  EXPECT_FALSE(db.is_open());

  // The failed migration closed the first connection, so the state on disk is read through a new
  // one.
  auto after = open_raw(path);
  EXPECT_EQ(texts(after, "SELECT version FROM schema_version"), std::vector<std::string>{"3"});
  // This is the column the test itself added. It is still the last one, so nothing was appended
  // after it.
  EXPECT_EQ(columns_of(after, "downloads").back(), "mirrors");
  // Neither column may remain, although steps before the failing one had already run inside the
  // same transaction.
  EXPECT_EQ(count(after, "SELECT count(*) FROM pragma_table_info('downloads') WHERE name IN ('proxy', 'sync')"), 0);
  EXPECT_EQ(count(after, "SELECT count(*) FROM sqlite_master WHERE name = 'stats_breakdown'"), 0);
  EXPECT_EQ(texts(after, "SELECT id FROM downloads"), std::vector<std::string>{"d1"});
  EXPECT_EQ(backups_in(dir.path()), std::set<std::string>{"orvane.db.bak-v3"});
}

TEST(Migration, FailedBackupChangesNothing) {
  TempDir dir;
  const auto path = dir.path() / "orvane.db";
  build_with_cli(path, versioned_db_sql(3));
  auto db = open_raw(path);
  // The connection is open on the real file, while the path given for the backup lies in a folder
  // that does not exist. Only the backup can fail this way, and it must fail before any step has
  // run.
  auto migrated = migrate_database(db, dir.path() / "missing" / "orvane.db");
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().kind(), proto::ErrorKind::Db);
  EXPECT_FALSE(db.is_open());

  auto after = open_raw(path);
  EXPECT_EQ(texts(after, "SELECT version FROM schema_version"), std::vector<std::string>{"3"});
  EXPECT_EQ(count(after, "SELECT count(*) FROM pragma_table_info('downloads') WHERE name = 'proxy'"), 0);
}

// The backup path is optional, and leaving it out must skip the copy but still bring the schema to
// the current version.
TEST(Migration, WithoutBackupPathNoBackupIsTaken) {
  TempDir dir;
  const auto path = dir.path() / "orvane.db";
  build_with_cli(path, versioned_db_sql(3));
  auto db = open_raw(path);
  ASSERT_TRUE(migrate_database(db, std::nullopt));
  EXPECT_EQ(texts(db, "SELECT version FROM schema_version"), std::vector<std::string>{std::to_string(kSchemaVersion)});
  EXPECT_TRUE(backups_in(dir.path()).empty());
}

// A path that cannot be used must come back as an error value with SQLite's own message, not as an
// open connection.
TEST(Database, UnusableFileIsAnError) {
  struct Case {
    std::string label;
    // Prepares the bad state inside the given directory and returns the path to open.
    std::function<fs::path(const fs::path&)> make;
    std::string text;
  };
  const std::vector<Case> cases{
      {"not a database",
       [](const fs::path& d) {
         // The file has content on purpose: SQLite treats a file of zero length as a new, empty
         // database and would report no error.
         write_file(d / "orvane.db", std::string(4096, 'x'));
         return d / "orvane.db";
       },
       "file is not a database"},
      {"a directory",
       [](const fs::path& d) {
         fs::create_directory(d / "orvane.db");
         return d / "orvane.db";
       },
       "unable to open database file"},
      {"missing folder", [](const fs::path& d) { return d / "no" / "orvane.db"; }, "unable to open database file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto db = open_database(c.make(dir.path()));
    ASSERT_FALSE(db.has_value()) << c.label;
    // Compares the complete error value with one built by EngineError::db, not just the text.
    EXPECT_EQ(db.error(), proto::EngineError::db(c.text)) << c.label;
  }
}

// ---- foreign keys ----

TEST(Database, ForeignKeysCascadeOrRefuse) {
  struct Case {
    std::string label;
    std::string setup;
    std::string del;
    // None means that the statement must succeed.
    std::optional<std::string> error;
    std::string check;  // a count after the delete
    std::int64_t expected;
  };
  // Refers to category 8 and queue 2, neither of which is seeded. A case has to insert both first,
  // and the last case leaves them out to get the refusal.
  const std::string download =
      "INSERT INTO downloads (id, url, filename, dir, state, added_at, category_id, queue_id) "
      "VALUES ('d', 'https://e.example/f', 'f', '/dl', 'queued', 1, 8, 2);";
  // The first case has three schedules, two on queue 2 and one on the seeded queue 1, so deleting
  // queue 2 leaves 1. The rules work the same way: two of three belong to category 3, so 1
  // remains. The leftover row shows that the cascade takes no more than it should. The last case
  // uses the delete slot for an insert.
  const std::vector<Case> cases{
      {"queue takes its schedules",
       "INSERT INTO queues (id, name) VALUES (2, 'night');"
       "INSERT INTO schedules (queue_id, start_time) VALUES (2, '01:00'), (2, '02:00'), (1, '03:00');",
       "DELETE FROM queues WHERE id = 2", std::nullopt, "SELECT count(*) FROM schedules", 1},
      {"category takes its rules",
       "INSERT INTO category_rules (category_id, type, value, sort) VALUES (3, 'mime', 'application/pdf', 0),"
       " (3, 'domain', 'docs.example', 1), (1, 'domain', 'video.example', 0);",
       "DELETE FROM categories WHERE id = 3", std::nullopt, "SELECT count(*) FROM category_rules", 1},
      {"download takes its segments",
       "INSERT INTO queues (id, name) VALUES (2, 'night'); INSERT INTO categories (id, name) VALUES (8, 'x');" +
           download +
           "INSERT INTO segments (download_id, idx, start, \"end\") VALUES ('d', 0, 0, 9), ('d', 1, 10, 19);",
       "DELETE FROM downloads WHERE id = 'd'", std::nullopt, "SELECT count(*) FROM segments", 0},
      {"category still used by a download",
       "INSERT INTO queues (id, name) VALUES (2, 'night'); INSERT INTO categories (id, name) VALUES (8, 'x');" +
           download,
       "DELETE FROM categories WHERE id = 8", "FOREIGN KEY constraint failed",
       "SELECT count(*) FROM categories WHERE id = 8", 1},
      {"queue still used by a download",
       "INSERT INTO queues (id, name) VALUES (2, 'night'); INSERT INTO categories (id, name) VALUES (8, 'x');" +
           download,
       "DELETE FROM queues WHERE id = 2", "FOREIGN KEY constraint failed", "SELECT count(*) FROM queues WHERE id = 2",
       1},
      {"download pointing nowhere", "", download, "FOREIGN KEY constraint failed", "SELECT count(*) FROM downloads", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto db = open_database(dir.path() / "orvane.db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec(c.setup)) << c.label;
    auto deleted = db->exec(c.del);
    if (c.error) {
      ASSERT_FALSE(deleted.has_value()) << c.label;
      EXPECT_EQ(deleted.error(), proto::EngineError::db(*c.error)) << c.label;
    } else {
      EXPECT_TRUE(deleted.has_value()) << c.label << ": " << deleted.error().display();
    }
    // Checked after refused statements too, where the count shows that the row is still there, or
    // never got in.
    EXPECT_EQ(count(*db, c.check), c.expected) << c.label;
  }
}

// ---- the SQLite layer ----

TEST(DbSqlite, ColumnReadsCheckStorageClass) {
  // Selects the reader that the switch below calls on the value.
  enum class Read { Text, OptionalText, Int64, Int32, OptionalInt64 };
  struct Case {
    std::string expr;
    Read read;
    std::string expected;  // the value as text, "none", or the start of the error text
  };
  // CAST turns bytes into text without checking them, which is how invalid UTF-8 gets into a
  // column here; the bytes FF and C0 never occur in valid UTF-8. The 32-bit cases sit on both
  // edges: 2147483647 passes and 2147483648 is refused instead of being cut down. NULL is an error
  // for the plain readers and "none" for the optional ones.
  const std::vector<Case> cases{
      {"'abc'", Read::Text, "abc"},
      {"''", Read::Text, ""},
      {"NULL", Read::Text, "invalid column type null"},
      {"42", Read::Text, "invalid column type integer"},
      {"X'41'", Read::Text, "invalid column type blob"},
      {"CAST(X'FF' AS TEXT)", Read::Text, "invalid UTF-8 text"},
      {"CAST(X'C3A9' AS TEXT)", Read::Text, "\xC3\xA9"},
      {"NULL", Read::OptionalText, "none"},
      {"1.5", Read::OptionalText, "invalid column type real"},
      {"CAST(X'C0AF' AS TEXT)", Read::OptionalText, "invalid UTF-8 text"},
      {"-9223372036854775808", Read::Int64, "-9223372036854775808"},
      {"'7'", Read::Int64, "invalid column type text"},
      {"7.0", Read::Int64, "invalid column type real"},
      {"NULL", Read::Int64, "invalid column type null"},
      {"2147483647", Read::Int32, "2147483647"},
      {"-2147483648", Read::Int32, "-2147483648"},
      {"2147483648", Read::Int32, "integral value out of range 2147483648"},
      {"-2147483649", Read::Int32, "integral value out of range -2147483649"},
      {"NULL", Read::OptionalInt64, "none"},
      {"'x'", Read::OptionalInt64, "invalid column type text"},
  };
  auto db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  for (const auto& c : cases) {
    // The alias fixes the column name, so the place named in an error text is the same for every
    // expression.
    auto st = db->prepare("SELECT " + c.expr + " AS v");
    ASSERT_TRUE(st.has_value()) << c.expr;
    ASSERT_EQ(st->step(), proto::Result<bool>(true)) << c.expr;
    std::string got;
    // Brings both outcomes into one string: the formatted value on success, the error text
    // otherwise. This lets one table hold values and errors alike.
    auto show = [&](const auto& result, auto format) { got = result ? format(*result) : result.error().text(); };
    auto as_text = [](const std::string& s) { return s; };
    auto as_number = [](auto n) { return std::to_string(n); };
    // Wraps a formatter so that it accepts an optional: a value goes to the inner formatter and an
    // empty one becomes "none".
    auto maybe = [](auto f) { return [f](const auto& o) { return o ? f(*o) : std::string("none"); }; };
    switch (c.read) {
      case Read::Text:
        show(st->column_text(0), as_text);
        break;
      case Read::OptionalText:
        show(st->column_optional_text(0), maybe(as_text));
        break;
      case Read::Int64:
        show(st->column_int64(0), as_number);
        break;
      case Read::Int32:
        show(st->column_int32(0), as_number);
        break;
      case Read::OptionalInt64:
        show(st->column_optional_int64(0), maybe(as_number));
        break;
    }
    // Error texts go on after the listed start, so only the beginning is compared. A value that
    // reads correctly equals the expected text in full and skips the check below.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.expr << ": got \"" << got << "\"";
    if (got != c.expected) {
      EXPECT_NE(got.find("at index 0 (v)"), std::string::npos) << "errors name the column: " << got;
    }
  }
}

TEST(DbSqlite, StatementShapeMistakesAreErrors) {
  auto db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  // A second statement would be dropped silently by SQLite.
  auto two = db->prepare("SELECT 1; DELETE FROM nothing");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().kind(), proto::ErrorKind::Db);
  // Text after the first semicolon is acceptable as long as it holds no further statement.
  EXPECT_TRUE(db->prepare("SELECT 1; -- trailing comment\n"));

  // The statement takes two parameters and gets one value. SQLite would treat the missing one as
  // NULL, so the count has to be compared when binding.
  auto st = db->prepare("SELECT ?1 + ?2");
  ASSERT_TRUE(st.has_value());
  const std::vector<BoundValue> one{std::int64_t{1}};
  auto bound = st->bind_all(one);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().text(), "wrong number of parameters: 1 given, the statement takes 2");

  // A connection made without opening anything counts as closed, and using it gives an error
  // value.
  Connection closed;
  EXPECT_EQ(closed.exec("SELECT 1").error(), proto::EngineError::db("database is closed"));
  EXPECT_EQ(closed.prepare("SELECT 1").error(), proto::EngineError::db("database is closed"));
}

// The batch is not a transaction: what ran before the error stays, and what follows is not run.
TEST(DbSqlite, ExecRunsTheWholeBatchAndStopsAtTheFirstError) {
  auto db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  auto done =
      db->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1); INSERT INTO nope VALUES (2); INSERT INTO t VALUES (3);");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), proto::EngineError::db("no such table: nope"));
  // The result would be "1,3" if the batch had gone on after the failing insert.
  EXPECT_EQ(texts(*db, "SELECT group_concat(x) FROM t"), std::vector<std::string>{"1"});
}

// Statements of a text used before come back compiled: each must act as a freshly prepared one.
TEST(DbSqlite, ReusedStatementsActAsNewOnes) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)"));

  {
    // The end of the block hands the statement back with the value 5 still bound, which sets up
    // the check that follows.
    auto st = db->prepare("SELECT ?1");
    ASSERT_TRUE(st && st->bind_int64(1, 5));
    ASSERT_EQ(st->step(), proto::Result<bool>(true));
  }
  // The same text as before, this time without binding anything. A parameter that was not bound
  // reads as NULL in SQLite, so anything else comes from the earlier use.
  auto again = db->prepare("SELECT ?1");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->step(), proto::Result<bool>(true));
  EXPECT_TRUE(again->column_is_null(0)) << "the last use's value stayed bound";

  // Left in the middle of its rows: it must not keep the table busy.
  {
    auto st = db->prepare("SELECT x FROM t");
    ASSERT_TRUE(st);
    ASSERT_EQ(st->step(), proto::Result<bool>(true));
  }
  // Two statements of the same text in use at once need separate cursors. The first is stepped
  // once and the second twice, so they must stand on rows 1 and 2.
  auto first = db->prepare("SELECT x FROM t");
  auto second = db->prepare("SELECT x FROM t");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->step(), proto::Result<bool>(true));
  ASSERT_EQ(second->step(), proto::Result<bool>(true));
  ASSERT_EQ(second->step(), proto::Result<bool>(true));
  EXPECT_EQ(first->column_int64(0), proto::Result<std::int64_t>(1)) << "two at once shared one statement";
  EXPECT_EQ(second->column_int64(0), proto::Result<std::int64_t>(2));
  // Assigning an empty statement gives up the old one. SQLite refuses to drop a table while a
  // statement is still reading from it, so the drop below succeeds only if both were reset.
  first = Statement();
  second = Statement();
  EXPECT_TRUE(db->exec("DROP TABLE t")) << "a statement handed back still held the table";

  ASSERT_TRUE(db->exec("CREATE TABLE t (x)"));
  { auto st = db->prepare("SELECT * FROM t"); ASSERT_TRUE(st); EXPECT_EQ(st->column_count(), 1); }
  ASSERT_TRUE(db->exec("ALTER TABLE t ADD COLUMN y"));
  auto wider = db->prepare("SELECT * FROM t");
  ASSERT_TRUE(wider);
  // The step comes before the column count because SQLite recompiles a statement for a changed
  // schema when it is stepped. The table has no rows, hence false.
  ASSERT_EQ(wider->step(), proto::Result<bool>(false));
  EXPECT_EQ(wider->column_count(), 2) << "a cached statement missed the schema change";
}

TEST(DbSqlite, StatementsMayOutliveTheirConnection) {
  auto db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  { auto warm = db->prepare("SELECT 1"); ASSERT_TRUE(warm); }
  // Stays in use across the move and the close below, while the statement before it has already
  // been handed back.
  auto lent = db->prepare("SELECT 1");
  ASSERT_TRUE(lent);
  // The move must not disturb statements that are in use: lent is stepped for the first time after
  // it.
  Connection moved = std::move(*db);
  ASSERT_EQ(lent->step(), proto::Result<bool>(true));
  { auto after_move = moved.prepare("SELECT 1"); ASSERT_TRUE(after_move); }
  // The statement is standing on a row at this moment, and that row must remain readable although
  // the connection is closed.
  moved.close();
  EXPECT_EQ(lent->column_int64(0), proto::Result<std::int64_t>(1));
  lent = Statement();  // finalized now, after its connection closed
  // Text that was prepared earlier must not be served from kept statements once the connection is
  // closed.
  EXPECT_EQ(moved.prepare("SELECT 1").error(), proto::EngineError::db("database is closed"));
}

// Gives each test its own database file with one parent row, id 1, and an empty child table that
// refers to it.
class DbTransaction : public ::testing::Test {
 protected:
  // A failed assertion in SetUp keeps the test body from running on a half-prepared database.
  void SetUp() override {
    db_ = open_file();
    ASSERT_TRUE(db_.exec("PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                         "CREATE TABLE child (p INTEGER REFERENCES parent(id)); INSERT INTO parent VALUES (1);"));
  }

  // Each call opens another connection to the same file, which lets a test set two connections
  // against each other. An in-memory database would be private to its connection.
  Connection open_file() {
    auto db = Connection::open(dir_.path() / "t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db.has_value());
    return db ? std::move(*db) : Connection();
  }

  // Declared before db_ and so destroyed after it: the connection closes while the directory
  // object still exists.
  TempDir dir_;
  Connection db_;
};

// Whatever goes wrong, be it the body, a statement or the commit itself, must leave no rows and no
// open transaction behind.
TEST_F(DbTransaction, RunKeepsAllOrNothing) {
  struct Case {
    std::string label;
    std::string body;  // run inside the transaction
    // Makes the body return an error of its own after its SQL has succeeded.
    bool body_fails;
    std::optional<std::string> error;
    // The expected number of child rows afterwards, as text.
    std::string children;
  };
  // Parent 1 exists and parent 7 does not, so inserting 7 breaks the foreign key. It fails at once
  // by default, or at the commit when the check is deferred.
  const std::vector<Case> cases{
      {"the body succeeds", "INSERT INTO child VALUES (1); INSERT INTO child VALUES (1)", false, std::nullopt, "2"},
      {"the body fails after a write", "INSERT INTO child VALUES (1)", true, "the body's own error", "0"},
      {"a statement fails", "INSERT INTO child VALUES (1); INSERT INTO child VALUES (7)", false,
       "FOREIGN KEY constraint failed", "0"},
      // A deferred check fails at COMMIT, which leaves the transaction open: it must still roll back.
      {"the commit fails", "PRAGMA defer_foreign_keys = ON; INSERT INTO child VALUES (1); INSERT INTO child VALUES (7)",
       false, "FOREIGN KEY constraint failed", "0"},
  };
  for (const auto kind : {TransactionKind::Immediate, TransactionKind::Deferred}) {
    for (const auto& c : cases) {
      // The cases share one database, so rows kept by a successful case have to go before the next
      // one counts. The deferred check needs no such reset, because SQLite switches that setting
      // off at the end of the transaction.
      ASSERT_TRUE(db_.exec("DELETE FROM child"));
      auto done = Transaction::run(db_, kind, [&]() -> proto::Result<void> {
        // An error returned from the body is what makes run roll back, and it must reach the
        // caller unchanged.
        if (auto ran = db_.exec(c.body); !ran) return ran;
        if (c.body_fails) return std::unexpected(proto::EngineError::db("the body's own error"));
        return {};
      });
      ASSERT_EQ(done.has_value(), !c.error) << c.label;
      if (!done) {
        EXPECT_EQ(done.error().text(), *c.error) << c.label;
      }
      // A transaction left open would also make the next case fail at its BEGIN.
      EXPECT_FALSE(db_.in_transaction()) << c.label;
      EXPECT_EQ(texts(db_, "SELECT count(*) FROM child"), std::vector<std::string>{c.children}) << c.label;
    }
  }
}

TEST_F(DbTransaction, BeginFailureSkipsTheBodyAndLeavesTheOuterTransaction) {
  // The outer transaction is opened by hand. SQLite does not nest BEGIN, so the run below cannot
  // start.
  ASSERT_TRUE(db_.exec("BEGIN"));
  bool ran = false;
  auto done = Transaction::run(db_, [&]() -> proto::Result<int> {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "cannot start a transaction within a transaction");
  EXPECT_FALSE(ran);
  // run did not open this transaction and so must not end it, even on its error path.
  EXPECT_TRUE(db_.in_transaction());
  EXPECT_TRUE(db_.exec("ROLLBACK"));

  // With the outer transaction gone, the same connection works again, and the body's value is
  // passed out through run.
  auto value = Transaction::run(db_, []() -> proto::Result<int> { return 42; });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);
}

TEST_F(DbTransaction, ImmediateTakesTheWriteLockAtBegin) {
  // The second connection takes the write lock and holds it with an uncommitted row until the end
  // of the test.
  auto other = open_file();
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE; INSERT INTO child VALUES (1)"));
  auto immediate = Transaction::begin(db_, TransactionKind::Immediate);
  ASSERT_FALSE(immediate.has_value());
  EXPECT_EQ(immediate.error().text(), "database is locked");
  {
    // A deferred transaction takes no lock when it begins, so it can start and read beside the
    // writer. It counts 0 rows because the other connection's insert is not committed yet.
    auto deferred = Transaction::begin(db_, TransactionKind::Deferred);
    ASSERT_TRUE(deferred.has_value()) << deferred.error().display();
    EXPECT_EQ(texts(db_, "SELECT count(*) FROM child"), std::vector<std::string>{"0"});
  }
  EXPECT_FALSE(db_.in_transaction());  // dropped without a commit: rolled back
  ASSERT_TRUE(other.exec("COMMIT"));
}

// Rows 1, 2, ... up to the failing one, whose step fails: abs() of the smallest integer overflows.
std::string rows_failing_at(int row) {
  // The recursion yields x from 1 to 6. With row = 4 the values 1, 2 and 3 come out as they are,
  // and the fourth step evaluates abs() and fails. The row has to lie between 1 and 6, or nothing
  // fails. The smallest integer is written as a subtraction to form it from a value that fits.
  return "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 6) "
         "SELECT CASE WHEN x < " + std::to_string(row) + " THEN x ELSE abs(-9223372036854775807 - 1) END FROM n";
}

// A loop that merely runs while there is a row would treat an error like the end of the data and
// pass off a shortened list as complete.
TEST(DbRows, AFailingStepIsReportedNotTakenForTheEnd) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "rows.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  const auto read_x = [](const Statement& row) { return row.column_int64(0); };

  auto st = db->prepare(rows_failing_at(4));
  ASSERT_TRUE(st.has_value()) << st.error().display();
  std::vector<std::int64_t> seen;
  // The callback returns nothing, so only a failing step can end this loop early. The rows before
  // the failure have been handed over by then.
  auto each = for_each_row(*st, [&](const Statement& row) { seen.push_back(row.column_int64(0).value_or(-1)); });
  ASSERT_FALSE(each.has_value());
  EXPECT_EQ(each.error().text(), "integer overflow");
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));

  // Prepared again because the previous statement has already run into its error; this one starts
  // at the first row.
  st = db->prepare(rows_failing_at(4));
  ASSERT_TRUE(st.has_value());
  auto all = read_rows(*st, read_x);
  ASSERT_FALSE(all.has_value()) << "the three rows before the failure are not a result";
  EXPECT_EQ(all.error().text(), "integer overflow");

  st = db->prepare("SELECT 7 UNION ALL SELECT 8");
  ASSERT_TRUE(st.has_value());
  auto fine = read_rows(*st, read_x);
  ASSERT_TRUE(fine.has_value()) << fine.error().display();
  EXPECT_EQ(*fine, (std::vector<std::int64_t>{7, 8}));
}

TEST(DbRows, ARowThatFailsToReadEndsTheRead) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "rows.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  // The middle row is text, so reading it as an integer fails although the step itself succeeds.
  const std::string_view sql = "SELECT 1 UNION ALL SELECT 'two' UNION ALL SELECT 3";

  auto st = db->prepare(sql);
  ASSERT_TRUE(st.has_value());
  int calls = 0;
  // A callback may also return a result, and an error in it stops the loop and becomes the result
  // of for_each_row.
  auto each = for_each_row(*st, [&](const Statement& row) -> proto::Result<void> {
    ++calls;
    if (auto x = row.column_int64(0); !x) return std::unexpected(x.error());
    return {};
  });
  ASSERT_FALSE(each.has_value());
  EXPECT_TRUE(each.error().text().starts_with("invalid column type text")) << each.error().text();
  EXPECT_EQ(calls, 2);  // the third row is never read

  st = db->prepare(sql);
  ASSERT_TRUE(st.has_value());
  // Succeeds although the second row is unreadable, because reading stops after the first.
  auto first = read_first_row(*st, [](const Statement& row) { return row.column_int64(0); });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, std::optional<std::int64_t>(1));

  // A query without rows is a success with an empty optional, which keeps it apart from the
  // failure tested next.
  st = db->prepare("SELECT 1 WHERE 0");
  ASSERT_TRUE(st.has_value());
  auto none = read_first_row(*st, [](const Statement& row) { return row.column_int64(0); });
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);

  // Fails on the very first step, where an error could most easily be mistaken for an empty
  // result.
  st = db->prepare(rows_failing_at(1));
  ASSERT_TRUE(st.has_value()) << st.error().display();
  auto failed = read_first_row(*st, [](const Statement& row) { return row.column_int64(0); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "integer overflow");
}


// A copy of the child table kept by the memo, and how often the table itself was read.
struct ChildCopy {
  // A reference, so the connection must outlive this object and must not be moved elsewhere while
  // it is in use.
  Connection& db;
  // Counted inside the loading function, so it stays the same when the memo answers.
  int reads = 0;

  proto::Result<std::vector<std::int64_t>> get() {
    // The memo finds the copy under the name "children" and considers it out of date once the
    // child table changes. The function passed in runs only when there is no usable copy.
    return read_memoized<std::vector<std::int64_t>>(db, "children", {"child"}, [this](Connection& c) {
      ++reads;
      auto st = c.prepare("SELECT v FROM child ORDER BY v");
      // The error is wrapped in the full result type because both returns of the lambda must have
      // the same type.
      if (!st) return proto::Result<std::vector<std::int64_t>>(std::unexpected(st.error()));
      return read_rows(*st, [](const Statement& row) { return row.column_int64(0); });
    });
  }
};

// The memo has to notice changes however they come about, including those where the SQL does not
// name child as its target.
TEST(DbTableMemo, ACopyLastsUntilItsTableChangesByAnyRoad) {
  struct Case {
    std::string name;
    std::string sql;  // run between two reads
    bool read_again;
    std::vector<std::int64_t> after;
  };
  // The parent delete reaches child through the cascade alone. In the two rollback cases the rows
  // end up as before, yet a second read is expected: the memo goes by the fact that the table was
  // touched, not by comparing contents.
  const std::vector<Case> cases{
      {"a change elsewhere", "UPDATE other SET x = 2", false, {1, 2}},
      {"an insert", "INSERT INTO child VALUES (1, 3)", true, {1, 2, 3}},
      {"an update", "UPDATE child SET v = 5 WHERE v = 2", true, {1, 5}},
      {"a delete without WHERE, which SQLite may do as a truncation", "DELETE FROM child", true, {}},
      {"a cascade from the parent", "DELETE FROM parent", true, {}},
      {"an upsert that only updates", "INSERT INTO child VALUES (1, 2) ON CONFLICT(v) DO UPDATE SET v = 7", true, {1, 7}},
      {"a change rolled back", "BEGIN; UPDATE child SET v = v + 10; ROLLBACK", true, {1, 2}},
      {"a savepoint rolled back", "SAVEPOINT s; DELETE FROM child; ROLLBACK TO s; RELEASE s", true, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.has_value());
    // The UNIQUE constraint on v is what ON CONFLICT(v) needs in the upsert case, and the cascade
    // needs foreign keys switched on.
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                         "CREATE TABLE child (p INTEGER REFERENCES parent(id) ON DELETE CASCADE, v UNIQUE);"
                         "CREATE TABLE other (x); INSERT INTO other VALUES (1); INSERT INTO parent VALUES (1);"
                         "INSERT INTO child VALUES (1, 1), (1, 2)"));
    ChildCopy copy{*db};
    // Two reads in a row with a count of 1 show that the memo really keeps the copy. Without this,
    // a memo that read the table each time would pass most of the cases below.
    ASSERT_EQ(copy.get(), (proto::Result<std::vector<std::int64_t>>(std::vector<std::int64_t>{1, 2})));
    ASSERT_EQ(copy.get(), (proto::Result<std::vector<std::int64_t>>(std::vector<std::int64_t>{1, 2})));
    ASSERT_EQ(copy.reads, 1);
    ASSERT_TRUE(db->exec(c.sql)) << c.sql;
    EXPECT_EQ(copy.get(), proto::Result<std::vector<std::int64_t>>(c.after));
    EXPECT_EQ(copy.reads, c.read_again ? 2 : 1);
  }
}

// Data seen inside an open transaction may be undone, so a copy made from it must not outlast the
// rollback.
TEST(DbTableMemo, WhatATransactionReadsIsNotHandedOutAfterItsRollback) {
  auto db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec("CREATE TABLE child (p, v); INSERT INTO child VALUES (1, 1)"));
  ChildCopy copy{*db};
  // The transaction stays open after this call, so the next read includes the uncommitted value 2.
  ASSERT_TRUE(db->exec("BEGIN; INSERT INTO child VALUES (1, 2)"));
  EXPECT_EQ(copy.get(), (proto::Result<std::vector<std::int64_t>>(std::vector<std::int64_t>{1, 2})));
  ASSERT_TRUE(db->exec("ROLLBACK"));
  EXPECT_EQ(copy.get(), (proto::Result<std::vector<std::int64_t>>(std::vector<std::int64_t>{1})));
  // Answered from the memo. The count of 2 is made up of one read inside the transaction and one
  // after the rollback.
  EXPECT_EQ(copy.get(), (proto::Result<std::vector<std::int64_t>>(std::vector<std::int64_t>{1})));
  EXPECT_EQ(copy.reads, 2) << "the copy read after the rollback is kept";

  // A connection moved to a new owner keeps counting into the memo that moved with it.
  Connection moved = std::move(*db);
  // A new object with its own counter, reading through the connection's new owner. The copy itself
  // belongs to the connection and not to this object.
  ChildCopy after_move{moved};
  ASSERT_TRUE(after_move.get());
  // If the moved connection no longer reported changes to its memo, the read below would still
  // give the old list with the single value 1.
  ASSERT_TRUE(moved.exec("INSERT INTO child VALUES (1, 3)"));
  EXPECT_EQ(after_move.get(), (proto::Result<std::vector<std::int64_t>>(std::vector<std::int64_t>{1, 3})));
}

}  // namespace
}  // namespace orvane::core
