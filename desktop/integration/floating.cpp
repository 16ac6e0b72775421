/*
 * Works out the floating window's spec, position and round outline from plain values. A position
 * comes either from the saved text, accepted only on a present monitor, or from the corner of the
 * primary work area, computed in logical pixels and then scaled. The outline goes from scale to
 * diameter, to a bounding box, to one rectangle per pixel row.
 */
#include "desktop/integration/floating.hpp"

#include <cmath>
#include <limits>

#include "base/json/json.hpp"
#include "desktop/core/placement.hpp"

namespace orvane::desktop {

WindowSpec floating_window(bool on_top) {
  return WindowSpec{
      .label = "floating",
      .size = {kFloatingSize, kFloatingSize},
      .visible = true,
      .decorated = false,
      .resizable = false,
      .maximizable = false,
      .always_on_top = on_top,
      .skip_taskbar = true,
      .focus_on_map = false,
      .shadow = false,
      .transparent = true,
  };
}

namespace {

// Unsigned numbers are checked apart from signed ones, so a value above the int64 maximum gives
// none instead of wrapping to a negative coordinate.
std::optional<std::int64_t> whole_number(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;  // fractions, texts and the rest
}

}  // namespace

std::optional<Point> saved_floating_position(std::string_view file_text, std::span<const Rect> monitors) {
  auto parsed = json::parse(file_text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto x = whole_number(*parsed, "x");
  auto y = whole_number(*parsed, "y");
  if (!x || !y) return std::nullopt;
  // Taken as 32-bit values, as the window system's coordinates are.
  const Point p{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)};
  for (const Rect& m : monitors) {
    // Summed in 64 bits so the far edges cannot overflow. They are exclusive: a monitor at x 0
    // with width 1920 holds 0 to 1919, and 1920 belongs to a neighbour.
    const std::int64_t right = std::int64_t(m.x) + m.width;
    const std::int64_t bottom = std::int64_t(m.y) + m.height;
    if (m.x <= p.x && p.x < right && m.y <= p.y && p.y < bottom) return p;
  }
  return std::nullopt;
}

// A work area from x 0, 3840 wide at scale 2, gives 3840 / 2 - 64 - 24 = 1832 logical, which
// default_floating_position turns back into 3664 physical.
std::optional<LogicalPoint> default_floating_logical(std::optional<Monitor> primary) {
  if (!primary) return std::nullopt;
  const Rect& wa = primary->workarea;
  const double s = primary->scale;
  return LogicalPoint{(static_cast<double>(wa.x) + wa.width) / s - kFloatingSize - kFloatingMargin,
                      static_cast<double>(wa.y) / s + kFloatingMargin};
}

std::optional<Point> default_floating_position(std::optional<Monitor> primary) {
  auto logical = default_floating_logical(primary);
  if (!logical) return std::nullopt;
  const double s = primary->scale;
  return Point{saturate_i32(std::round(logical->x * s)), saturate_i32(std::round(logical->y * s))};
}

std::int32_t circle_diameter(double scale) { return saturate_i32(std::round(kFloatingSize * scale)); }

// A 64 × 64 area at scale 1 has centre 32 and radius 32, so the box runs from 0 to 65: the extra
// pixel makes it 2r + 1 wide, centred on a pixel.
Bounds circle_bounds(std::int32_t width, std::int32_t height, double scale) {
  const std::int64_t r = circle_diameter(scale) / 2;
  const std::int64_t cx = width / 2;
  const std::int64_t cy = height / 2;
  auto clamp = [](std::int64_t v) { return saturate_i32(static_cast<double>(v)); };
  return Bounds{clamp(cx - r), clamp(cy - r), clamp(cx + r + 1), clamp(cy + r + 1)};
}

std::vector<Rect> ellipse_rows(Bounds b) {
  std::vector<Rect> rows;
  const double a = (double(b.right) - b.left) / 2;   // horizontal radius
  const double c = (double(b.bottom) - b.top) / 2;   // vertical radius
  if (a <= 0 || c <= 0) return rows;
  const double cx = b.left + a;
  const double cy = b.top + c;
  for (std::int64_t y = b.top; y < b.bottom; ++y) {
    // Each row covers the ellipse at its pixel centre.
    const double dy = (double(y) + 0.5 - cy) / c;
    // For the box 0 to 65, row 0 has dy = -32 / 32.5 and half = 5.68, so it spans x 27 to 38.
    if (dy * dy >= 1) continue;
    const double half = a * std::sqrt(1 - dy * dy);
    const auto x0 = saturate_i32(std::round(cx - half));
    const auto x1 = saturate_i32(std::round(cx + half));
    if (x1 > x0) rows.push_back(Rect{x0, static_cast<std::int32_t>(y), x1 - x0, 1});
  }
  return rows;
}

}  // namespace orvane::desktop
