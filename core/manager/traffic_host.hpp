#pragma once
// The manager as the traffic quotas and the statistics see it; made on the stack where needed.

#include "core/quota/host.hpp"

namespace orvane::core {

class Manager;
class ManagerCore;

class ManagerTraffic final : public TrafficHost {
 public:
  explicit ManagerTraffic(Manager& manager);

  void with_database(const std::function<void(Database&)>& step) override;
  json::Value setting(std::string_view key) const override;
  void emit(proto::Event event) override;
  std::int64_t unix_seconds() const override;
  QuotaState& quota_state() override;
  bool metered() const override;
  std::vector<std::string> running_snapshot() override;
  proto::Result<void> pause(const std::vector<std::string>& ids) override;
  proto::Result<void> start(const std::string& id) override;
  proto::Result<proto::Download> get_download(std::string_view id) override;

 private:
  ManagerCore& manager_;
};

}  // namespace orvane::core
