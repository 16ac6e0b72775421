// Adding downloads, the probe after add and the control operations, on a manager with a scripted
// transfer runner.

#include <fstream>
#include <set>

#include "core/categories/categories.hpp"
#include "core/db/database.hpp"
#include "core/names/filename.hpp"
#include "tests/support/manager_view.hpp"
#include "core/manager/request_rules.hpp"
#include "core/rpc/dispatch.hpp"
#include "tests/core/manager_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/text.hpp"

namespace orvane::core::test {
namespace {

using proto::DownloadState;
using proto::EngineError;

void write_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// One store shared by the engines of a test, as the system's store outlives the engine.
class SharedStore final : public platform::CredentialStore {
 public:
  explicit SharedStore(std::shared_ptr<platform::MemoryCredentialStore> inner) : inner_(std::move(inner)) {}
  proto::Result<std::optional<std::string>> get(std::string_view key) override { return inner_->get(key); }
  proto::Result<void> set(std::string_view key, std::string_view secret) override { return inner_->set(key, secret); }
  proto::Result<void> remove(std::string_view key) override { return inner_->remove(key); }

 private:
  std::shared_ptr<platform::MemoryCredentialStore> inner_;
};

class AddingTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    reopen();
  }

  // A new engine on the same database and credential store.
  void reopen() {
    close();
    auto db = open_database(dir_.path() / "orvane.db");
    ASSERT_TRUE(db) << db.error().display();
    timers_ = std::make_shared<ManualTimers>();
    runner_ = std::make_shared<FakeRunner>(timers_);
    ManagerSeams seams;
    seams.runner = runner_;
    seams.timers = timers_;
    manager_ = inside(Manager::create(io_.get_executor(), dir_.path(), std::move(*db), locks_,
                               std::make_unique<SharedStore>(store_), std::move(seams)));
    events_.emplace(manager_->events().subscribe());
    set("download.dir", downloads_.string());
    start_up();
    drain();
  }

  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();

  proto::Result<std::string> add(proto::AddParams p) {
    std::optional<proto::Result<std::string>> got;
    asio::co_spawn(
        io_, [&, p = std::move(p)]() mutable -> asio::awaitable<void> { got = co_await manager_->add_without_media_options(std::move(p)); },
        asio::detached);
    EXPECT_TRUE(eventually([&] { return got.has_value(); }));
    settle();
    return got ? *got : std::unexpected(EngineError::invalid("add did not finish"));
  }

  std::string added(proto::AddParams p) {
    auto id = add(std::move(p));
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : std::string();
  }

  static proto::AddParams params(std::string url) {
    proto::AddParams p;
    p.url = std::move(url);
    return p;
  }

  RpcResult call(std::string method, std::string_view params) {
    std::optional<RpcResult> got;
    auto value = json::parse(params);
    EXPECT_TRUE(value) << params;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { got = co_await dispatch_rpc(manager_, std::move(method), *value); },
        asio::detached);
    EXPECT_TRUE(eventually([&] { return got.has_value(); }));
    return got ? *got : RpcResult(std::unexpected(proto::RpcError{0, "no answer", std::nullopt}));
  }

  std::int64_t row_count() {
    return manager_->with_database([](Database& db) {
      auto st = db.prepare("SELECT count(*) FROM downloads");
      EXPECT_TRUE(st && st->step().value_or(false));
      return st->column_int64(0).value_or(-1);
    });
  }

  // A column as the database file holds it, read through a connection of its own.
  std::optional<std::string> stored_text(const std::string& id, const std::string& column) {
    auto db = open_database(dir_.path() / "orvane.db");
    EXPECT_TRUE(db);
    auto st = db->prepare("SELECT " + column + " FROM downloads WHERE id=?1");
    EXPECT_TRUE(st && st->bind_text(1, id) && st->step().value_or(false));
    return st->column_optional_text(0).value_or(std::nullopt);
  }

  ProbeResult probe_of(std::string name, std::optional<std::uint64_t> size = 4000, std::optional<std::string> mime = {}) {
    return ProbeResult{.final_url = {}, .filename = std::move(name), .size = size, .resumable = true, .mime = std::move(mime), .etag = "\"e\"", .last_modified = {}};
  }
};

TEST_F(AddingTest, AddProbesThenPlacesNameCategoryAndFolderAndStarts) {
  runner_->set_probe(probe_of("report.pdf", 1234, "application/pdf"));
  const auto id = added(params("  HTTP://Example.TEST/get?id=7  "));
  const auto events = drain();
  ASSERT_FALSE(events.empty());
  auto* first = std::get_if<proto::event::DownloadAdded>(&events.front());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->download.state, DownloadState::Pending);
  EXPECT_EQ(first->download.url, "http://example.test/get?id=7");
  EXPECT_EQ(first->download.filename, "get");
  EXPECT_EQ(announced_states(events, id), (std::vector{DownloadState::Probing, DownloadState::Downloading}));

  const auto d = row(id);
  EXPECT_EQ(d.filename, "report.pdf");
  EXPECT_EQ(stored_text(id, "CAST(size AS TEXT)"), "1234");  // the row; the running fake shows its own
  EXPECT_EQ(d.mime, "application/pdf");
  EXPECT_EQ(d.dir, (downloads_ / "Documents").string());
  EXPECT_EQ(runner_->probes(), 1);
  EXPECT_EQ(stored_text(id, "etag"), "\"e\"");
}

TEST_F(AddingTest, PlacementFollowsStartAndConfirm) {
  struct Case {
    std::optional<bool> start;
    std::optional<bool> confirm;
    DownloadState state;
    bool confirm_event;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, DownloadState::Downloading, false},
      {false, std::nullopt, DownloadState::Queued, false},
      {false, true, DownloadState::Paused, true},
      {true, true, DownloadState::Paused, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto p = params("http://example.test/f" + std::to_string(n++) + ".bin");
    p.start = c.start;
    p.confirm = c.confirm;
    const auto id = added(p);
    const auto events = drain();
    EXPECT_EQ(row(id).state, c.state) << p.url;
    const bool asked = std::any_of(events.begin(), events.end(), [&](const proto::Event& e) {
      auto* confirm = std::get_if<proto::event::DownloadConfirm>(&e);
      return confirm && confirm->download.id == id;
    });
    EXPECT_EQ(asked, c.confirm_event) << p.url;
  }
}

TEST_F(AddingTest, PauseDuringTheProbeWins) {
  runner_->set_probe(probe_of("late.bin"), EngineError::status(503));
  const auto id = added(params("http://example.test/x.bin"));
  EXPECT_EQ(row(id).state, DownloadState::Probing);
  ASSERT_TRUE(manager_->pause({id}));
  EXPECT_EQ(row(id).state, DownloadState::Paused);

  runner_->set_probe(probe_of("late.bin"));
  advance(2s);
  EXPECT_EQ(runner_->probes(), 2);
  const auto d = row(id);
  EXPECT_EQ(d.state, DownloadState::Paused);
  EXPECT_EQ(d.filename, "x.bin");
  EXPECT_EQ(runner_->runs(), 0);
}

TEST_F(AddingTest, ProbeRetriesTransientFailuresThenFails) {
  runner_->set_probe(probe_of("x"), EngineError::status(503));
  const auto id = added(params("http://example.test/a.bin"));
  for (int wait = 2; wait <= 32; wait *= 2) advance(std::chrono::seconds(wait));
  EXPECT_EQ(runner_->probes(), 6);
  const auto d = row(id);
  EXPECT_EQ(d.state, DownloadState::Failed);
  EXPECT_EQ(d.error_code, "http_503");

  runner_->set_probe(probe_of("x"), EngineError::status(404));
  const auto gone = added(params("http://example.test/b.bin"));
  EXPECT_EQ(row(gone).state, DownloadState::Failed);
  EXPECT_EQ(runner_->probes(), 7);
}

// Probes waiting to try again hold none of the few workers: a host that refuses a hundred adds
// for now does not hold up the probe of the next add elsewhere.
TEST_F(AddingTest, ProbesWaitingToRetryLeaveTheQueueMoving) {
  runner_->set_probe(probe_of("x"), EngineError::status(503));
  std::string items;
  for (int i = 0; i < 100; ++i) {
    items += (i ? "," : "") + std::string(R"({"url":"http://busy.test/)") + std::to_string(i) + R"(","start":false})";
  }
  auto batch = call("download.addBatch", "{\"items\":[" + items + "]}");
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_TRUE(eventually([&] { return runner_->probes() == 100; }));
  settle();

  runner_->set_probe(probe_of("fine.bin"));
  auto p = params("http://fine.test/f");
  p.start = false;
  const auto fine = added(p);
  EXPECT_EQ(row(fine).state, DownloadState::Queued);
  EXPECT_EQ(runner_->probes(), 101);

  advance(2s);
  ASSERT_TRUE(eventually([&] { return runner_->probes() == 201; }));
  settle();
  for (const auto& id : (*batch)["ids"]) EXPECT_EQ(row(id.get<std::string>()).state, DownloadState::Queued);
}

TEST_F(AddingTest, ProbeOfADownloadRemovedDuringItsWaitLeavesNoTrace) {
  runner_->set_probe(probe_of("x"), EngineError::status(503));
  const auto id = added(params("http://example.test/a.bin"));
  ASSERT_TRUE(manager_->remove({id}, false));
  drain();
  runner_->set_probe(probe_of("x"));
  advance(2s);
  EXPECT_EQ(runner_->probes(), 1);
  EXPECT_TRUE(announced_states(drain(), id).empty());
  EXPECT_EQ(row_count(), 0);
}

TEST_F(AddingTest, FailedPlacementUpdateFailsTheDownload) {
  manager_->with_database([](Database& db) {
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE UPDATE OF final_url ON downloads BEGIN "
                        "SELECT RAISE(ABORT, 'refused'); END"));
  });
  const auto id = added(params("http://example.test/a.bin"));
  const auto d = row(id);
  EXPECT_EQ(d.state, DownloadState::Failed);
  EXPECT_EQ(d.error_code, "database");
  EXPECT_EQ(runner_->runs(), 0);
}

// After its probe a download starts in one commit: its facts, the start's stamp and "downloading".
TEST_F(AddingTest, AnAddThatStartsTakesThreeCommits) {
  runner_->set_probe(probe_of("report.pdf", 1234));
  DatabaseWork work(*manager_);
  const auto id = added(params("http://example.test/r"));
  EXPECT_EQ(row(id).state, DownloadState::Downloading);
  EXPECT_EQ(work.take().first, 3) << "the row, \"probing\", then the facts with the start";
  EXPECT_EQ(stored_text(id, "etag"), "\"e\"");
  EXPECT_EQ(stored_text(id, "filename"), "report.pdf");
  EXPECT_TRUE(stored_text(id, "CAST(started_at AS TEXT)").has_value());
}

// A start that cannot be stored takes the probe's facts back with it: the download fails, holds no
// running entry and no name.
TEST_F(AddingTest, AStartThatCannotBeStoredFailsTheDownloadAndFreesItsName) {
  manager_->with_database([](Database& db) {
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE UPDATE OF started_at ON downloads BEGIN "
                        "SELECT RAISE(ABORT, 'refused'); END"));
  });
  runner_->set_probe(probe_of("report.pdf"));
  const auto id = added(params("http://example.test/r"));
  const auto d = row(id);
  EXPECT_EQ(d.state, DownloadState::Failed);
  EXPECT_EQ(d.error_code, "database");
  EXPECT_EQ(stored_text(id, "etag"), std::nullopt);
  EXPECT_FALSE(manager_->running().contains(id));
  EXPECT_EQ(runner_->runs(), 0);

  manager_->with_database([](Database& db) { ASSERT_TRUE(db.exec("DROP TRIGGER refuse")); });
  auto p = params("http://example.test/r");
  p.start = false;
  EXPECT_EQ(row(added(p)).filename, "report.pdf");
}

TEST_F(AddingTest, TakenNamesGetANumber) {
  const auto folder = downloads_ / "Documents";
  runner_->set_probe(probe_of("report.pdf"));
  auto p = params("http://example.test/r");
  p.start = false;
  const auto a = added(p);
  const auto b = added(p);
  std::set<std::string> names{row(a).filename, row(b).filename};
  EXPECT_EQ(names, (std::set<std::string>{"report.pdf", "report (1).pdf"}));

  struct Case {
    std::vector<std::string> on_disk;
    std::string wanted;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{"taken.pdf", "taken (1).pdf"}, "taken.pdf", "taken (2).pdf"},
      {{"part.pdf.orvanepart"}, "part.pdf", "part (1).pdf"},
      {{".profile"}, ".profile", ".profile (1)"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"plain"}, "plain", "plain (1)"},
  };
  p.dir = folder.string();
  for (const auto& c : cases) {
    for (const auto& f : c.on_disk) write_file(folder / f, "x");
    runner_->set_probe(probe_of(c.wanted));
    EXPECT_EQ(row(added(p)).filename, c.expected) << c.wanted;
  }
}

TEST_F(AddingTest, ACompletedRowDoesNotHoldItsNameButItsFileDoes) {
  insert({.id = "done", .filename = "same.bin", .state = "completed"});
  runner_->set_probe(probe_of("same.bin"));
  auto p = params("http://example.test/s");
  p.start = false;
  p.dir = downloads_.string();
  EXPECT_EQ(row(added(p)).filename, "same.bin");
  write_file(downloads_ / "again.bin", "x");
  runner_->set_probe(probe_of("again.bin"));
  EXPECT_EQ(row(added(p)).filename, "again (1).bin");
}

TEST_F(AddingTest, FormsOfOneNameStartedAtOnceGetNamesOfTheirOwn) {
  // A form is not probed: its name is claimed when it starts.
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    auto p = params("http://example.test/export");
    p.post_data = "bj0x";  // "n=1"
    p.dir = downloads_.string();
    ids.push_back(added(p));
  }
  std::set<std::string> names;
  for (const auto& id : ids) names.insert(row(id).filename);
  EXPECT_EQ(names, (std::set<std::string>{"export", "export (1)", "export (2)", "export (3)", "export (4)"}));
  std::set<std::string> jobs;
  for (const auto& job : runner_->jobs()) jobs.insert(job.filename);
  EXPECT_EQ(jobs, names);
  advance(2s);
  for (const auto& id : ids) EXPECT_EQ(row(id).state, DownloadState::Completed) << row(id).filename;
}

TEST_F(AddingTest, DownloadsInterruptedInTheirProbesGetNamesOfTheirOwnAtTheNextStart) {
  // Rows an engine left while their probes ran: all still carry the name of the address.
  for (int i = 0; i < 12; ++i) {
    insert({.id = "clip" + std::to_string(i), .filename = "clip.bin", .state = i % 2 ? "probing" : "pending"});
  }
  // One of them had a part file already: the first added keeps the name and with it the file.
  write_file(part_path(downloads_ / "clip.bin"), "xx");
  reopen();
  std::set<std::string> names;
  for (int i = 0; i < 12; ++i) names.insert(row("clip" + std::to_string(i)).filename);
  EXPECT_EQ(names.size(), 12u);
  EXPECT_EQ(row("clip0").filename, "clip.bin");
  EXPECT_EQ(runner_->runs(), 12);
  advance(2s);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(row("clip" + std::to_string(i)).state, DownloadState::Completed) << i;
}

TEST_F(AddingTest, ALongTakenNameKeepsItsNumber) {
  const std::string wanted = std::string(251, 'n') + ".bin";
  runner_->set_probe(probe_of(wanted));
  auto p = params("http://example.test/long");
  p.start = false;
  ASSERT_EQ(row(added(p)).filename, wanted);
  const auto second = row(added(p)).filename;
  EXPECT_LE(second.size(), kMaxNameBytes);
  EXPECT_TRUE(second.ends_with(" (1).bin")) << second;
  EXPECT_EQ(sanitize_filename(second), second);
}

TEST_F(AddingTest, RenamingAPausedDownloadTakesItsWorkFilesAlong) {
  insert({.id = "r", .filename = "orig.bin", .state = "paused"});
  insert({.id = "other", .filename = "taken.bin", .state = "paused"});
  write_file(part_path(downloads_ / "orig.bin"), "part bytes");
  write_file(state_path(downloads_ / "orig.bin"), "state");
  ASSERT_TRUE(manager_->update({.id = "r", .filename = "renamed.bin"}));
  EXPECT_EQ(row("r").filename, "renamed.bin");
  EXPECT_FALSE(std::filesystem::exists(part_path(downloads_ / "orig.bin")));
  EXPECT_FALSE(std::filesystem::exists(state_path(downloads_ / "orig.bin")));
  EXPECT_EQ(orvane::test::read_file(part_path(downloads_ / "renamed.bin")), "part bytes");
  EXPECT_EQ(orvane::test::read_file(state_path(downloads_ / "renamed.bin")), "state");

  // Another download's name is not given away: the rename gets the next free one.
  ASSERT_TRUE(manager_->update({.id = "r", .filename = "taken.bin"}));
  EXPECT_EQ(row("r").filename, "taken (1).bin");
  EXPECT_EQ(orvane::test::read_file(part_path(downloads_ / "taken (1).bin")), "part bytes");
  // The name left behind is free for others again.
  ASSERT_TRUE(manager_->update({.id = "other", .filename = "renamed.bin"}));
  EXPECT_EQ(row("other").filename, "renamed.bin");
}

TEST_F(AddingTest, AProbeThatThrowsFailsItsDownload) {
  runner_->throw_in_probe();
  const auto id = added(params("http://example.test/thrown.bin"));
  const auto d = row(id);
  EXPECT_EQ(d.state, DownloadState::Failed);
  EXPECT_EQ(d.error_message, "internal error: probe broke");
  EXPECT_EQ(announced_states(drain(), id).back(), DownloadState::Failed);
}

TEST_F(AddingTest, ATransferThatThrowsFailsItsDownloadAndLeavesTheTable) {
  insert({.id = "t", .filename = "t.bin", .state = "paused"});
  runner_->throw_in_run();
  start("t");
  const auto d = row("t");
  EXPECT_EQ(d.state, DownloadState::Failed);
  EXPECT_EQ(d.error_message, "internal error: transfer broke");
  EXPECT_EQ(manager_->running().size(), 0u);
  // Nothing is left running: it can be started again.
  EXPECT_TRUE(manager_->start("t"));
}

TEST_F(AddingTest, RefusedAddsLeaveNoRow) {
  struct Case {
    std::function<void(proto::AddParams&)> change;
    std::string message;
  };
  const std::vector<Case> cases{
      {[](auto& p) { p.url = "not a url"; }, "invalid URL"},
      {[](auto& p) { p.url = "file:///tmp/x.bin"; }, "unsupported protocol: file"},
      {[](auto& p) { p.kind = proto::DownloadKind::Http; p.url = "ftp://example.test/a"; }, "unsupported protocol: ftp"},
      {[](auto& p) { p.kind = proto::DownloadKind::Ftp; }, "unsupported protocol: http"},
      {[](auto& p) { p.proxy = "socks4://127.0.0.1:1080"; }, "invalid proxy"},
      {[](auto& p) { p.proxy = "http://"; }, "invalid proxy"},
      {[](auto& p) { p.post_data = "abc"; }, "post_data is not base64"},
      {[](auto& p) { p.checksum = "sha256:zz"; }, "invalid checksum"},
      {[](auto& p) { p.dir = "relative/folder"; }, "the folder must be an absolute path: relative/folder"},
      {[](auto& p) { p.queue = 999; }, "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    auto p = params("http://example.test/a.bin");
    c.change(p);
    auto got = add(p);
    ASSERT_FALSE(got) << c.message;
    EXPECT_NE(got.error().display().find(c.message), std::string::npos) << got.error().display();
    EXPECT_EQ(row_count(), 0) << c.message;
  }
  EXPECT_TRUE(drain().empty());
}

TEST_F(AddingTest, ExtrasAreStored) {
  auto p = params("http://example.test/form");
  p.mirrors = {"ftp://m/a", "HTTP://m/b", "https://m/c"};
  p.checksum = "  ";
  p.post_data = "";
  p.proxy = "";
  p.dir = downloads_.string() + "/./sub/../here/";
  const auto id = added(p);
  const auto d = row(id);
  EXPECT_EQ(d.mirrors, std::vector<std::string>{"https://m/c"});
  EXPECT_TRUE(d.post);
  EXPECT_EQ(d.dir, (downloads_ / "here").string());
  EXPECT_EQ(stored_text(id, "post_type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(stored_text(id, "checksum"), std::nullopt);
  EXPECT_EQ(stored_text(id, "proxy"), std::nullopt);
  EXPECT_EQ(runner_->probes(), 0);  // a form download is never probed

  auto magnet = params("magnet:?xt=urn:btih:abc&dn=My+Show%2F1");
  const auto t = added(magnet);
  EXPECT_EQ(row(t).kind, proto::DownloadKind::Torrent);
  EXPECT_TRUE(row(t).resumable);
  EXPECT_EQ(row(t).filename, "My Show_1");
}

TEST_F(AddingTest, TwoAddsToOneQueueGetConsecutiveOrder) {
  auto p = params("http://example.test/q.bin");
  p.start = false;
  const auto a = added(p);
  const auto b = added(p);
  EXPECT_EQ(row(b).queue_order.value_or(0), row(a).queue_order.value_or(0) + 1);
}

TEST_F(AddingTest, SecretsStayOutOfTheDatabaseAndReachTheTransfer) {
  auto p = params("http://example.test/private.bin");
  p.headers = {{"Accept", "*/*"}, {"Authorization", "Bearer tok3n"}, {"cookie", "sid=s3cret"},
               {"Proxy-Authorization", "Basic cHJveHk="}};
  p.proxy = "http://user:pa55@127.0.0.1:3128";
  const auto id = added(p);

  const auto headers = stored_text(id, "headers_json").value_or("");
  const auto proxy = stored_text(id, "proxy").value_or("");
  for (const auto* secret : {"tok3n", "s3cret", "cHJveHk=", "pa55"}) {
    EXPECT_EQ(headers.find(secret), std::string::npos) << headers;
    EXPECT_EQ(proxy.find(secret), std::string::npos) << proxy;
  }
  EXPECT_NE(headers.find("*/*"), std::string::npos);
  EXPECT_EQ(proxy, "http://user@127.0.0.1:3128/");

  ASSERT_EQ(runner_->runs(), 1);
  const auto& job = runner_->last_job();
  EXPECT_EQ(job.headers.at("Authorization"), "Bearer tok3n");
  EXPECT_EQ(job.headers.at("Cookie"), "sid=s3cret");
  EXPECT_EQ(job.headers.at("Proxy-Authorization"), "Basic cHJveHk=");
  EXPECT_EQ(job.headers.at("Accept"), "*/*");
  EXPECT_EQ(job.proxy, "http://user:pa55@127.0.0.1:3128/");
}

TEST_F(AddingTest, SecretsComeBackFromTheStoreAfterAnEngineRestart) {
  auto p = params("http://example.test/later.bin");
  p.start = false;
  p.headers = std::map<std::string, std::string>{{"Authorization", "Bearer tok3n"}};
  p.proxy = "socks5://user:pa55@127.0.0.1:1080";
  const auto secret = added(p);
  auto plain = params("http://example.test/plain.bin");
  plain.start = false;
  const auto open = added(plain);
  update(secret, "state='paused'");
  update(open, "state='paused'");
  reopen();

  const auto reads = store_->get_count();
  start(open);  // no secret marked: the store is not asked
  EXPECT_EQ(store_->get_count(), reads);
  EXPECT_FALSE(runner_->last_job().headers.contains("Authorization"));
  ASSERT_TRUE(manager_->pause({open}));
  settle();

  start(secret);
  EXPECT_EQ(runner_->last_job().headers.at("Authorization"), "Bearer tok3n");
  EXPECT_EQ(runner_->last_job().proxy, "socks5://user:pa55@127.0.0.1:1080");

  // Removal takes the secrets out of the store too.
  ASSERT_TRUE(manager_->remove({secret}, false));
  EXPECT_TRUE(eventually([&] { return !store_->get("download-" + secret).value_or("x").has_value(); }));
}

TEST_F(AddingTest, SecretsAStoreRefusesAreKeptInMemory) {
  store_->fail_writes(true);
  auto p = params("http://example.test/m.bin");
  p.headers = std::map<std::string, std::string>{{"Cookie", "k=v"}};
  const auto id = added(p);
  EXPECT_EQ(stored_text(id, "headers_json"), R"({"Cookie":null})");
  EXPECT_EQ(runner_->last_job().headers.at("Cookie"), "k=v");
}

// A keyring still starting or locked refuses the secrets; once it answers they are written, after
// a wait or at the engine's stop, so the next engine run still has them.
TEST_F(AddingTest, SecretsTheStoreRefusedAreWrittenOnceItAnswers) {
  for (const bool at_the_stop : {false, true}) {
    SCOPED_TRACE(at_the_stop ? "at the stop" : "after a wait");
    store_->fail_writes(true);
    auto p = params(std::string("http://example.test/") + (at_the_stop ? "stop" : "wait") + ".bin");
    p.start = false;
    p.headers = std::map<std::string, std::string>{{"Cookie", "k=v"}};
    const auto id = added(p);
    const auto stored = [&] { return store_->get("download-" + id).value_or(std::nullopt); };
    ASSERT_EQ(stored(), std::nullopt);
    store_->fail_writes(false);
    if (at_the_stop) {
      bool stopped = false;
      asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
        co_await manager_->shutdown();
        stopped = true;
      }, asio::detached);
      EXPECT_TRUE(eventually([&] { return stopped; }));
    } else {
      advance(2s);
      EXPECT_TRUE(eventually([&] { return stored().has_value(); }));
    }
    ASSERT_TRUE(stored().has_value());
    EXPECT_NE(stored()->find("k=v"), std::string::npos);
    update(id, "state='paused'");
    reopen();
    start(id);
    EXPECT_EQ(runner_->last_job().headers.at("Cookie"), "k=v");
    ASSERT_TRUE(manager_->pause({id}));
    settle();
  }
}

TEST_F(AddingTest, CookiesOfTheAddAreSentButNotStored) {
  auto p = params("http://example.test/c.bin");
  p.cookies = "a=1";
  const auto id = added(p);
  EXPECT_EQ(stored_text(id, "headers_json"), std::nullopt);
  EXPECT_EQ(runner_->last_job().headers.at("Cookie"), "a=1");
}

TEST(HeaderPairs, ValidPairsInLowerCaseThenCookieAndReferer) {
  const auto map = header_pairs_to_map({{"Bad Name", "x"}, {"X-Line", "a\nb"}, {"Accept", "*/*"}, {"Cookie", "old"}},
                                       std::string("c=1"), std::nullopt);
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"accept", "*/*"}, {"cookie", "c=1"}}));
}

TEST_F(AddingTest, TargetDirFollowsTheCategory) {
  const auto categories = manager_->with_database([](Database& db) { return list_categories(db); });
  ASSERT_TRUE(categories);
  for (const auto& c : *categories) {
    auto got = manager_->target_dir(c.id);
    ASSERT_TRUE(got);
    if (c.name == "other") {
      EXPECT_EQ(*got, downloads_.string());
    } else if (c.builtin) {
      std::string sub = c.name;
      sub[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sub[0])));
      EXPECT_EQ(*got, (downloads_ / sub).string());
    }
  }
  EXPECT_EQ(manager_->target_dir(9999).value_or(""), downloads_.string());
  set("download.subdir_by_category", false);
  EXPECT_EQ(manager_->target_dir(2).value_or(""), downloads_.string());
}

// ---- control ----

TEST_F(AddingTest, PauseQueueAndResumeWorkThroughIdsInOrder) {
  insert({.id = "a", .filename = "a.bin", .state = "queued"});
  insert({.id = "b", .filename = "b.bin", .state = "queued"});
  auto paused = manager_->pause({"a", "missing", "b"});
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().display(), "not found: missing");
  EXPECT_EQ(row("a").state, DownloadState::Paused);
  EXPECT_EQ(row("b").state, DownloadState::Queued);

  update("b", "state='failed', error_code='timeout', error_message='slow'");
  ASSERT_TRUE(manager_->enqueue({"b"}));
  EXPECT_EQ(row("b").state, DownloadState::Queued);
  EXPECT_EQ(row("b").error_code, std::nullopt);

  ASSERT_TRUE(manager_->resume({"a"}));
  settle();
  EXPECT_EQ(row("a").state, DownloadState::Downloading);
  ASSERT_TRUE(manager_->enqueue({"a"}));  // running: left alone
  EXPECT_EQ(row("a").state, DownloadState::Downloading);
  ASSERT_TRUE(manager_->pause({"a"}));
  settle();
  EXPECT_EQ(row("a").state, DownloadState::Paused);

  insert({.id = "c", .filename = "c.bin", .state = "completed"});
  ASSERT_TRUE(manager_->resume({"c"}));
  ASSERT_TRUE(manager_->pause({"c"}));
  EXPECT_EQ(row("c").state, DownloadState::Completed);
}

TEST_F(AddingTest, UpdateClampsAndRefusesRenamingARunningDownload) {
  insert({.id = "u", .filename = "u.bin", .state = "paused"});
  struct Case {
    proto::UpdateParams p;
    std::string column;
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases{
      {{.id = "u", .connections = 0}, "connections", "1"},
      {{.id = "u", .connections = 100}, "connections", "32"},
      {{.id = "u", .priority = -1}, "priority", "0"},
      {{.id = "u", .priority = 7}, "priority", "2"},
      {{.id = "u", .speed_limit = 0}, "speed_limit", std::nullopt},
      {{.id = "u", .speed_limit = 5000}, "speed_limit", "5000"},
      {{.id = "u", .filename = "a/b:c.txt"}, "filename", "a_b_c.txt"},
      {{.id = "u", .sync = true}, "sync", "1"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(manager_->update(c.p)) << c.column;
    EXPECT_EQ(stored_text("u", "CAST(" + c.column + " AS TEXT)"), c.stored) << c.column;
  }
  auto relative = manager_->update({.id = "u", .dir = "here"});
  ASSERT_FALSE(relative);

  start("u");
  auto renamed = manager_->update({.id = "u", .filename = "new.bin", .description = "d"});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().display(), "the name and folder can change only before the download runs");
  EXPECT_EQ(row("u").description, std::nullopt);

  ASSERT_GE(runner_->last_job().limiters.size(), 2u);
  const auto own = runner_->last_job().limiters[1];
  EXPECT_EQ(own->rate(), 5000u);
  ASSERT_TRUE(manager_->update({.id = "u", .speed_limit = 0}));
  EXPECT_EQ(own->rate(), 0u);  // lifted for the running transfer at once
  EXPECT_FALSE(manager_->update({.id = "nobody", .priority = 1}));
}

TEST_F(AddingTest, UpdateStoresAllFieldsOrNone) {
  insert({.id = "t", .filename = "t.bin", .state = "paused"});
  manager_->with_database([](Database& db) {
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE UPDATE OF description ON downloads BEGIN "
                        "SELECT RAISE(ABORT, 'refused'); END"));
  });
  drain();
  auto failed = manager_->update({.id = "t", .connections = 5, .description = "x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "database");
  EXPECT_EQ(row("t").connections, std::nullopt);
  EXPECT_TRUE(announced_states(drain(), "t").empty());
}

TEST_F(AddingTest, RemoveWithFilesMovesAFinishedFileToTheTrash) {
  orvane::test::TempDir data_home("orvane-xdg-");
  orvane::test::ScopedEnv xdg("XDG_DATA_HOME", data_home.path().string());
  write_file(downloads_ / "done.bin", "finished");
  insert({.id = "done", .filename = "done.bin", .state = "completed"});
  ASSERT_TRUE(manager_->remove({"done"}, true));
  const auto trashed = data_home.path() / "Trash" / "files" / "done.bin";
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(trashed); }));
  EXPECT_FALSE(std::filesystem::exists(downloads_ / "done.bin"));
  EXPECT_TRUE(std::filesystem::exists(data_home.path() / "Trash" / "info" / "done.bin.trashinfo"));
  EXPECT_EQ(row_count(), 0);
}

TEST_F(AddingTest, RemoveOfAnUnfinishedDownloadDeletesOnlyItsWorkFiles) {
  const auto final_path = downloads_ / "half.bin";
  write_file(part_path(final_path), "part");
  write_file(state_path(final_path), "{}");
  write_file(downloads_ / "keep.bin", "other");
  insert({.id = "half", .filename = "half.bin", .state = "paused"});
  insert({.id = "keep", .filename = "keep.bin", .state = "paused"});
  ASSERT_TRUE(manager_->remove({"keep"}, false));
  ASSERT_TRUE(manager_->remove({"half"}, true));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(part_path(final_path)); }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(state_path(final_path)); }));
  EXPECT_TRUE(std::filesystem::exists(downloads_ / "keep.bin"));
  const auto events = drain();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const proto::Event& e) { return std::holds_alternative<proto::event::DownloadRemoved>(e); }),
            2);
}

TEST_F(AddingTest, RemovingARunningDownloadWaitsForItsTransfer) {
  insert({.id = "r", .filename = "r.bin", .state = "paused"});
  start("r");
  advance(250ms);
  write_file(part_path(downloads_ / "r.bin"), "part");
  ASSERT_TRUE(manager_->remove({"r"}, true));
  // Announced at once; the files wait until the stopped transfer has left the running table.
  const auto events = drain();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const proto::Event& e) { return std::holds_alternative<proto::event::DownloadRemoved>(e); }));
  EXPECT_EQ(row_count(), 0);
  EXPECT_TRUE(eventually([&] { return manager_->running().size() == 0; }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(part_path(downloads_ / "r.bin")); }));
}

TEST_F(AddingTest, ARemovedDownloadKeepsItsNameUntilItsWorkFilesAreGone) {
  insert({.id = "r", .filename = "r.bin", .state = "paused"});
  start("r");
  ASSERT_TRUE(manager_->remove({"r"}, true));
  // Its part file may not be on disk yet: the deletion to come would take the newcomer's.
  insert({.id = "n", .filename = "r.bin", .state = "paused"});
  ASSERT_TRUE(manager_->start("n"));
  EXPECT_EQ(row("n").filename, "r (1).bin");
  settle();  // the removal's task has begun: it counts until its files are gone
  EXPECT_TRUE(eventually([&] { return manager_->pipelines_running() == 0; }));
  insert({.id = "later", .filename = "r.bin", .state = "paused"});
  start("later");
  EXPECT_EQ(row("later").filename, "r.bin");
}

TEST_F(AddingTest, RestartStartsOverAndMayReplaceAFinishedFile) {
  write_file(downloads_ / "done.bin", "old");
  insert({.id = "done", .filename = "done.bin", .state = "completed"});
  update("done", "downloaded=3, completed_at=5");
  ASSERT_TRUE(manager_->restart({"done"}));
  settle();
  auto d = row("done");
  EXPECT_EQ(d.state, DownloadState::Downloading);
  EXPECT_EQ(d.completed_at, std::nullopt);
  EXPECT_TRUE(runner_->last_job().overwrite);
  EXPECT_TRUE(std::filesystem::exists(downloads_ / "done.bin"));

  auto running = manager_->restart({"done"});
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().display(), "pause the download before restarting it");

  write_file(part_path(downloads_ / "f.bin"), "partial");
  insert({.id = "f", .filename = "f.bin", .state = "failed"});
  update("f", "error_code='timeout', downloaded=7");
  ASSERT_TRUE(manager_->restart({"f"}));
  settle();
  EXPECT_FALSE(std::filesystem::exists(part_path(downloads_ / "f.bin")));
  EXPECT_EQ(row("f").error_code, std::nullopt);
  EXPECT_FALSE(runner_->last_job().overwrite);
  EXPECT_FALSE(manager_->restart({"nobody"}));
}

TEST_F(AddingTest, RefreshLinkGivesANewAddressAndCookies) {
  insert({.id = "x", .filename = "x.bin", .state = "link_expired"});
  update("x", "final_url='http://old/', error_code='link_expired', error_message='gone', "
              "headers_json='{\"Cookie\":\"stored=1\"}'");
  EXPECT_EQ(manager_->refresh_link("x", "::", std::nullopt).error().display(), "invalid URL");
  ASSERT_TRUE(manager_->refresh_link("x", "HTTP://New.Example/x.bin", std::string("fresh=2")));
  auto d = row("x");
  EXPECT_EQ(d.url, "http://new.example/x.bin");
  EXPECT_EQ(d.final_url, std::nullopt);
  EXPECT_EQ(d.state, DownloadState::Paused);
  EXPECT_EQ(d.error_code, std::nullopt);
  start("x");
  EXPECT_EQ(runner_->last_job().headers.at("Cookie"), "fresh=2");
  EXPECT_EQ(manager_->refresh_link("x", "http://a/", std::nullopt).error().display(), "pause the download first");

  insert({.id = "c", .filename = "c.bin", .state = "completed"});
  ASSERT_TRUE(manager_->refresh_link("c", "http://a/c.bin", std::nullopt));
  EXPECT_EQ(row("c").state, DownloadState::Completed);
}

// Passwords written in addresses live in the credential store; the rows, the records and the
// events show "user:***@", and only the transfer gets the real address back.
TEST_F(AddingTest, PasswordsInAddressesReachOnlyTheTransfer) {
  runner_->set_probe(probe_of("f.bin"));
  auto p = params("http://user:pa55@example.test/f.bin");
  p.mirrors = std::vector<std::string>{"http://m:mpw%40x@mirror.test/f.bin", "http://plain.test/f.bin"};
  const auto id = added(std::move(p));
  const std::string shown = "http://user:***@example.test/f.bin";
  const std::vector<std::string> shown_mirrors{"http://m:***@mirror.test/f.bin", "http://plain.test/f.bin"};
  const std::vector<std::string> real_mirrors{"http://m:mpw%40x@mirror.test/f.bin", "http://plain.test/f.bin"};
  for (const auto& e : drain()) {
    if (auto* a = std::get_if<proto::event::DownloadAdded>(&e)) {
      EXPECT_EQ(a->download.url, shown);
    } else if (auto* u = std::get_if<proto::event::DownloadUpdated>(&e)) {
      EXPECT_EQ(u->download.url, shown);
    }
  }
  const auto d = row(id);
  EXPECT_EQ(d.url, shown);
  EXPECT_EQ(d.mirrors, shown_mirrors);
  EXPECT_EQ(d.final_url, "http://example.test/f.bin");
  EXPECT_EQ(stored_text(id, "url"), shown);
  EXPECT_EQ(runner_->last_job().url, "http://user:pa55@example.test/f.bin");
  EXPECT_EQ(runner_->last_job().mirrors, real_mirrors);
  for (const char* name : {"orvane.db", "orvane.db-wal"}) {
    const std::string bytes = orvane::test::read_file(dir_.path() / name);
    EXPECT_EQ(bytes.find("pa55"), std::string::npos) << name;
    EXPECT_EQ(bytes.find("mpw"), std::string::npos) << name;
  }

  // A later engine finds them in the store.
  ASSERT_TRUE(manager_->pause({id}));
  settle();
  reopen();
  start(id);
  EXPECT_EQ(runner_->last_job().url, "http://user:pa55@example.test/f.bin");
  EXPECT_EQ(runner_->last_job().mirrors, real_mirrors);

  // Removing the download removes its secrets.
  ASSERT_TRUE(manager_->remove({id}, false));
  EXPECT_TRUE(eventually([&] { return !store_->get(secret_key(id)).value_or(std::nullopt).has_value(); }));
}

TEST_F(AddingTest, RowsStoredWithAPasswordInPlaceKeepWorkingAndShowItHidden) {
  insert({.id = "o", .filename = "o.bin", .state = "paused", .url = "http://u:old@example.test/o.bin"});
  update("o", "final_url='http://u:old@example.test/o.bin', mirrors='[\"http://v:older@m.test/o.bin\"]'");
  const auto d = row("o");
  EXPECT_EQ(d.url, "http://u:***@example.test/o.bin");
  EXPECT_EQ(d.final_url, "http://example.test/o.bin");
  EXPECT_EQ(d.mirrors, std::vector<std::string>{"http://v:***@m.test/o.bin"});
  start("o");
  EXPECT_EQ(runner_->last_job().url, "http://u:old@example.test/o.bin");
  EXPECT_EQ(runner_->last_job().mirrors, std::vector<std::string>{"http://v:older@m.test/o.bin"});
}

TEST_F(AddingTest, ARefreshedLinksPasswordIsKeptAsASecretToo) {
  insert({.id = "x", .filename = "x.bin", .state = "link_expired"});
  ASSERT_TRUE(manager_->refresh_link("x", "http://u:n3w@new.example/x.bin", std::nullopt));
  EXPECT_EQ(row("x").url, "http://u:***@new.example/x.bin");
  EXPECT_EQ(stored_text("x", "url"), "http://u:***@new.example/x.bin");
  start("x");
  EXPECT_EQ(runner_->last_job().url, "http://u:n3w@new.example/x.bin");
  ASSERT_TRUE(manager_->pause({"x"}));
  settle();
  ASSERT_TRUE(manager_->refresh_link("x", "http://new.example/y.bin", std::nullopt));
  start("x");
  EXPECT_EQ(runner_->last_job().url, "http://new.example/y.bin");
}

TEST_F(AddingTest, SegmentsComeFromTheResumeStateFile) {
  insert({.id = "s", .filename = "s.bin", .state = "paused"});
  EXPECT_EQ(manager_->segments("s").value_or(std::vector<proto::SegmentProgress>{{1, 1, 1}}).size(), 0u);

  struct Case {
    std::string text;
    std::vector<proto::SegmentProgress> expected;
  };
  const std::vector<Case> cases{
      {R"({"url":"u","size":5000000,"etag":"\"abc\"","last_modified":null,"segments":[{"start":0,"end":2499999,"done":1048576},{"start":2500000,"end":4999999,"done":0}]})",
       {{0, 2499999, 1048576}, {2500000, 4999999, 0}}},
      {R"({"segments":[{"done":3,"x":1,"end":9,"start":0}],"extra":[1],"size":10,"url":"u"}  )", {{0, 9, 3}}},
      {R"({"url":"u","size":0,"segments":[]})", {}},
      {R"({"url":"u"})", {}},
      {R"({"url":"u","segments":[{"start":0,"end":9}]})", {}},
      {R"({"url":"u","url":"v","segments":[]})", {}},
      {R"({"url":"u","segments":[{"start":-1,"end":9,"done":0}]})", {}},
      {R"({"url":"u","size":"5","segments":[{"start":0,"end":9,"done":0}]})", {}},
      {R"({"url":"u","segments":[{"start":0,"end":9,"done":0}]}{})", {}},
      {R"({"url":"u","segments":[{"start":0,"end":9,"do)", {}},
  };
  for (const auto& c : cases) {
    write_file(state_path(downloads_ / "s.bin"), c.text);
    auto got = manager_->segments("s");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected) << c.text;
  }

  const auto temp = dir_.path() / "temp";
  set("download.temp_dir", temp.string());
  EXPECT_TRUE(manager_->segments("s")->empty());
  write_file(state_path(temp / "s.bin"), cases.front().text);
  EXPECT_EQ(manager_->segments("s")->size(), 2u);
  EXPECT_FALSE(manager_->segments("nobody"));
}

TEST_F(AddingTest, VerifyHashesAFinishedFileAndStoresTheVerdict) {
  write_file(downloads_ / "v.bin", "abc");
  insert({.id = "v", .filename = "v.bin", .state = "completed"});
  insert({.id = "p", .filename = "p.bin", .state = "paused"});
  struct Case {
    std::string params;
    std::string answer;
  };
  const std::vector<Case> cases{
      {R"({"id":"v"})",
       R"({"algo":"sha256","hash":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","ok":null})"},
      {R"({"id":"v","algo":"MD5"})", R"({"algo":"md5","hash":"900150983cd24fb0d6963f7d28e17f72","ok":null})"},
      {R"({"id":"v","algo":"md5","expected":"sha1:A9993E364706816ABA3E25717850C26C9CD0D89D"})",
       R"({"algo":"sha1","hash":"a9993e364706816aba3e25717850c26c9cd0d89d","ok":true})"},
      {R"({"id":"v","expected":"900150983cd24fb0d6963f7d28e17f70"})",
       R"({"algo":"md5","hash":"900150983cd24fb0d6963f7d28e17f72","ok":false})"},
  };
  for (const auto& c : cases) {
    auto got = call("download.verify", c.params);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(json::dump(*got), c.answer) << c.params;
  }
  EXPECT_EQ(stored_text("v", "checksum"), "900150983cd24fb0d6963f7d28e17f70");
  EXPECT_EQ(stored_text("v", "CAST(checksum_ok AS TEXT)"), "0");

  auto paused = call("download.verify", R"({"id":"p"})");
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message, "the download is not finished");
  auto algo = call("download.verify", R"({"id":"v","algo":"crc32"})");
  ASSERT_FALSE(algo);
  EXPECT_EQ(call("download.verify", R"({"id":"nobody"})").error().message, "not found: nobody");
}

TEST_F(AddingTest, ProbeMethodAnswersTheFactsAndAddsNothing) {
  runner_->set_probe(probe_of("song.mp3", 77, "audio/mpeg"));
  auto got = call("download.probe", R"({"url":"http://Example.test/s","headers":{"X-A":"1","Bad Name":"2"}})");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(json::dump(*got),
            R"({"filename":"song.mp3","final_url":"http://example.test/s","mime":"audio/mpeg","resumable":true,"size":77})");
  EXPECT_EQ(row_count(), 0);
  runner_->set_probe(probe_of("x"), EngineError::status(404));
  auto failed = call("download.probe", R"({"url":"http://example.test/s"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().reason, "http_404");
}

TEST_F(AddingTest, AddMethodsAnswerTheNewIds) {
  runner_->set_probe(probe_of("a.bin"));
  auto one = call("download.add", R"({"url":"http://example.test/a","start":false})");
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ((*one)["ids"], json::Value::array({(*one)["id"]}));
  auto batch = call("download.addBatch", R"({"items":[{"url":"http://example.test/b"},{"url":"bad"},{"url":"http://example.test/c"}]})");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message, "invalid URL");
  EXPECT_EQ(row_count(), 2);  // the first item stays, the third is never tried
}

// A batch stores its rows in one commit, not one per item, and answers and announces them in
// order; a row the database refuses ends the batch with the rows before it kept.
TEST_F(AddingTest, BatchStoresItsRowsTogetherAndStopsAtTheFirstRefusal) {
  runner_->set_probe(probe_of("a.bin"));
  {
    DatabaseWork work(*manager_);
    auto batch = call("download.addBatch", R"({"items":[{"url":"http://example.test/1","start":false},
        {"url":"http://example.test/2","start":false},{"url":"http://u:pw@example.test/3","start":false},
        {"url":"http://example.test/4","start":false}]})");
    ASSERT_TRUE(batch) << batch.error().message;
    const auto& ids = (*batch)["ids"];
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(work.inserts_per_commit(), std::vector<int>{4});
    std::vector<std::string> announced;
    for (const auto& e : drain()) {
      if (const auto* a = std::get_if<proto::event::DownloadAdded>(&e)) announced.push_back(a->download.id);
    }
    EXPECT_EQ(announced, (std::vector<std::string>{ids[0], ids[1], ids[2], ids[3]}));
    EXPECT_EQ(manager_->get_download(ids[2].get<std::string>())->url, "http://u:***@example.test/3");
  }

  {
    // A long batch is stored in growing parts, so the first probes need not wait for the last row.
    DatabaseWork work(*manager_);
    std::string items;
    for (int i = 0; i < 40; ++i) items += std::string(i ? "," : "") + R"({"url":"http://example.test/long)" + std::to_string(i) + R"(","start":false})";
    auto batch = call("download.addBatch", "{\"items\":[" + items + "]}");
    ASSERT_TRUE(batch) << batch.error().message;
    EXPECT_EQ((*batch)["ids"].size(), 40u);
    EXPECT_EQ(work.inserts_per_commit(), (std::vector<int>{8, 16, 16}));
  }
  std::string refused_late;
  for (int i = 0; i < 25; ++i) {
    refused_late += std::string(i ? "," : "") + R"({"url":"http://example.test/late)" + std::to_string(i) + R"(","start":false)" +
                    (i == 20 ? R"(,"checksum":"sha256:zz"})" : "}");
  }
  refused_late = "[" + refused_late + "]";

  const struct {
    const char* name;
    std::string_view items;
    std::string_view error;
    std::int64_t rows_added;
  } cases[] = {
      {"a refused check in a later part of the batch", refused_late, "invalid checksum", 20},
      {"a second copy of a torrent in the same batch", R"([{"url":"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"},
          {"url":"http://example.test/5","start":false},
          {"url":"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"},
          {"url":"http://example.test/6","start":false}])",
       "this torrent is already in the list", 2},
      {"a row the database refuses", R"([{"url":"http://example.test/7","start":false},
          {"url":"http://u:pw@example.test/8","queue":999},{"url":"http://example.test/9","start":false}])",
       "FOREIGN KEY constraint failed", 1},
      {"a refused check after a stored item", R"([{"url":"http://example.test/10","start":false},
          {"url":"http://example.test/11","checksum":"sha256:zz"},{"url":"http://example.test/12"}])",
       "invalid checksum", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = row_count();
    auto batch = call("download.addBatch", std::string(R"({"items":)") + std::string(c.items) + "}");
    ASSERT_FALSE(batch);
    EXPECT_NE(batch.error().message.find(c.error), std::string::npos) << batch.error().message;
    EXPECT_EQ(row_count() - before, c.rows_added);
  }
}

// The media choices land in the row as their stored text: every key, in field order, null where
// absent; a download without them has no text at all.
TEST_F(AddingTest, MediaOptionsAreStoredAsTheirText) {
  std::optional<proto::Result<std::string>> got;
  proto::MediaOptions media{.quality = 720, .subs = std::vector<std::string>{"en"}, .clip_start = 1.5};
  asio::co_spawn(
      io_, [&]() mutable -> asio::awaitable<void> { got = co_await manager_->add(params("https://v.test/watch"), media); },
      asio::detached);
  ASSERT_TRUE(eventually([&] { return got.has_value(); }));
  settle();
  ASSERT_TRUE(*got) << got->error().display();
  const auto text = stored_text(**got, "media_json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"format_id":null,"quality":720,"audio_only":null,"subs":["en"],"container":null,)"
                   R"("embed_thumbnail":null,"embed_metadata":null,"embed_subs":null,"live_from_start":null,)"
                   R"("clip_start":1.5,"clip_end":null})");
  EXPECT_EQ(proto::MediaOptions::from_json_text(*text), media);
  EXPECT_EQ(stored_text(added(params("https://v.test/plain")), "media_json"), std::nullopt);
}

}  // namespace
}  // namespace orvane::core::test
