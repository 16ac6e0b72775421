#pragma once
// The description of the local REST API served at /api/v1/openapi.json: one fixed text, the same
// whatever the settings (its server address always names the default port).

#include <string_view>

namespace orvane::daemon::rest {

extern const std::string_view kOpenApiDocument;

}  // namespace orvane::daemon::rest
