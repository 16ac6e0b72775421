#include "core/manager/manager.hpp"

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/net/build.hpp"
#include "core/settings/keys.hpp"

namespace orvane::core {

std::int64_t unix_millis() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms > 0 ? ms : 0;
}

Manager::Manager(boost::asio::any_io_executor executor, std::filesystem::path data_dir, Database db,
                 const PolicyLocks& locks, std::unique_ptr<platform::CredentialStore> credentials)
    : executor_(std::move(executor)),
      data_dir_(std::move(data_dir)),
      db_(std::move(db)),
      credentials_(std::move(credentials)),
      settings_(db_, db_mutex_, locks, *credentials_) {
  rebuild_http_client();
}

proto::Result<void> Manager::start_up() { return settings_.apply_locked_main_concurrency(); }

proto::Result<proto::SettingsMap> Manager::set_settings(const proto::SettingsMap& values) {
  auto stored = settings_.set_settings(values);
  if (stored) settings_stored(*stored);
  return stored;
}

void Manager::settings_stored(const proto::SettingsMap& stored) {
  // Speed, log and torrent effects join here as those parts of the engine land.
  if ((settings_effects(stored) & kEffectNetwork) != 0) rebuild_http_client();
  emit(proto::event::SettingsChanged{stored});
}

net::SharedHttpClient Manager::http_client() const {
  std::shared_lock lock(http_mutex_);
  return http_;
}

void Manager::rebuild_http_client() {
  // Built outside the lock; the lock only swaps the pointer.
  auto client = net::build_http_client(settings_.network_settings(), *credentials_);
  std::unique_lock lock(http_mutex_);
  http_ = std::move(client);
}

void Manager::emit(proto::Event event) { events_.send(std::move(event)); }

std::optional<std::int64_t> Manager::ui_ready_at() const {
  const auto v = ui_ready_at_.load();
  if (v > 0) return v;
  return std::nullopt;
}

void Manager::mark_ui_ready() { ui_ready_at_.store(unix_millis()); }

void Manager::add_running(const std::string& id, CancellationToken token) {
  std::lock_guard lock(running_mutex_);
  running_.insert_or_assign(id, std::move(token));
}

void Manager::remove_running(const std::string& id) {
  std::lock_guard lock(running_mutex_);
  running_.erase(id);
}

std::size_t Manager::running_count() const {
  std::lock_guard lock(running_mutex_);
  return running_.size();
}

boost::asio::awaitable<void> Manager::shutdown() {
  shutting_down_.store(true);
  {
    std::lock_guard lock(running_mutex_);
    for (auto& [id, token] : running_) token.cancel();
  }
  boost::asio::steady_timer timer(executor_);
  for (int check = 0; check < 100 && running_count() > 0; ++check) {
    timer.expires_after(std::chrono::milliseconds(50));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  shutdown_.cancel();
}

}  // namespace orvane::core
