#include "core/plugins/runtime.hpp"

#include <algorithm>
#include <functional>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/net/private_address.hpp"
#include "core/plugins/patterns.hpp"
#include "core/plugins/wasm/sandbox.hpp"

namespace orvane::core::plugins {
namespace {

namespace asio = boost::asio;

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// An address a plugin may fetch, on every hop: http or https to a host its manifest lists.
bool fetch_allowed(const base::Url& url, const std::vector<std::string>& hosts) {
  if (url.scheme() != "http" && url.scheme() != "https") return false;
  const auto host = url.hostname();
  if (!local_plugin_hosts_allowed() && net::is_local_host_literal(host)) return false;
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& p) { return host_pattern_matches(p, host); });
}

struct FetchResult {
  std::int32_t code = -2;  // body length, -2 for a failure, minus a status
  std::string body;
};

using PeerGuard = std::function<bool(std::string_view, int)>;

// The client's redirects are off: each hop is checked against the manifest before it is followed,
// and every address its name resolves to against `guard` before a connection is opened.
asio::awaitable<FetchResult> plugin_fetch(net::SharedHttpClient http, base::Url url, std::vector<std::string> hosts,
                                          PeerGuard guard, CancellationToken token) {
  for (long hop = 0; hop <= net::kMaxRedirects; ++hop) {
    net::HttpRequest request;
    request.url = url.href();
    request.follow_redirects = false;
    request.allow_peer = guard;
    auto response = co_await http->send(std::move(request), token);
    if (!response) co_return FetchResult{};
    const int status = response->status();
    if (is_redirect(status)) {
      const auto location = response->header("Location");
      auto next = location ? base::Url::parse(*location, &url) : std::nullopt;
      if (!next || !fetch_allowed(*next, hosts)) co_return FetchResult{};
      url = std::move(*next);
      continue;
    }
    if (status < 200 || status > 299) co_return FetchResult{-status, {}};
    auto body = co_await response->read_all(token, kMaxFetchBody);
    if (!body) co_return FetchResult{};
    const auto length = static_cast<std::int32_t>(body->size());
    co_return FetchResult{length, std::move(*body)};
  }
  co_return FetchResult{};
}

// Runs the fetch on the client's runtime under one time limit for request and body, and waits for
// it here: this thread is one of the blocking pool, never of that runtime.
FetchResult block_on_plugin_fetch(const PluginClient& client, base::Url url, std::vector<std::string> hosts,
                                  PeerGuard guard) {
  std::promise<FetchResult> done;
  auto result = done.get_future();
  auto run = [](PluginClient client, base::Url url, std::vector<std::string> hosts,
                PeerGuard guard) -> asio::awaitable<FetchResult> {
    CancellationToken token;
    asio::steady_timer limit(client.executor, kFetchTimeLimit);
    limit.async_wait([token](const boost::system::error_code& ec) {
      if (!ec) token.cancel();
    });
    auto fetched = co_await plugin_fetch(client.http, std::move(url), std::move(hosts), std::move(guard), token);
    limit.cancel();
    co_return fetched;
  };
  asio::co_spawn(client.executor, run(client, std::move(url), std::move(hosts), std::move(guard)),
                 [&done](std::exception_ptr error, FetchResult fetched) {
                   if (error) fetched = FetchResult{};
                   done.set_value(std::move(fetched));
                 });
  return result.get();
}

// The state of one export call that the host functions see.
class Host final : public orvane::plugins::wasm::SandboxHost {
 public:
  Host(std::optional<PluginClient> client, std::vector<std::string> hosts, std::string id)
      : client_(std::move(client)), hosts_(std::move(hosts)), id_(std::move(id)) {}

  std::int32_t http_get(std::string address) override {
    const std::string text = base::to_valid_utf8(address);
    ++fetches_;
    auto url = base::Url::parse(text);
    if (!url || !fetch_allowed(*url, hosts_) || !client_ || fetches_ > kMaxFetches) {
      log::warn(log_target::kPlugins, "plugin fetch refused (host not in its manifest, or too many fetches)",
                {{"plugin", id_}, {"url", text}});
      return -1;
    }
    // Made at the first fetch, here on the blocking pool: reading the machine's addresses waits.
    if (!guard_ && !local_plugin_hosts_allowed()) guard_ = net::private_peer_guard(net::own_addresses());
    auto fetched = block_on_plugin_fetch(*client_, std::move(*url), hosts_, guard_);
    if (fetched.code >= 0) body_ = std::move(fetched.body);
    return fetched.code;
  }

  std::string take_body() override { return std::exchange(body_, {}); }

  void log(std::string text) override {
    log::info(log_target::kPlugins, base::to_valid_utf8(text), {{"plugin", id_}});
  }

 private:
  std::optional<PluginClient> client_;
  std::vector<std::string> hosts_;
  std::string body_;
  std::string id_;
  std::uint32_t fetches_ = 0;
  PeerGuard guard_;  // none while tests let plugins reach this machine
};

}  // namespace

proto::EngineError plugin_error(const std::string& id, const std::string& cause) {
  return proto::EngineError::plugin((id.empty() ? std::string("plugin") : id) + ": " + cause);
}

proto::Result<std::string> call_plugin_export(const LoadedPlugin& plugin, std::optional<PluginClient> client,
                                              const std::string& name, const std::string* input) {
  Host host(std::move(client), plugin.info.hosts, plugin.info.id);
  auto outcome = orvane::plugins::wasm::call_export(*plugin.module, host, name, input);
  using Status = orvane::plugins::wasm::CallOutcome::Status;
  switch (outcome.status) {
    case Status::Ok:
      return std::move(outcome.output);
    case Status::Failed:
      return std::unexpected(plugin_error(plugin.info.id, outcome.text));
    case Status::FailedBare:
      break;
  }
  return std::unexpected(proto::EngineError::plugin(std::move(outcome.text)));
}

}  // namespace orvane::core::plugins
