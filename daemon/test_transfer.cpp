/*
 * Reads the engine's test switches from environment variables and supplies the paced transfer that
 * one of them asks for. The build picks one of two sets of definitions: fixed "unset" answers, or
 * real readers. In the second set each reader looks at its variable on every call and turns a
 * malformed value into the same result as a missing one, so a typo in a test shows up as normal
 * behaviour, not as an error.
 */
#include "daemon/test_transfer.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "async/cancel.hpp"
#include "async/timers.hpp"

#if !ORVANE_TEST_SEAMS

namespace orvane::daemon {

// An undefined ORVANE_TEST_SEAMS counts as 0 in the preprocessor, so a build that says nothing
// gets these definitions and never looks at the environment.
std::shared_ptr<core::TransferRunner> test_transfer_from_environment(std::shared_ptr<core::Timers>) { return nullptr; }
std::optional<std::chrono::milliseconds> test_action_delay_from_environment() { return std::nullopt; }
std::optional<std::uint32_t> test_time_scale_from_environment() { return std::nullopt; }
bool test_torrent_local_from_environment() { return false; }
bool test_plugin_local_from_environment() { return false; }
bool test_grabber_seed_from_environment() { return false; }
std::optional<std::string> test_doh_url_from_environment() { return std::nullopt; }

}  // namespace orvane::daemon

#else

namespace orvane::daemon {
namespace {

using namespace std::chrono_literals;

class PacedTransfer final : public core::TransferRunner {
 public:
  // Work is cut into ten steps a second: "1000:250" writes 25 bytes per step and takes 40 steps,
  // about four seconds. The minimum of 1 keeps a rate below 10 from giving an empty step, with
  // which `run` would never reach its end.
  PacedTransfer(std::shared_ptr<core::Timers> timers, std::uint64_t size, std::uint64_t rate)
      : timers_(std::move(timers)), size_(size), step_(std::max<std::uint64_t>(rate / 10, 1)) {}

  boost::asio::awaitable<proto::Result<core::MirrorProbe>> probe(core::net::SharedHttpClient,
                                                                 std::vector<std::string> candidates, core::HeaderMap,
                                                                 std::optional<core::SiteLogin>) override {
    core::ProbeResult result;
    // `candidates` must hold at least one address: the first becomes the final URL, the others are
    // passed on as the mirrors.
    result.final_url = candidates.front();
    result.filename = "download";
    result.size = size_;
    result.resumable = true;
    co_return core::MirrorProbe{std::move(result), {candidates.begin() + 1, candidates.end()}};
  }

  boost::asio::awaitable<proto::Result<core::RunOutcome>> run(core::net::SharedHttpClient, core::DownloadJob job,
                                                              core::CancellationToken cancel,
                                                              std::shared_ptr<core::TaskProgress> progress) override {
    const auto path = job.dir / job.filename;
    std::error_code ec;
    // The file's own length is the resume point, so no other record is needed. A file already at
    // `size_` or beyond skips the loop and completes at once.
    std::uint64_t at = std::filesystem::exists(path, ec) ? std::filesystem::file_size(path, ec) : 0;
    progress->size.store(size_);
    progress->downloaded.store(at);
    progress->connections.store(1);
    const std::string chunk(step_, 'o');
    while (at < size_) {
      if (!co_await timers_->sleep_until(timers_->now() + 100ms, cancel)) co_return core::Stopped{};
      // The last step is cut to what is left, so the file ends at exactly `size_`.
      const auto n = std::min(step_, size_ - at);
      // Each limiter must grant the bytes before they are written; a stop while waiting leaves the
      // file at the end of the previous step, ready to be resumed.
      for (const auto& limiter : job.limiters) {
        if (!co_await limiter->acquire(n, cancel)) co_return core::Stopped{};
      }
      // Opened anew in append mode for every step and closed at its end, so no handle is held
      // across the waits.
      std::ofstream out(path, std::ios::binary | std::ios::app);
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      if (!out) co_return std::unexpected(proto::EngineError::io("test transfer could not write"));
      at += n;
      progress->downloaded.store(at);
    }
    progress->connections.store(0);
    co_return core::Completed{path};
  }

 private:
  std::shared_ptr<core::Timers> timers_;
  std::uint64_t size_;
  std::uint64_t step_;
};

// The whole text must be a decimal number: "12x", "-1", "" and values beyond 64 bits all give
// none.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::shared_ptr<core::TransferRunner> test_transfer_from_environment(std::shared_ptr<core::Timers> timers) {
  const char* value = std::getenv(kTestTransferVariable);
  if (value == nullptr) return nullptr;
  const std::string_view text(value);
  const auto colon = text.find(':');
  // Split at the first colon; a second one ends up in the rate's text, where `number` rejects it.
  if (colon == std::string_view::npos) return nullptr;
  const auto size = number(text.substr(0, colon));
  const auto rate = number(text.substr(colon + 1));
  if (!size || !rate || *rate == 0) return nullptr;
  return std::make_shared<PacedTransfer>(std::move(timers), *size, *rate);
}

namespace {

bool switched_on(const char* variable) {
  const char* value = std::getenv(variable);
  // Exactly "1" switches on; "true", "01" and an empty value leave it off.
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

bool test_torrent_local_from_environment() { return switched_on(kTestTorrentLocalVariable); }

bool test_plugin_local_from_environment() { return switched_on(kTestPluginLocalVariable); }

bool test_grabber_seed_from_environment() { return switched_on(kTestGrabberSeedVariable); }

std::optional<std::string> test_doh_url_from_environment() {
  const char* value = std::getenv(kTestDohVariable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace orvane::daemon

namespace orvane::daemon {

std::optional<std::chrono::milliseconds> test_action_delay_from_environment() {
  const char* value = std::getenv(kTestActionDelayVariable);
  if (value == nullptr) return std::nullopt;
  const auto ms = number(value);
  if (!ms) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

std::optional<std::uint32_t> test_time_scale_from_environment() {
  const char* value = std::getenv(kTestTimeScaleVariable);
  if (value == nullptr) return std::nullopt;
  const auto factor = number(value);
  // A factor outside 2 to 1000 is dropped, not clamped, and the range also makes the narrowing
  // below lossless.
  if (!factor || *factor < 2 || *factor > 1000) return std::nullopt;
  return static_cast<std::uint32_t>(*factor);
}

}  // namespace orvane::daemon

#endif  // ORVANE_TEST_SEAMS
