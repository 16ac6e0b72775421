#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/db/database.hpp"
#include "core/db/downloads.hpp"
#include "core/db/rows.hpp"
#include "core/manager/names.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;
using proto::Download;
using proto::DownloadKind;
using proto::DownloadState;

using orvane::test::TempDir;

struct Row {
  std::string id;
  std::string filename;
  std::string url;
  std::string state = "completed";
  std::int64_t added_at = 0;
  std::optional<std::int64_t> queue_id{};
  std::optional<std::int64_t> queue_order{};
  std::optional<std::int64_t> category_id{};
};

class DownloadRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_.path() / "orvane.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_.exec("INSERT INTO queues (id, name) VALUES (2, 'night')"));
  }

  void insert(const Row& r) {
    auto st = db_.prepare(
        "INSERT INTO downloads (id, filename, url, dir, state, added_at, queue_id, queue_order, category_id)"
        " VALUES (?1, ?2, ?3, '/dl', ?4, ?5, ?6, ?7, ?8)");
    ASSERT_TRUE(st.has_value()) << st.error().display();
    ASSERT_TRUE(st->bind_text(1, r.id));
    ASSERT_TRUE(st->bind_text(2, r.filename));
    ASSERT_TRUE(st->bind_text(3, r.url));
    ASSERT_TRUE(st->bind_text(4, r.state));
    ASSERT_TRUE(st->bind_int64(5, r.added_at));
    int index = 6;
    for (const auto& v : {r.queue_id, r.queue_order, r.category_id}) {
      ASSERT_TRUE(v ? st->bind_int64(index, *v) : st->bind_null(index));
      ++index;
    }
    auto done = st->run();
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }

  void insert_all(const std::vector<Row>& rows) {
    for (const auto& r : rows) insert(r);
  }

  // `assignment` is a fixed SQL text from the test tables, never user input.
  void set(const std::string& id, const std::string& assignment) {
    auto done = db_.exec("UPDATE downloads SET " + assignment + " WHERE id = '" + id + "'");
    ASSERT_TRUE(done.has_value()) << assignment << ": " << done.error().display();
  }

  proto::Result<proto::ListResult> list(const ListParams& params, const LiveProgressLookup& lookup = {}) {
    return list_downloads(db_, mutex_, params, lookup);
  }

  proto::Result<Download> get(const std::string& id, const LiveProgressLookup& lookup = {}) {
    return get_download(db_, mutex_, id, lookup);
  }

  static std::vector<std::string> ids(const proto::ListResult& result) {
    std::vector<std::string> out;
    for (const auto& d : result.items) out.push_back(d.id);
    return out;
  }

  TempDir dir_;
  Database db_;
  std::mutex mutex_;
};

TEST_F(DownloadRows, EveryColumnLandsInItsField) {
  ASSERT_TRUE(db_.exec(
      "INSERT INTO downloads (id, url, final_url, referer, filename, dir, size, downloaded, state, error_code,"
      " error_message, kind, mime, resumable, category_id, queue_id, queue_order, priority, connections, speed_limit,"
      " description, added_at, completed_at, post_body, sync, synced_at, mirrors, etag, proxy) VALUES"
      " ('full', 'https://e.example/f.iso', 'https://cdn.example/f.iso', 'https://e.example/', 'f.iso', '/data',"
      " 4096, 1024, 'retrying', 'http_503', 'server returned HTTP 503', 'ftp', 'application/x-iso9660-image', 5, 5, 2,"
      " 7, 2, 4294967304, 65536, 'a note', 1700000000000, 1700000001000, X'', 1, 1700000002000,"
      " '[\"https://m1.example/f.iso\"]', 'W/\"x\"', 'http://proxy.example:8080');"
      "INSERT INTO downloads (id, url, filename, dir, state, added_at, size, speed_limit)"
      " VALUES ('bare', 'u', '', '', 'pending', -5, -1, -2);"));

  Download full;
  full.id = "full";
  full.url = "https://e.example/f.iso";
  full.kind = DownloadKind::Ftp;
  full.final_url = "https://cdn.example/f.iso";
  full.referer = "https://e.example/";
  full.filename = "f.iso";
  full.dir = "/data";
  full.size = 4096;
  full.downloaded = 1024;
  full.state = DownloadState::Retrying;
  full.error_code = "http_503";
  full.error_message = "server returned HTTP 503";
  full.mime = "application/x-iso9660-image";
  full.resumable = true;
  full.category_id = 5;
  full.queue_id = 2;
  full.priority = 2;
  full.connections = 8;  // the low 32 bits of 2^32 + 8
  full.speed_limit = 65536;
  full.description = "a note";
  full.added_at = 1700000000000;
  full.completed_at = 1700000001000;
  full.queue_order = 7;
  full.post = true;  // an empty body is still a body
  full.sync = true;
  full.synced_at = 1700000002000;
  full.mirrors = {"https://m1.example/f.iso"};

  Download bare;
  bare.id = "bare";
  bare.url = "u";
  bare.state = DownloadState::Pending;
  bare.added_at = -5;
  bare.size = std::numeric_limits<std::uint64_t>::max();
  bare.speed_limit = std::numeric_limits<std::uint64_t>::max() - 1;

  for (const auto& expected : {full, bare}) {
    auto got = get(expected.id);
    ASSERT_TRUE(got.has_value()) << expected.id << ": " << got.error().display();
    EXPECT_EQ(*got, expected) << expected.id;
  }
}

TEST_F(DownloadRows, OrderIsLooseRowsNewestFirstThenQueuedRowsByPosition) {
  insert_all({
      {.id = "old", .filename = "a", .url = "u", .added_at = 100},
      {.id = "new", .filename = "b", .url = "u", .added_at = 300},
      {.id = "q2-newer",
       .filename = "c",
       .url = "u",
       .state = "queued",
       .added_at = 60,
       .queue_id = 1,
       .queue_order = 2},
      {.id = "q2-older",
       .filename = "d",
       .url = "u",
       .state = "queued",
       .added_at = 50,
       .queue_id = 2,
       .queue_order = 2},
      {.id = "q1", .filename = "e", .url = "u", .state = "queued", .added_at = 10, .queue_id = 1, .queue_order = 1},
      // Queued without a queue, or in a queue without a position: among the loose rows.
      {.id = "queued-no-queue", .filename = "f", .url = "u", .state = "queued", .added_at = 200, .queue_order = 0},
      {.id = "queued-no-order", .filename = "g", .url = "u", .state = "queued", .added_at = 150, .queue_id = 1},
      // In a queue but not queued: a loose row too.
      {.id = "paused-in-queue",
       .filename = "h",
       .url = "u",
       .state = "paused",
       .added_at = 120,
       .queue_id = 1,
       .queue_order = 0},
  });
  auto result = list({});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(ids(*result), (std::vector<std::string>{"new", "queued-no-queue", "queued-no-order", "paused-in-queue",
                                                    "old", "q1", "q2-newer", "q2-older"}));
  EXPECT_EQ(result->total, 8u);
}

// A batch lands in one second: its rows list in the order they were added, and a page cut inside
// the batch neither repeats nor skips one. Ids are chosen so their own order says nothing.
TEST_F(DownloadRows, RowsAddedInOneSecondKeepTheirOrderAcrossPages) {
  const std::vector<std::string> added{"m", "c", "x", "a", "q", "b"};
  insert({.id = "later", .filename = "l", .url = "u", .added_at = 9});
  for (const auto& id : added) insert({.id = id, .filename = id, .url = "u", .added_at = 5});
  insert({.id = "queued", .filename = "q", .url = "u", .state = "queued", .added_at = 5, .queue_id = 2, .queue_order = 0});
  struct Case {
    std::string label;
    ListParams params;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"whole", {}, {"later", "m", "c", "x", "a", "q", "b", "queued"}},
      {"first page", {.limit = 3}, {"later", "m", "c"}},
      {"page inside the second", {.offset = 3, .limit = 2}, {"x", "a"}},
      {"last page", {.offset = 5, .limit = 10}, {"q", "b", "queued"}},
      {"filtered page", {.states = std::vector<DownloadState>{DownloadState::Completed}, .offset = 2, .limit = 2}, {"c", "x"}},
  };
  for (const auto& c : cases) {
    auto result = list(c.params);
    ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error().display();
    EXPECT_EQ(ids(*result), c.expected) << c.label;
    EXPECT_EQ(result->total, c.label == "filtered page" ? 7u : 8u) << c.label;
  }
}

// A page of the list is read in the list's order from its index: sorting the whole table for
// every page made a short page cost as much as the full list.
TEST_F(DownloadRows, ThePageIsReadInOrderFromTheIndex) {
  auto plan = db_.prepare("EXPLAIN QUERY PLAN " + list_page_sql("1"));
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  ASSERT_TRUE(plan->bind_int64(1, 10));
  ASSERT_TRUE(plan->bind_int64(2, 0));
  auto steps = read_rows(*plan, [](const Statement& row) { return row.column_text(3); });
  ASSERT_TRUE(steps.has_value()) << steps.error().display();
  std::string text;
  for (const auto& step : *steps) text += step + "\n";
  EXPECT_NE(text.find("idx_dl_listed"), std::string::npos) << text;
  EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
}

class DownloadRowsFilter : public DownloadRows {
 protected:
  void SetUp() override {
    DownloadRows::SetUp();
    insert_all({
        {.id = "a",
         .filename = "Movie.Night.mkv",
         .url = "https://video.example/x",
         .state = "completed",
         .added_at = 100,
         .category_id = 1},
        {.id = "b",
         .filename = "song.mp3",
         .url = "https://music.example/MOVIE/s",
         .state = "paused",
         .added_at = 200,
         .category_id = 2},
        {.id = "c",
         .filename = "report.pdf",
         .url = "https://docs.example/r",
         .state = "queued",
         .added_at = 300,
         .queue_id = 1,
         .queue_order = 1,
         .category_id = 3},
        {.id = "d", .filename = "", .url = "https://x.example/", .state = "failed", .added_at = 400},
        {.id = "e",
         .filename = "setup_x64.exe",
         .url = "https://apps.example/setup",
         .state = "downloading",
         .added_at = 500,
         .queue_id = 2,
         .category_id = 4},
        {.id = "f", .filename = "", .url = "", .state = "failed", .added_at = 50},
    });
  }
};

TEST_F(DownloadRowsFilter, Filters) {
  struct Case {
    std::string label;
    ListParams params;
    std::vector<std::string> expected;
  };
  using S = DownloadState;
  const std::vector<std::string> all{"e", "d", "b", "a", "f", "c"};
  const std::vector<Case> cases{
      {"no filter", {}, all},
      {"empty state list", {.states = std::vector<S>{}}, all},
      {"two states", {.states = std::vector<S>{S::Paused, S::Completed}}, {"b", "a"}},
      {"state nobody has", {.states = std::vector<S>{S::LinkExpired}}, {}},
      {"queued", {.states = std::vector<S>{S::Queued}}, {"c"}},
      {"category", {.category = 2}, {"b"}},
      {"queue 1", {.queue = 1}, {"c"}},
      {"queue 2", {.queue = 2}, {"e"}},
      {"unknown category", {.category = 99}, {}},
      {"search trims and ignores ASCII case, in name or address", {.search = "  movie \t"}, {"b", "a"}},
      {"search in the address only", {.search = "docs.example"}, {"c"}},
      {"search of blanks", {.search = "   "}, all},
      {"search of Unicode blanks", {.search = "\u3000\u00A0"}, all},
      {"empty search", {.search = ""}, all},
      // Not escaped: "_" is any one character, so only rows with an empty name and address drop out.
      {"underscore", {.search = "_"}, {"e", "d", "b", "a", "c"}},
      {"percent", {.search = "%"}, all},
      {"underscore inside a word", {.search = "setup_x"}, {"e"}},
      {"quote is bound, not spliced", {.search = "'; DROP TABLE downloads; --"}, {}},
      {"all filters together",
       {.states = std::vector<S>{S::Queued, S::Failed}, .category = 3, .queue = 1, .search = "REPORT"},
       {"c"}},
      {"filters that exclude each other", {.category = 1, .queue = 1}, {}},
  };
  for (const auto& c : cases) {
    auto result = list(c.params);
    ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error().display();
    EXPECT_EQ(ids(*result), c.expected) << c.label;
    EXPECT_EQ(result->total, c.expected.size()) << c.label;
  }
  auto still = list({});
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->total, 6u);
}

TEST_F(DownloadRowsFilter, PagesCountEveryMatch) {
  struct Case {
    std::string label;
    ListParams params;
    std::vector<std::string> expected;
    std::uint64_t total;
  };
  using S = DownloadState;
  const std::vector<Case> cases{
      {"limit", {.limit = 2}, {"e", "d"}, 6},
      {"offset and limit", {.offset = 2, .limit = 2}, {"b", "a"}, 6},
      {"offset to the last row", {.offset = 5}, {"c"}, 6},
      {"offset at the end", {.offset = 6}, {}, 6},
      {"offset far beyond", {.offset = std::numeric_limits<std::uint32_t>::max()}, {}, 6},
      {"limit 0", {.limit = 0}, {}, 6},
      {"largest limit", {.limit = std::numeric_limits<std::uint32_t>::max()}, {"e", "d", "b", "a", "f", "c"}, 6},
      {"page of a filter", {.states = std::vector<S>{S::Failed}, .offset = 1}, {"f"}, 2},
  };
  for (const auto& c : cases) {
    auto result = list(c.params);
    ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error().display();
    EXPECT_EQ(ids(*result), c.expected) << c.label;
    EXPECT_EQ(result->total, c.total) << c.label;
  }
}

TEST_F(DownloadRows, StoredTextsReadLeniently) {
  struct Case {
    std::string assignment;
    DownloadState state;
    DownloadKind kind;
    std::vector<std::string> mirrors;
  };
  using S = DownloadState;
  using K = DownloadKind;
  const std::vector<Case> cases{
      {"state = 'bogus'", S::Failed, K::Http, {}},
      {"state = ''", S::Failed, K::Http, {}},
      {"state = 'Completed'", S::Failed, K::Http, {}},
      {"state = ' paused'", S::Failed, K::Http, {}},
      {"state = 'link_expired'", S::LinkExpired, K::Http, {}},
      {"kind = 'metalink'", S::Completed, K::Http, {}},
      {"kind = 'FTP'", S::Completed, K::Http, {}},
      {"kind = ''", S::Completed, K::Http, {}},
      {"kind = 'torrent'", S::Completed, K::Torrent, {}},
      {"mirrors = NULL", S::Completed, K::Http, {}},
      {"mirrors = ''", S::Completed, K::Http, {}},
      {"mirrors = '[]'", S::Completed, K::Http, {}},
      {"mirrors = 'not json'", S::Completed, K::Http, {}},
      {"mirrors = '[\"https://m1/\",\"https://m2/\"]'", S::Completed, K::Http, {"https://m1/", "https://m2/"}},
      {"mirrors = ' [\"a\"] ' || char(9, 13, 10)", S::Completed, K::Http, {"a"}},
      {"mirrors = '[\"a\"] x'", S::Completed, K::Http, {}},
      {"mirrors = '[\"a\"][\"b\"]'", S::Completed, K::Http, {}},
      {"mirrors = '[\"a\", 1]'", S::Completed, K::Http, {}},
      {"mirrors = '[\"a\", null]'", S::Completed, K::Http, {}},
      {"mirrors = '\"a\"'", S::Completed, K::Http, {}},
      {"mirrors = '{\"a\": \"b\"}'", S::Completed, K::Http, {}},
      {"mirrors = '[\"a\"' || char(12)", S::Completed, K::Http, {}},
  };
  insert({.id = "x", .filename = "f", .url = "u"});
  for (const auto& c : cases) {
    set("x", "state = 'completed', kind = 'http', mirrors = NULL");
    set("x", c.assignment);
    auto got = get("x");
    ASSERT_TRUE(got.has_value()) << c.assignment << ": " << got.error().display();
    EXPECT_EQ(got->state, c.state) << c.assignment;
    EXPECT_EQ(got->kind, c.kind) << c.assignment;
    EXPECT_EQ(got->mirrors, c.mirrors) << c.assignment;
    auto listed = list({});
    ASSERT_TRUE(listed.has_value()) << c.assignment;
    ASSERT_EQ(listed->items.size(), 1u);
    EXPECT_EQ(listed->items[0], *got) << c.assignment;
  }
}

// A value of the wrong storage class fails the whole read, list included: no partial page.
TEST_F(DownloadRows, UnreadableRowFailsTheRead) {
  struct Case {
    std::string assignment;
    std::optional<std::string> error;  // none: readable
  };
  const std::vector<Case> cases{
      {"downloaded = 'abc'", "invalid column type text at index 7 (downloaded), expected integer"},
      {"downloaded = 1.5", "invalid column type real at index 7 (downloaded), expected integer"},
      {"added_at = '2024-01-01'", "invalid column type text at index 19 (added_at), expected integer"},
      {"size = 'big'", "invalid column type text at index 6 (size), expected integer"},
      {"sync = 'yes'", "invalid column type text at index 24 (sync), expected integer"},
      {"url = X'41'", "invalid column type blob at index 1 (url), expected text"},
      {"final_url = X'41'", "invalid column type blob at index 2 (final_url), expected text"},
      {"filename = CAST(X'FF' AS TEXT)", "invalid UTF-8 text at index 4 (filename)"},
      {"referer = CAST(X'C3' AS TEXT)", "invalid UTF-8 text at index 3 (referer)"},
      {"mirrors = CAST(X'5B22FF225D' AS TEXT)", "invalid UTF-8 text at index 26 (mirrors)"},
      {"priority = 2147483648", "integral value out of range 2147483648 at index 15 (priority)"},
      {"priority = -2147483649", "integral value out of range -2147483649 at index 15 (priority)"},
      {"priority = 2147483647", std::nullopt},
      {"priority = -2147483648", std::nullopt},
      {"connections = -1", std::nullopt},
      {"state = 42", std::nullopt},  // TEXT affinity stores it as the text "42"
  };
  insert({.id = "good", .filename = "g", .url = "u", .added_at = 2});
  insert({.id = "bad", .filename = "b", .url = "u", .added_at = 1});
  for (const auto& c : cases) {
    ASSERT_TRUE(db_.exec("DELETE FROM downloads WHERE id = 'bad'"));
    insert({.id = "bad", .filename = "b", .url = "u", .added_at = 1});
    set("bad", c.assignment);
    auto one = get("bad");
    auto page = list({});
    if (!c.error) {
      EXPECT_TRUE(one.has_value()) << c.assignment << ": " << one.error().display();
      ASSERT_TRUE(page.has_value()) << c.assignment;
      EXPECT_EQ(page->items.size(), 2u);
      continue;
    }
    ASSERT_FALSE(one.has_value()) << c.assignment;
    EXPECT_EQ(one.error(), proto::EngineError::db(*c.error)) << c.assignment;
    ASSERT_FALSE(page.has_value()) << c.assignment;
    EXPECT_EQ(page.error(), one.error()) << c.assignment;
    EXPECT_TRUE(get("good").has_value());
  }
}

TEST_F(DownloadRows, MissingIdIsNotFound) {
  insert({.id = "there", .filename = "f", .url = "u"});
  for (const std::string id : {"nope", "", "THERE", "there' OR '1'='1"}) {
    auto got = get(id);
    ASSERT_FALSE(got.has_value()) << id;
    EXPECT_EQ(got.error().code(), "not_found") << id;
    EXPECT_EQ(got.error().display(), "not found: " + id) << id;
  }
}

TEST_F(DownloadRows, RunningTransfersShowLiveProgress) {
  struct Case {
    std::string label;
    std::optional<LiveProgress> live;
    std::uint64_t downloaded;
    std::optional<std::uint64_t> size;
  };
  const std::vector<Case> cases{
      {"not running", std::nullopt, 100, 1000},
      {"running, size known", LiveProgress{700, 9000}, 700, 9000},
      {"running, size not known yet", LiveProgress{500, 0}, 500, 1000},
      {"running, nothing yet", LiveProgress{0, 0}, 0, 1000},
  };
  insert({.id = "run", .filename = "f", .url = "u", .state = "downloading", .added_at = 2});
  insert({.id = "other", .filename = "g", .url = "u", .state = "downloading", .added_at = 1});
  set("run", "downloaded = 100, size = 1000");
  set("other", "downloaded = 5, size = NULL");
  for (const auto& c : cases) {
    std::map<std::string, LiveProgress> running;
    if (c.live) running["run"] = *c.live;
    bool lock_was_free = true;
    const LiveProgressLookup lookup = [&](const std::string& id) -> std::optional<LiveProgress> {
      // The database lock must be released before the running map is consulted.
      std::thread probe([&] {
        if (mutex_.try_lock()) {
          mutex_.unlock();
        } else {
          lock_was_free = false;
        }
      });
      probe.join();
      const auto it = running.find(id);
      if (it == running.end()) return std::nullopt;
      return it->second;
    };
    auto one = get("run", lookup);
    ASSERT_TRUE(one.has_value()) << c.label;
    EXPECT_EQ(one->downloaded, c.downloaded) << c.label;
    EXPECT_EQ(one->size, c.size) << c.label;

    auto page = list({}, lookup);
    ASSERT_TRUE(page.has_value()) << c.label;
    ASSERT_EQ(ids(*page), (std::vector<std::string>{"run", "other"}));
    EXPECT_EQ(page->items[0], *one) << c.label;
    EXPECT_EQ(page->items[1].downloaded, 5u) << c.label;
    EXPECT_EQ(page->items[1].size, std::nullopt) << c.label;
    EXPECT_TRUE(lock_was_free) << c.label;
  }
}

// The statements the engine runs on its own, checked through the columns they leave.
class DownloadStatements : public DownloadRows {
 protected:
  // The column as SQL's quote() shows it: NULL, 12, 'text'. `column` comes from the test only.
  std::string quoted(const std::string& id, const std::string& column) {
    auto st = db_.prepare("SELECT quote(" + column + ") FROM downloads WHERE id=?1");
    if (!st || !st->bind_text(1, id)) return "<no statement>";
    auto row = st->step();
    if (!row || !*row) return "<no row>";
    return st->column_text(0).value_or("<unreadable>");
  }

  std::vector<std::string> queue_positions(std::int64_t queue) {
    auto st = db_.prepare("SELECT id || ':' || queue_order FROM downloads WHERE queue_id=?1 ORDER BY queue_order, id");
    std::vector<std::string> out;
    if (!st || !st->bind_int64(1, queue)) return out;
    while (auto row = st->step()) {
      if (!*row) break;
      out.push_back(st->column_text(0).value_or("?"));
    }
    return out;
  }
};

TEST_F(DownloadStatements, StateChangesOnlyWhileTheStateIsTheExpectedOne) {
  struct Case {
    std::string stored;
    DownloadState expected;
    DownloadState next;
    std::optional<StoredError> error;
    bool changed;
    std::string state_after;
    std::string error_after;
  };
  const std::vector<Case> cases{
      {"verifying", DownloadState::Verifying, DownloadState::Completed, std::nullopt, true, "'completed'", "NULL"},
      {"verifying", DownloadState::Verifying, DownloadState::Failed, StoredError{"checksum_mismatch", "differs"}, true,
       "'failed'", "'checksum_mismatch'"},
      {"paused", DownloadState::Verifying, DownloadState::Completed, std::nullopt, false, "'paused'", "'old'"},
      {"pending", DownloadState::Verifying, DownloadState::Failed, StoredError{"x", "y"}, false, "'pending'", "'old'"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_.exec("DELETE FROM downloads"));
    insert({.id = "d", .filename = "f", .url = "u", .state = c.stored});
    set("d", "error_code='old', error_message='old text'");
    auto changed = update_state_if(db_, "d", c.expected, c.next, c.error);
    ASSERT_TRUE(changed.has_value()) << c.stored << ": " << changed.error().display();
    EXPECT_EQ(changed->has_value(), c.changed) << c.stored;
    EXPECT_EQ(quoted("d", "state"), c.state_after) << c.stored;
    EXPECT_EQ(quoted("d", "error_code"), c.error_after) << c.stored;
    // The row given back is the row as stored afterwards, as a read would give it.
    if (*changed) { EXPECT_EQ(**changed, read_download(db_, "d")) << c.stored; }
  }
  auto missing = update_state_if(db_, "gone", DownloadState::Verifying, DownloadState::Completed, std::nullopt);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto unconditional = update_state(db_, "gone", DownloadState::Failed, std::nullopt);
  ASSERT_TRUE(unconditional.has_value());
  EXPECT_FALSE(unconditional->has_value());
}

TEST_F(DownloadStatements, ProbeFactsLandOnlyBeforeTheDownloadRuns) {
  const ProbeFacts facts{"https://cdn.example/f", 4096, true, "text/plain", "\"e\"", "Mon", "f (1).txt", 2, "/new"};
  for (const auto& [stored, lands] : std::vector<std::pair<std::string, bool>>{
           {"pending", true}, {"probing", true}, {"paused", false}, {"downloading", false}, {"completed", false}}) {
    ASSERT_TRUE(db_.exec("DELETE FROM downloads"));
    insert({.id = "d", .filename = "f.txt", .url = "u", .state = stored, .category_id = 1});
    auto changed = store_probe_facts(db_, "d", facts);
    ASSERT_TRUE(changed.has_value()) << stored << ": " << changed.error().display();
    EXPECT_EQ(changed->has_value(), lands) << stored;
    if (*changed) { EXPECT_EQ(**changed, read_download(db_, "d")) << stored; }
    EXPECT_EQ(quoted("d", "filename"), lands ? "'f (1).txt'" : "'f.txt'") << stored;
    EXPECT_EQ(quoted("d", "dir"), lands ? "'/new'" : "'/dl'") << stored;
    EXPECT_EQ(quoted("d", "category_id"), lands ? "2" : "1") << stored;
    EXPECT_EQ(quoted("d", "size"), lands ? "4096" : "NULL") << stored;
  }
}

TEST_F(DownloadStatements, PlacingInAQueueRenumbersItsUnfinishedDownloads) {
  struct Case {
    std::string label;
    std::vector<std::string> ids;
    std::uint32_t position;
    std::vector<std::string> queue2;  // id:position after the move
  };
  // Queue 2 holds a, b, c in that order (c added first but placed last) and a completed z.
  const std::vector<Case> cases{
      {"to the front", {"c"}, 0, {"c:0", "a:1", "b:2", "z:5"}},
      {"in the middle", {"a"}, 1, {"b:0", "a:1", "c:2", "z:5"}},
      {"past the end", {"a"}, 99, {"b:0", "c:1", "a:2", "z:5"}},
      {"from another queue", {"m"}, 1, {"a:0", "m:1", "b:2", "c:3", "z:5"}},
      {"several, in the given order", {"c", "m", "a"}, 0, {"c:0", "m:1", "a:2", "b:3", "z:5"}},
      {"nothing", {}, 0, {"a:0", "b:1", "c:2", "z:5"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_.exec("DELETE FROM downloads"));
    insert_all({
        {.id = "a", .filename = "a", .url = "u", .state = "queued", .added_at = 2, .queue_id = 2, .queue_order = 4},
        {.id = "b", .filename = "b", .url = "u", .state = "paused", .added_at = 3, .queue_id = 2, .queue_order = 4},
        {.id = "c", .filename = "c", .url = "u", .state = "queued", .added_at = 1, .queue_id = 2, .queue_order = 9},
        {.id = "z", .filename = "z", .url = "u", .state = "completed", .added_at = 0, .queue_id = 2, .queue_order = 5},
        {.id = "m", .filename = "m", .url = "u", .state = "queued", .added_at = 0, .queue_id = 1, .queue_order = 1},
    });
    auto placed = place_in_queue(db_, c.ids, 2, c.position);
    ASSERT_TRUE(placed.has_value()) << c.label << ": " << placed.error().display();
    EXPECT_EQ(queue_positions(2), c.queue2) << c.label;
  }
}

TEST_F(DownloadStatements, RequeueGoesToTheEndOfItsOwnQueue) {
  insert_all({
      {.id = "a", .filename = "a", .url = "u", .state = "failed", .queue_id = 2, .queue_order = 1},
      {.id = "b", .filename = "b", .url = "u", .state = "queued", .queue_id = 2, .queue_order = 7},
      {.id = "other", .filename = "o", .url = "u", .state = "queued", .queue_id = 1, .queue_order = 50},
  });
  ASSERT_TRUE(requeue_at_end(db_, "a"));
  EXPECT_EQ(quoted("a", "state"), "'queued'");
  EXPECT_EQ(quoted("a", "queue_order"), "8");
}

TEST_F(DownloadStatements, QueueReadsFilterAndOrder) {
  insert_all({
      {.id = "low-first", .filename = "1", .url = "u", .state = "queued", .added_at = 1, .queue_id = 2, .queue_order = 1},
      {.id = "high", .filename = "2", .url = "u", .state = "queued", .added_at = 2, .queue_id = 2, .queue_order = 5},
      {.id = "low-tie-old", .filename = "3", .url = "u", .state = "queued", .added_at = 3, .queue_id = 2, .queue_order = 2},
      {.id = "low-tie-new", .filename = "4", .url = "u", .state = "queued", .added_at = 4, .queue_id = 2, .queue_order = 2},
      {.id = "paused", .filename = "5", .url = "u", .state = "paused", .queue_id = 2, .queue_order = 0},
      {.id = "elsewhere", .filename = "6", .url = "u", .state = "queued", .queue_id = 1, .queue_order = 0},
      {.id = "probing", .filename = "7", .url = "u", .state = "probing", .queue_id = 2},
      {.id = "merging", .filename = "8", .url = "u", .state = "merging", .queue_id = 2},
      {.id = "probing-elsewhere", .filename = "9", .url = "u", .state = "probing", .queue_id = 1},
  });
  set("high", "priority=2");
  set("low-first", "priority=0");
  set("low-tie-old", "priority=0");
  set("low-tie-new", "priority=0");
  auto all = read_queued_ids(db_, 2, 10);
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_EQ(*all, (std::vector<std::string>{"high", "low-first", "low-tie-old", "low-tie-new"}));
  auto two = read_queued_ids(db_, 2, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, (std::vector<std::string>{"high", "low-first"}));
  auto busy = count_busy_in_queue(db_, 2);
  ASSERT_TRUE(busy.has_value()) << busy.error().display();
  EXPECT_EQ(*busy, 2);
}

// The narrowed read behind a name claim finds every row whose paths meet the candidate's, in each
// form they can meet in, and leaves out the rest.
TEST_F(DownloadStatements, NarrowedNameReadFindsEveryRowThatMeetsTheCandidate) {
  const std::string long_name = std::string(250, 'n') + ".bin";
  struct Case {
    std::string what;
    std::string candidate;
    std::string row;
  };
  const std::vector<Case> cases{
      {"the same name", "a.bin", "a.bin"},
      {"the candidate's part file as a final name", "a.bin", "a.bin.orvanepart"},
      {"the candidate's state file as a final name", "a.bin", "a.bin.orvanestate"},
      {"a row's part file as the candidate", "a.bin.orvanepart", "a.bin"},
      {"a row's state file as the candidate", "a.bin.orvanestate", "a.bin"},
      {"another name", "a.bin", "b.bin"},
      {"a longer name", "a.bin", "a.bin.x"},
      {"a long name", long_name, long_name},
      {"a long name's shortened part file", part_path(fs::path(long_name)).filename().string(), long_name},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "row" + std::to_string(n++);
    insert_all({{.id = id, .filename = c.row, .url = "u", .state = "paused", .added_at = n}});
    const auto mine = name_paths("/dl", "/dl", c.candidate);
    const bool meets = paths_meet(name_paths("/dl", "/dl", c.row), mine);
    auto rows = read_other_unfinished_names_among(db_, "me", "/dl", false, meeting_names(c.candidate), kShortenedWorkName);
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    const bool found = std::any_of(rows->begin(), rows->end(), [&](const DirAndName& r) { return r.second == c.row; });
    EXPECT_TRUE(found || !meets) << "a row that meets the candidate was left out";
    EXPECT_EQ(found, meets || c.row.size() > kShortenedWorkName);
    set(id, "state='completed'");
  }
}

TEST_F(DownloadStatements, NameReadsSkipFinishedDownloads) {
  insert_all({
      {.id = "me", .filename = "mine", .url = "u", .state = "paused", .added_at = 1},
      {.id = "done", .filename = "done", .url = "u", .state = "completed", .added_at = 2},
      {.id = "checking", .filename = "checking", .url = "u", .state = "verifying", .added_at = 3},
      {.id = "late", .filename = "late", .url = "u", .state = "failed", .added_at = 9},
      {.id = "early", .filename = "early", .url = "u", .state = "queued", .added_at = 0},
      {.id = "away", .filename = "away", .url = "u", .state = "paused", .added_at = 5},
  });
  set("away", "dir='/elsewhere'");
  using Names = std::vector<DirAndName>;
  auto same_dir = read_other_unfinished_names(db_, "me", "/dl", false);
  ASSERT_TRUE(same_dir.has_value()) << same_dir.error().display();
  std::sort(same_dir->begin(), same_dir->end());
  EXPECT_EQ(*same_dir, (Names{{"/dl", "checking"}, {"/dl", "early"}, {"/dl", "late"}}));
  auto any_dir = read_other_unfinished_names(db_, "me", "/dl", true);
  ASSERT_TRUE(any_dir.has_value());
  EXPECT_EQ(any_dir->size(), 4u);

  std::vector<std::string> holders;
  for (const auto& [id, name] : read_name_holders(db_)) holders.push_back(id + "@" + name.first + "/" + name.second);
  EXPECT_EQ(holders, (std::vector<std::string>{"early@/dl/early", "me@/dl/mine", "away@/elsewhere/away", "late@/dl/late"}));
}

TEST_F(DownloadStatements, StartUpAndMaintenanceReads) {
  insert_all({
      {.id = "pending", .filename = "1", .url = "u", .state = "pending"},
      {.id = "downloading", .filename = "2", .url = "u", .state = "downloading"},
      {.id = "verifying", .filename = "3", .url = "u", .state = "verifying"},
      {.id = "paused", .filename = "4", .url = "u", .state = "paused"},
      {.id = "old-done", .filename = "5", .url = "https://old.example/f", .state = "completed"},
      {.id = "new-done", .filename = "6", .url = "u", .state = "completed"},
      {.id = "offline", .filename = "7", .url = "https://net.example/f", .state = "failed"},
      {.id = "offline-long-ago", .filename = "8", .url = "u", .state = "failed"},
      {.id = "refused", .filename = "9", .url = "u", .state = "failed"},
  });
  set("old-done", "completed_at=100");
  set("new-done", "completed_at=300");
  set("offline", "error_code='timeout', last_try_at=500");
  set("offline-long-ago", "error_code='network', last_try_at=50");
  set("refused", "error_code='http_403', last_try_at=500");

  auto interrupted = read_interrupted_ids(db_);
  ASSERT_TRUE(interrupted.has_value()) << interrupted.error().display();
  std::sort(interrupted->begin(), interrupted->end());
  EXPECT_EQ(*interrupted, (std::vector<std::string>{"downloading", "pending", "verifying"}));
  EXPECT_EQ(read_completed_before(db_, 200), (std::vector<std::string>{"old-done"}));
  EXPECT_EQ(read_offline_failures(db_, 100), (std::vector<IdAndUrl>{{"offline", "https://net.example/f"}}));
}

TEST_F(DownloadStatements, NewRowKeepsItsExtrasAndGoesToTheEndOfItsQueue) {
  insert({.id = "before", .filename = "b", .url = "u", .state = "queued", .queue_id = 2, .queue_order = 6});
  NewDownload row{.id = "new", .url = "https://e.example/f", .referer = "https://e.example/", .filename = "f",
                  .dir = "/d", .category_id = 1, .queue_id = 2, .connections = 4, .speed_limit = std::nullopt,
                  .description = "note", .headers_json = R"({"Cookie":null})", .added_at = 77,
                  .kind = DownloadKind::Torrent, .media_json = std::nullopt, .mirrors_json = R"(["https://m.example/f"])",
                  .checksum = StoredChecksum{"sha256", "abcd"}, .proxy = "http://user@proxy.example:3128",
                  .post = StoredPostBody{std::string("a\0b", 3), "application/octet-stream"}};
  ASSERT_TRUE(insert_download(db_, row));
  EXPECT_EQ(quoted("new", "state"), "'pending'");
  EXPECT_EQ(quoted("new", "queue_order"), "7");
  EXPECT_EQ(quoted("new", "resumable"), "1");  // a torrent resumes by its nature
  EXPECT_EQ(quoted("new", "kind"), "'torrent'");
  EXPECT_EQ(quoted("new", "speed_limit"), "NULL");
  EXPECT_EQ(stored_headers_json(db_, "new"), row.headers_json);
  EXPECT_EQ(stored_proxy(db_, "new"), row.proxy);
  EXPECT_EQ(stored_media_json(db_, "new"), std::nullopt);
  const auto addresses = stored_addresses(db_, "new");
  EXPECT_EQ(addresses.url, row.url);
  EXPECT_EQ(addresses.mirrors_json, row.mirrors_json);
  const auto checksum = stored_checksum(db_, "new");
  ASSERT_TRUE(checksum.has_value());
  EXPECT_EQ(checksum->digest, "abcd");
  auto post = stored_post_body(db_, "new");
  ASSERT_TRUE(post.has_value()) << post.error().display();
  ASSERT_TRUE(post->has_value());
  EXPECT_EQ((*post)->body, std::string("a\0b", 3));  // a blob: the NUL survives
  EXPECT_EQ(quoted("new", "typeof(post_body)"), "'blob'");

  auto none = stored_post_body(db_, "before");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(stored_checksum(db_, "before"), std::nullopt);

  // The same id again: the primary key refuses it and nothing is half-stored on top.
  auto again = insert_download(db_, row);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().display().find("UNIQUE"), std::string::npos) << again.error().display();
}

TEST_F(DownloadStatements, FieldUpdatesStopAtTheFirstFailure) {
  insert({.id = "d", .filename = "f", .url = "u", .state = "paused"});
  const std::vector<FieldValue> good{{"description", std::string("n")}, {"priority", std::int64_t{2}}};
  ASSERT_TRUE(update_download_fields(db_, "d", good));
  EXPECT_EQ(quoted("d", "description"), "'n'");
  EXPECT_EQ(quoted("d", "priority"), "2");

  // No queue 99: the foreign key refuses it, and the description after it is not written.
  const std::vector<FieldValue> refused{{"queue_id", std::int64_t{99}}, {"description", std::string("later")}};
  EXPECT_FALSE(update_download_fields(db_, "d", refused).has_value());
  EXPECT_EQ(quoted("d", "description"), "'n'");

  const std::vector<FieldValue> foreign{{"state='completed', description", std::string("x")}};
  auto injected = update_download_fields(db_, "d", foreign);
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(quoted("d", "state"), "'paused'");
}

TEST_F(DownloadStatements, RunFactsStoreBothValidatorsOfTheFileTheyFetched) {
  // A sync check compares both: a date left from the file before would count as a change forever.
  insert({.id = "d", .filename = "f", .url = "u", .state = "downloading"});
  set("d", "etag='\"old\"', last_modified='Mon, 01 Jan 2024 00:00:00 GMT'");
  ASSERT_TRUE(update_run_facts(db_, "d", RunFacts{"https://cdn.example/f", 5, true, std::nullopt, "\"new\"",
                                                  "Tue, 02 Jan 2024 00:00:00 GMT"}));
  EXPECT_EQ(quoted("d", "etag"), "'\"new\"'");
  EXPECT_EQ(quoted("d", "last_modified"), "'Tue, 02 Jan 2024 00:00:00 GMT'");
}

TEST_F(DownloadStatements, RunFactsKeepKnownSizeAndType) {
  insert({.id = "d", .filename = "f", .url = "u", .state = "downloading"});
  set("d", "size=100, mime='text/plain'");
  ASSERT_TRUE(update_run_facts(db_, "d", RunFacts{"https://cdn.example/f", std::nullopt, true, std::nullopt, "\"t\""}));
  EXPECT_EQ(quoted("d", "size"), "100");
  EXPECT_EQ(quoted("d", "mime"), "'text/plain'");
  EXPECT_EQ(quoted("d", "final_url"), "'https://cdn.example/f'");
  ASSERT_TRUE(update_run_facts(db_, "d", RunFacts{"https://cdn.example/f", 200, false, "image/png", std::nullopt}));
  EXPECT_EQ(quoted("d", "size"), "200");
  EXPECT_EQ(quoted("d", "mime"), "'image/png'");
  EXPECT_EQ(quoted("d", "etag"), "NULL");

  const std::vector<ProgressRow> progress{{"d", 150, std::nullopt}, {"missing", 1, 1}};
  write_progress(db_, progress);
  EXPECT_EQ(quoted("d", "downloaded"), "150");
  EXPECT_EQ(quoted("d", "size"), "200");
}

}  // namespace
}  // namespace orvane::core
