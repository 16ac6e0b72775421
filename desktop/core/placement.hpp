#pragma once
// Where the program's own windows go, as pure functions of what the system reports.

#include <optional>

#include "desktop/core/shell_port.hpp"

namespace orvane::desktop {

// A window of `size` logical pixels centred in the work area of the monitor under the pointer
// (else the primary monitor), or at its top-left corner when it is larger; physical pixels.
std::optional<Point> centre_on_monitor(std::optional<Monitor> under_pointer, std::optional<Monitor> primary, Size size);

// The same, asking the shell for the pointer and the monitors.
std::optional<Point> centre_on_pointer_monitor(ShellPort& shell, Size size);

// The clip window's corner: 24 logical pixels from the bottom-right of the primary monitor's work
// area, in physical pixels; none without a primary monitor.
std::optional<Point> clip_position(std::optional<Monitor> primary);

// Truncates toward zero, saturating at the ends of the range; not-a-number gives 0.
std::int32_t saturate_i32(double value);

}  // namespace orvane::desktop
