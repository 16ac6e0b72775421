/*
 * Turns a helper's name into a file that can be run, runs it, and maps what went wrong to an
 * engine error. The lookup tries the user's override, then the managed folder, then PATH where the
 * helper allows it. The overrides are process-wide state behind a mutex and are copied in and out
 * whole, so the lock is not held during file system calls. Reading a version chains the lookup,
 * the run and the parser, and remembers the result.
 */
#include "core/helpers/locate.hpp"

#include <mutex>

#include "base/unicode.hpp"
#include "core/helpers/versions.hpp"
#include "core/helpers/host.hpp"
#include "core/process/run.hpp"
#include "core/settings/keys.hpp"
#include "platform/child_process.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct Overrides {
  std::mutex mutex;
  HelperPathOverrides paths;
};

// Built on first use, which C++ makes thread-safe for a local static, so it does not depend on the
// order in which other globals are set up.
Overrides& overrides() {
  static Overrides o;
  return o;
}

// `fs::status` follows links, so a link to a file counts and a broken link does not. A path that
// cannot be examined is treated like a missing one.
bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

std::optional<fs::path> existing(fs::path path) {
  if (is_existing_file(path)) return path;
  return std::nullopt;
}

proto::EngineError helper_error(const ProcessError& error) {
  switch (error.failure) {
    case ProcessFailure::CannotStart:
      return proto::EngineError::media(proto::MediaFailure::HelperMissing);
    case ProcessFailure::TimedOut:
      return proto::EngineError::media(proto::MediaFailure::ExtractFailed);
    case ProcessFailure::Cancelled:
      return proto::EngineError::invalid("cancelled");
    // Leaves the switch for the return below it, which passes on the underlying system error.
    case ProcessFailure::Io:
      break;
  }
  return proto::EngineError::io(error.error);
}

}  // namespace

fs::path helpers_dir(const fs::path& data_dir) { return data_dir / "helpers"; }

std::string exe_file_name(std::string_view helper) { return std::string(helper); }

void set_helper_path_overrides(HelperPathOverrides paths) {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  o.paths = std::move(paths);
}

HelperPathOverrides helper_path_overrides() {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  return o.paths;
}

void apply_helper_path_settings(const HelperHost& host) {
  // Anything but a text counts as not set; a text is taken as it is, spaces included.
  const auto text = [&host](std::string_view key) {
    const auto value = host.setting(key);
    return value.is_string() ? value.get<std::string>() : std::string();
  };
  // Both settings are read before the lock is taken, then swapped in as a pair, so a reader cannot
  // see one new path beside one old one.
  set_helper_path_overrides({text(keys::kMediaYtdlpPath.name), text(keys::kMediaFfmpegPath.name)});
}

std::optional<fs::path> helper_path(const fs::path& data_dir, std::string_view helper) {
  if (helper == kExtractor || helper == kFfmpeg) {
    const auto paths = helper_path_overrides();
    const auto& chosen = helper == kExtractor ? paths.extractor : paths.ffmpeg;
    // With an override set, a missing file gives nothing even if a managed copy exists: the user's
    // choice is not silently replaced by another program.
    if (!chosen.empty()) return existing(chosen);
  }
  if (auto managed = existing(helpers_dir(data_dir) / exe_file_name(helper))) return managed;
  if (helper == kFfmpeg || helper == kDeno) return platform::find_program(exe_file_name(helper));
  return std::nullopt;
}

asio::awaitable<proto::Result<HelperOutput>> run_helper(fs::path program, std::vector<std::string> args,
                                                        std::chrono::steady_clock::duration time_limit,
                                                        std::optional<CancellationToken> token) {
  ProcessRequest request{.program = std::move(program), .args = std::move(args), .time_limit = time_limit};
  auto outcome = co_await run_process(std::move(request), token.value_or(CancellationToken{}));
  if (!outcome) co_return std::unexpected(helper_error(outcome.error()));
  co_return HelperOutput{base::to_valid_utf8(outcome->out), base::to_valid_utf8(outcome->err), outcome->success()};
}

asio::awaitable<std::optional<std::string>> helper_version(fs::path data_dir, std::string helper) {
  const auto path = helper_path(data_dir, helper);
  if (!path) co_return std::nullopt;
  // ffmpeg takes its long options with a single dash.
  std::vector<std::string> args{helper == kFfmpeg ? "-version" : "--version"};
  auto out = co_await run_helper(*path, std::move(args), kVersionTimeLimit);
  if (!out) co_return std::nullopt;
  auto version = parse_helper_version(helper, out->out);
  // A failed run or an unreadable first line skips this, so it does not overwrite a version
  // remembered earlier.
  if (version) remember_helper_version(helper, *version);
  co_return version;
}

}  // namespace orvane::core
