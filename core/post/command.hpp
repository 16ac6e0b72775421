#pragma once
// Command lines of outside programs the user configures: split at white space outside double
// quotes (no escapes, no shell), then placeholders such as {path} filled in per argument.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace orvane::core {

// (name, value): "{name}" in an argument stands for the value.
using Placeholders = std::vector<std::pair<std::string, std::string>>;

// Splits `line` into arguments and fills in `placeholders`. Substitution is one pass over each
// argument: inserted text is never scanned again, so a file name holding "{url}" stays as it is.
std::vector<std::string> split_command_line(std::string_view line, const Placeholders& placeholders);

// One pass of `placeholders` over `text`; names not in the list stay as written.
std::string substitute_placeholders(std::string_view text, const Placeholders& placeholders);

// Splits `line` and runs it without a shell, waiting for the exit status. An empty line is
// `errc::invalid_argument` ("invalid input parameter").
std::expected<int, std::error_code> execute_command_line(std::string_view line, const Placeholders& placeholders);

// The text of the error above.
std::string process_error_text(const std::error_code& error);

}  // namespace orvane::core
