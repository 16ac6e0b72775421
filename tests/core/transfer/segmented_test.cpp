/*
 * Drives run_segmented_transfer against an in-memory opener and checks the finished file, the
 * requests made and what is left on disk. A test prepares a Harness (content, probe, job, limits),
 * then either calls run() or steps virtual time with start(), settle(), advance() and finish().
 * Faults come from the opener's script, and its on_served hook lets a test cancel, sample counters
 * or touch the disk in the middle of a transfer. Resume tests leave a part file and a state file
 * behind, through stop_midway or by writing them directly, and then run again. Small helpers
 * reduce a result to a path or a text, and two classes watch a folder and mount a small disk.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "async/blocking.hpp"
#include "async/semaphore.hpp"
#include "core/transfer/state.hpp"
#include "core/transfer/worker.hpp"
#include "platform/storage.hpp"
#include "tests/core/transfer/harness.hpp"
#include "tests/support/run_coro.hpp"

namespace orvane::core::transfer {
namespace {

namespace fs = std::filesystem;
using proto::EngineError;
using proto::ErrorKind;
using test::Fault;
using test::Harness;
using test::Request;

using test::kMiB;

// An error and a Stopped outcome both become nullopt, so one comparison with the expected path
// rejects either of them.
std::optional<fs::path> completed(const proto::Result<RunOutcome>& r) {
  if (!r || !std::holds_alternative<Completed>(*r)) return std::nullopt;
  return std::get<Completed>(*r).path;
}

bool stopped(const proto::Result<RunOutcome>& r) { return r && std::holds_alternative<Stopped>(*r); }

// The error is handled first because the result holds no outcome then, and Stopped is ruled out
// before std::get, which throws when the variant holds another alternative.
std::string describe(const proto::Result<RunOutcome>& r) {
  if (!r) return r.error().debug();
  return stopped(r) ? "Stopped" : "Completed " + std::get<Completed>(*r).path.string();
}

// Compares digests, not contents, so that a mismatch prints two short strings instead of
// megabytes. A finished run must also have removed its part and state files.
void expect_file(const Harness& h, const fs::path& path) {
  EXPECT_EQ(test::sha256_hex(test::read_file(path)), test::sha256_hex(h.opener->content())) << path;
  EXPECT_FALSE(fs::exists(h.part()));
  EXPECT_FALSE(fs::exists(h.state()));
}

// A request without an end asks for the whole body, which is how the single-connection path shows
// itself. The negated optional adds 1 for each such request and 0 for a ranged one.
std::size_t plain_opens(const Harness& h) {
  std::size_t n = 0;
  for (const auto& r : h.opener->requests()) n += !r.end;
  return n;
}

// Cancels the run once `bytes` have been handed out.
void cancel_after(Harness& h, std::uint64_t bytes) {
  // The hook stays installed after the run and its condition stays true once reached, so it has to
  // be cleared before another run on the same harness.
  h.opener->on_served([&h, bytes](std::uint64_t total) {
    if (total >= bytes) h.cancel.cancel();
  });
}

// Runs once until cancelled at `fraction` of the file, then again with fresh counters.
void stop_midway(Harness& h, double fraction) {
  // The product is truncated to whole bytes: 16 MiB + 777 is 16777993 bytes, and half of that
  // cancels at 8388996.
  cancel_after(h, static_cast<std::uint64_t>(static_cast<double>(h.opener->content().size()) * fraction));
  const auto first = h.run();
  ASSERT_TRUE(stopped(first)) << describe(first);
  ASSERT_TRUE(fs::exists(h.part()));
  ASSERT_TRUE(fs::exists(h.state()));
  // The old token stays cancelled and the old hook would cancel a new one, so both are replaced
  // before the next run. The opener's request list and served total carry on, so a test that
  // measures the second run takes its own baseline first.
  h.cancel = CancellationToken();
  h.opener->on_served(nullptr);
}

TEST(SegmentedTransfer, EightConnectionsOnSeveralThreadsGiveTheFile) {
  Harness h(test::random_content(40 * kMiB + 12345, 1));
  h.job.connections = 8;
  BlockingPool pool(2);
  auto progress = std::make_shared<TaskProgress>();
  // Calls the transfer directly rather than through h.run(), to give it real timers and a pool of
  // its own. The checks below therefore read the local `progress`, not the harness's.
  auto outcome = test::run_coro(h.io,
                                run_segmented_transfer(test::kName, h.probe, h.opener, h.job, h.cancel, progress,
                                                       {std::make_shared<SteadyTimers>(), &pool}),
                                4);
  ASSERT_EQ(completed(outcome), h.target()) << describe(outcome);
  expect_file(h, h.target());
  EXPECT_EQ(progress->downloaded.load(), h.opener->content().size());
  EXPECT_EQ(progress->size.load(), h.opener->content().size());
  EXPECT_EQ(progress->connections.load(), 0u);
  EXPECT_EQ(plain_opens(h), 0u);
  // Splits hand over ranges: only the chunk a cut segment's holder had in flight comes twice. A
  // worker done early (a busy machine) splits another's segment, so the splits vary from run to run.
  const std::size_t requests = h.opener->requests().size();
  // Eight segments need at least eight requests, and the check also keeps the unsigned subtraction
  // below from wrapping. Each request beyond eight counts as a split and may cost 64 KiB fetched
  // twice: 10 requests allow 2 * 65536 = 131072 extra bytes.
  ASSERT_GE(requests, 8u);
  EXPECT_GE(h.opener->served(), h.opener->content().size());
  EXPECT_LE(h.opener->served(), h.opener->content().size() + (requests - 8) * 64 * 1024);
}

TEST(SegmentedTransfer, ResumesEverySegmentWhereItStopped) {
  // With chunks of 700 bytes, the 1024 bytes of overlap end 324 bytes into the second chunk, so
  // the comparison has to work across a chunk border and keep the rest of that chunk.
  Harness h(test::random_content(16 * kMiB + 777, 2), 700);  // odd chunks straddle the overlap
  h.job.connections = 8;
  stop_midway(h, 0.5);
  const auto state = read_resume_state(h.state());
  ASSERT_TRUE(state);
  std::uint64_t saved = 0;
  for (const auto& s : state->segments) saved += s.done;
  EXPECT_GT(saved, 0u);
  // The state never claims bytes the part file does not hold.
  const std::string part = test::read_file(h.part());
  // Only one direction is checked. A part file that holds more than the state claims costs a
  // repeated fetch, while a state that claims too much would leave wrong bytes in the finished
  // file.
  for (const auto& s : state->segments) {
    EXPECT_EQ(part.substr(s.start, s.done), h.opener->content().substr(s.start, s.done));
  }

  // Both counters cover the first run as well, so the second run is measured from here.
  const std::size_t before = h.opener->requests().size();
  const std::uint64_t served_before = h.opener->served();
  const auto second = h.run();
  ASSERT_EQ(completed(second), h.target()) << describe(second);
  expect_file(h, h.target());
  const auto requests = h.opener->requests();
  // Each resumed segment is asked for from 1024 bytes before its next byte, not from its start.
  for (const auto& s : state->segments) {
    // A segment with fewer than 1024 bytes done has no room for the overlap, and a complete one is
    // not requested at all. For a segment that starts at 0 with 5000 bytes done, the range
    // expected below starts at 5000 - 1024 = 3976.
    if (s.done < 1024 || s.complete()) continue;
    const Request resumed{s.next() - 1024, s.end};
    EXPECT_NE(std::find(requests.begin() + before, requests.end(), resumed), requests.end()) << s.start;
    EXPECT_EQ(std::count(requests.begin() + before, requests.end(), Request{s.start, s.end}), 0);
  }
  // Only what was missing came again, plus the overlaps and the tails of answers cut by a split.
  EXPECT_LE(h.opener->served() - served_before,
            h.opener->content().size() - saved + 1024 * state->segments.size() + 64 * 1024);
}

TEST(SegmentedTransfer, StateWithEverySegmentCompleteGoesStraightToTheFinish) {
  Harness h(test::random_content(5 * kMiB, 3));
  auto segments = split_segments(5 * kMiB, 2);
  // A segment's end is its last byte, not one past it, so its length is end - start + 1: the range
  // 0 to 99 holds 100 bytes.
  for (auto& s : segments) s.done = s.end - s.start + 1;
  // The URL, size and ETag are taken from the probe so that the state counts as one for this
  // version of the file.
  ASSERT_TRUE(write_resume_state(h.state(), {h.probe.final_url, h.probe.size, h.probe.etag, std::nullopt, segments}));
  std::ofstream(h.part(), std::ios::binary) << h.opener->content();
  ASSERT_EQ(completed(h.run()), h.target());
  // Everything is on disk already, so nothing is requested, yet the progress counter must still
  // show the full size because it includes bytes from earlier runs.
  EXPECT_TRUE(h.opener->requests().empty());
  EXPECT_EQ(h.progress->downloaded.load(), 5 * kMiB);
  expect_file(h, h.target());
}

TEST(SegmentedTransfer, ResumedRangesStartWithTheOverlapOnlyPastItsLength) {
  Harness h(test::random_content(6 * kMiB, 23));
  h.job.connections = 3;
  // Segments with 0, 500 and 4096 bytes on disk.
  auto segments = split_segments(6 * kMiB, 3);
  // 500 bytes are fewer than the overlap, so that range starts exactly at start + 500. With 4096
  // bytes done it starts at start + 3072, which is 1024 bytes back.
  segments[1].done = 500;
  segments[2].done = 4096;
  ASSERT_TRUE(write_resume_state(h.state(), {h.probe.final_url, h.probe.size, h.probe.etag, std::nullopt, segments}));
  // The part file holds the right bytes throughout, so the overlap comparison succeeds.
  std::ofstream(h.part(), std::ios::binary) << h.opener->content();
  ASSERT_EQ(completed(h.run()), h.target());
  expect_file(h, h.target());
  auto requests = h.opener->requests();
  // The connections open in no promised order, so the ranges are sorted before they are compared.
  std::sort(requests.begin(), requests.end(), [](const Request& a, const Request& b) { return a.start < b.start; });
  EXPECT_EQ(requests, (std::vector<Request>{{0, segments[0].end},
                                            {segments[1].start + 500, segments[1].end},
                                            {segments[2].start + 4096 - 1024, segments[2].end}}));
}

TEST(SegmentedTransfer, FreeWorkerTakesTheUpperHalfOfABusySegment) {
  Harness h(test::random_content(12 * kMiB, 24));
  h.job.connections = 2;
  // The first segment is nearly done, so its worker soon finds only the second one to split.
  auto segments = split_segments(12 * kMiB, 2);
  // The first segment starts at 0 and its end is inclusive, so end + 1 is its length and exactly
  // the last 64 KiB are left to fetch.
  segments[0].done = segments[0].end + 1 - 64 * 1024;
  ASSERT_TRUE(write_resume_state(h.state(), {h.probe.final_url, h.probe.size, h.probe.etag, std::nullopt, segments}));
  // Nothing of the second segment is on disk, so all of it has to come through the opener and
  // shows in the served total.
  std::ofstream(h.part(), std::ios::binary) << h.opener->content().substr(0, segments[0].done);
  ASSERT_EQ(completed(h.run()), h.target());
  expect_file(h, h.target());
  const auto requests = h.opener->requests();
  // One request for the tail of the first segment, one for the whole second segment, and one for
  // the part split off it.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1], (Request{segments[1].start, segments[1].end}));
  // The split starts inside the busy segment and runs to its old end.
  EXPECT_GT(requests[2].start, segments[1].start);
  EXPECT_EQ(requests[2].end, segments[1].end);
  // The holder stopped at the new end instead of reading its answer to the old one.
  const std::uint64_t missing = 12 * kMiB - segments[0].done;
  // Beyond the missing bytes, 1024 pay for the overlap before the first segment's next byte and 64
  // KiB for the chunk the holder had in flight when its segment was cut.
  EXPECT_LE(h.opener->served(), missing + 1024 + 64 * 1024);
}

TEST(SegmentedTransfer, ConnectionsWaitForTheEngineWidePermits) {
  Harness h(test::random_content(8 * kMiB, 25));
  h.job.connections = 4;
  // Two permits for four wanted connections. The highest count sampled must be exactly 2: more
  // would ignore the semaphore, fewer would leave a permit idle.
  h.job.semaphore = std::make_shared<AsyncSemaphore>(2);
  std::uint32_t most = 0;
  h.opener->on_served([&](std::uint64_t) { most = std::max(most, h.progress->connections.load()); });
  ASSERT_EQ(completed(h.run()), h.target());
  expect_file(h, h.target());
  EXPECT_EQ(most, 2u);
  // Both permits must be back after the run, or other downloads sharing the semaphore would run
  // short of them.
  EXPECT_EQ(h.job.semaphore->available(), 2u);
}

TEST(SegmentedTransfer, BoundaryThatDisagreesFallsBackToOneConnection) {
  Harness h(test::random_content(8 * kMiB, 4));
  h.job.connections = 4;
  stop_midway(h, 0.5);
  // The bytes on disk no longer match what the server sends before a segment's next byte.
  const auto state = read_resume_state(h.state());
  ASSERT_TRUE(state);
  const Segment& s = state->segments[1];
  // With fewer than 1024 bytes done the resumed range would carry no overlap, and the changed byte
  // would go unnoticed.
  ASSERT_GE(s.done, 1024u);
  std::fstream part(h.part(), std::ios::in | std::ios::out | std::ios::binary);
  part.seekp(static_cast<std::streamoff>(s.next() - 10));
  // The byte lies 10 before the next one, well inside the 1024 bytes compared. XOR with a non-zero
  // value always yields a different byte, whatever the random content holds there.
  part.put('\x55' ^ h.opener->content()[s.next() - 10]);
  // Closing flushes the change to the file before the second run reads it.
  part.close();

  const auto second = h.run();
  ASSERT_EQ(completed(second), h.target()) << describe(second);
  expect_file(h, h.target());
  EXPECT_EQ(plain_opens(h), 1u);
  // The plain request must be the last one: after the mismatch the run goes over to one connection
  // and does not return to ranges.
  EXPECT_FALSE(h.opener->requests().back().end);
}

TEST(SegmentedTransfer, TruncatedAndFailingAnswersAreRetried) {
  Harness h(test::random_content(12 * kMiB + 5, 5));
  h.job.connections = 4;
  h.opener->set_script([](const Request&, std::size_t index) {
    // The index counts requests across all connections, so the faults are spread over whichever
    // workers happen to open next.
    switch (index % 4) {
      case 0: return Fault::cut(300 * 1024);  // the connection closes early
      case 1: return Fault::failing(EngineError::status(500));
      case 2: return Fault::cut(100 * 1024, EngineError::http("reset", proto::HttpFailure::Body));
      default: return Fault{};
    }
  });
  // Three of every four requests fail or are cut short, so a low limit could end the run early.
  // The waits pass in virtual time and do not slow the test.
  h.job.max_retries = 1000;
  const auto outcome = h.run();
  ASSERT_EQ(completed(outcome), h.target()) << describe(outcome);
  expect_file(h, h.target());
  EXPECT_GT(h.elapsed(), std::chrono::seconds(0));  // the retries waited
}

TEST(SegmentedTransfer, ErrorsThatAreNotTransientEndTheRun) {
  struct Case {
    EngineError error;
    std::string code;
  };
  const std::vector<Case> cases = {{EngineError::status(404), "http_404"},
                                   {EngineError::link_expired(), "link_expired"},
                                   {EngineError::http("bad redirect"), "network"}};
  for (const auto& c : cases) {
    Harness h(test::random_content(3 * kMiB, 6));
    // With a single connection no other worker can open a request before the error ends the run,
    // which makes the count of exactly one request below reliable.
    h.job.connections = 1;
    h.opener->set_script([&](const Request&, std::size_t) { return Fault::failing(c.error); });
    const auto outcome = h.run();
    ASSERT_FALSE(outcome) << describe(outcome);
    EXPECT_EQ(outcome.error().code(), c.code);
    EXPECT_EQ(h.opener->requests().size(), 1u);
    EXPECT_EQ(h.elapsed(), std::chrono::seconds(0));
    EXPECT_TRUE(fs::exists(h.state()));  // a later run resumes
  }
}

TEST(SegmentedTransfer, RetriesStopAtTheLimitAfterGrowingWaits) {
  Harness h(test::random_content(kMiB, 7));
  h.job.max_retries = 2;
  h.opener->set_script([](const Request&, std::size_t) {
    return Fault::failing(EngineError::http("refused", proto::HttpFailure::Connect));
  });
  const auto outcome = h.run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code(), "connect");
  // The first attempt plus two retries make three requests, with waits of 2 s and 4 s before the
  // retries. No wait follows the last failure, or the total would exceed 6 s.
  EXPECT_EQ(h.opener->requests().size(), 3u);
  EXPECT_EQ(h.elapsed(), std::chrono::seconds(2 + 4));
}

TEST(SegmentedTransfer, ServerThatIgnoresRangesGetsOneConnection) {
  Harness h(test::random_content(6 * kMiB, 8));
  h.job.connections = 3;
  h.opener->set_script([](const Request& r, std::size_t) {
    // Ranged requests are refused and a request without an end is served whole. Several workers
    // may meet the refusal, but together they may cause only one plain request.
    return r.end ? Fault::failing(EngineError::range_ignored()) : Fault{};
  });
  const auto outcome = h.run();
  ASSERT_EQ(completed(outcome), h.target()) << describe(outcome);
  expect_file(h, h.target());
  EXPECT_EQ(plain_opens(h), 1u);
}

TEST(SegmentedTransfer, WithoutSizeOrRangesOneConnectionAndNoStateFile) {
  for (const bool known_size : {false, true}) {
    Harness h(test::random_content(5 * kMiB, 9));
    if (!known_size) h.probe.size.reset();
    // Each pass removes just one of the two conditions: first the size is unknown though ranges
    // work, then the size is known but ranges do not. Either one alone must rule out segments.
    h.probe.resumable = known_size ? false : true;
    bool state_seen = false;
    // The flag latches while the body arrives, because a state file removed at the finish would
    // escape a check made afterwards.
    h.opener->on_served([&](std::uint64_t) { state_seen = state_seen || fs::exists(h.state()); });
    const auto outcome = h.run();
    ASSERT_EQ(completed(outcome), h.target()) << describe(outcome);
    expect_file(h, h.target());
    EXPECT_FALSE(state_seen);
    EXPECT_EQ(h.opener->requests(), (std::vector<Request>{{0, std::nullopt}}));
    EXPECT_EQ(h.progress->downloaded.load(), 5 * kMiB);
  }
}

// A download on one connection shows that connection while its body comes, and none after.
TEST(SegmentedTransfer, OneConnectionCountsAsOne) {
  enum class Shape { NoSize, NoRanges, RangesIgnored };
  for (const auto shape : {Shape::NoSize, Shape::NoRanges, Shape::RangesIgnored}) {
    SCOPED_TRACE(static_cast<int>(shape));
    Harness h(test::random_content(3 * kMiB, 10));
    h.job.connections = 4;
    if (shape == Shape::NoSize) h.probe.size.reset();
    if (shape == Shape::NoRanges) h.probe.resumable = false;
    if (shape == Shape::RangesIgnored) {
      h.opener->set_script([](const Request& r, std::size_t) {
        return r.end ? Fault::failing(EngineError::range_ignored()) : Fault{};
      });
    }
    std::set<std::uint32_t> seen;
    // Samples the count at every hand-out, so the set would also reveal a moment with no
    // connection or with several. In the RangesIgnored case the refused requests serve no bytes
    // and so add no sample.
    h.opener->on_served([&](std::uint64_t) { seen.insert(h.progress->connections.load()); });
    const auto outcome = h.run();
    ASSERT_EQ(completed(outcome), h.target()) << describe(outcome);
    EXPECT_EQ(seen, std::set<std::uint32_t>{1});
    EXPECT_EQ(h.progress->connections.load(), 0u);
  }
}

// The names of the files written (closed after writing, or renamed into place) in a folder while
// this watches it.
class WrittenNames {
 public:
  // The kernel queues events from the moment the watch is added, so the object must exist before
  // the run it observes. IN_NONBLOCK lets take() end on an empty queue instead of waiting for
  // another event.
  explicit WrittenNames(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    // The two events cover both ways a file can appear: written directly, or written under another
    // name and then moved into place.
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  }
  ~WrittenNames() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  WrittenNames(const WrittenNames&) = delete;
  WrittenNames& operator=(const WrittenNames&) = delete;

  std::set<std::string> take() {
    std::set<std::string> names;
    // The buffer is read through inotify_event pointers and must be aligned for that type.
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const auto n = ::read(fd_, buffer, sizeof buffer);
      // An empty queue makes the read fail with -1, which is the normal way out of the loop.
      if (n <= 0) return names;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) names.insert(event->name);
        // Records vary in length: a 16-byte header, then `len` bytes of name padded with zeros. A
        // record with a `len` of 32 puts the next one 48 bytes further on. A `len` of 0 means the
        // event carries no name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
};

bool state_written(const std::set<std::string>& names, const Harness& h) {
  const auto state = h.state().filename().string();
  // Matches by prefix, so a temporary name that extends the state file's name counts as a write of
  // the state too.
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(state); });
}

// A state of a complete file goes with the rename, and one saying that nothing of a file too small
// to split is on disk yet is worth less than fetching it again: such a file fetched at once writes
// none. A larger file, and a state of another version, get one at once.
TEST(SegmentedTransfer, AFileFetchedAtOnceWritesNoResumeState) {
  enum class Before { Nothing, StoppedRun, OtherVersionsState };
  struct Case {
    const char* name;
    Before before;
    std::uint64_t size;
    bool state_written;
  };
  const std::vector<Case> cases{
      {"small file", Before::Nothing, 256 * 1024, false},
      {"four segments", Before::Nothing, 9 * kMiB, true},
      {"resumed", Before::StoppedRun, 3 * kMiB, false},
      {"another version's state", Before::OtherVersionsState, 256 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(test::random_content(c.size, 21));
    h.job.connections = 4;
    if (c.before == Before::StoppedRun) stop_midway(h, 0.5);
    if (c.before == Before::OtherVersionsState) {
      // Twice the size and another ETag mark this state as belonging to a different version. No
      // part file lies beside it, so the run starts afresh instead of refusing.
      ASSERT_TRUE(write_resume_state(h.state(), {h.probe.final_url, 2 * c.size, "\"v0\"", std::nullopt,
                                                 split_segments(2 * c.size, 1)}));
    }
    // The watch starts after the preparations, so states written by stop_midway or by the test
    // itself are not counted.
    WrittenNames written(h.work());
    const auto outcome = h.run();
    ASSERT_EQ(completed(outcome), h.target()) << describe(outcome);
    expect_file(h, h.target());
    EXPECT_EQ(state_written(written.take(), h), c.state_written);
  }
}

TEST(SegmentedTransfer, SingleConnectionRetriesFromByteZero) {
  Harness h(test::random_content(3 * kMiB, 10));
  h.probe.resumable = false;
  h.opener->set_script([](const Request&, std::size_t index) {
    // The first two answers end after 1 MiB of 3 and the third is whole. A retry that appended to
    // the earlier bytes instead of starting over would fail the digest check.
    return index < 2 ? Fault::cut(kMiB) : Fault{};
  });
  const auto outcome = h.run();
  ASSERT_EQ(completed(outcome), h.target()) << describe(outcome);
  expect_file(h, h.target());
  EXPECT_EQ(h.opener->requests().size(), 3u);
  EXPECT_EQ(h.elapsed(), std::chrono::seconds(2 + 4));
}

TEST(SegmentedTransfer, SingleConnectionBodyLongerThanTheFileIsAChangedFile) {
  Harness h(test::random_content(2 * kMiB, 11));
  h.probe.resumable = false;
  // The probe still gives 2 MiB, so the 5000 surplus bytes contradict the known size. Fetching
  // again would not help, so the run ends at once and nothing takes the target name.
  h.opener->set_script([](const Request&, std::size_t) { return Fault::longer(5000); });
  const auto outcome = h.run();
  ASSERT_FALSE(outcome) << describe(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::ChangedOnServer);
  EXPECT_EQ(h.opener->requests().size(), 1u);  // not retried as a truncated transfer
  EXPECT_FALSE(fs::exists(h.target()));
}

TEST(SegmentedTransfer, EmptyFileBecomesAnEmptyFile) {
  // A range with an inclusive end cannot describe zero bytes, so an empty file is an edge case
  // both with ranges and without.
  for (const bool resumable : {true, false}) {
    Harness h("");
    h.probe.resumable = resumable;
    const auto outcome = h.run();
    ASSERT_EQ(completed(outcome), h.target()) << describe(outcome);
    EXPECT_TRUE(fs::is_regular_file(h.target()));
    EXPECT_EQ(fs::file_size(h.target()), 0u);
    EXPECT_FALSE(fs::exists(h.part()));
    EXPECT_FALSE(fs::exists(h.state()));
  }
}

TEST(SegmentedTransfer, BusyServerLearnsTheConnectionsItTakes) {
  Harness h(test::random_content(8 * kMiB, 12));
  h.job.connections = 4;
  h.opener->set_script([](const Request&, std::size_t index) {
    // Only the fourth request is turned away, so three of the four connections remain and 3 is the
    // limit learned. The digest check shows that the remaining workers also fetch the segment of
    // the one that was dropped.
    return index == 3 ? Fault::failing(EngineError::status(503)) : Fault{};
  });
  const auto outcome = h.run();
  ASSERT_EQ(completed(outcome), h.target()) << describe(outcome);
  expect_file(h, h.target());
  EXPECT_EQ(h.progress->learned_limit.load(), 3u);
  EXPECT_EQ(h.elapsed(), std::chrono::seconds(0));  // dropped, not retried
}

TEST(SegmentedTransfer, RetryAfterReplacesTheBackoffUpToFiveMinutes) {
  struct Case {
    std::chrono::seconds asked;
    std::chrono::seconds waited;
  };
  // The opener caps the header at 300 s; the worker waits what it is given.
  for (const Case c : {Case{std::chrono::seconds(10), std::chrono::seconds(10)},
                       Case{std::chrono::seconds(300), std::chrono::seconds(300)}}) {
    Harness h(test::random_content(kMiB, 13));
    h.opener->set_script([&](const Request&, std::size_t index) {
      return index == 0 ? Fault::failing(EngineError::status(503), c.asked) : Fault{};
    });
    // Steps the clock by hand to find the exact moment of the retry. For 10 s, nothing new may be
    // requested after 9 s, though the usual first wait is only 2 s, and the second request must
    // come at 10 s.
    h.start();
    h.settle();
    ASSERT_EQ(h.opener->requests().size(), 1u);
    h.advance(c.waited - std::chrono::seconds(1));
    EXPECT_EQ(h.opener->requests().size(), 1u) << c.asked.count();
    h.advance(std::chrono::seconds(1));
    EXPECT_EQ(h.opener->requests().size(), 2u) << c.asked.count();
    ASSERT_EQ(completed(h.finish()), h.target());
    EXPECT_EQ(h.progress->learned_limit.load(), 0u);  // the only connection is retried, not dropped
  }
}

TEST(SegmentedTransfer, CancelDuringARetryWaitStopsAtOnce) {
  Harness h(test::random_content(kMiB, 14));
  h.opener->set_script([](const Request&, std::size_t) { return Fault::failing(EngineError::status(502)); });
  h.start();
  h.settle();
  // The first wait lasts 2 s, so one second in the worker is still waiting. The clock is not moved
  // after the cancellation, so the result can only come from the wait being cut short.
  h.advance(std::chrono::seconds(1));
  h.cancel.cancel();
  h.settle();
  ASSERT_TRUE(h.result);
  EXPECT_TRUE(stopped(*h.result));
  EXPECT_TRUE(fs::exists(h.state()));
}

TEST(SegmentedTransfer, StateForAnotherVersionNextToAPartFileIsRefused) {
  Harness h(test::random_content(4 * kMiB, 15));
  stop_midway(h, 0.3);
  const std::string part_before = test::read_file(h.part());
  h.probe.etag = "\"v2\"";
  const auto outcome = h.run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::ChangedOnServer);
  // A refusal must leave the part file untouched. The later runs in this test depend on it, since
  // they use the same part and state files.
  EXPECT_EQ(test::read_file(h.part()), part_before);
  // Other validators only count when the setting says so; a missing ETag never blocks.
  h.probe.etag.reset();
  h.probe.last_modified = "Wed, 16 Dec 2026 10:00:00 GMT";
  h.job.ignore_mtime_change = false;
  EXPECT_EQ(h.run().error().kind(), ErrorKind::ChangedOnServer);
  h.job.ignore_mtime_change = true;
  ASSERT_EQ(completed(h.run()), h.target());
  expect_file(h, h.target());
}

TEST(SegmentedTransfer, StateThatThePartFileCannotBackStartsAfresh) {
  enum class Damage { PartMissing, PartShort, Gap };
  for (const Damage damage : {Damage::PartMissing, Damage::PartShort, Damage::Gap}) {
    Harness h(test::random_content(6 * kMiB, 16));
    h.job.connections = 3;
    h.job.preallocate = false;
    // A state that says everything is on disk.
    auto segments = split_segments(6 * kMiB, 3);
    for (auto& s : segments) s.done = s.end - s.start + 1;
    // Ten bytes now belong to no segment, though every segment claims to be complete. Finishing
    // from such a state would leave a hole in the file.
    if (damage == Damage::Gap) segments[1].start += 10;
    ASSERT_TRUE(write_resume_state(h.state(), {h.probe.final_url, h.probe.size, h.probe.etag, std::nullopt, segments}));
    if (damage == Damage::PartShort) {
      std::ofstream(h.part(), std::ios::binary) << h.opener->content().substr(0, 5 * kMiB);
    }
    // The length is right but the contents are wrong, so accepting the state would show up as a
    // digest mismatch.
    if (damage == Damage::Gap) std::ofstream(h.part(), std::ios::binary) << std::string(6 * kMiB, 'x');
    const auto outcome = h.run();
    ASSERT_EQ(completed(outcome), h.target()) << describe(outcome) << static_cast<int>(damage);
    expect_file(h, h.target());
    // Exactly one file's worth of bytes: nothing on disk was counted as done, and no overlap was
    // requested.
    EXPECT_EQ(h.opener->served(), 6 * kMiB);
  }
}

TEST(SegmentedTransfer, LongerLeftoverPartFileIsCutToSize) {
  for (const bool preallocate : {false, true}) {
    Harness h(test::random_content(3 * kMiB, 17));
    h.job.preallocate = preallocate;
    // The leftover is 2 MiB too long and has no state beside it. The new bytes cover only the
    // first 3 MiB, so without the cut a tail of 'x' would remain and spoil the digest.
    std::ofstream(h.part(), std::ios::binary) << std::string(5 * kMiB, 'x');
    ASSERT_EQ(completed(h.run()), h.target());
    expect_file(h, h.target());
  }
}

TEST(SegmentedTransfer, FinishedFileNeverReplacesOneThatAppeared) {
  Harness h(test::random_content(3 * kMiB, 18));
  // Someone else writes the name while the transfer runs, after any name was chosen.
  h.opener->on_served([&](std::uint64_t total) {
    // The total reaches 3 MiB only with the last chunk, so the name is taken after the body has
    // been handed out but before the file is moved into place.
    if (total == 3 * kMiB) std::ofstream(h.target()) << "theirs";
  });
  const auto outcome = h.run();
  ASSERT_EQ(completed(outcome), h.job.dir / "file (1).bin") << describe(outcome);
  expect_file(h, h.job.dir / "file (1).bin");
  EXPECT_EQ(test::read_file(h.target()), "theirs");

  Harness again(test::random_content(kMiB, 19));
  // The opposite setting: with overwrite on, the existing file gives way and no numbered name is
  // used.
  again.job.overwrite = true;
  std::ofstream(again.target()) << "old";
  ASSERT_EQ(completed(again.run()), again.target());
  expect_file(again, again.target());
}

TEST(RenameNoReplace, RefusesAnExistingName) {
  test::TempDir dir;
  std::ofstream(dir.path() / "a") << "a";
  std::ofstream(dir.path() / "b") << "b";
  const auto r = platform::rename_no_replace(dir.path() / "a", dir.path() / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::file_exists);
  EXPECT_EQ(test::read_file(dir.path() / "b"), "b");
  // This also proves that the refused rename left its source in place, since "a" is still there to
  // be moved.
  EXPECT_TRUE(platform::rename_no_replace(dir.path() / "a", dir.path() / "c"));
  EXPECT_EQ(test::read_file(dir.path() / "c"), "a");
}

// A tmpfs of `megabytes` at `dir`, unmounted on destruction; empty when mounting is not allowed.
class Tmpfs {
 public:
  // Mounting usually needs privileges, so a failure is only recorded and the tests skip
  // themselves. The mount hides whatever `dir` held before, so it has to come before any file is
  // written there.
  Tmpfs(const fs::path& dir, int megabytes) : dir_(dir) {
    fs::create_directories(dir);
    const std::string options = "size=" + std::to_string(megabytes) + "m";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    // MNT_DETACH takes the mount out of the tree at once, even if a file on it is still open,
    // where a plain unmount would fail as busy.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

TEST(SegmentedTransfer, FullDiskStopsWithDiskFullAndKeepsTheState) {
  Harness h(test::random_content(8 * kMiB, 20));
  // Declared after the harness and so destroyed before it: the disk is unmounted before the folder
  // it sits in is cleaned up.
  Tmpfs disk(h.job.dir, 12);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  h.job.connections = 4;
  // Space reserved up front could not be taken away by the filler, and the writes would then not
  // fail midway.
  h.job.preallocate = false;
  // Another program fills the disk while the transfer runs.
  h.opener->on_served([&](std::uint64_t total) {
    // The exists() test makes the filler a one-time write, though the hook runs at every hand-out.
    // A disk of 12 MiB cannot hold 10 MiB of filler and the 8 MiB file.
    if (total >= 2 * kMiB && !fs::exists(h.job.dir / "filler")) {
      std::ofstream(h.job.dir / "filler", std::ios::binary) << std::string(10 * kMiB, 'f');
    }
  });
  const auto outcome = h.run();
  ASSERT_FALSE(outcome) << describe(outcome);
  EXPECT_EQ(outcome.error().code(), "disk_full");
  EXPECT_TRUE(read_resume_state(h.state()));
  EXPECT_TRUE(fs::exists(h.part()));

  // Room again: the next run resumes.
  fs::remove(h.job.dir / "filler");
  // The filler has just been removed, so the hook would write it again during the second run.
  h.opener->on_served(nullptr);
  ASSERT_EQ(completed(h.run()), h.target());
  expect_file(h, h.target());
}

TEST(SegmentedTransfer, SpaceBelowTheMinimumStopsTheWorkersAtTheNextCheck) {
  Harness h(test::random_content(8 * kMiB, 26));
  Tmpfs disk(h.job.dir, 16);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  h.job.connections = 4;
  h.job.preallocate = false;
  // The run may start, because 16 MiB hold the 8 MiB file and the 4 MiB to be kept free. After 3
  // MiB of data and 10 MiB of filler, no more than 3 MiB are left, which is below the minimum.
  h.job.min_free_space = 4 * kMiB;
  // The transfer hangs after 3 MiB while another program takes most of the room.
  h.opener->stall_after(3 * kMiB, [&] {
    std::ofstream(h.job.dir / "filler", std::ios::binary) << std::string(10 * kMiB, 'f');
  });
  h.start();
  h.settle();
  // The workers hang in the opener and cannot notice the lack of space themselves, so the run is
  // still open until the clock moves.
  EXPECT_FALSE(h.result);
  h.advance(std::chrono::seconds(2));  // the saver's turn: state saved, then the space check
  ASSERT_TRUE(h.result);
  ASSERT_FALSE(*h.result) << describe(*h.result);
  EXPECT_EQ(h.result->error().kind(), ErrorKind::DiskFull);
  const auto state = read_resume_state(h.state());
  ASSERT_TRUE(state);
  std::uint64_t saved = 0;
  for (const auto& s : state->segments) saved += s.done;
  // All bytes received before the stall must be in the saved state, so a later run need not fetch
  // them again.
  EXPECT_GE(saved, 3 * kMiB);
}

TEST(Throttle, PassesEachLimiterAndStopsOnCancellation) {
  boost::asio::io_context io;
  // Nothing advances these timers, so a wait that ignored the cancellation would never end.
  const auto timers = std::make_shared<ManualTimers>();
  const std::vector<std::shared_ptr<Limiter>> none;
  EXPECT_TRUE(test::run_coro(io, throttle(none, 1 << 30, CancellationToken())));
  // The first limiter, with a rate of 0, does not hold the bytes back. The second would need
  // 2000000 / 1000 = 2000 s for them.
  const std::vector<std::shared_ptr<Limiter>> slow = {std::make_shared<Limiter>(timers, 0), std::make_shared<Limiter>(timers, 1000)};
  CancellationToken cancelled;
  cancelled.cancel();
  // Without the cancellation this would wait 2000 s in the second limiter.
  EXPECT_FALSE(test::run_coro(io, throttle(slow, 2'000'000, cancelled)));
}

// On virtual time, a limited transfer moves its bytes every quarter second, each tick within the
// limit's grain, though the source hands out far bigger reads; so does the progress counter.
TEST(SegmentedTransfer, LimitedTransferWritesEveryTickWithinTheGrain) {
  struct Case {
    std::string_view name;
    std::uint64_t rate;
    std::uint32_t connections;
  };
  const Case cases[] = {
      {"64 KiB/s, one connection", 64 << 10, 1},
      {"8 KiB/s, one connection", 8 << 10, 1},
      {"64 KiB/s, four connections", 64 << 10, 4},
      {"1 MiB/s, one connection", 1 << 20, 1},
  };
  constexpr auto kTick = std::chrono::milliseconds(250);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads of 512 KiB are far larger than a tick's share, so the transfer has to break them up to
    // keep an even pace.
    Harness h(test::random_content(8 * kMiB, 31), 512 * 1024);
    h.job.connections = c.connections;
    // A single limiter serves the whole job, so four connections share the rate and do not each
    // get it in full.
    h.job.limiters = {std::make_shared<Limiter>(h.timers, c.rate)};
    h.start();
    h.settle();
    // A quarter of the rate for each 250 ms tick: 64 KiB/s gives 16384 bytes, and up to 32768 are
    // accepted. At the highest rate, 16 ticks move about 4 of the 8 MiB, so the file does not run
    // out during the loop.
    const std::uint64_t tick_bytes = c.rate / 4;
    // Taken after settle(), so whatever passes before the clock first moves is not charged to the
    // first tick.
    std::uint64_t before = h.progress->downloaded.load();
    for (int tick = 0; tick < 16; ++tick) {
      h.advance(kTick);
      const std::uint64_t now = h.progress->downloaded.load();
      EXPECT_GT(now, before) << "nothing moved in tick " << tick;
      EXPECT_LE(now - before, 2 * tick_bytes) << "tick " << tick;
      before = now;
    }
    h.cancel.cancel();
    h.settle();
    ASSERT_TRUE(h.finish());
  }
}

TEST(SegmentedTransfer, NotEnoughRoomForTheFileFailsBeforeWriting) {
  Harness h(test::random_content(kMiB, 21));
  // 2^62 bytes is more than a disk can offer, yet adding the file size to it still fits in 64
  // bits. The check must come before the first request and before the part file is created.
  h.job.min_free_space = std::uint64_t{1} << 62;
  const auto outcome = h.run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::DiskFull);
  EXPECT_TRUE(h.opener->requests().empty());
  EXPECT_FALSE(fs::exists(h.part()));
}

TEST(SegmentedTransfer, TempFolderOnAnotherFileSystemIsCopiedIntoPlace) {
  Harness h(test::random_content(5 * kMiB + 3, 22));
  // Puts the working files on a different file system from the target folder. A rename cannot
  // cross that border, so the finished file has to be copied.
  h.job.temp_dir = h.root.path() / "tmpfs";
  Tmpfs disk(*h.job.temp_dir, 32);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // With the name already taken, the copy also has to find a free one instead of replacing the
  // file.
  std::ofstream(h.target()) << "taken";
  const auto outcome = h.run();
  ASSERT_EQ(completed(outcome), h.job.dir / "file (1).bin") << describe(outcome);
  expect_file(h, h.job.dir / "file (1).bin");
  EXPECT_EQ(test::read_file(h.target()), "taken");
  // Nothing of the copy is left under another name.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(h.job.dir)) ++files;
  // Only the file that was there and the finished download. A third entry would be a leftover of
  // the copy.
  EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace orvane::core::transfer
