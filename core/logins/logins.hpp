#pragma once
// Site logins: a pattern and a user name in the table `site_logins`, the password only in the
// credential store under the row's secret reference. Nothing is cached: every lookup reads the
// table and the store again, so a change is used by the next request.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/blocking.hpp"
#include "core/db/database.hpp"
#include "core/logins/patterns.hpp"
#include "core/transfer/job.hpp"
#include "platform/credentials/credentials.hpp"
#include "proto/login_records.hpp"

namespace orvane::core {

// What the login operations use of the engine.
class LoginHost {
 public:
  virtual ~LoginHost() = default;
  // Runs `f` with the engine's database under its lock: one statement or a short sequence.
  virtual void with_database(const std::function<void(Database&)>& f) = 0;
  virtual platform::CredentialStore& credentials() = 0;
  virtual BlockingPool& blocking() = 0;
  // The proxy's password changed: the shared client is built again with it.
  virtual void proxy_password_changed() = 0;
};

// The credential-store name of the manual proxy's password.
inline constexpr std::string_view kProxySecretUser = "proxy";

// Every stored login in storage order; rows that cannot be read are left out.
std::optional<std::vector<LoginRow>> read_login_rows(Database& db);

// The secret under `user` (a secret reference, or "proxy"); none when the store has no entry or
// refuses. Runs on the calling thread and logs nothing.
std::optional<std::string> read_login_secret(platform::CredentialStore& store, std::string_view user);

using SecretReader = std::function<std::optional<std::string>(std::string_view user)>;

// The login for the host of `address`, whatever its scheme (http, https, ftp, sftp), chosen among
// `rows` and completed with its password from `read_secret`. None when the address has no host,
// no row fits or the fitting row has no password. Whether the password may go in clear text is the
// login's `cleartext`; the caller's protocol decides what that forbids.
std::optional<SiteLogin> login_for_address(std::string_view address, std::span<const LoginRow> rows,
                                           const SecretReader& read_secret);

// The same over the engine's table and credential store. Never fails: any problem is none.
std::optional<SiteLogin> site_login_for_url(LoginHost& host, std::string_view address);

// Writes (`password` given) or deletes the entry of `user` in the blocking pool. A refusal logs
// "keychain refused the request" and is `EngineError::Remote` "keychain_failed"; deleting an entry
// the store does not hold is such a refusal.
boost::asio::awaitable<proto::Result<void>> run_keychain_task(BlockingPool& pool, platform::CredentialStore& store,
                                                              std::string user, std::optional<std::string> password);

// ---- the methods' operations ----
proto::Result<std::vector<proto::SiteLogin>> list_site_logins(LoginHost& host);
// The row's id; the row stays when the password cannot be stored.
boost::asio::awaitable<proto::Result<std::int64_t>> save_site_login(LoginHost& host, proto::LoginSetParams params);
boost::asio::awaitable<proto::Result<void>> delete_site_login(LoginHost& host, std::int64_t id);
// No password (none or empty) deletes the stored one.
boost::asio::awaitable<proto::Result<void>> set_proxy_password(LoginHost& host, std::optional<std::string> password);

}  // namespace orvane::core
