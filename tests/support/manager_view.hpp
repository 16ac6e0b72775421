#pragma once
// The engine as tests see it: its parts and inner steps beside the operations the handlers call.
// Only tests include this; a module gets the operations of core/manager/manager.hpp alone.

#include <memory>

#include "core/manager/parts.hpp"

namespace orvane::core::test {

inline std::shared_ptr<ManagerCore> inside(const std::shared_ptr<Manager>& manager) { return ManagerCore::of(manager); }

}  // namespace orvane::core::test
