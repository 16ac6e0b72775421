/*
 * Gives the login code the manager's database, credentials and blocking pool, and has the HTTP
 * client rebuilt when the proxy password changes. The host holds no share of the manager, which
 * must therefore outlive it.
 */
#include "core/manager/login_host.hpp"

#include "core/manager/parts.hpp"

namespace orvane::core {

ManagerLoginHost::ManagerLoginHost(Manager& manager) : manager_(ManagerCore::of(manager)) {}

void ManagerLoginHost::with_database(const std::function<void(Database&)>& f) { manager_.with_database(f); }

platform::CredentialStore& ManagerLoginHost::credentials() { return manager_.credentials(); }

BlockingPool& ManagerLoginHost::blocking() { return manager_.blocking(); }

void ManagerLoginHost::proxy_password_changed() { manager_.rebuild_http_client(); }

std::optional<SiteLogin> site_login_for_url(ManagerCore& manager, std::string_view address) {
  ManagerLoginHost host(manager);
  // The cast selects the LoginHost overload, which does the lookup; the host lives just for this
  // call.
  return site_login_for_url(static_cast<LoginHost&>(host), address);
}

}  // namespace orvane::core
