/*
 * Keeps the extractor at its newest release and serves requests for the helpers' status and
 * updates. An update reads the newest release tag from the network, compares it with what the
 * installed program prints, and installs when they differ. Making sure the extractor is there also
 * starts the weekly check, which runs as a separate task, so the caller gets its path without
 * waiting for it. The time of the last check is kept in the host's settings. Tasks share ownership
 * of the host, which lends them its client, timers and settings.
 */
#include "core/helpers/updates.hpp"

#include "base/url.hpp"
#include "core/helpers/locate.hpp"
#include "core/helpers/versions.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/settings/keys.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string release_host(const HelperHost& host) {
  const auto value = host.setting(keys::kMediaHelpersHost.name);
  return value.is_string() ? value.get<std::string>() : std::string(kDefaultHelperHost);
}

// The user keeps the extractor, or turned its updates off.
bool extractor_updates_off(const HelperHost& host) {
  // With a path of the user's own, `helper_path` does not look at the managed copy, so updating
  // that copy would change nothing.
  const auto path = host.setting(keys::kMediaYtdlpPath.name);
  if (path.is_string() && !path.get<std::string>().empty()) return true;
  // Only a JSON `true` leaves updates on; null, a number or the text "true" turns them off.
  return host.setting(keys::kMediaAutoUpdateYtdlp.name) != json::Value(true);
}

// Returning 0 places the last check in 1970, which makes the next one due at once.
std::int64_t last_check(const HelperHost& host) {
  const auto value = host.setting(keys::kMediaHelpersLastCheck.name);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // An unsigned value beyond the signed range, a float, anything else: never checked.
  return 0;
}

// "/a/tag/x" gives "x", "/a/tag/" gives an empty text, and a path without a slash is returned
// whole.
std::string_view last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Installs the newest extractor unless the installed one is that release; true when it installed.
asio::awaitable<bool> run_update_steps(std::shared_ptr<HelperHost> host) {
  auto latest = co_await latest_extractor_version(host->http_client(), release_host(*host));
  if (!latest) co_return false;
  const auto installed = co_await helper_version(host->data_dir(), std::string(kExtractor));
  // Versions are tested for equality, not order, so a release that was rolled back is installed
  // too. A missing copy, or one whose version cannot be read, also goes on to the installation.
  if (installed && *installed == *latest) co_return false;
  // `ensure_helper` would be content with the old copy; this call downloads even when one is
  // there.
  auto done = co_await install_helper_locked(helper_install(host, kExtractor), std::string(kExtractor));
  if (!done) {
    log::warn(log_target::kHelpers, "yt-dlp update failed", {{"reason", done.error().code()}});
    co_return false;
  }
  co_return true;
}

// Takes the host by value, so the coroutine's frame keeps it alive while the task runs. The result
// is dropped, as nobody waits for it.
asio::awaitable<void> weekly_extractor_update_task(std::shared_ptr<HelperHost> host) {
  co_await run_update_steps(std::move(host));
}

HelperStatus status_row(std::string name, std::optional<std::string> version, bool installed,
                        const std::optional<std::string>& latest) {
  std::optional<bool> update;
  // Stays unset, not false, when either version is unknown or the helper is not the extractor, the
  // one helper whose newest release is looked up. It must be worked out before the moves below
  // empty `name` and `version`.
  if (name == kExtractor && version && latest) update = *version != *latest;
  return {std::move(name), std::move(version), installed, update};
}

}  // namespace

HelperInstall helper_install(const std::shared_ptr<HelperHost>& host, std::string_view helper) {
  // The captured pointer keeps the host alive as long as the progress function exists, which
  // matters because the reporter holds the timers by reference and the installation holds the pool
  // by raw pointer.
  auto emit = [host](proto::Event event) { host->emit(std::move(event)); };
  auto reporter = std::make_shared<HelperProgress>(std::move(emit), host->timers(), std::string(helper));
  return {host->http_client(), host->data_dir(), &host->blocking(), release_host(*host),
          HelperProgress::function(std::move(reporter)), host->stop_token()};
}

asio::awaitable<proto::Result<std::string>> latest_extractor_version(net::SharedHttpClient client, std::string host) {
  net::HttpRequest request;
  request.url = host + "/yt-dlp/yt-dlp/releases/latest";
  request.https_only = true;
  auto response = co_await client->send(std::move(request), CancellationToken{});
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status() >= 400 && response->status() <= 599) {
    co_return std::unexpected(proto::EngineError::http("server returned HTTP " + std::to_string(response->status())));
  }
  // The "latest" address redirects to the page of the newest release, whose path ends in its tag,
  // so the address reached after redirects is enough and the body is not read.
  const auto final_url = base::Url::parse(response->effective_url());
  const auto tag = final_url ? last_segment(final_url->pathname()) : std::string_view{};
  // Covers both an address that does not parse and a path that ends in a slash.
  if (tag.empty()) co_return std::unexpected(proto::EngineError::media(proto::MediaFailure::HelperMissing));
  co_return std::string(tag);
}

// Meant for an update on request: it respects the user's settings but neither reads nor moves the
// weekly time stamp.
asio::awaitable<bool> update_extractor(std::shared_ptr<HelperHost> host) {
  if (extractor_updates_off(*host)) co_return false;
  co_return co_await run_update_steps(std::move(host));
}

void schedule_extractor_update_check(const std::shared_ptr<HelperHost>& host) {
  const auto now = host->timers().unix_millis();
  // Leaves before the stamp is written, so time spent with updates off does not push back the
  // first check after they are turned on again.
  if (extractor_updates_off(*host)) return;
  // A check stamped in the future (the clock was set back) waits until the clock passes it.
  if (now - last_check(*host) < kWeeklyCheckMillis) return;
  // Stamped before the check: a failed one waits a full week, like a good one.
  (void)host->store_setting(keys::kMediaHelpersLastCheck.name, now);
  host->spawn(weekly_extractor_update_task(host), "weekly extractor update");
}

asio::awaitable<proto::Result<fs::path>> ensure_extractor(std::shared_ptr<HelperHost> host) {
  auto path = co_await ensure_helper(helper_install(host, kExtractor), std::string(kExtractor));
  if (!path) co_return path;
  // Run for its side effect of remembering the version; the value itself is dropped, and a failure
  // does not keep the path from the caller.
  if (!cached_helper_version(kExtractor)) co_await helper_version(host->data_dir(), std::string(kExtractor));
  // Comes after the path is secured, so a failed installation starts no update check.
  schedule_extractor_update_check(host);
  co_return path;
}

asio::awaitable<void> ensure_ffmpeg_task(std::shared_ptr<HelperHost> host) {
  auto path = co_await ensure_helper(helper_install(host, kFfmpeg), std::string(kFfmpeg));
  if (!path) log::warn(log_target::kHelpers, "ffmpeg is not available", {{"reason", path.error().code()}});
}

// Null means "not known" for both optional fields, which keeps an unknown update state apart from
// a plain false.
json::Value to_json(const HelperStatus& status) {
  json::Value row = json::Value::object();
  row["name"] = status.name;
  row["version"] = status.version ? json::Value(*status.version) : json::Value(nullptr);
  row["installed"] = status.installed;
  row["update_available"] = status.update_available ? json::Value(*status.update_available) : json::Value(nullptr);
  return row;
}

std::vector<std::string> default_helper_names() { return {std::string(kExtractor), std::string(kFfmpeg)}; }

asio::awaitable<std::vector<HelperStatus>> helpers_status(std::shared_ptr<HelperHost> host) {
  auto latest = co_await latest_extractor_version(host->http_client(), release_host(*host));
  // A failed lookup does not fail the status: offline, the rows still come back, with the update
  // state unset.
  const std::optional<std::string> newest = latest ? std::optional(std::move(*latest)) : std::nullopt;
  std::vector<HelperStatus> rows;
  for (const auto& name : default_helper_names()) {
    auto version = co_await helper_version(host->data_dir(), name);
    // Asked apart from the version: a file that is there but does not run shows as installed with
    // no version.
    const bool installed = helper_path(host->data_dir(), name).has_value();
    rows.push_back(status_row(name, std::move(version), installed, newest));
  }
  co_return rows;
}

// Works through the names in order and stops at the first error; helpers installed before it stay
// installed. An empty list succeeds. The setting that turns automatic updates off is not
// consulted, since the names were given explicitly.
asio::awaitable<proto::Result<void>> helpers_update(std::shared_ptr<HelperHost> host, std::vector<std::string> names) {
  for (const auto& name : names) {
    if (name != kExtractor && name != kFfmpeg) co_return std::unexpected(proto::EngineError::invalid("unknown helper: " + name));
    auto done = co_await install_helper_locked(helper_install(host, name), name);
    if (!done) co_return done;
  }
  co_return proto::Result<void>{};
}

}  // namespace orvane::core
