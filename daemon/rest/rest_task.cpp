#include "daemon/rest/rest_task.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "base/hex.hpp"
#include "async/spawn.hpp"
#include "async/waiters.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/manager/manager.hpp"
#include "core/rpc/dispatch.hpp"
#include "daemon/rest/aria2_endpoint.hpp"
#include "daemon/rest/events.hpp"
#include "daemon/rest/resources.hpp"
#include "daemon/rest/server.hpp"
#include "platform/random.hpp"

namespace orvane::daemon::rest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kTarget = core::log_target::kRest;
// How long a restart waits for the old server to let its connections go.
constexpr auto kRestartWait = std::chrono::seconds(5);

// Params built outside the coroutines: g++ 12 cannot compile some initializer lists inside one.
json::Value api_keys_params() { return json::Value{{"keys", json::Value::array({"api.enabled", "api.port"})}}; }
json::Value token_key_params() { return json::Value{{"keys", json::Value::array({"api.token"})}}; }
json::Value token_params(std::string token) { return json::Value{{"values", {{"api.token", std::move(token)}}}}; }

// 32 random bytes as 64 lower-case hex characters, stored as `api.token`. Its "settings.changed"
// starts the next pass; the token itself is never logged.
asio::awaitable<void> create_token(std::shared_ptr<core::Manager> manager, const RandomSource& random) {
  std::array<unsigned char, 32> bytes{};
  if (auto filled = random(bytes); !filled) {
    log::warn(kTarget, "REST API: no random source: " + filled.error());
    co_return;
  }
  std::string token = base::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto stored = co_await core::dispatch_rpc(std::move(manager), "settings.set", token_params(std::move(token)));
  if (!stored) log::warn(kTarget, "REST API: cannot save a token: " + stored.error().message);
}

// The loopback listener on `port`, on a strand of its own; the system's error text when it cannot.
std::expected<tcp::acceptor, std::string> listen_loopback(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor(asio::make_strand(executor));
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

asio::awaitable<void> serve_counted(std::shared_ptr<core::WorkCount> serving, tcp::acceptor acceptor,
                                    asio::any_io_executor connections_on, std::shared_ptr<const Router> router,
                                    core::CancellationToken stop, std::shared_ptr<core::Timers> timers) {
  core::CountedWork counted(*serving);
  co_await serve_rest(std::move(acceptor), std::move(connections_on), std::move(router), std::move(stop), *timers);
}

// One pass up to serving: nothing when off, a token made when none is set, else the listener.
asio::awaitable<void> start_pass(std::shared_ptr<core::Manager> manager, std::shared_ptr<core::Timers> timers,
                                 const RandomSource& random,
                                 const core::CancellationToken& cancel, const std::shared_ptr<core::WorkCount>& serving) {
  auto settings = co_await read_api_settings(manager);
  if (!settings.enabled) co_return;
  if (settings.token.empty()) {
    co_await create_token(manager, random);
    co_return;
  }
  auto acceptor = listen_loopback(manager->executor(), settings.port);
  if (!acceptor) {
    log::warn(kTarget, "REST API: cannot listen: " + acceptor.error(), {log::num("port", settings.port)});
    co_return;
  }
  log::info(kTarget, "REST API listening on 127.0.0.1", {log::num("port", settings.port)});
  auto router = build_rest_router(manager, settings.port, std::move(settings.token), cancel);
  auto strand = acceptor->get_executor();
  core::spawn_detached(strand,
                       serve_counted(serving, std::move(*acceptor), manager->executor(), std::move(router), cancel,
                                     std::move(timers)),
                       "REST server");
}

// True for a change that may touch the listener (an "api." key, or events missed); false when
// the engine ends.
asio::awaitable<bool> wait_for_api_change(core::BroadcastChannel<proto::Event>::Receiver& events,
                                          const core::CancellationToken& engine_end) {
  for (;;) {
    auto next = co_await events.recv(engine_end);
    if (std::holds_alternative<core::Closed>(next)) co_return false;
    if (std::holds_alternative<core::Lagged>(next)) co_return true;
    const auto* changed = std::get_if<proto::event::SettingsChanged>(&std::get<proto::Event>(next));
    if (!changed || !changed->values.is_object()) continue;
    for (const auto& [key, value] : changed->values.items()) {
      if (key.starts_with("api.")) co_return true;
    }
  }
}

}  // namespace

// Through "settings.get". The token lives in the keyring: an API that is off never wakes it.
asio::awaitable<ApiSettings> read_api_settings(std::shared_ptr<core::Manager> manager) {
  auto read = co_await core::dispatch_rpc(manager, "settings.get", api_keys_params());
  ApiSettings s;
  if (!read) co_return s;
  s.enabled = (*read)["api.enabled"] == true;
  if (const auto& port = (*read)["api.port"]; port.is_number_unsigned() && port.get<std::uint64_t>() <= 65535) {
    s.port = static_cast<std::uint16_t>(port.get<std::uint64_t>());
  }
  if (!s.enabled) co_return s;
  auto secret = co_await core::dispatch_rpc(std::move(manager), "settings.get", token_key_params());
  if (!secret) {
    s.enabled = false;
    co_return s;
  }
  if (const auto& token = (*secret)["api.token"]; token.is_string()) s.token = token.get<std::string>();
  co_return s;
}

std::shared_ptr<const Router> build_rest_router(std::shared_ptr<core::Manager> manager, std::uint16_t port,
                                                std::string token, core::CancellationToken cancel) {
  RestState state{std::move(manager), make_access(port, std::move(token)), std::move(cancel)};
  auto router = std::make_shared<Router>();
  add_rest_resources(*router, state);
  add_event_socket(*router, state);
  aria2::add_aria2_routes(*router, aria2::Aria2State{state.manager, state.access});
  return router;
}

asio::awaitable<void> run_rest_server(std::shared_ptr<core::Manager> manager, std::shared_ptr<core::Timers> timers,
                                      core::CancellationToken engine_end, RandomSource random) {
  if (!random) random = &platform::secure_random;
  // Taken before the first pass, so no change after this point is missed.
  auto events = manager->subscribe_events();
  for (;;) {
    core::CancellationToken cancel;
    auto serving = std::make_shared<core::WorkCount>();
    co_await start_pass(manager, timers, random, cancel, serving);
    const bool restart = co_await wait_for_api_change(events, engine_end);
    // The listener never outlives the engine: at its end the server stops too.
    cancel.cancel();
    if (!restart) co_return;
    (void)co_await serving->wait_zero(*timers, timers->now() + kRestartWait, {});
  }
}

void start_rest_server(const std::shared_ptr<core::Manager>& manager, std::shared_ptr<core::Timers> timers,
                       core::CancellationToken engine_end) {
  core::spawn_detached(manager->executor(), run_rest_server(manager, std::move(timers), std::move(engine_end)),
                       "REST task");
}

}  // namespace orvane::daemon::rest
