#pragma once
// The engine's stored schema: one SQL batch per migration step. Step N turns a database of version
// N-1 into version N. These texts are a stored format: never edit a step, add a new one.

#include <array>
#include <cstdint>
#include <string_view>

namespace orvane::core {

inline constexpr std::int64_t kSchemaVersion = 11;

inline constexpr std::string_view kMigrationStep1 = R"sql(
CREATE TABLE categories (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    icon TEXT,
    color TEXT,
    extensions TEXT NOT NULL DEFAULT '',
    dir TEXT,
    sort INTEGER NOT NULL DEFAULT 0,
    builtin INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE category_rules (
    id INTEGER PRIMARY KEY,
    category_id INTEGER NOT NULL REFERENCES categories(id) ON DELETE CASCADE,
    type TEXT NOT NULL,
    value TEXT NOT NULL,
    sort INTEGER NOT NULL
);
CREATE TABLE queues (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    concurrency INTEGER NOT NULL DEFAULT 3,
    speed_limit INTEGER,
    on_finish TEXT NOT NULL DEFAULT 'none',
    on_finish_cmd TEXT,
    builtin INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE downloads (
    id TEXT PRIMARY KEY,
    url TEXT NOT NULL,
    final_url TEXT,
    referer TEXT,
    filename TEXT NOT NULL,
    dir TEXT NOT NULL,
    size INTEGER,
    downloaded INTEGER NOT NULL DEFAULT 0,
    state TEXT NOT NULL,
    error_code TEXT,
    error_message TEXT,
    kind TEXT NOT NULL DEFAULT 'http',
    mime TEXT,
    resumable INTEGER NOT NULL DEFAULT 0,
    etag TEXT,
    last_modified TEXT,
    category_id INTEGER REFERENCES categories(id),
    queue_id INTEGER REFERENCES queues(id),
    queue_order INTEGER,
    priority INTEGER NOT NULL DEFAULT 1,
    connections INTEGER,
    speed_limit INTEGER,
    checksum_algo TEXT,
    checksum TEXT,
    checksum_ok INTEGER,
    description TEXT,
    headers_json TEXT,
    media_json TEXT,
    retries INTEGER NOT NULL DEFAULT 0,
    added_at INTEGER NOT NULL,
    started_at INTEGER,
    completed_at INTEGER,
    last_try_at INTEGER,
    avg_speed INTEGER
);
CREATE INDEX idx_dl_state ON downloads(state);
CREATE INDEX idx_dl_queue ON downloads(queue_id, queue_order);
CREATE INDEX idx_dl_added ON downloads(added_at DESC);
CREATE TABLE segments (
    download_id TEXT NOT NULL REFERENCES downloads(id) ON DELETE CASCADE,
    idx INTEGER NOT NULL,
    start INTEGER NOT NULL,
    "end" INTEGER NOT NULL,
    done INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (download_id, idx)
);
CREATE TABLE schedules (
    id INTEGER PRIMARY KEY,
    queue_id INTEGER NOT NULL REFERENCES queues(id) ON DELETE CASCADE,
    start_time TEXT,
    stop_time TEXT,
    days_mask INTEGER NOT NULL DEFAULT 127,
    once_date TEXT,
    enabled INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE site_logins (
    id INTEGER PRIMARY KEY,
    pattern TEXT NOT NULL,
    username TEXT NOT NULL,
    secret_ref TEXT NOT NULL
);
CREATE TABLE host_limits (
    host TEXT PRIMARY KEY,
    max_conn INTEGER,
    speed_limit INTEGER,
    learned INTEGER NOT NULL DEFAULT 0 -- 1 = learned automatically after 429
);
CREATE TABLE grabber_projects (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    config_json TEXT NOT NULL,
    last_run_at INTEGER
);
CREATE TABLE stats_daily (
    day TEXT PRIMARY KEY,
    bytes INTEGER NOT NULL DEFAULT 0,
    files INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
INSERT INTO categories (name, icon, extensions, sort, builtin) VALUES
    ('video', 'film', 'mp4 mkv avi mov wmv flv webm m4v mpg mpeg 3gp ts', 1, 1),
    ('music', 'music', 'mp3 m4a aac flac wav ogg opus wma', 2, 1),
    ('documents', 'file-text', 'pdf doc docx xls xlsx ppt pptx odt ods txt rtf epub csv', 3, 1),
    ('programs', 'app-window', 'exe msi apk dmg pkg deb rpm appimage msix', 4, 1),
    ('compressed', 'file-archive', 'zip rar 7z tar gz bz2 xz zst iso', 5, 1),
    ('images', 'image', 'jpg jpeg png gif webp svg bmp tif tiff heic avif', 6, 1),
    ('other', 'file', '', 99, 1);
INSERT INTO queues (name, concurrency, builtin) VALUES ('main', 3, 1);
)sql";

inline constexpr std::string_view kMigrationStep2 = R"sql(
CREATE TABLE quota_usage (
    minute INTEGER PRIMARY KEY,
    bytes INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE log_entries (
    id INTEGER PRIMARY KEY,
    ts INTEGER NOT NULL,
    level TEXT NOT NULL,
    component TEXT NOT NULL,
    message TEXT NOT NULL,
    download_id TEXT
);
CREATE INDEX idx_log_ts ON log_entries(ts);
CREATE INDEX idx_log_dl ON log_entries(download_id);
CREATE INDEX idx_rules_cat ON category_rules(category_id, sort);
)sql";

inline constexpr std::string_view kMigrationStep3 = R"sql(
ALTER TABLE downloads ADD COLUMN post_body BLOB;
ALTER TABLE downloads ADD COLUMN post_type TEXT;
)sql";

inline constexpr std::string_view kMigrationStep4 = R"sql(
ALTER TABLE downloads ADD COLUMN proxy TEXT;
)sql";

inline constexpr std::string_view kMigrationStep5 = R"sql(
ALTER TABLE stats_daily ADD COLUMN active_secs INTEGER NOT NULL DEFAULT 0;
CREATE TABLE stats_breakdown (
    day TEXT NOT NULL,
    kind TEXT NOT NULL,
    key TEXT NOT NULL,
    bytes INTEGER NOT NULL DEFAULT 0,
    files INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (day, kind, key)
);
)sql";

inline constexpr std::string_view kMigrationStep6 = R"sql(
ALTER TABLE downloads ADD COLUMN sync INTEGER NOT NULL DEFAULT 0;
ALTER TABLE downloads ADD COLUMN synced_at INTEGER;
)sql";

inline constexpr std::string_view kMigrationStep7 = R"sql(
ALTER TABLE downloads ADD COLUMN mirrors TEXT;
)sql";

inline constexpr std::string_view kMigrationStep8 = R"sql(
ALTER TABLE downloads ADD COLUMN torrent_files TEXT;
)sql";

// A login may allow its password in clear text (Basic over plain http); none does unless asked.
inline constexpr std::string_view kMigrationStep9 = R"sql(
ALTER TABLE site_logins ADD COLUMN cleartext INTEGER NOT NULL DEFAULT 0;
)sql";

// A name claim reads the rows that could take a candidate name: by the name, or by its length for
// the long names whose work files are shortened. Without these it read the whole table per
// candidate, and adding many downloads grew with the square of the list.
inline constexpr std::string_view kMigrationStep10 = R"sql(
CREATE INDEX idx_dl_filename ON downloads(filename);
CREATE INDEX idx_dl_filename_bytes ON downloads(length(CAST(filename AS BLOB)));
)sql";

// The list's own order, so a page is read in order instead of sorting the whole table first. The
// expression is the one the list orders by, letter for letter.
inline constexpr std::string_view kMigrationStep11 = R"sql(
CREATE INDEX idx_dl_listed ON downloads(CASE WHEN queue_id IS NOT NULL AND state='queued' THEN queue_order END, added_at DESC);
)sql";

// Index i holds step i+1.
inline constexpr std::array<std::string_view, kSchemaVersion> kMigrationSteps{
    kMigrationStep1, kMigrationStep2, kMigrationStep3, kMigrationStep4,
    kMigrationStep5, kMigrationStep6, kMigrationStep7, kMigrationStep8,
    kMigrationStep9, kMigrationStep10, kMigrationStep11,
};

}  // namespace orvane::core
