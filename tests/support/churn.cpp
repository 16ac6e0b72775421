/*
 * Loads the engine's socket from several threads with short connections that break off at
 * different points of an exchange. Each thread runs its rounds one after another through
 * one_client and counts in a tally of its own, which it adds to the shared total under a mutex at
 * its end. The total is returned only after all threads are joined, so that read needs no lock.
 */
#include "tests/support/churn.hpp"

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::test {
namespace {

constexpr std::string_view kRequest = R"({"id":1,"jsonrpc":"2.0","method":"system.info"})";
constexpr std::string_view kSubscribe = R"({"id":1,"jsonrpc":"2.0","method":"events.subscribe"})";

enum class Leave { at_once, inside_header, after_request, after_reply, after_subscribe, after_half_close, count };

// One connection that leaves the way `how` says; an error text when it went wrong.
std::optional<std::string> one_client(const std::filesystem::path& socket, Leave how, ChurnTally& tally) {
  auto c = FrameClient::connect(socket);
  // A full backlog is the engine being busy, not failing.
  if (!c) return c.error() == std::errc::resource_unavailable_try_again ? std::nullopt
                                                                        : std::optional("connect: " + c.error().message());
  ++tally.connections;
  switch (how) {
    case Leave::at_once:
      break;
    case Leave::inside_header:
      // Half of a 4-byte frame header. The explicit length matters: the literal holds a zero byte,
      // at which a plain C string would end.
      c->write_all(std::string_view("\x20\x00", 2));
      break;
    case Leave::after_request:
      c->send_frame(kRequest);
      break;
    case Leave::after_subscribe:
      c->send_frame(kSubscribe);
      break;
    case Leave::after_reply:
    case Leave::after_half_close: {
      if (!c->send_frame(kRequest)) return "writing a request failed";
      if (how == Leave::after_half_close) c->shutdown_write();
      auto r = c->read_frame();
      if (r.kind != FrameClient::Read::Kind::frame) return "instead of a reply came " + r.describe();
      ++tally.replies;
      break;
    }
    case Leave::count:
      break;
  }
  return std::nullopt;
}

}  // namespace

ChurnTally churn(const std::filesystem::path& socket, int threads, std::uint64_t rounds, Clock::time_point until) {
  std::mutex mutex;
  ChurnTally total;
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&, t] {
      ChurnTally mine;
      for (std::uint64_t i = 0; i < rounds && Clock::now() < until; ++i) {
        // The thread number shifts the rotation, so neighbouring threads leave differently in the
        // same round: with six ways, thread 2 in round 5 gets 7 % 6 = 1, inside_header.
        const auto how = static_cast<Leave>((i + static_cast<std::uint64_t>(t)) % static_cast<std::uint64_t>(Leave::count));
        if (auto failed = one_client(socket, how, mine)) {
          if (mine.failures++ == 0) mine.first_failure = *failed;
        }
      }
      std::lock_guard lock(mutex);
      total.connections += mine.connections;
      total.replies += mine.replies;
      // Must come before the addition below, which would make the count nonzero and lose this
      // thread's text.
      if (total.failures == 0) total.first_failure = mine.first_failure;
      total.failures += mine.failures;
    });
  }
  for (auto& c : clients) c.join();
  return total;
}

}  // namespace orvane::test
