#pragma once
// The manager as the helper updates and status see it.

#include <memory>

#include "core/helpers/host.hpp"

namespace orvane::core {

class Manager;

// Holds a share of `manager`, so a background update keeps the engine's parts it uses alive.
std::shared_ptr<HelperHost> helper_host(std::shared_ptr<Manager> manager);

// The same, with the helper path settings as they are now applied: every helper request starts so.
std::shared_ptr<HelperHost> fresh_helper_host(std::shared_ptr<Manager> manager);

}  // namespace orvane::core
