// Which window may run which built-in operation.

#include <set>

#include <gtest/gtest.h>

#include "desktop/config/permissions.hpp"

namespace {

using namespace orvane::desktop::config;

// Three views of one table have to agree: 120 rows in all, 94 open to both groups, and the
// main-only rows falling into four families. A row added to or moved within the table has to be
// matched by new numbers here.
TEST(Permissions, TheTableHoldsTheTwoGroupsExactly) {
  auto table = permissions();
  ASSERT_EQ(table.size(), 120u);
  // The set holds views, not copies, so it depends on the table living until the end of the test.
  // A second row with the same name makes insert return false, which reports the duplicate by
  // name.
  std::set<std::string_view> names;
  std::size_t both = 0;
  for (const auto& p : table) {
    EXPECT_TRUE(names.insert(p.operation).second) << "twice: " << p.operation;
    EXPECT_TRUE(is_operation_name(p.operation)) << p.operation;
    if (p.groups == Groups::main_and_small) ++both;
  }
  EXPECT_EQ(both, 94u);
  // The main group alone: window control, dialogs, dragging out and notifications.
  std::set<std::string_view> main_only;
  for (const auto& p : table) {
    if (p.groups == Groups::main_only) main_only.insert(p.operation);
  }
  std::set<std::string_view> families;
  // The family is the text before the bar, so "plugin:window|show" gives "plugin:window". Many
  // rows collapse into one entry because the target is a set.
  for (auto op : main_only) families.insert(op.substr(0, op.find('|')));
  // Comparing whole sets fails both ways: when a fifth family becomes main-only and when one of
  // the four is no longer represented.
  EXPECT_EQ(families, (std::set<std::string_view>{"plugin:dialog", "plugin:drag", "plugin:notification", "plugin:window"}));
  for (auto op : {"plugin:window|show", "plugin:window|hide", "plugin:window|set_focus", "plugin:window|unminimize",
                  "plugin:window|set_title", "plugin:window|set_progress_bar", "plugin:dialog|open", "plugin:dialog|save",
                  "plugin:drag|start_drag", "plugin:notification|notify"}) {
    EXPECT_TRUE(main_only.contains(op)) << op;
  }
}

TEST(Permissions, LabelByOperation) {
  struct Case {
    std::string label;
    std::string operation;
    bool allowed;
  };
  // Each row joins two questions: which group the label belongs to, and whether the table gives
  // that group the operation. "clip" may close its window but not hide it, while "popup-2" passes
  // wherever "main" does. "plugin:window|show " with a trailing space and "Plugin:window|show" are
  // refused, so operations are compared exactly.
  const std::vector<Case> cases = {
      {"popup-7", "plugin:dialog|open", true},
      {"popup-0", "plugin:dialog|save", true},
      {"popup-", "plugin:dialog|open", true},  // "*" matches the empty run
      {"popup-x-1", "plugin:window|close", true},
      {"main", "plugin:dialog|open", true},
      {"main", "plugin:notification|notify", true},
      {"main", "plugin:window|set_progress_bar", true},
      {"popup-2", "plugin:window|set_progress_bar", true},
      {"floating", "plugin:window|set_progress_bar", false},
      {"clip", "plugin:window|set_progress_bar", false},
      {"clip", "plugin:window|close", true},
      {"clip", "plugin:window|hide", false},
      {"clip", "plugin:window|show", false},
      {"clip", "plugin:dialog|open", false},
      {"clip", "plugin:notification|notify", false},
      {"clip", "plugin:event|listen", true},
      {"clip", "plugin:event|emit_to", true},
      {"floating", "plugin:window|start_dragging", true},
      {"floating", "plugin:window|internal_toggle_maximize", true},
      {"floating", "plugin:window|set_focus", false},
      {"floating", "plugin:drag|start_drag", false},
      {"floating", "plugin:app|version", true},
      // Nothing outside the table, for any window.
      {"main", "plugin:window|create", false},
      {"main", "plugin:dialog|message", false},
      {"main", "plugin:clipboard-manager|read_text", false},
      {"main", "plugin:opener|open_url", false},
      {"main", "plugin:app|exit", false},
      {"main", "plugin:window|show ", false},
      {"main", "Plugin:window|show", false},
      // Labels are matched whole and case-sensitively.
      {"Main", "plugin:event|listen", false},
      {"main2", "plugin:event|listen", false},
      {" main", "plugin:event|listen", false},
      {"Clip", "plugin:window|close", false},
      {"floating-1", "plugin:window|close", false},
      {"", "plugin:event|listen", false},
  };
  for (const auto& c : cases) EXPECT_EQ(operation_allowed(c.label, c.operation), c.allowed) << c.label << " " << c.operation;
}

TEST(Permissions, WindowsOutsideBothGroupsMayRunNothing) {
  // Each label misses a pattern narrowly: "popup" has no hyphen, two differ only in case, and two
  // carry extra text in front. Going through the whole table shows that such a label gets no
  // operation at all.
  for (auto label : {"popup", "Popup-1", "POPUP-1", "xpopup-1", "mainpopup-1"}) {
    for (const auto& p : permissions()) EXPECT_FALSE(operation_allowed(label, p.operation)) << label << " " << p.operation;
  }
  // The counterpart: both labels of the main group can run each row, so the rows shared by both
  // groups are open to them too.
  for (auto label : {"main", "popup-12"}) {
    for (const auto& p : permissions()) EXPECT_TRUE(operation_allowed(label, p.operation)) << label << " " << p.operation;
  }
}

TEST(Permissions, PatternsMatchTheWholeLabel) {
  struct Case {
    std::string pattern, label;
    bool matches;
  };
  // A pattern has to use up the label to its end. "a*b*c" rejects "abcab" because text is left
  // after the last "c", while "a*b" accepts "abab" by letting the star cover "ba" instead of
  // stopping at the first "b". An empty pattern fits an empty label but not "a".
  const std::vector<Case> cases = {
      {"popup-*", "popup-1", true},  {"popup-*", "popup-", true},   {"popup-*", "popup", false},
      {"popup-*", "xpopup-1", false}, {"*", "", true},              {"", "", true},
      {"", "a", false},              {"a*b*c", "aXbYc", true},      {"a*b*c", "abcab", false},
      {"a*b", "abab", true},         {"**", "x", true},             {"main", "main", true},
      {"main", "mai", false},        {"main", "mainn", false},
  };
  for (const auto& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " ~ " << c.label;
}

TEST(Permissions, OperationNamesAndTheRefusal) {
  EXPECT_TRUE(is_operation_name("plugin:window|close"));
  // Only the shape counts here: the "plugin:" prefix and a bar. Both parts may be empty, so
  // passing this check does not mean that the table holds the name.
  EXPECT_TRUE(is_operation_name("plugin:|"));
  EXPECT_FALSE(is_operation_name("plugin:window"));
  EXPECT_FALSE(is_operation_name("rpc"));
  EXPECT_FALSE(is_operation_name("window|close"));
  EXPECT_EQ(refusal_text("plugin:window|hide"), "Command plugin:window|hide not allowed by ACL");
}

}  // namespace
