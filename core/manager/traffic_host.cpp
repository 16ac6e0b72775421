/*
 * Hands the calls of the traffic code on to the manager core that was looked up once at
 * construction. Nothing is cached, so each call sees the manager's present state. Only a reference
 * to the core is held, so an object of this class must not outlive its manager.
 */
#include "core/manager/traffic_host.hpp"

#include "core/manager/parts.hpp"
#include "core/net/interfaces.hpp"

namespace orvane::core {

ManagerTraffic::ManagerTraffic(Manager& manager) : manager_(ManagerCore::of(manager)) {}

void ManagerTraffic::with_database(const std::function<void(Database&)>& step) { manager_.with_database(step); }
json::Value ManagerTraffic::setting(std::string_view key) const { return manager_.settings().setting(key); }
void ManagerTraffic::emit(proto::Event event) { manager_.emit(std::move(event)); }
std::int64_t ManagerTraffic::unix_seconds() const { return manager_.timers().unix_seconds(); }
QuotaState& ManagerTraffic::quota_state() { return manager_.quota_state(); }
// The one answer that does not come from the manager: the network layer is asked anew on each
// call.
bool ManagerTraffic::metered() const { return net::metered(); }
std::vector<std::string> ManagerTraffic::running_snapshot() { return manager_.running().ids(); }
proto::Result<void> ManagerTraffic::pause(const std::vector<std::string>& ids) { return manager_.pause(ids); }
proto::Result<void> ManagerTraffic::start(const std::string& id) { return manager_.start(id); }
proto::Result<proto::Download> ManagerTraffic::get_download(std::string_view id) { return manager_.get_download(id); }

}  // namespace orvane::core
