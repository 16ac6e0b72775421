/*
 * Keeps one engine connection alive in a coroutine loop: connect, subscribe, publish the client
 * through Engine, apply the settings, then forward events until the stream ends. Failure at any of
 * the first two steps, or the end of the stream, leads to a "false" connection event and a pause
 * before the next round.
 */
#include "desktop/core/supervisor.hpp"

#include "async/spawn.hpp"
#include "base/json/json.hpp"

namespace orvane::desktop {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kConnection = "orvane-connection";

json::Value settings_request() {
  json::Value keys = json::Value::array();
  for (auto key : kDesktopSettings) keys.push_back(key);
  return json::Value{{"keys", std::move(keys)}};
}

bool is_settings_change(const json::Value& event) {
  if (!event.is_object()) return false;
  auto type = event.find("type");
  return type != event.end() && type->is_string() && type->get_ref<const std::string&>() == "settings.changed";
}

}  // namespace

ConnectFn connect_or_start_engine(proto::StartPolicy policy) {
  return [policy = std::move(policy)]() { return proto::connect_or_start("orvaned did not start: {}", policy); };
}

asio::awaitable<void> supervise(SupervisorDeps deps, core::CancellationToken stop) {
  // A false result means the wait was cut short by `stop`, and the loop then ends.
  auto pause = [&]() { return deps.timers->sleep_until(deps.timers->now() + kReconnectPause, stop); };
  while (!stop.is_cancelled()) {
    auto connected = co_await deps.connect();
    if (!connected) {
      deps.emit(kConnection, "false");
      if (!co_await pause()) break;
      continue;
    }
    auto client = std::make_shared<proto::IpcClient>(std::move(*connected));
    auto events = client->take_events();
    auto subscribed = co_await client->call("events.subscribe", json::Value::object());
    if (subscribed && events) {
      // Published only after the subscription succeeded, so users of Engine never get a connection
      // that is not subscribed.
      deps.engine->set_client(client);
      deps.emit(kConnection, "true");
      auto settings = co_await client->call("settings.get", settings_request());
      // An error leaves the settings as they are until the next "settings.changed".
      if (settings) deps.settings->apply(*settings);
      while (auto event = co_await events->next()) {
        // The desktop's own settings change before the windows hear of it.
        if (is_settings_change(*event)) {
          auto values = event->find("values");
          deps.settings->apply(values != event->end() ? *values : json::Value());
        }
        deps.emit("orvane-event", json::dump(*event));
      }
    }
    // Also reached when subscribing failed, so the windows can hear "false" without a "true"
    // before it.
    deps.engine->set_client(nullptr);
    deps.emit(kConnection, "false");
    // Drops this loop's references before the pause; a call still holding its own reference keeps
    // the client alive until it finishes.
    events.reset();
    client.reset();
    if (!co_await pause()) break;
  }
}

void Supervisor::start(const asio::any_io_executor& executor) {
  // The coroutine takes its own copies of the dependencies and the token, so its frame does not
  // refer back to this object.
  core::spawn_detached(executor, supervise(deps_, stop_), "engine supervisor");
}

}  // namespace orvane::desktop
