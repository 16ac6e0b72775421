/*
 * Gives the log store and the support report their view of the manager, through an adapter that
 * forwards its calls to the ManagerCore it shares. The adapter adds no state, locking or error
 * handling of its own, so those rules are the ones of the manager's methods. diagnostics_host
 * resolves the public Manager to its core once, when it builds the adapter.
 */
#include "core/manager/diagnostics_host.hpp"

#include "core/manager/parts.hpp"

namespace orvane::core {
namespace {

class ManagerDiagnostics final : public DiagnosticsHost {
 public:
  explicit ManagerDiagnostics(std::shared_ptr<ManagerCore> manager) : manager_(std::move(manager)) {}

  void with_database(const std::function<void(Database&)>& step) override { manager_->with_database(step); }
  void emit(proto::Event event) override { manager_->emit(std::move(event)); }
  json::Value setting(std::string_view key) const override { return manager_->settings().setting(key); }
  proto::Result<proto::SettingsMap> settings() const override { return manager_->settings().settings(); }
  const std::filesystem::path& data_dir() const override { return manager_->data_folder(); }
  std::int64_t unix_millis() const override { return manager_->timers().unix_millis(); }

 private:
  std::shared_ptr<ManagerCore> manager_;
};

}  // namespace

std::shared_ptr<DiagnosticsHost> diagnostics_host(std::shared_ptr<Manager> engine) {
  const auto manager = ManagerCore::of(engine);
  return std::make_shared<ManagerDiagnostics>(std::move(manager));
}

}  // namespace orvane::core
