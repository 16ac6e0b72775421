/*
 * Turns a reference found in a playlist into an absolute address, and builds the errors for
 * references and manifests that cannot be used.
 */
#include "core/streams/manifest_url.hpp"

#include <string>

#include "base/unicode.hpp"

namespace orvane::core::streams {

proto::EngineError invalid_manifest_url() { return proto::EngineError::invalid("invalid URL in the manifest"); }

proto::EngineError invalid_manifest(std::string_view reason) {
  return proto::EngineError::invalid("invalid manifest: " + std::string(reason));
}

proto::Result<base::Url> join_manifest_url(const base::Url& base, std::string_view reference) {
  auto url = base::Url::parse(base::trim(reference), &base);
  // The parser's own error is dropped for the one fixed message.
  if (!url) return std::unexpected(invalid_manifest_url());
  return std::move(*url);
}

}  // namespace orvane::core::streams
