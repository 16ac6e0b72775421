// Opening the desktop program before asking it for a dialog.

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "nmh/desktop.hpp"
#include "nmh/handler.hpp"
#include "proto/client/engine_start.hpp"

namespace orvane::nmh {
namespace {

namespace asio = boost::asio;

// With a pause of 100 ms after each round, 100 rounds give the desktop about 10 seconds, plus
// whatever the engine calls take.
constexpr int kAttempts = 100;
// Rounds 0 to 14 look for the end of the started process; from round 15 on only the reported time
// decides.
constexpr int kExitQueries = 15;
// The engine is first asked after five pauses, about half a second, so the early rounds cost no
// call.
constexpr int kQuietAttempts = 5;
constexpr std::chrono::milliseconds kPause{100};

// `ui_ready_at` as a signed 64-bit number; anything else reads as 0.
std::int64_t ready_at(const json::Value& info) {
  if (!info.is_object()) return 0;
  auto it = info.find("ui_ready_at");
  if (it == info.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // A value past the signed range, such as 2^63, has no signed 64-bit form, so it counts as 0.
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// `status` is a raw wait status: the signal test comes first because WEXITSTATUS has a meaning
// only for a normal exit.
std::string ending_text(int status) {
  if (WIFSIGNALED(status)) return fmt::format("cannot open ORVANE: it was ended by signal {}", WTERMSIG(status));
  return fmt::format("cannot open ORVANE: it ended with exit code {}", WEXITSTATUS(status));
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> ensure_ui_ready(proto::IpcClient& client) {
  auto path = desktop_exe_path();
  if (!path) co_return fail(proto::os_error_text(path.error()));
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) co_return fail("the ORVANE app is not installed");
  auto info = co_await call_engine(client, "system.info", json::Value::object());
  if (!info) co_return fail(std::move(info.error()));
  // Read before the start, so that only a later time counts as this opening: after an earlier
  // report of 500 it takes 501 or more, and with no earlier report any positive number will do.
  const std::int64_t before = ready_at(*info);

  auto process = start_desktop(*path, desktop_background_args());
  if (!process) co_return fail("cannot open ORVANE: " + proto::os_error_text(process.error()));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt < kExitQueries) {
      auto ended = process->poll_exit();
      if (!ended) co_return fail(proto::os_error_text(ended.error()));
      // Exit code 0 is a hand-over to a desktop already running; any other end is a failure.
      if (*ended) {
        if (WIFEXITED(**ended) && WEXITSTATUS(**ended) == 0) co_return std::expected<void, std::string>();
        co_return fail(ending_text(**ended));
      }
    }
    if (attempt >= kQuietAttempts) {
      auto now = co_await call_engine(client, "system.info", json::Value::object());
      if (!now) co_return fail(std::move(now.error()));
      if (ready_at(*now) > before) co_return std::expected<void, std::string>();
    }
    timer.expires_after(kPause);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return fail("ORVANE did not open in time");
}

}  // namespace orvane::nmh
