// The link rules of copied text and deep links, and the floating window's placement and circle.

#include <cmath>

#include <gtest/gtest.h>

#include "desktop/integration/floating.hpp"
#include "desktop/integration/links.hpp"

namespace {

using namespace orvane::desktop;

TEST(ExtractHttpLink, AcceptsOneWebAddressInTheParsersForm) {
  struct Case {
    std::string text;
    std::optional<std::string> link;
  };
  const std::vector<Case> cases = {
      {"  https://X.Test/a b", std::nullopt},                   // inner space
      {"\u00a0https://X.Test\u2003", "https://x.test/"},         // Unicode space trimmed, empty path is "/"
      {"HTTP://x.test/\u00e9", "http://x.test/%C3%A9"},
      {"https://x.test/a\u2003b", std::nullopt},                 // inner Unicode space
      {"ftp://x.test/file.iso", std::nullopt},
      {"mailto:a@x.test", std::nullopt},
      {"file:///tmp/a.mp4", std::nullopt},                      // no host
      {"x.test/a.mp4", std::nullopt},                           // relative
      {"https://", std::nullopt},
      {"", std::nullopt},
      {"https://x.test/" + std::string(8192 - 15, 'a'), "https://x.test/" + std::string(8192 - 15, 'a')},
      {"https://x.test/" + std::string(8192 - 14, 'a'), std::nullopt},  // 8193 bytes
  };
  // Only the start of the text is printed on a failure, as two cases are over eight thousand bytes
  // long.
  for (const auto& c : cases) EXPECT_EQ(extract_http_link(c.text), c.link) << c.text.substr(0, 40);
}

TEST(ClipboardLinkOffer, OffersLinksWhoseLastSegmentHasAWatchedExtension) {
  const std::string ext = ".MP4 iso";
  struct Case {
    std::string text, extensions;
    std::optional<std::string> offer;
  };
  // The watched list is split at white space, and leading dots and letter case do not count. An
  // empty list matches nothing, but ". .." leaves an empty extension, which matches a name that
  // ends in a dot. Query and fragment are ignored for the match yet stay in the offered link.
  const std::vector<Case> cases = {
      {"https://x.test/Movie.Mp4?a", ext, "https://x.test/Movie.Mp4?a"},
      {" https://x.test/dir/disc.ISO#part ", ext, "https://x.test/dir/disc.ISO#part"},
      {"https://x.test/Movie", ext, std::nullopt},           // no dot
      {"https://x.test/Movie.mp4/", ext, std::nullopt},      // path ends in "/"
      {"https://x.test/Movie.mp4.part", ext, std::nullopt},  // only the last dot counts
      {"https://x.test/a b.mp4", ext, std::nullopt},
      {"ftp://x.test/Movie.mp4", ext, std::nullopt},
      {"https://x.test/Movie.mp4", "", std::nullopt},
      {"https://x.test/Movie.mp4", "  ...mp4\t\n", "https://x.test/Movie.mp4"},  // dots and spaces
      {"https://x.test/archive.", ". ..", "https://x.test/archive."},           // empty extension
      {"https://x.test/x.ZIP", "zip", "https://x.test/x.ZIP"},
      // The segment is lower-cased still percent-encoded: the Kelvin sign never becomes "k".
      {"https://x.test/a.m\u212Av", "mkv", std::nullopt},
      {"https://x.test/a.MKV?x=1/y.zip", "zip", std::nullopt},  // the query is no segment
  };
  for (const auto& c : cases) EXPECT_EQ(clipboard_link_offer(c.text, c.extensions), c.offer) << c.text;
}

TEST(ParseDeepLink, TakesTheFirstUrlPairOfOrvaneAddOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> link;
  };
  // The scheme is matched in any case, the host only as "add"; user, port, path and fragment of
  // the outer link are ignored. The first url pair decides: when it is empty, the second is not
  // tried. A plus decodes to a space, which the web address rules then refuse, so a real plus has
  // to arrive as %2B.
  const std::vector<Case> cases = {
      {"orvane://add?url=https%3A%2F%2Fa.test%2Fx.zip", "https://a.test/x.zip"},
      {"ORVANE://add?url=https%3A%2F%2Fa.test%2Fx.zip", "https://a.test/x.zip"},
      {"orvane://Add?url=https%3A%2F%2Fa.test%2Fx.zip", std::nullopt},
      {"orvane://ADD?url=https%3A%2F%2Fa.test%2Fx.zip", std::nullopt},
      {"orvane://add?URL=https%3A%2F%2Fa.test%2Fx.zip", std::nullopt},
      {"orvane://add/?url=https%3A%2F%2Fa.test%2Fx.zip", "https://a.test/x.zip"},
      {"orvane://u:p@add:9/path?x=1&url=https://A.test/y#f", "https://a.test/y"},
      {"orvane://add?url=&url=https%3A%2F%2Fa.test%2Fx.zip", std::nullopt},
      {"orvane://add?url=https%3A%2F%2Fa.test%2Fa+b.zip", std::nullopt},  // "+" is a space
      {"orvane://add?url=https%3A%2F%2Fa.test%2Fa%2Bb.zip", "https://a.test/a+b.zip"},
      {"orvane://add?u%72l=https%3A%2F%2Fa.test%2F", "https://a.test/"},  // the name is decoded too
      {"orvane://add?url=ftp%3A%2F%2Fa.test%2F", std::nullopt},
      {"orvane://add?url=https%3A%2F%2Fa.test%2F%4", "https://a.test/%4"},  // a cut escape stays as written
      {"orvane://add?url=https%3A%2F%2Fa.test%2F%e2%82", "https://a.test/%EF%BF%BD"},  // not UTF-8
      {"orvane://add", std::nullopt},
      {"orvane:add?url=https%3A%2F%2Fa.test%2F", std::nullopt},  // no host
      {"other://add?url=https%3A%2F%2Fa.test%2F", std::nullopt},
      {"https://add?url=https%3A%2F%2Fa.test%2F", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_deep_link_text(c.text), c.link) << c.text;
}

// Inserts both values as raw JSON text, so a case can pass fractions, quoted strings or numbers
// too large for the reader.
std::string file(std::string_view x, std::string_view y) { return std::string(R"({"x":)") + std::string(x) + R"(,"y":)" + std::string(y) + "}"; }

TEST(FloatingPosition, SavedPlaceOnlyWhenWholeAndOnAMonitor) {
  const std::vector<Rect> two = {{0, 0, 1920, 1080}, {-1920, 0, 1920, 1080}};
  const std::vector<Rect> one = {{0, 0, 1920, 1080}};
  struct Case {
    std::string text;
    std::vector<Rect> monitors;
    std::optional<Point> position;
  };
  // Both values have to be written as whole numbers; even 3.0 is refused. Only the saved corner is
  // tested against the monitors, and right and bottom edges are exclusive: 1919,1079 is accepted
  // on a 1920 by 1080 screen, 1920,0 is not. An empty monitor list accepts no place.
  const std::vector<Case> cases = {
      {file("-1920", "0"), two, Point{-1920, 0}},
      {file("-1920", "0"), one, std::nullopt},  // that monitor is gone
      {file("10.5", "3"), one, std::nullopt},
      {file("10", "3.0"), one, std::nullopt},
      {file("1919", "1079"), one, Point{1919, 1079}},
      {file("1920", "0"), one, std::nullopt},  // right edge is outside
      {file("0", "1080"), one, std::nullopt},
      {file("\"10\"", "3"), one, std::nullopt},
      {R"({"x":10})", one, std::nullopt},
      {"[10,3]", one, std::nullopt},
      {"{\"x\":10,", one, std::nullopt},
      {file("10", "3"), {}, std::nullopt},
      {file("18446744073709551615", "3"), one, std::nullopt},  // beyond 64 bits signed
  };
  for (const auto& c : cases) EXPECT_EQ(saved_floating_position(c.text, c.monitors), c.position) << c.text;
}

TEST(FloatingPosition, DefaultIsTheWorkAreasTopRightWithAMargin) {
  // At scale 1.25 the work area is 1920 / 1.25 = 1536 logical pixels wide, and 1536 - 64 - 24 =
  // 1448. Scaled back, 1448 and 24 give the physical place 1810,30.
  auto logical = default_floating_logical(Monitor{{0, 0, 1920, 1040}, 1.25});
  ASSERT_TRUE(logical);
  EXPECT_DOUBLE_EQ(logical->x, 1448);
  EXPECT_DOUBLE_EQ(logical->y, 24);
  EXPECT_EQ(default_floating_position(Monitor{{0, 0, 1920, 1040}, 1.25}), (Point{1810, 30}));
  // The origin of the work area counts too: 1920 + 1280 - 64 - 24 = 3112 and 40 + 24 = 64.
  EXPECT_EQ(default_floating_position(Monitor{{1920, 40, 1280, 984}, 1}), (Point{3112, 64}));
  EXPECT_EQ(default_floating_position(std::nullopt), std::nullopt);
}

TEST(FloatingCircle, DiameterAndBoundsFollowTheScale) {
  struct Case {
    double scale;
    std::int32_t w, h, d;
    Bounds bounds;
  };
  // The diameter is 64 times the scale, rounded, and the circle is centred in the window. For 70
  // by 66 the centre is 35,33 and the radius 32, so the box starts at 3,1 and ends at 68,66, one
  // past the last pixel. A scale that is not a number gives diameter 0 and a box of one pixel.
  const std::vector<Case> cases = {
      {1.25, 80, 80, 80, {0, 0, 81, 81}},
      {1, 64, 64, 64, {0, 0, 65, 65}},
      {2, 128, 128, 128, {0, 0, 129, 129}},
      {1.5, 96, 96, 96, {0, 0, 97, 97}},
      {1.0078125, 64, 64, 65, {0, 0, 65, 65}},  // 64.5 rounds away from zero; r = 32
      {1, 70, 66, 64, {3, 1, 68, 66}},
      {std::nan(""), 64, 64, 0, {32, 32, 33, 33}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(circle_diameter(c.scale), c.d) << c.scale;
    EXPECT_EQ(circle_bounds(c.w, c.h, c.scale), c.bounds) << c.scale;
  }
}

// Checks the shape by its properties, not by a stored table: one row for each line of the box, top
// and bottom mirrored, equal gaps left and right, and a total area near that of a true circle.
TEST(FloatingCircle, RowsFillTheEllipseSymmetricallyInsideItsBounds) {
  const Bounds b = circle_bounds(80, 80, 1.25);
  const auto rows = ellipse_rows(b);
  ASSERT_EQ(rows.size(), 81u);
  std::int64_t area = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Rect& r = rows[i];
    EXPECT_EQ(r.y, b.top + std::int32_t(i));
    EXPECT_GE(r.x, b.left);
    EXPECT_LE(r.x + r.width, b.right);
    const Rect& mirror = rows[rows.size() - 1 - i];
    EXPECT_EQ(r.x, mirror.x);
    EXPECT_EQ(r.width, mirror.width);
    // Left and right are the same distance from the edges.
    EXPECT_EQ(r.x - b.left, b.right - (r.x + r.width)) << i;
    area += r.width;
  }
  // The 81 rows are numbered 0 to 80, so row 40 is the middle one.
  EXPECT_EQ(rows[40].width, 81);  // the middle row spans the whole box
  EXPECT_LT(rows[0].width, 20);   // the top is round, not square
  // The box is 81 pixels wide, which makes the radius 40.5 and the area about 5153. The two
  // percent allowed, about 103 pixels, leaves room for rounding each row to whole pixels.
  const double expected = M_PI * 40.5 * 40.5;
  EXPECT_NEAR(double(area), expected, expected * 0.02);
  // Left and right are both 5, so the box has height but no width and gives no rows at all.
  EXPECT_TRUE(ellipse_rows(Bounds{5, 5, 5, 9}).empty());
}

}  // namespace
