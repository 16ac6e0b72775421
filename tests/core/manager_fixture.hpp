#pragma once
// A manager on a temporary database with virtual timers and a transfer runner that writes its
// file in steps of the virtual clock, so states, loops and results are checked without real waits.

#include <sqlite3.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/support/manager_view.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How one run of a download ends after its bytes are written.
struct Script {
  std::uint64_t bytes = 4000;
  std::uint64_t per_step = 1000;  // written every 250 ms of virtual time
  std::optional<proto::EngineError> error;  // none: the file is completed
  std::string content;                      // the file's bytes; default: `bytes` times 'x'
  std::uint64_t learned_limit = 0;          // connections the server allowed, as the transfer reports it
};

inline Script failing(std::uint64_t bytes, proto::EngineError error) {
  Script s;
  s.bytes = bytes;
  s.error = std::move(error);
  return s;
}

inline Script paced(std::uint64_t bytes, std::uint64_t per_step) {
  Script s;
  s.bytes = bytes;
  s.per_step = per_step;
  return s;
}

class FakeRunner final : public TransferRunner {
 public:
  explicit FakeRunner(std::shared_ptr<Timers> timers) : timers_(std::move(timers)) {}

  // Runs of the download whose file name is `filename` follow these scripts in turn, the last one
  // repeating.
  void script(const std::string& filename, std::vector<Script> runs) { scripts_[filename] = {runs.begin(), runs.end()}; }
  int runs() const { return runs_; }
  const DownloadJob& last_job() const { return last_job_; }
  const std::vector<DownloadJob>& jobs() const { return jobs_; }

  asio::awaitable<proto::Result<MirrorProbe>> probe(net::SharedHttpClient, std::vector<std::string> candidates,
                                                    HeaderMap, std::optional<SiteLogin>) override {
    ++probes_;
    if (throw_in_probe_) throw std::runtime_error("probe broke");
    if (probe_error_) co_return std::unexpected(*probe_error_);
    ProbeResult result = probe_result_;
    result.final_url = candidates.front();
    co_return MirrorProbe{std::move(result), {candidates.begin() + 1, candidates.end()}};
  }
  void set_probe(ProbeResult result, std::optional<proto::EngineError> error = std::nullopt) {
    probe_result_ = std::move(result);
    probe_error_ = std::move(error);
  }
  int probes() const { return probes_; }
  // Probes or runs from now on throw instead of answering, as a fault in a transfer would.
  void throw_in_probe() { throw_in_probe_ = true; }
  void throw_in_run() { throw_in_run_ = true; }

  asio::awaitable<proto::Result<RunOutcome>> run(net::SharedHttpClient, DownloadJob job, CancellationToken cancel,
                                                 std::shared_ptr<TaskProgress> progress) override {
    ++runs_;
    last_job_ = job;
    jobs_.push_back(job);
    if (throw_in_run_) throw std::runtime_error("transfer broke");
    Script s;
    if (auto it = scripts_.find(job.filename); it != scripts_.end() && !it->second.empty()) {
      s = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
    const std::string content = s.content.empty() ? std::string(s.bytes, 'x') : s.content;
    const auto path = job.dir / job.filename;
    std::uint64_t at = 0;
    {
      // Resumes from what an earlier run left, like the real transfer's part file.
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) at = std::filesystem::file_size(path, ec);
    }
    progress->size.store(content.size());
    progress->downloaded.store(at);
    progress->connections.store(1);
    while (at < content.size()) {
      if (!co_await timers_->sleep_until(timers_->now() + 250ms, cancel)) co_return Stopped{};
      const auto n = std::min<std::uint64_t>(s.per_step, content.size() - at);
      std::ofstream(path, std::ios::binary | std::ios::app).write(content.data() + at, static_cast<std::streamsize>(n));
      at += n;
      progress->downloaded.store(at);
    }
    progress->connections.store(0);
    progress->learned_limit.store(s.learned_limit);
    if (s.error) {
      std::filesystem::remove(path);
      co_return std::unexpected(*s.error);
    }
    co_return Completed{path};
  }

 private:
  std::shared_ptr<Timers> timers_;
  std::map<std::string, std::deque<Script>> scripts_;
  int runs_ = 0;
  int probes_ = 0;
  ProbeResult probe_result_{.final_url = {}, .filename = "download", .size = 4000, .resumable = true, .mime = {}, .etag = {}, .last_modified = {}};
  std::optional<proto::EngineError> probe_error_;
  DownloadJob last_job_;
  std::vector<DownloadJob> jobs_;
  bool throw_in_probe_ = false;
  bool throw_in_run_ = false;
};

// Records every power call; the wake alarm can be made to fail like an unprivileged one.
class FakePower final : public platform::PowerBackend {
 public:
  void keep_awake(bool on) override {
    std::lock_guard lock(mutex_);
    awake_.push_back(on);
  }
  platform::PowerResult set_wake_alarm(std::optional<std::int64_t> due) override {
    std::lock_guard lock(mutex_);
    alarms_.push_back(due);
    if (alarm_fails_) return std::unexpected(std::string("Operation not permitted"));
    return {};
  }
  platform::PowerResult request(platform::PowerRequest r) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
    return {};
  }
  std::vector<bool> awake() const {
    std::lock_guard lock(mutex_);
    return awake_;
  }
  std::vector<std::optional<std::int64_t>> alarms() const {
    std::lock_guard lock(mutex_);
    return alarms_;
  }
  std::vector<platform::PowerRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void fail_alarm() { alarm_fails_ = true; }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> awake_;
  std::vector<std::optional<std::int64_t>> alarms_;
  std::vector<platform::PowerRequest> requests_;
  bool alarm_fails_ = false;
};

// Interface counters that a test moves by hand.
class FakeCounters final : public platform::InterfaceCounters {
 public:
  std::optional<platform::ByteCounters> read() override {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void add(std::uint64_t received, std::uint64_t sent) {
    std::lock_guard lock(mutex_);
    if (!value_) value_.emplace();
    value_->received += received;
    value_->sent += sent;
  }

 private:
  std::mutex mutex_;
  std::optional<platform::ByteCounters> value_;
};

struct Row {
  std::string id;
  std::string filename;
  std::string state = "queued";
  std::string url = "http://example.test/file.bin";
  std::optional<std::int64_t> queue_id{};
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    downloads_ = dir_.path() / "dl";
    std::filesystem::create_directories(downloads_);
    open();
  }

  void TearDown() override { close(); }

  // Opens the database (again) and builds a manager on it; `start_up` is left to the test.
  void open() {
    auto db = open_database(dir_.path() / "orvane.db");
    ASSERT_TRUE(db) << db.error().display();
    timers_ = std::make_shared<ManualTimers>(unix_start_ms_);
    runner_ = std::make_shared<FakeRunner>(timers_);
    power_ = std::make_shared<FakePower>();
    counters_ = std::make_shared<FakeCounters>();
    manager_ = inside(Manager::create(io_.get_executor(), dir_.path(), std::move(*db), locks_,
                               std::make_unique<platform::MemoryCredentialStore>(),
                               ManagerSeams{runner_, timers_, power_, counters_, std::nullopt, nullptr, metered_link_}));
    events_.emplace(manager_->events().subscribe());
  }

  // Stops the loops and drops the manager, as the end of the process would.
  void close() {
    if (!manager_) return;
    EXPECT_TRUE(eventually([&] { return manager_->pipelines_running() == 0 && manager_->background_running() == 0; }));
    manager_->shutdown_token().cancel();
    settle();
    events_.reset();
    manager_.reset();
    io_.restart();
    io_.poll();
  }

  void start_up() {
    auto started = manager_->start_up();
    ASSERT_TRUE(started) << started.error().display();
    settle();
  }

  void insert(const Row& r) {
    manager_->with_database([&](Database& db) {
      const std::array<BoundValue, 6> values{r.id, r.url, r.filename, downloads_.string(), r.state,
                                             r.queue_id ? BoundValue(*r.queue_id) : BoundValue(nullptr)};
      auto done = execute(db,
                          "INSERT INTO downloads (id, url, filename, dir, state, added_at, queue_id) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)",
                          values);
      ASSERT_TRUE(done) << done.error().display();
    });
  }

  // `assignment` is a fixed text of the test, never input.
  void update(const std::string& id, const std::string& assignment) {
    manager_->with_database([&](Database& db) {
      const std::array<BoundValue, 1> values{id};
      auto done = execute(db, "UPDATE downloads SET " + assignment + " WHERE id=?1", values);
      ASSERT_TRUE(done) << done.error().display();
    });
  }

  proto::Download row(const std::string& id) {
    auto d = manager_->get_download(id);
    EXPECT_TRUE(d) << d.error().display();
    return d ? *d : proto::Download{};
  }

  // Starts `id` and lets its task reach the transfer.
  void start(const std::string& id) {
    auto started = manager_->start(id);
    ASSERT_TRUE(started) << started.error().display();
    settle();
  }

  void set(std::string_view key, json::Value value) {
    json::Value values = json::Value::object();
    values[std::string(key)] = std::move(value);
    auto stored = manager_->set_settings(values);
    ASSERT_TRUE(stored) << stored.error().display();
  }

  // Runs what is ready now, without moving the clock.
  void settle() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  // Moves the virtual clock in 250 ms steps, running what each step makes ready.
  void advance(std::chrono::milliseconds by) {
    settle();
    for (auto left = by; left > 0ms; left -= 250ms) {
      timers_->advance(std::min<std::chrono::milliseconds>(left, 250ms));
      settle();
    }
  }

  // Waits (for blocking-pool work) until `done` holds; a limit only for failures.
  bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      io_.restart();
      io_.run_for(5ms);
    }
    return true;
  }

  // The events sent since the last call.
  std::vector<proto::Event> drain() {
    std::vector<proto::Event> out;
    for (;;) {
      auto token = CancellationToken();
      token.cancel();
      std::optional<RecvResult<proto::Event>> got;
      asio::co_spawn(io_, [&]() -> asio::awaitable<void> { got = co_await events_->recv(token); }, asio::detached);
      settle();
      if (!got || !std::holds_alternative<proto::Event>(*got)) break;
      out.push_back(std::get<proto::Event>(std::move(*got)));
    }
    return out;
  }

  // States announced by "download.updated" for `id`, in order.
  std::vector<proto::DownloadState> announced_states(const std::vector<proto::Event>& events, const std::string& id) {
    std::vector<proto::DownloadState> states;
    for (const auto& e : events) {
      if (auto u = std::get_if<proto::event::DownloadUpdated>(&e); u && u->download.id == id) {
        states.push_back(u->download.state);
      }
    }
    return states;
  }

  orvane::test::TempDir dir_{"orvane-manager-"};
  std::filesystem::path downloads_;
  PolicyLocks locks_;
  asio::io_context io_;
  std::shared_ptr<ManualTimers> timers_;
  std::shared_ptr<FakeRunner> runner_;
  std::int64_t unix_start_ms_ = 1'700'000'000'000;  // the wall clock of the next `open`
  std::shared_ptr<FakePower> power_;
  std::shared_ptr<FakeCounters> counters_;
  std::function<bool()> metered_link_;  // of the next `open`; none: the system's answer
  std::shared_ptr<ManagerCore> manager_;
  std::optional<BroadcastChannel<proto::Event>::Receiver> events_;
};

// The commits and statements of the engine's database while a test looks.
class DatabaseWork {
 public:
  explicit DatabaseWork(ManagerCore& m) : manager_(m) {
    manager_.with_database([&](Database& db) {
      sqlite3_commit_hook(db.handle(), &DatabaseWork::commit, this);
      sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, &DatabaseWork::statement, this);
    });
  }
  ~DatabaseWork() {
    manager_.with_database([](Database& db) {
      sqlite3_commit_hook(db.handle(), nullptr, nullptr);
      sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    });
  }
  DatabaseWork(const DatabaseWork&) = delete;
  DatabaseWork& operator=(const DatabaseWork&) = delete;

  // (commits, statements other than BEGIN and COMMIT) since the last call.
  std::pair<int, int> take() { return {std::exchange(commits_, 0), std::exchange(statements_, 0)}; }
  // For each commit that stored new downloads, how many it stored.
  std::vector<int> inserts_per_commit() const { return inserts_per_commit_; }

 private:
  static int commit(void* p) {
    auto& self = *static_cast<DatabaseWork*>(p);
    ++self.commits_;
    if (self.inserts_ > 0) self.inserts_per_commit_.push_back(std::exchange(self.inserts_, 0));
    return 0;
  }
  static int statement(unsigned, void* p, void* stmt, void*) {
    auto& self = *static_cast<DatabaseWork*>(p);
    const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (!sql.starts_with("BEGIN") && sql != "COMMIT") ++self.statements_;
    if (sql.starts_with("INSERT INTO downloads ")) ++self.inserts_;
    return 0;
  }

  ManagerCore& manager_;
  int commits_ = 0;
  int statements_ = 0;
  int inserts_ = 0;
  std::vector<int> inserts_per_commit_;
};


}  // namespace orvane::core::test
