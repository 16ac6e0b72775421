/*
 * Computes window positions in double and narrows them to 32-bit pixels only at the end, so odd
 * monitor values clamp instead of overflowing.
 */
#include "desktop/core/placement.hpp"

#include <cmath>
#include <limits>

namespace orvane::desktop {

// The ends are tested before the cast, because converting a double outside the range of int32 is
// undefined.
std::int32_t saturate_i32(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  if (value <= lo) return std::numeric_limits<std::int32_t>::min();
  if (value >= hi) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

namespace {

std::int32_t add_saturating(std::int32_t a, std::int32_t b) {
  return saturate_i32(static_cast<double>(a) + static_cast<double>(b));
}

}  // namespace

std::optional<Point> centre_on_monitor(std::optional<Monitor> under_pointer, std::optional<Monitor> primary, Size size) {
  const std::optional<Monitor>& monitor = under_pointer ? under_pointer : primary;
  if (!monitor) return std::nullopt;
  const Rect& wa = monitor->workarea;
  // Logical size times scale gives physical pixels: 400 wide at scale 2 in a 1920 work area leaves
  // (1920 - 800) * 0.5 = 560. A larger window would go negative, so 0 keeps its corner inside.
  double dx = std::max(0.0, (wa.width - size.width * monitor->scale) * 0.5);
  double dy = std::max(0.0, (wa.height - size.height * monitor->scale) * 0.5);
  return Point{add_saturating(wa.x, saturate_i32(dx)), add_saturating(wa.y, saturate_i32(dy))};
}

std::optional<Point> centre_on_pointer_monitor(ShellPort& shell, Size size) {
  auto pointer = shell.pointer_position();
  if (!pointer) return std::nullopt;
  return centre_on_monitor(shell.monitor_at(*pointer), shell.primary_monitor(), size);
}

std::optional<Point> clip_position(std::optional<Monitor> primary) {
  if (!primary) return std::nullopt;
  const Rect& wa = primary->workarea;
  const double s = primary->scale;
  // A 1920 wide area at x 0 and scale 1.5 gives 1280 - 380 - 24 = 876 logical, so 1314 physical.
  double x = (static_cast<double>(wa.x) + wa.width) / s - 380 - 24;
  double y = (static_cast<double>(wa.y) + wa.height) / s - 112 - 24;
  return Point{saturate_i32(std::round(x * s)), saturate_i32(std::round(y * s))};
}

}  // namespace orvane::desktop
