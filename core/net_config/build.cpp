/*
 * Turns the settings map into a ClientConfig and the shared HTTP client made from it. Values are
 * looked up through `member`, which yields null for a missing key, so absent and wrongly typed
 * settings end in defaults instead of errors. `client_config` fills in timeouts, TLS, local
 * address and DNS over HTTPS first and the proxy rules last, because a PAC client copies what is
 * already set. Settings that cannot be applied are logged and dropped, and `build_http_client`
 * falls back to the plain client when construction throws.
 */
#include "core/net_config/build.hpp"

#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/net/doh.hpp"
#include "core/net/interfaces.hpp"
#include "core/secrets/url_secrets.hpp"
#include "core/settings/keys.hpp"
#include "core/settings/store.hpp"

namespace orvane::core::net {
namespace {

// The result refers either into `settings` or to one static null, so it is valid only while the
// map is alive and unchanged.
const json::Value& member(const proto::SettingsMap& settings, std::string_view key) {
  static const json::Value null;
  if (!settings.is_object()) return null;
  auto it = settings.find(key);
  return it == settings.end() ? null : *it;
}

std::string text(const proto::SettingsMap& settings, TextKey key) {
  const auto& v = member(settings, key.name);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The cap of 2^30 seconds comes before the cast to a signed type and keeps the value in
// milliseconds, about 1.07e12, far from overflow.
std::chrono::milliseconds seconds_or(const proto::SettingsMap& settings, CountKey key, std::int64_t fallback) {
  const auto v = unsigned_integer(member(settings, key.name));
  return std::chrono::seconds(v ? static_cast<std::int64_t>(std::min<std::uint64_t>(*v, 1u << 30)) : fallback);
}

// Mode "none" and an invalid manual address return empty rules, which mean direct connections.
// Mode "manual" without an address, "pac" without a script and a mode not tested here fall through
// to the environment's rules at the end.
ProxyRules proxy_rules(const proto::SettingsMap& settings, const ClientConfig& config,
                       const BuildEnvironment& environment) {
  const std::string mode = text(settings, keys::kProxyMode);
  if (mode == "none") return {};
  if (mode == "manual") {
    std::string address = text(settings, keys::kProxyUrl);
    if (has_hidden_password(address)) address = revealed_address(address, environment.secret(kProxyUrlSecretRef));
    if (!address.empty()) {
      auto target = parse_proxy_address(address);
      if (!target) {
        // Direct connections although the user asked for a proxy: say so loudly.
        orvane::log::error(log_target::kNet, "proxy.url is not a valid proxy address; connecting directly");
        return {};
      }
      // A separate user name replaces the credentials parsed from the address. Without one the
      // password lookup is skipped and the target stays as parsed; a password that is not stored
      // becomes an empty one.
      const std::string user = text(settings, keys::kProxyUsername);
      if (!user.empty()) {
        target->username = user;
        target->password = environment.secret(kProxySecretRef).value_or("");
        target->has_credentials = true;
      }
      ProxyRules rules;
      rules.mode = ProxyRules::Mode::Manual;
      rules.manual = std::move(*target);
      rules.bypass = join_bypass(member(settings, keys::kProxyBypass.name));
      return rules;
    }
  }
  if (mode == "pac") {
    const std::string script = text(settings, keys::kProxyPacUrl);
    if (!script.empty()) {
      // The script's own client keeps the timeouts, TLS choice, binding and resolver but has no
      // proxy, since fetching the script through the rules it defines would need the script first.
      ClientConfig direct = config;
      direct.proxy = {};
      ProxyRules rules;
      rules.mode = ProxyRules::Mode::Pac;
      rules.pac = std::make_shared<PacCache>(script, std::make_shared<const HttpClient>(std::move(direct)),
                                             environment.pac_clock, environment.pac_evaluation_limit);
      return rules;
    }
  }
  return environment_proxy_rules(environment.env);
}

}  // namespace

ClientConfig client_config(const proto::SettingsMap& settings, const BuildEnvironment& environment) {
  ClientConfig config;
  config.connect_timeout = seconds_or(settings, keys::kConnConnectTimeout, 15);
  config.read_timeout = seconds_or(settings, keys::kConnReadTimeout, 60);
  // Just a boolean false turns the check off; a missing value, the string "false" or the number 0
  // leaves the default.
  if (const auto& v = member(settings, keys::kConnVerifyTls.name); v.is_boolean() && !v.get<bool>()) {
    orvane::log::warn(log_target::kNet, "conn.verify_tls is off: certificates are not checked (the user's choice)");
    config.verify_tls = false;
  }
  if (const std::string id = text(settings, keys::kNetInterface); !id.empty()) {
    config.local_address = environment.interface_address ? environment.interface_address(id) : interface_address(id);
    if (!config.local_address) {
      orvane::log::warn(log_target::kNet, "the chosen network interface is not connected; using the default route", {{"interface", id}});
    }
  }
  if (const auto provider = doh_provider(text(settings, keys::kNetDoh))) {
    auto doh = build_doh(*provider);
    if (doh) {
      config.doh = std::move(*doh);
    } else {
      orvane::log::warn(log_target::kNet, "DNS over HTTPS unavailable; using the system resolver", {{"reason", doh.error().text()}});
    }
  }
  config.proxy = proxy_rules(settings, config, environment);
  return config;
}

SharedHttpClient build_http_client(const proto::SettingsMap& settings, const BuildEnvironment& environment) {
  // The configuration is built inside the try too, so an exception from reading the settings or
  // the proxy also ends in the plain client.
  try {
    return std::make_shared<const HttpClient>(client_config(settings, environment));
  } catch (const std::exception& e) {
    orvane::log::error(log_target::kNet, "the HTTP client could not be built; using the plain client", {{"reason", e.what()}});
    return static_http_client();
  }
}

SharedHttpClient build_http_client(const proto::SettingsMap& settings, platform::CredentialStore& credentials) {
  BuildEnvironment environment;
  // Holding `credentials` by reference is enough because `proxy_rules` reads the secrets before
  // this function returns. A failed lookup reads as no secret.
  environment.secret = [&credentials](std::string_view ref) -> std::optional<std::string> {
    auto secret = credentials.get(ref);
    if (!secret) return std::nullopt;
    return *secret;
  };
  return build_http_client(settings, environment);
}

SharedHttpClient static_http_client() {
  // The defaults are the fixed client's, and no proxy rules means direct. Nothing here can fail but
  // memory.
  return std::make_shared<const HttpClient>(ClientConfig{});
}

SharedHttpClient set_manual_proxy(const proto::SettingsMap& settings, std::string_view proxy,
                                  platform::CredentialStore& credentials) {
  // The caller's settings stay untouched, and the copy's other keys, such as timeouts and
  // interface, still apply.
  proto::SettingsMap copy = settings.is_object() ? settings : json::Value::object();
  copy[keys::kProxyMode.name] = "manual";
  copy[keys::kProxyUrl.name] = std::string(proxy);
  // With no user name `proxy_rules` does not look up the password stored for the settings' own
  // proxy, so it is not sent to this one.
  copy[keys::kProxyUsername.name] = "";
  copy[keys::kProxyBypass.name] = json::Value::array();
  return build_http_client(copy, credentials);
}

}  // namespace orvane::core::net
