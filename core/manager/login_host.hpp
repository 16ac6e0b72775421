#pragma once
// The manager as the site logins see it.

#include <optional>
#include <string_view>

#include "core/logins/logins.hpp"

namespace orvane::core {

class Manager;
class ManagerCore;

class ManagerLoginHost final : public LoginHost {
 public:
  explicit ManagerLoginHost(Manager& manager);
  void with_database(const std::function<void(Database&)>& f) override;
  platform::CredentialStore& credentials() override;
  BlockingPool& blocking() override;
  void proxy_password_changed() override;

 private:
  ManagerCore& manager_;
};

// The login for `address` over the manager's table and credential store (`site_login_for_url`).
std::optional<SiteLogin> site_login_for_url(ManagerCore& manager, std::string_view address);

}  // namespace orvane::core
