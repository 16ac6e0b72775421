/*
 * Turns a configured command line into an argument list and runs it. The line is split before any
 * placeholder is filled in, so a value with spaces or quotes stays within the argument that names
 * it.
 */
#include "core/post/command.hpp"

#include "base/unicode.hpp"
#include "platform/process.hpp"

namespace orvane::core {

std::vector<std::string> split_command_line(std::string_view line, const Placeholders& placeholders) {
  std::vector<std::string> args;
  std::string word;
  // Tells an empty argument from none: `a "" b` gives three arguments, while two spaces in a row
  // add nothing.
  bool started = false;
  bool quoted = false;
  for (std::size_t at = 0; at < line.size();) {
    const auto scalar = base::decode_utf8(line, at);
    const auto bytes = line.substr(at, scalar.length);
    at += scalar.length;
    // A quote toggles the state and is dropped, so it may open in mid-word; one left open runs to
    // the end of the line.
    if (scalar.valid && scalar.code_point == U'"') {
      quoted = !quoted;
      started = true;
    } else if (scalar.valid && !quoted && base::is_unicode_space(scalar.code_point)) {
      if (started) args.push_back(std::move(word));
      word.clear();
      started = false;
    } else {
      word.append(bytes);
      started = true;
    }
  }
  if (started) args.push_back(std::move(word));
  for (auto& arg : args) arg = substitute_placeholders(arg, placeholders);
  return args;
}

std::string substitute_placeholders(std::string_view text, const Placeholders& placeholders) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto brace = text.find('{', at);
    if (brace == std::string_view::npos) break;
    out.append(text.substr(at, brace - at));
    bool replaced = false;
    for (const auto& [name, value] : placeholders) {
      const auto rest = text.substr(brace + 1);
      // The strict comparison leaves room for the closing brace, so "{path" at the end of the text
      // is no match and the index stays in range.
      if (rest.size() > name.size() && rest.substr(0, name.size()) == name && rest[name.size()] == '}') {
        out.append(value);
        at = brace + name.size() + 2;
        replaced = true;
        break;
      }
    }
    // Only the brace is copied and the search resumes right behind it, so "{{path}" keeps its
    // first brace and still has the placeholder filled in.
    if (!replaced) {
      out.push_back('{');
      at = brace + 1;
    }
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

std::expected<int, std::error_code> execute_command_line(std::string_view line, const Placeholders& placeholders) {
  return platform::run_and_wait(split_command_line(line, placeholders));
}

std::string process_error_text(const std::error_code& error) {
  if (error == std::errc::invalid_argument) return "invalid input parameter";
  return error.message();
}

}  // namespace orvane::core
