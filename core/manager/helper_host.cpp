/*
 * Adapts the manager to what helper installs and updates need. Most calls pass straight through to
 * the shared ManagerCore, but storing a setting wraps it as a set of changes, and spawned tasks
 * are counted as background work. helper_host only builds the adapter, while fresh_helper_host
 * also applies the helper path settings through it.
 */
#include "core/manager/helper_host.hpp"

#include "async/waiters.hpp"
#include "core/helpers/locate.hpp"
#include "core/manager/parts.hpp"

namespace orvane::core {
namespace {

class ManagerHelpers final : public HelperHost {
 public:
  explicit ManagerHelpers(std::shared_ptr<ManagerCore> manager) : manager_(std::move(manager)) {}

  const std::filesystem::path& data_dir() const override { return manager_->data_folder(); }
  net::SharedHttpClient http_client() const override { return manager_->http_client(); }
  json::Value setting(std::string_view key) const override { return manager_->settings().setting(key); }
  // set_settings takes an object of changes, so the single key is wrapped in one. Its error is
  // reduced to false: the caller learns that storing failed, not why.
  bool store_setting(std::string_view key, json::Value value) override {
    json::Value values = json::Value::object();
    values[std::string(key)] = std::move(value);
    return manager_->set_settings(values).has_value();
  }
  void emit(proto::Event event) override { manager_->emit(std::move(event)); }
  Timers& timers() override { return manager_->timers(); }
  BlockingPool& blocking() override { return manager_->blocking(); }
  CancellationToken stop_token() const override { return manager_->stopping_token(); }
  void spawn(boost::asio::awaitable<void> task, std::string_view name) override {
    manager_->spawn_task(counted(manager_, std::move(task)), name);
  }

 private:
  // Counted as background work, so the engine's stop lets an installation end first.
  static boost::asio::awaitable<void> counted(std::shared_ptr<ManagerCore> manager, boost::asio::awaitable<void> task) {
    // Lives in the coroutine frame, so the count lasts until the task ends, by return or by
    // exception. The `manager` parameter in the same frame keeps the counter alive that long.
    const CountedWork work(manager->background());
    co_await std::move(task);
  }

  std::shared_ptr<ManagerCore> manager_;
};

}  // namespace

std::shared_ptr<HelperHost> helper_host(std::shared_ptr<Manager> engine) {
  const auto manager = ManagerCore::of(engine);
  return std::make_shared<ManagerHelpers>(std::move(manager));
}

std::shared_ptr<HelperHost> fresh_helper_host(std::shared_ptr<Manager> engine) {
  const auto manager = ManagerCore::of(engine);
  auto host = helper_host(std::move(manager));
  apply_helper_path_settings(*host);
  return host;
}

}  // namespace orvane::core
