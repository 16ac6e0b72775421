CREATE TABLE schema_version (version INTEGER NOT NULL);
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
, post_body BLOB, post_type TEXT, proxy TEXT, sync INTEGER NOT NULL DEFAULT 0, synced_at INTEGER, mirrors TEXT, torrent_files TEXT);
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
, cleartext INTEGER NOT NULL DEFAULT 0);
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
, active_secs INTEGER NOT NULL DEFAULT 0);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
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
CREATE TABLE stats_breakdown (
    day TEXT NOT NULL,
    kind TEXT NOT NULL,
    key TEXT NOT NULL,
    bytes INTEGER NOT NULL DEFAULT 0,
    files INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (day, kind, key)
);
CREATE INDEX idx_dl_filename ON downloads(filename);
CREATE INDEX idx_dl_filename_bytes ON downloads(length(CAST(filename AS BLOB)));
CREATE INDEX idx_dl_listed ON downloads(CASE WHEN queue_id IS NOT NULL AND state='queued' THEN queue_order END, added_at DESC);
