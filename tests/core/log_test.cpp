#include <gtest/gtest.h>

#include "log/log.hpp"
#include "tests/support/scoped_env.hpp"

namespace orvane::log {
namespace {

TEST(LogFilter, Directives) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"info", Level::Info, "orvaned", true},
      {"info", Level::Debug, "orvaned", false},
      {"warn", Level::Info, "orvane_core::manager", false},
      {"warn,orvane_core::manager=debug", Level::Debug, "orvane_core::manager", true},
      {"warn,orvane_core::manager=debug", Level::Debug, "orvane_core::manager::scheduler", true},
      {"warn,orvane_core::manager=debug", Level::Debug, "orvane_core::managerx", false},
      {"warn,orvane_core::manager=debug", Level::Info, "orvane_core::net", false},
      {"orvane_core=error,orvane_core::net=trace", Level::Trace, "orvane_core::net", true},
      {"orvane_core=error,orvane_core::net=trace", Level::Warn, "orvane_core::db", false},
      {"off", Level::Error, "orvaned", false},
      {"DEBUG", Level::Debug, "orvaned", true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.directives << " " << c.target;
  }
  for (const char* bad : {"", ",", "x=loud", "=debug"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
}

TEST(LogFilter, EnvironmentFallsBackToInfo) {
  orvane::test::ScopedEnv filter(kFilterVariable, "nonsense=loud");
  const auto f = filter_from_environment();
  EXPECT_TRUE(f.enabled(Level::Info, "orvaned"));
  EXPECT_FALSE(f.enabled(Level::Debug, "orvaned"));
}

TEST(LogConsole, ColourFollowsNoColor) {
  struct Case {
    std::optional<std::string> value;
    bool colour;
  };
  const std::vector<Case> cases = {{std::nullopt, true}, {"", true}, {"1", false}, {"\xff", true}};
  for (const auto& c : cases) {
    orvane::test::ScopedEnv no_color("NO_COLOR", c.value);
    EXPECT_EQ(colour_from_environment(), c.colour) << c.value.value_or("(unset)");
  }
}

TEST(LogConsole, LinesAreRedacted) {
  const std::vector<Field> fields{{"url", "https://bob:hunter2@example.test/f?token=abc"}};
  const std::string line = format_line({0, Level::Warn, "orvane_core::net", "mirror did not answer", fields});
  EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  EXPECT_EQ(line.find("abc"), std::string::npos) << line;
  EXPECT_NE(line.find(" WARN orvane_core::net: mirror did not answer url=https://"), std::string::npos) << line;
  EXPECT_TRUE(line.starts_with("1970-01-01T00:00:00.000Z")) << line;
}

}  // namespace
}  // namespace orvane::log
