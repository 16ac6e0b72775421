#pragma once
// The engine's configured client from its settings, the fixed plain client, and the client of a
// download that names its own proxy.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/http_client.hpp"
#include "core/net/pac.hpp"
#include "core/net/proxy.hpp"
#include "platform/credentials/credentials.hpp"
#include "proto/records.hpp"

namespace orvane::core::net {

// What building a client reads besides the settings; tests replace any of it.
struct BuildEnvironment {
  // The credential store's secret under a reference ("proxy"); none when it holds nothing.
  std::function<std::optional<std::string>(std::string_view ref)> secret = [](std::string_view) {
    return std::optional<std::string>();
  };
  EnvLookup env = &process_env;
  std::function<std::optional<std::string>(std::string_view id)> interface_address;  // empty: the machine's
  PacCache::Clock pac_clock = &std::chrono::steady_clock::now;
  std::chrono::milliseconds pac_evaluation_limit = kPacEvaluationLimit;
};

// The settings' client configuration. Logs the warnings of what cannot be applied (and, at error
// level, a proxy setting that cannot be used, which means direct connections).
ClientConfig client_config(const proto::SettingsMap& settings, const BuildEnvironment& environment);

// Never fails: a client that cannot be built is replaced by `static_http_client`.
SharedHttpClient build_http_client(const proto::SettingsMap& settings, const BuildEnvironment& environment);
// The proxy password comes from `credentials` (reference "proxy"), read only when a manual proxy
// has a user name. May block on the credential store.
SharedHttpClient build_http_client(const proto::SettingsMap& settings, platform::CredentialStore& credentials);

// A new client with the fixed properties only: 15 s to connect, 60 s per read, certificates checked,
// no proxy (not even the environment's), no DNS over HTTPS, no binding.
SharedHttpClient static_http_client();

// The settings with `proxy` as the manual proxy for every request (no user name, no exceptions).
SharedHttpClient set_manual_proxy(const proto::SettingsMap& settings, std::string_view proxy,
                                  platform::CredentialStore& credentials);

// The credential-store reference of the manual proxy's password.
inline constexpr std::string_view kProxySecretRef = "proxy";

}  // namespace orvane::core::net
