// Fifty downloads from a local server that cuts, refuses and empties its answers at random, started
// at once, through the main queue, or paused midway and resumed: every one must end "completed"
// with exactly the server's bytes. The faults are drawn from a seeded generator (ORVANE_TEST_SEED
// picks another seed) and capped per file, so the engine's real backoff stays short.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/http_server.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::string_view kProbeRange = "bytes=0-0";
// Faults one file may get in all; each costs a worker at most one short wait.
constexpr std::size_t kFaultsPerFile = 6;
// Refusals of a stubborn file's first range in the runs started by hand, which retry far more often.
constexpr std::size_t kStubbornRefusals = 4;
// A failure limit only: the run ends as soon as the last download completes.
constexpr auto kAllDoneLimit = std::chrono::seconds(90);

std::uint32_t run_seed() {
  if (const char* text = std::getenv("ORVANE_TEST_SEED"); text != nullptr && *text != '\0') {
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  }
  return 20260611;
}

// Bytes without a short period, so a segment written at a wrong offset never matches by chance.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = gen();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(word >> (8 * k));
  }
  return out;
}

// Empty, sub-KiB, a spread below one 2 MiB unit, and a few files that go over many connections.
std::vector<std::size_t> file_sizes() {
  std::vector<std::size_t> sizes{0, 700, 2 * kMiB, 2 * kMiB + 1};
  for (const double mib : {2.6, 3.3, 4.0, 4.9, 5.5, 6.2, 7.1, 8.3}) {
    sizes.push_back(static_cast<std::size_t>(mib * static_cast<double>(kMiB)) + sizes.size());
  }
  for (std::size_t i = 0; sizes.size() < 50; ++i) sizes.push_back(kKiB + 3 + i * i * 1100 + i * 577);
  return sizes;
}

enum class Fault { None, Cut, HeadOnly, Busy, BusyRetryNow, BusyRetrySoon, ServerError };

std::string_view fault_name(Fault f) {
  switch (f) {
    case Fault::None: return "none";
    case Fault::Cut: return "cut";
    case Fault::HeadOnly: return "head only";
    case Fault::Busy: return "503";
    case Fault::BusyRetryNow: return "503 Retry-After 0";
    case Fault::BusyRetrySoon: return "503 Retry-After 1";
    case Fault::ServerError: return "500";
  }
  return "?";
}

// Decides each answer's fault from the seed, the file, the asked range and how often that range
// was asked before: a repeated range (a retry that made no progress) is answered whole, so no
// worker meets two faults in a row without progress. The exception are the stubborn files: their
// first range is refused a few times, or, once `refuse_first_runs` is called, for the whole of
// their first run. A run begins with its own probe, so the first probe after a refusal starts the
// second run: whichever connection, and however many, the first run used, it fails.
class FaultPlan {
 public:
  FaultPlan(std::uint32_t seed, const std::vector<std::size_t>& sizes)
      : seed_(seed), used_(sizes.size(), 0), probe_fault_at_(sizes.size()) {
    std::mt19937 gen(seed);
    for (auto& at : probe_fault_at_) {
      // One probe in ten fails: the probe after the add, or the run's own probe before its transfer.
      const auto roll = std::uniform_int_distribution<int>(0, 19)(gen);
      if (roll == 0) at = 0;
      if (roll == 1) at = 1;
    }
    // Single-segment files, so the refused attempt is the only one running and is retried.
    std::vector<std::size_t> small;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (sizes[i] > 0 && sizes[i] < kMiB) small.push_back(i);
    }
    std::shuffle(small.begin(), small.end(), gen);
    stubborn_.insert(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, small.size())));
  }

  const std::set<std::size_t>& stubborn() const { return stubborn_; }
  void refuse_first_runs() {
    std::lock_guard lock(mu_);
    refuse_first_runs_ = true;
  }

  Fault decide(std::size_t file, const std::string& range, std::size_t body_size, std::size_t& cut) {
    std::lock_guard lock(mu_);
    const std::size_t seen = asked_[{file, range}]++;
    ++answers_;
    if (range == kProbeRange) {
      if (refused_.contains(file)) first_run_over_.insert(file);
      if (!probe_fault_at_[file] || *probe_fault_at_[file] != seen) return Fault::None;
      return count(file, seen % 2 == 0 ? Fault::Busy : Fault::ServerError);
    }
    if (stubborn_.contains(file) && refuse_first_runs_) {
      if (first_run_over_.contains(file)) return Fault::None;
      refused_.insert(file);
      return count(file, Fault::BusyRetryNow);
    }
    if (stubborn_.contains(file) && range.starts_with("bytes=0-")) {
      return seen < kStubbornRefusals ? count(file, Fault::BusyRetryNow) : Fault::None;
    }
    if (seen > 0 || used_[file] >= kFaultsPerFile) return Fault::None;
    std::seed_seq seq{seed_, static_cast<std::uint32_t>(file), static_cast<std::uint32_t>(std::hash<std::string>{}(range))};
    std::mt19937 gen(seq);
    const int roll = std::uniform_int_distribution<int>(0, 99)(gen);
    Fault f = Fault::None;
    if (roll < 20) {
      f = Fault::Cut;
      cut = body_size == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, body_size - 1)(gen);
    } else if (roll < 23) {
      f = Fault::HeadOnly;
    } else if (roll < 27) {
      f = Fault::BusyRetryNow;
    } else if (roll < 29) {
      f = Fault::BusyRetrySoon;
    } else if (roll < 31) {
      f = Fault::Busy;
    } else if (roll < 32) {
      f = Fault::ServerError;
    }
    return f == Fault::None ? f : count(file, f);
  }

  std::size_t total() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [kind, times] : by_kind_) n += times;
    return n;
  }

  std::string summary() const {
    std::lock_guard lock(mu_);
    std::ostringstream out;
    out << answers_ << " answers; ";
    for (const auto& [kind, times] : by_kind_) out << fault_name(kind) << ": " << times << "; ";
    return out.str();
  }

 private:
  Fault count(std::size_t file, Fault f) {
    ++used_[file];
    ++by_kind_[f];
    return f;
  }

  const std::uint32_t seed_;
  mutable std::mutex mu_;
  std::map<std::pair<std::size_t, std::string>, std::size_t> asked_;
  std::vector<std::size_t> used_;
  std::vector<std::optional<std::size_t>> probe_fault_at_;
  std::set<std::size_t> stubborn_;
  bool refuse_first_runs_ = false;
  std::set<std::size_t> refused_;         // stubborn files whose transfer was refused
  std::set<std::size_t> first_run_over_;  // and that probed again since
  std::map<Fault, std::size_t> by_kind_;
  std::size_t answers_ = 0;
};

HttpServer::Response faulty_reply(const HttpServer::Request& request, std::string_view content, FaultPlan& plan,
                                  std::size_t file) {
  auto reply = HttpServer::file_reply(request, content);
  if (reply.status != 200 && reply.status != 206) return reply;
  std::size_t cut = 0;
  const auto fault = plan.decide(file, request.header("Range").value_or(""), reply.body.size(), cut);
  const auto busy = [](int status, std::optional<std::string_view> retry_after) {
    HttpServer::Response r;
    r.status = status;
    if (retry_after) r.headers.emplace_back("Retry-After", std::string(*retry_after));
    return r;
  };
  switch (fault) {
    case Fault::None: return reply;
    case Fault::Cut: reply.cut_after = cut; return reply;
    case Fault::HeadOnly: reply.cut_after = 0; return reply;
    case Fault::Busy: return busy(503, std::nullopt);
    case Fault::BusyRetryNow: return busy(503, "0");
    case Fault::BusyRetrySoon: return busy(503, "1");
    case Fault::ServerError: return busy(500, std::nullopt);
  }
  return reply;
}

// In one read: a byte-wise stream iterator takes seconds for tens of MiB under the sanitizers.
std::string whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!in || ec) return {};
  std::string out(size, '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// The first offset where two byte strings differ, as text for a failure message.
std::string first_difference(const std::string& got, const std::string& want) {
  if (got.size() != want.size()) return "size " + std::to_string(got.size()) + ", want " + std::to_string(want.size());
  const auto at = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
  return "first wrong byte at " + std::to_string(at);
}

class HttpReliability : public EngineRpc {
 protected:
  void SetUp() override {
    dl_ = box_.root() / "dl";
    fs::create_directories(dl_);
    EngineRpc::SetUp();
    for (std::size_t i = 0; i < sizes_.size(); ++i) {
      names_.push_back("file-" + std::to_string(i) + ".bin");
      contents_.push_back(random_bytes(sizes_[i], seed_ + static_cast<std::uint32_t>(i)));
      server_.script("/files/" + names_.back(), [this, i](const HttpServer::Request& r) {
        if (i == kHeldFile && holding_) return held_reply(r);
        return faulty_reply(r, contents_[i], plan_, i);
      });
    }
    ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  }

  // Adds every file in one batch; the events that came meanwhile go to `seen_`.
  std::vector<std::string> add_all(std::optional<bool> start) {
    json::Value items = json::Value::array();
    for (const auto& name : names_) {
      json::Value item{{"url", server_.url("/files/" + name)}, {"dir", dl_.string()}};
      if (start) item["start"] = *start;
      items.push_back(std::move(item));
    }
    auto added = call("download.addBatch", json::Value{{"items", items}}, &seen_);
    std::vector<std::string> ids;
    for (const auto& id : added["result"]["ids"]) ids.push_back(id.get<std::string>());
    EXPECT_EQ(ids.size(), names_.size()) << added.dump();
    return ids;
  }

  using States = std::map<std::string, std::vector<std::string>>;

  // Reads events into `states` (each id's states in order) until `done` holds; an unexpected end
  // of a download, or the limit, ends the wait with a failure.
  void await_states(States& states, const std::function<bool(const States&)>& done,
                    const std::set<std::string>& allowed_ends) {
    const auto apply = [&](const json::Value& event) {
      if (event["type"] != "download.updated") return;
      auto it = states.find(event["download"].value("id", ""));
      if (it == states.end() || it->second.back() == "completed") return;
      const std::string state = event["download"].value("state", "");
      it->second.push_back(state);
      const bool bad_end = state == "failed" || state == "link_expired" || state == "paused";
      if (bad_end && !allowed_ends.contains(state)) {
        ADD_FAILURE() << "download ended " << state << ": " << event["download"].dump();
      }
    };
    for (const auto& event : seen_) apply(event);
    seen_.clear();
    const auto deadline = Clock::now() + kAllDoneLimit;
    while (!done(states) && !HasFailure()) {
      const auto now = Clock::now();
      if (now >= deadline) {
        std::ostringstream stuck;
        for (const auto& [id, s] : states) {
          if (s.back() != "completed") stuck << id << " " << s.back() << "; ";
        }
        ADD_FAILURE() << "the downloads never got there: " << stuck.str();
        return;
      }
      auto m = client_->read_message(deadline - now);
      if (!m) {
        ADD_FAILURE() << m.error();
        return;
      }
      if (m->contains("method")) apply((*m)["params"]);
    }
  }

  static std::size_t count_in(const States& states, std::string_view state) {
    return static_cast<std::size_t>(std::count_if(states.begin(), states.end(), [&](const auto& entry) {
      return entry.second.back() == state;
    }));
  }

  // Reads events until every id is "completed" and gives the states each id went through.
  States await_all_completed(const std::vector<std::string>& ids) {
    States states;
    for (const auto& id : ids) states[id] = {"pending"};
    await_states(states, [&](const States& s) { return count_in(s, "completed") == s.size(); }, {});
    return states;
  }

  // Every row, every file byte for byte, and nothing else in the folder.
  void expect_all_whole(const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto got = call("download.get", json::Value{{"id", ids[i]}})["result"];
      EXPECT_EQ(got["state"], "completed") << got.dump();
      EXPECT_EQ(got["filename"], names_[i]) << got.dump();
      EXPECT_EQ(got["size"], sizes_[i]) << got.dump();
      const auto bytes = whole_file(dl_ / names_[i]);
      EXPECT_TRUE(bytes == contents_[i]) << names_[i] << ": " << first_difference(bytes, contents_[i]);
    }
    // No part file or resume state left behind.
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(dl_)) present.insert(entry.path().filename().string());
    EXPECT_EQ(present, std::set<std::string>(names_.begin(), names_.end()));
    // The plan really struck: a run without faults would prove nothing.
    EXPECT_GE(plan_.total(), 15u) << plan_.summary();
  }

  // While `holding_`, a range request of the held file gets part of its answer and then nothing
  // until the stalls are released: that download is still on its way whatever the others do.
  static constexpr std::size_t kHeldFile = 2;
  HttpServer::Response held_reply(const HttpServer::Request& r) {
    auto reply = HttpServer::file_reply(r, contents_[kHeldFile]);
    const auto range = r.header("Range");
    if (reply.status != 206 || !range || *range == "bytes=0-0") return reply;
    reply.cut_after = std::min<std::size_t>(reply.body.size() / 4, 64 * kKiB);
    reply.stall = true;
    std::call_once(held_once_, [this] { held_reached_.set_value(); });
    return reply;
  }
  std::atomic<bool> holding_{false};
  std::once_flag held_once_;
  std::promise<void> held_reached_;

  const std::uint32_t seed_ = run_seed();
  const std::vector<std::size_t> sizes_ = file_sizes();
  FaultPlan plan_{seed_, sizes_};
  std::vector<std::string> names_;
  std::vector<std::string> contents_;
  std::vector<json::Value> seen_;
  fs::path dl_;
  HttpServer server_;
};

TEST_F(HttpReliability, FiftyDownloadsStartedAtOnceAllArriveWhole) {
  SCOPED_TRACE("ORVANE_TEST_SEED=" + std::to_string(seed_));
  const auto ids = add_all(std::nullopt);
  ASSERT_FALSE(HasFailure());
  await_all_completed(ids);
  SCOPED_TRACE("faults: " + plan_.summary());
  ASSERT_FALSE(HasFailure());
  expect_all_whole(ids);
}

// Through the main queue a failed run goes back to the end of the queue: a stubborn file's first
// run is refused throughout, and the file completes on its next turn.
TEST_F(HttpReliability, FiftyQueuedDownloadsAllArriveWholeAndFailedRunsQueueAgain) {
  SCOPED_TRACE("ORVANE_TEST_SEED=" + std::to_string(seed_));
  plan_.refuse_first_runs();
  ASSERT_TRUE(call("settings.set", json::Value{{"values", {{"queue.main_concurrency", 8}}}}).contains("result"));
  const auto ids = add_all(false);
  ASSERT_FALSE(HasFailure());
  const auto queues = call("queue.list", nullptr)["result"];
  const auto main = std::find_if(queues.begin(), queues.end(), [](const json::Value& q) { return q["builtin"] == true; });
  ASSERT_NE(main, queues.end()) << queues.dump();
  ASSERT_TRUE(call("queue.start", json::Value{{"id", (*main)["id"]}}).contains("result"));

  const auto states = await_all_completed(ids);
  SCOPED_TRACE("faults: " + plan_.summary());
  ASSERT_FALSE(HasFailure());
  expect_all_whole(ids);
  for (const auto file : plan_.stubborn()) {
    const auto& seen = states.at(ids[file]);
    const auto ran = std::find(seen.begin(), seen.end(), "downloading");
    EXPECT_NE(std::find(ran, seen.end(), "queued"), seen.end()) << names_[file] << " never went back to its queue";
  }
}

// A pause of everything while the faults strike, then a resume of what was paused: the resumed
// downloads continue from their part files and still arrive whole.
TEST_F(HttpReliability, FiftyDownloadsPausedMidwayAndResumedAllArriveWhole) {
  SCOPED_TRACE("ORVANE_TEST_SEED=" + std::to_string(seed_));
  holding_ = true;
  auto held = held_reached_.get_future();
  const auto ids = add_all(std::nullopt);
  ASSERT_FALSE(HasFailure());
  States states;
  for (const auto& id : ids) states[id] = {"pending"};
  await_states(states, [](const States& s) { return count_in(s, "completed") >= 5; }, {});
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(held.wait_for(kDeadline), std::future_status::ready) << "the held file was never asked for";

  ASSERT_TRUE(call("download.pause", json::Value{{"ids", ids}}, &seen_).contains("result"));
  // Whatever was still on its way stops; what was being verified completes.
  await_states(
      states, [](const States& s) { return count_in(s, "completed") + count_in(s, "paused") == s.size(); },
      {"paused"});
  ASSERT_FALSE(HasFailure());
  std::size_t parts = 0;
  for (const auto& entry : fs::directory_iterator(dl_)) parts += entry.path().extension() == ".orvanepart" ? 1 : 0;
  EXPECT_GE(parts, 1u) << "no download was stopped midway";

  std::vector<std::string> paused;
  for (const auto& [id, s] : states) {
    if (s.back() == "paused") paused.push_back(id);
  }
  ASSERT_FALSE(paused.empty());
  holding_ = false;
  server_.release_stalls();
  ASSERT_TRUE(call("download.resume", json::Value{{"ids", paused}}, &seen_).contains("result"));
  await_states(states, [](const States& s) { return count_in(s, "completed") == s.size(); }, {});
  SCOPED_TRACE("faults: " + plan_.summary());
  ASSERT_FALSE(HasFailure());
  expect_all_whole(ids);
}

}  // namespace
}  // namespace orvane::test
