/*
 * Maps a provider name to libcurl resolver settings and checks that this libcurl takes them.
 * `doh_provider` finds the name in a fixed table, or puts the test address in its place;
 * `build_doh` tries the address on a throwaway handle and returns the settings unchanged. The
 * override is the only mutable state here, guarded by one mutex.
 */
#include "core/net/doh.hpp"

#include <array>
#include <mutex>

#include <curl/curl.h>

namespace orvane::core::net {
namespace {

struct Provider {
  std::string_view name;
  std::string_view url;
  // The provider's host with its published addresses, so finding it needs no DNS.
  std::string_view resolve;
};

constexpr std::array<Provider, 3> kProviders{{
    {"cloudflare", "https://cloudflare-dns.com/dns-query",
     "cloudflare-dns.com:443:1.1.1.1,1.0.0.1,[2606:4700:4700::1111],[2606:4700:4700::1001]"},
    {"google", "https://dns.google/dns-query", "dns.google:443:8.8.8.8,8.8.4.4,[2001:4860:4860::8888],[2001:4860:4860::8844]"},
    {"quad9", "https://dns.quad9.net/dns-query", "dns.quad9.net:443:9.9.9.9,149.112.112.112,[2620:fe::fe],[2620:fe::9]"},
}};

std::mutex g_override_mu;
std::optional<std::string> g_override;

}  // namespace

void set_doh_url_for_testing(std::optional<std::string> url) {
  std::lock_guard lock(g_override_mu);
  g_override = std::move(url);
}

std::optional<DohSettings> doh_provider(std::string_view name) {
  for (const auto& p : kProviders) {
    if (p.name != name) continue;
    {
      // Reached only after the name matched, so an unknown name gives none even with an override
      // set. The text is copied under the lock because another thread may replace it.
      std::lock_guard lock(g_override_mu);
      if (g_override) return DohSettings{*g_override, {}, false};
    }
    return DohSettings{std::string(p.url), {std::string(p.resolve)}};
  }
  return std::nullopt;
}

proto::Result<DohSettings> build_doh(const DohSettings& provider) {
  // A libcurl built without DNS over HTTPS refuses the option.
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return std::unexpected(proto::EngineError::http("could not create a resolver"));
  const auto rc = curl_easy_setopt(probe, CURLOPT_DOH_URL, provider.url.c_str());
  // Freed before the result is checked, so both outcomes release the handle.
  curl_easy_cleanup(probe);
  if (rc != CURLE_OK) return std::unexpected(proto::EngineError::http(curl_easy_strerror(rc)));
  return provider;
}

}  // namespace orvane::core::net
