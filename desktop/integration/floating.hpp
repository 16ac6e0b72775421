#pragma once
// The floating window: where it goes and its round shape, as pure functions of what the system
// reports, and the window operations only it needs.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "desktop/core/shell_port.hpp"

namespace orvane::desktop {

inline constexpr double kFloatingSize = 64;    // logical pixels, both ways
inline constexpr double kFloatingMargin = 24;  // from the work area's top-right corner

// What the floating window asks of the windowing layer beyond ShellPort; main thread only.
class FloatingPort {
 public:
  virtual ~FloatingPort() = default;
  // Every monitor's geometry in physical pixels; none when the system cannot tell.
  virtual std::optional<std::vector<Rect>> monitors() = 0;
  virtual Outcome set_always_on_top(std::string_view label, bool on) = 0;
  virtual Outcome close(std::string_view label) = 0;
  // Clips the window's drawing and its input to floating_circle_rows of its inner size.
  virtual Outcome shape_circle(std::string_view label) = 0;
};

// The floating window's spec, above others when `on_top`; no position.
WindowSpec floating_window(bool on_top);

// The position floating.json holds ({"x":<whole>,"y":<whole>}) when it lies on one of `monitors`.
std::optional<Point> saved_floating_position(std::string_view file_text, std::span<const Rect> monitors);

struct LogicalPoint {
  double x = 0;
  double y = 0;
};
// The top-right of the primary monitor's work area, 24 logical pixels in from both edges.
std::optional<LogicalPoint> default_floating_logical(std::optional<Monitor> primary);
// The same in physical pixels, for WindowSpec::position.
std::optional<Point> default_floating_position(std::optional<Monitor> primary);

// The circle's diameter in physical pixels: 64 × scale, halves away from zero.
std::int32_t circle_diameter(double scale);

// The circle's bounding box in an inner area of `width` × `height` physical pixels; right and
// bottom are exclusive.
struct Bounds {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const Bounds&) const = default;
};
Bounds circle_bounds(std::int32_t width, std::int32_t height, double scale);

// The ellipse inside `bounds` as one rectangle per pixel row, top to bottom.
std::vector<Rect> ellipse_rows(Bounds bounds);

}  // namespace orvane::desktop
