#pragma once
// The manager as the log store and the support report see it.

#include <memory>

#include "core/diagnostics/host.hpp"

namespace orvane::core {

class Manager;

// Holds a share of `manager`. The log writer ends once the last holder of the host lets it go:
// whoever starts the store keeps the host as long as the engine runs.
std::shared_ptr<DiagnosticsHost> diagnostics_host(std::shared_ptr<Manager> manager);

}  // namespace orvane::core
