#pragma once
// Addresses inside playlists and manifests, resolved against the document's own address.

#include <string_view>

#include "base/url.hpp"
#include "proto/error.hpp"

namespace orvane::core::streams {

// `reference` trimmed and resolved against `base` as RFC 3986 says (an absolute reference replaces
// it); `Invalid` "invalid URL in the manifest" when it does not resolve.
proto::Result<base::Url> join_manifest_url(const base::Url& base, std::string_view reference);

// The error of a reference that does not resolve.
proto::EngineError invalid_manifest_url();

// `Invalid` "invalid manifest: " and the reason.
proto::EngineError invalid_manifest(std::string_view reason);

}  // namespace orvane::core::streams
