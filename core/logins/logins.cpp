/*
 * Stores site logins and finds the one a request should use. A save or delete changes the row in
 * site_logins first, inside with_database, and then hands the password to the credential store on
 * the blocking pool; the row's secret_ref is the name that ties the two together. A lookup takes
 * the rows from the database, picks one by host, and then asks the store for that row's password
 * on the calling thread. The proxy password uses the same store task but has no row.
 */
#include "core/logins/logins.hpp"

#include <sqlite3.h>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "core/db/rows.hpp"
#include "core/db/table_memo.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvane::core {
namespace {

using proto::EngineError;
using proto::Result;

constexpr std::string_view kSelectRows = "SELECT pattern, username, secret_ref, cleartext FROM site_logins";
constexpr std::string_view kList = "SELECT id, pattern, username, cleartext FROM site_logins ORDER BY pattern";
constexpr std::string_view kSecretRefOf = "SELECT secret_ref FROM site_logins WHERE id=?1";
// With no flag given ?4 is null and coalesce keeps the stored value, so an edit that leaves
// cleartext out does not reset it.
constexpr std::string_view kUpdate = "UPDATE site_logins SET pattern=?2, username=?3, cleartext=coalesce(?4, cleartext) WHERE id=?1";
constexpr std::string_view kInsert =
    "INSERT INTO site_logins (pattern, username, secret_ref, cleartext) VALUES (?1,?2,?3,?4)";
constexpr std::string_view kDelete = "DELETE FROM site_logins WHERE id=?1";

Result<LoginRow> login_row(const Statement& row) {
  auto pattern = row.column_text(0);
  auto username = row.column_text(1);
  auto secret_ref = row.column_text(2);
  auto cleartext = row.column_int64(3);
  if (!pattern || !username || !secret_ref || !cleartext) return std::unexpected(EngineError::db("unreadable login row"));
  return LoginRow{std::move(*pattern), std::move(*username), std::move(*secret_ref), *cleartext != 0};
}

Result<proto::SiteLogin> site_login_record(const Statement& row) {
  auto id = row.column_int64(0);
  if (!id) return std::unexpected(id.error());
  auto pattern = row.column_text(1);
  if (!pattern) return std::unexpected(pattern.error());
  auto username = row.column_text(2);
  if (!username) return std::unexpected(username.error());
  auto cleartext = row.column_int64(3);
  if (!cleartext) return std::unexpected(cleartext.error());
  return proto::SiteLogin{*id, std::move(*pattern), std::move(*username), *cleartext != 0};
}

// The row's secret reference; none when no row has the id.
Result<std::optional<std::string>> secret_ref_of(Database& db, std::int64_t id) {
  auto stmt = db.prepare(kSecretRefOf);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_int64(1, id); !bound) return std::unexpected(bound.error());
  return read_first_row(*stmt, [](const Statement& row) { return row.column_text(0); });
}

std::optional<std::int64_t> cleartext_value(const std::optional<bool>& cleartext) {
  if (!cleartext) return std::nullopt;
  return *cleartext ? 1 : 0;
}

BoundValue bound_or_null(const std::optional<std::int64_t>& value) {
  if (!value) return nullptr;
  return *value;
}

// Writes the row of a save; gives its secret reference.
Result<std::string> write_login_row(Database& db, const proto::LoginSetParams& p, std::int64_t& id) {
  const auto cleartext = cleartext_value(p.cleartext);
  // An edit keeps the row's secret reference, so a new password replaces the entry under the same
  // name. The reference is read first also because an UPDATE that meets no row is no error in SQL;
  // a missing id has to be found here.
  if (p.id) {
    auto ref = secret_ref_of(db, *p.id);
    if (!ref) return std::unexpected(ref.error());
    if (!*ref) return std::unexpected(EngineError::not_found(std::to_string(*p.id)));
    const BoundValue values[] = {*p.id, p.pattern, p.username, bound_or_null(cleartext)};
    if (auto done = execute(db, kUpdate, values); !done) return std::unexpected(done.error());
    id = *p.id;
    return std::move(**ref);
  }
  // The row id is not known until the insert, so the reference is built from a fresh UUID instead
  // and can go into the same statement.
  std::string ref = "login-" + base::Uuid::v7().to_string();
  const BoundValue values[] = {p.pattern, p.username, ref, cleartext.value_or(0)};
  if (auto done = execute(db, kInsert, values); !done) return std::unexpected(done.error());
  // SQLite keeps this value per connection, so it must be read before another insert runs on the
  // same one.
  id = sqlite3_last_insert_rowid(db.handle());
  return ref;
}

Result<std::optional<std::string>> delete_login_row(Database& db, std::int64_t id) {
  // The reference goes with the row, so it is read before the delete. For an unknown id it is none
  // and the delete removes nothing, which counts as success.
  auto ref = secret_ref_of(db, id);
  if (!ref) return std::unexpected(ref.error());
  const BoundValue values[] = {id};
  if (auto done = execute(db, kDelete, values); !done) return std::unexpected(done.error());
  return std::move(*ref);
}

// The store's answer for one write or delete, with the reason of a refusal.
struct KeychainOutcome {
  bool ok = false;
  std::string reason;
};

KeychainOutcome keychain_write(platform::CredentialStore& store, const std::string& user,
                               const std::optional<std::string>& password) {
  if (password) {
    if (auto done = store.set(user, *password); !done) return {false, "the credential store refused to store the entry"};
    return {true, {}};
  }
  // The store counts removing nothing as done; a delete of an entry it does not have is refused.
  auto held = store.get(user);
  if (!held || !*held) return {false, "the credential store holds no such entry"};
  if (auto done = store.remove(user); !done) return {false, "the credential store refused to delete the entry"};
  return {true, {}};
}

EngineError keychain_failed() { return EngineError::remote(proto::RemoteFailure::KeychainFailed); }

}  // namespace

// Read for every request a download makes: kept until a login changes.
std::optional<std::vector<LoginRow>> read_login_rows(Database& db) {
  auto rows = read_memoized<std::vector<LoginRow>>(db, "site_logins", {"site_logins"},
                                                   [](Database& db) -> Result<std::vector<LoginRow>> {
    auto stmt = db.prepare(kSelectRows);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<LoginRow> rows;
    (void)for_each_row(*stmt, [&](const Statement& row) {
      if (auto read = login_row(row)) rows.push_back(std::move(*read));
    });
    return rows;
  });
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

std::optional<std::string> read_login_secret(platform::CredentialStore& store, std::string_view user) {
  auto secret = store.get(user);
  if (!secret) return std::nullopt;
  return std::move(*secret);
}

std::optional<SiteLogin> login_for_address(std::string_view address, std::span<const LoginRow> rows,
                                           const SecretReader& read_secret) {
  const auto url = base::Url::parse(address);
  if (!url || url->hostname().empty()) return std::nullopt;
  // Patterns are stored in lower case and compared byte by byte, so the host is lowered first. The
  // password is read after the choice, for the chosen row; if that row has none, another fitting
  // row is not tried.
  const auto chosen = best_login_match(rows, base::ascii_lower(url->hostname()));
  if (!chosen) return std::nullopt;
  auto password = read_secret(chosen->secret_ref);
  if (!password) return std::nullopt;
  return SiteLogin{chosen->username, std::move(*password), chosen->cleartext};
}

std::optional<SiteLogin> site_login_for_url(LoginHost& host, std::string_view address) {
  std::optional<std::vector<LoginRow>> rows;
  // The rows are copied out so that the credential store, which may block, is asked after the
  // database call is over.
  host.with_database([&](Database& db) { rows = read_login_rows(db); });
  if (!rows) return std::nullopt;
  auto& store = host.credentials();
  return login_for_address(address, *rows, [&](std::string_view user) { return read_login_secret(store, user); });
}

boost::asio::awaitable<Result<void>> run_keychain_task(BlockingPool& pool, platform::CredentialStore& store,
                                                       std::string user, std::optional<std::string> password) {
  // The job owns the name and the password but refers to the store, so the store must outlive the
  // job.
  auto job = [&store, user = std::move(user), password = std::move(password)] {
    return keychain_write(store, user, password);
  };
  auto outcome = co_await pool.try_run(std::move(job));
  // No outcome means the pool gave no result for the job; callers see the same error as for a
  // refusal.
  if (!outcome) co_return std::unexpected(keychain_failed());
  if (!outcome->ok) {
    log::warn(log_target::kLogins, "keychain refused the request", {{"reason", outcome->reason}});
    co_return std::unexpected(keychain_failed());
  }
  co_return Result<void>{};
}

Result<std::vector<proto::SiteLogin>> list_site_logins(LoginHost& host) {
  // Begins as an error, so a callback that does not run cannot pass for an empty list.
  Result<std::vector<proto::SiteLogin>> out = std::unexpected(EngineError::db("not read"));
  host.with_database([&](Database& db) {
    auto stmt = db.prepare(kList);
    out = stmt ? read_rows(*stmt, &site_login_record) : std::unexpected(stmt.error());
  });
  return out;
}

boost::asio::awaitable<Result<std::int64_t>> save_site_login(LoginHost& host, proto::LoginSetParams params) {
  // The checks come before the write, so a bad pattern or a blank user name changes nothing. The
  // normalized pattern is what gets stored, since the lookup compares it as it stands.
  auto pattern = normalize_login_pattern(params.pattern);
  if (!pattern) co_return std::unexpected(pattern.error());
  params.pattern = std::move(*pattern);
  params.username = std::string(base::trim(params.username));
  if (params.username.empty()) co_return std::unexpected(EngineError::invalid("the user name is empty"));
  std::int64_t id = 0;
  Result<std::string> ref = std::unexpected(EngineError::db("not written"));
  host.with_database([&](Database& db) { ref = write_login_row(db, params, id); });
  if (!ref) co_return std::unexpected(ref.error());
  // Without a password the store is left alone: an edited login keeps its old secret, and a new
  // one is saved with none, so a lookup that chooses it finds no login.
  if (params.password) {
    auto stored = co_await run_keychain_task(host.blocking(), host.credentials(), std::move(*ref),
                                             std::move(params.password));
    if (!stored) co_return std::unexpected(stored.error());
  }
  co_return id;
}

boost::asio::awaitable<Result<void>> delete_site_login(LoginHost& host, std::int64_t id) {
  Result<std::optional<std::string>> ref = std::unexpected(EngineError::db("not deleted"));
  host.with_database([&](Database& db) { ref = delete_login_row(db, id); });
  if (!ref) co_return std::unexpected(ref.error());
  // The result is dropped because the row is already gone, and a login saved without a password
  // has no entry, which keychain_write reports as a refusal.
  if (*ref) (void)co_await run_keychain_task(host.blocking(), host.credentials(), std::move(**ref), std::nullopt);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> set_proxy_password(LoginHost& host, std::optional<std::string> password) {
  if (password && password->empty()) password.reset();
  auto done = co_await run_keychain_task(host.blocking(), host.credentials(), std::string(kProxySecretUser),
                                         std::move(password));
  // A refusal returns before the host is told, so the client is not built again for a failed
  // change. Clearing a password that was not stored ends here too.
  if (!done) co_return done;
  // The shared client carries the proxy's password from its build on.
  host.proxy_password_changed();
  co_return Result<void>{};
}

}  // namespace orvane::core
