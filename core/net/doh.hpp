#pragma once
// DNS over HTTPS: the three providers `net.doh` can name, as libcurl's resolver settings.

#include <optional>
#include <string>
#include <string_view>

#include "core/net/http_client.hpp"
#include "proto/error.hpp"

namespace orvane::core::net {

// "cloudflare", "google" or "quad9", exactly; anything else: none (the system resolver).
std::optional<DohSettings> doh_provider(std::string_view name);

// The resolver settings for a provider, or why this build cannot resolve through one.
proto::Result<DohSettings> build_doh(const DohSettings& provider);

// Test-only: every provider's queries go to `url` instead (a local HTTPS server whose certificate
// is not checked, since libcurl sends DNS queries over HTTPS only); none restores them.
void set_doh_url_for_testing(std::optional<std::string> url);

}  // namespace orvane::core::net
