/*
 * Lets the site grabber use the manager's services through a narrow interface, with calls passed
 * straight on to the ManagerCore. The adapter owns a share of that core, which is why it can hand
 * out plain references to the blocking pool and the timers. grabber_host resolves the public
 * Manager to its core once, when it builds the adapter.
 */
#include "core/manager/grabber_host.hpp"

#include "core/manager/parts.hpp"

namespace orvane::core {
namespace {

class ManagerGrabberHost final : public grabber::GrabberHost {
 public:
  explicit ManagerGrabberHost(std::shared_ptr<ManagerCore> manager) : manager_(std::move(manager)) {}
  net::SharedHttpClient http_client() override { return manager_->http_client(); }
  void emit(proto::Event event) override { manager_->emit(std::move(event)); }
  void with_database(const std::function<void(Database&)>& f) override { manager_->with_database(f); }
  BlockingPool& blocking() override { return manager_->blocking(); }
  Timers& timers() override { return manager_->timers(); }
  boost::asio::any_io_executor executor() override { return manager_->executor(); }
  void spawn_task(boost::asio::awaitable<void> task, std::string_view name) override {
    manager_->spawn_task(std::move(task), name);
  }

 private:
  std::shared_ptr<ManagerCore> manager_;
};

}  // namespace

std::shared_ptr<grabber::GrabberHost> grabber_host(std::shared_ptr<Manager> engine) {
  const auto manager = ManagerCore::of(engine);
  return std::make_shared<ManagerGrabberHost>(std::move(manager));
}

}  // namespace orvane::core
