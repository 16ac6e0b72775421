#pragma once
// The REST task: the life of the local TCP listener. It reads `api.enabled` and `api.port` (and
// `api.token`, from the keyring, only when the API is on), makes a token when none is set, binds 127.0.0.1 and serves, and starts over after
// every change of an "api." setting. It ends with the engine.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "async/timers.hpp"
#include "daemon/rest/router.hpp"

namespace orvane::core {
class Manager;
}

namespace orvane::daemon::rest {

inline constexpr std::uint16_t kDefaultApiPort = 6800;

// What one pass of the task starts from.
struct ApiSettings {
  bool enabled = false;
  std::string token;  // empty while the API is off
  std::uint16_t port = kDefaultApiPort;
};

// The settings as a client of the socket reads them; unreadable ones leave the API off.
boost::asio::awaitable<ApiSettings> read_api_settings(std::shared_ptr<core::Manager> manager);

// Fills the bytes of a new token; the error text when it cannot.
using RandomSource = std::function<std::expected<void, std::string>(std::span<unsigned char>)>;

// The body of the REST task, on the engine's clock until the engine's end; `random` replaces the
// system's source in tests.
boost::asio::awaitable<void> run_rest_server(std::shared_ptr<core::Manager> manager, std::shared_ptr<core::Timers> timers,
                                             core::CancellationToken engine_end, RandomSource random = {});

// The routes of one pass: the /api/v1 resources behind the guard for `port` and `token`.
std::shared_ptr<const Router> build_rest_router(std::shared_ptr<core::Manager> manager, std::uint16_t port,
                                                std::string token, core::CancellationToken cancel);

// Starts the REST task on the manager's executor; nobody awaits it.
void start_rest_server(const std::shared_ptr<core::Manager>& manager, std::shared_ptr<core::Timers> timers,
                       core::CancellationToken engine_end);

}  // namespace orvane::daemon::rest
