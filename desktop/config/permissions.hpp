#pragma once
// Which built-in operations ("plugin:<family>|<operation>") the page of each window may run, by
// the window's label. The program's own commands are not in the table.

#include <span>
#include <string>
#include <string_view>

namespace orvane::desktop::config {

enum class Groups { main_only, main_and_small };

struct Permission {
  std::string_view operation;  // "plugin:window|close"
  Groups groups;
};

// The 120 entries.
std::span<const Permission> permissions();

// A built-in operation's name: "plugin:" with a "|" in it.
bool is_operation_name(std::string_view command);
// True when the table grants `operation` to a window labelled `label` (case-sensitive; "*" in a
// pattern matches any run of characters).
bool operation_allowed(std::string_view label, std::string_view operation);
// "Command {name} not allowed by ACL".
std::string refusal_text(std::string_view command);

// Shell-style match of the whole label: "*" any run, everything else itself.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace orvane::desktop::config
