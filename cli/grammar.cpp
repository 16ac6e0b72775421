/*
 * Turns the process arguments into a typed Cli, or into a ParseExit holding text and an exit code.
 * The constexpr tables drive both parsing and help. parse_cli reads the global options and finds
 * the subcommand, parse_command checks the remaining words against that command's specs and
 * collects raw strings in Matches, and convert moves those strings into the matching command
 * struct through Fields. Conversion reports no errors, so it must run only on a Matches that
 * parse_command returned. Specs and convert are tied together by the id strings alone, so an id
 * changed in one place must change in the other.
 */
#include "cli/grammar.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace orvane::cli {
namespace {

using enum ArgForm;
using VT = ValueType;

// The initializers here and in option() and flag() follow the field order of ArgSpec. A positional
// gets no help text, so its help row shows the label alone unless it has choices.
constexpr ArgSpec positional(std::string_view id, std::string_view value_name, ValueType type, bool required,
                             std::span<const std::string_view> choices = {}) {
  return {id, Positional, 0, {}, value_name, type, required, false, false, choices, {}, {}};
}

// Options built here are never required. A short_name of 0 means there is no one-letter spelling.
constexpr ArgSpec option(std::string_view id, char short_name, std::string_view long_name,
                         std::string_view value_name, ValueType type, std::string_view help = {}) {
  return {id, Option, short_name, long_name, value_name, type, false, false, false, {}, {}, help};
}

// A flag has no value name and type None. Giving a value, as in --later=yes, is a usage error.
constexpr ArgSpec flag(std::string_view id, std::string_view long_name, std::string_view help = {}) {
  return {id, Flag, 0, long_name, {}, VT::None, false, false, false, {}, {}, help};
}

// Takes the spec by value and returns the changed copy, so it can wrap option() inside a constexpr
// table.
constexpr ArgSpec repeated(ArgSpec a, bool split_commas = false) {
  a.repeatable = true;
  a.split_commas = split_commas;
  return a;
}

// Both url and input are optional here, so the parser itself accepts "add" with neither of them.
// The id "name" belongs to the option spelled --output; messages and help use the long name,
// convert uses the id.
constexpr ArgSpec kAddArgs[] = {
    positional("url", "URL", VT::Text, false),
    option("input", 'i', "input", "INPUT", VT::Path),
    option("name", 'o', "output", "NAME", VT::Text),
    option("dir", 'd', "dir", "DIR", VT::Path),
    option("connections", 'c', "connections", "CONNECTIONS", VT::U32),
    option("queue", 0, "queue", "QUEUE", VT::Text, "Queue name; default is the main queue"),
    option("limit", 0, "limit", "LIMIT", VT::Text, "Speed limit for this download, e.g. 500K or 2M"),
    repeated(option("headers", 0, "header", "HEADERS", VT::Text, "Extra header, repeatable: --header \"Name: value\"")),
    option("referer", 0, "referer", "REFERER", VT::Text),
    option("sha256", 0, "sha256", "SHA256", VT::Text, "Expected SHA-256, checked after the download"),
    flag("later", "later", "Add to the queue without starting"),
    flag("wait", "wait", "Wait and show progress until it finishes"),
};

// subs is both repeatable and split at commas, so "--subs ar,en --subs fr" gives the three values
// ar, en and fr.
constexpr ArgSpec kVideoArgs[] = {
    positional("url", "URL", VT::Text, true),
    option("quality", 0, "quality", "QUALITY", VT::U32, "Highest height, e.g. 1080"),
    option("audio_only", 0, "audio-only", "AUDIO_ONLY", VT::Text, "Audio only: mp3, m4a, opus or flac"),
    repeated(option("subs", 0, "subs", "SUBS", VT::Text, "Subtitle languages, e.g. ar,en"), true),
    option("playlist", 0, "playlist", "PLAYLIST", VT::Text, "Playlist items, e.g. 1-20,25"),
    option("dir", 'd', "dir", "DIR", VT::Path),
    flag("later", "later"),
    flag("wait", "wait"),
};

// format is written out in full because option() has no parameters for choices or a default. The
// default must be one of the choices, since defaults are stored without passing through
// check_value.
constexpr ArgSpec kExportArgs[] = {
    {"format", Option, 0, "format", "FORMAT", VT::Choice, false, false, false, kExportFormats, "json", {}},
    option("output", 'o', "output", "OUTPUT", VT::Path),
};

constexpr ArgSpec kImportArgs[] = {
    positional("file", "FILE", VT::Path, true),
    flag("dry_run", "dry-run", "Only show what would be added"),
};

constexpr ArgSpec kListArgs[] = {option("state", 0, "state", "STATE", VT::Text)};
constexpr ArgSpec kTargetArgs[] = {positional("target", "TARGET", VT::Text, true)};
constexpr ArgSpec kRemoveArgs[] = {
    positional("id", "ID", VT::Text, true),
    flag("delete_files", "delete-files", "Move its file to the recycle bin too"),
};
constexpr ArgSpec kInfoArgs[] = {positional("id", "ID", VT::Text, true)};
// Positionals are filled in table order: "queue start night" puts "start" in action and "night" in
// name.
constexpr ArgSpec kQueueArgs[] = {
    positional("action", "ACTION", VT::Choice, true, kQueueActions),
    positional("name", "NAME", VT::Text, true),
};
constexpr ArgSpec kLimitArgs[] = {positional("value", "VALUE", VT::Text, true)};
constexpr ArgSpec kDaemonArgs[] = {positional("action", "ACTION", VT::Choice, true, kDaemonActions)};
constexpr ArgSpec kCompletionsArgs[] = {positional("shell", "SHELL", VT::Choice, true, kShells)};

// A new entry here also needs a branch in convert. "help" is absent on purpose of lookup:
// parse_cli handles that word before searching this table, and top_help adds its row by hand.
constexpr CommandSpec kCommands[] = {
    {"add", "Add a download (or every URL in a file with -i)", kAddArgs},
    {"video", "Download a video page (YouTube, Vimeo, \u2026) through yt-dlp", kVideoArgs},
    {"export", "Export the download list (to stdout unless --output is given)", kExportArgs},
    {"import", "Import a list: ORVANE JSON/CSV, text, IDM .ef2 or aria2 input file. Adds without starting",
     kImportArgs},
    {"list", "List downloads", kListArgs},
    {"pause", "Pause a download (id prefix) or \"all\"", kTargetArgs},
    {"resume", "Resume a download (id prefix) or \"all\"", kTargetArgs},
    {"remove", "Remove a download from the list", kRemoveArgs},
    {"info", "Show one download", kInfoArgs},
    {"queue", "Start or stop a queue", kQueueArgs},
    {"limit", "Global speed limit: 2M, 500K, or off", kLimitArgs},
    {"watch", "Live view of active downloads", {}},
    {"daemon", "Control the background engine", kDaemonArgs},
    {"completions", "Print a shell completion script", kCompletionsArgs},
};

// ---- help ----

std::string positional_label(const ArgSpec& a) {
  // Angle brackets mark a required argument and square brackets an optional one, in usage lines,
  // help rows and messages alike.
  return a.required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name);
}

// How messages name an argument: "--dir <DIR>", "--later", "<URL>".
std::string arg_label(const ArgSpec& a) {
  if (a.form == Positional) return positional_label(a);
  if (a.form == Flag) return fmt::format("--{}", a.long_name);
  return fmt::format("--{} <{}>", a.long_name, a.value_name);
}

// The help screen's column: the short spelling first, or padding where there is none.
std::string option_label(const ArgSpec& a) {
  return (a.short_name ? fmt::format("-{}, ", a.short_name) : std::string("    ")) + arg_label(a);
}

std::string choice_list(std::span<const std::string_view> choices) {
  std::string out;
  for (auto c : choices) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// Joins the parts that exist with single spaces. The format option has no help of its own, so it
// yields "[default: json] [possible values: txt, csv, json]".
std::string help_text(const ArgSpec& a) {
  std::string out(a.help);
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  if (!a.default_value.empty()) add(fmt::format("[default: {}]", a.default_value));
  if (!a.choices.empty()) add(fmt::format("[possible values: {}]", choice_list(a.choices)));
  return out;
}

// Two passes: the widest label must be known before the first row is written. The width is counted
// in bytes, which matches the screen columns only for ASCII labels.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& [label, text] : rows) width = std::max(width, label.size());
  for (const auto& [label, text] : rows) {
    // A row without text is written unpadded, so it does not end in trailing spaces. Its label
    // still counts towards the column width.
    if (text.empty()) {
      out += fmt::format("  {}\n", label);
    } else {
      // The inner braces take their number from the argument after label, so the order label,
      // width, text matters.
      out += fmt::format("  {:<{}}  {}\n", label, width, text);
    }
  }
}

// A null command gives the usage of the program as a whole. For "add" the result is "Usage: orvane
// add [OPTIONS] [URL]"; options are not listed one by one.
std::string usage_line(std::string_view program, const CommandSpec* command) {
  if (!command) return fmt::format("Usage: {} [OPTIONS] <COMMAND>", program);
  std::string out = fmt::format("Usage: {} {} [OPTIONS]", program, command->name);
  for (const auto& a : command->args) {
    if (a.form == Positional) out += " " + positional_label(a);
  }
  return out;
}

// ---- parsing ----

struct Matches {
  // Keyed by ArgSpec id. The views point at the string literals in the static tables, so they
  // outlive the map. An absent key means the argument was not given. In a Matches that
  // parse_command returns, every stored vector has at least one element, and Fields::text relies
  // on that when it calls front().
  std::map<std::string_view, std::vector<std::string>> values;
};

struct Failure {
  std::string message;
};

// Builds the exit for bad input: stderr and code 2. Pass a null command for errors found before a
// subcommand is known, so that the general usage line is shown.
ParseExit usage_error(std::string_view program, const CommandSpec* command, std::string_view message) {
  return {fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                      usage_line(program, command)),
          false, 2};
}

// Returns nullopt when the word is acceptable, otherwise the message without its "error: " prefix.
// It checks only and stores nothing; Fields::u32 parses the number again later.
std::optional<std::string> check_value(const ArgSpec& a, const std::string& word) {
  const std::string label = arg_label(a);
  switch (a.type) {
    case VT::Text:
      if (!base::is_valid_utf8(word)) return fmt::format("invalid UTF-8 was detected in the value of '{}'", label);
      return std::nullopt;
    // Unlike Text, a path may not be empty, so "--dir=" is refused. Its bytes are not checked for
    // UTF-8.
    case VT::Path:
      if (word.empty()) return fmt::format("a value is required for '{}' but none was supplied", label);
      return std::nullopt;
    // One leading plus sign is allowed: "+8" passes, while "++8" and "-1" fail the digit test.
    // 4294967296 consists of digits only but sets ec, because it does not fit in 32 bits.
    // Fields::u32 must strip the sign in the same way.
    case VT::U32: {
      std::string_view digits = word;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint32_t n = 0;
      const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (!all_digits || ec != std::errc() || end != digits.data() + digits.size()) {
        return fmt::format("invalid value '{}' for '{}': expected a whole number from 0 to 4294967295", word, label);
      }
      return std::nullopt;
    }
    // The match is exact and case-sensitive, so "JSON" is refused where "json" is accepted.
    case VT::Choice:
      if (std::find(a.choices.begin(), a.choices.end(), word) == a.choices.end()) {
        return fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", word, label,
                           choice_list(a.choices));
      }
      return std::nullopt;
    case VT::None:
      return std::nullopt;
  }
  return std::nullopt;
}

// Parses one subcommand's words; `json_seen` tracks the global flag at this level.
std::variant<Matches, ParseExit> parse_command(std::string_view program, const CommandSpec& command,
                                               std::span<const std::string> words, bool& json) {
  // The first problem met ends parsing, and values collected up to then are dropped with this
  // local.
  Matches m;
  // Counts --json at this level only. "orvane --json list --json" is therefore accepted, while
  // "orvane list --json --json" is an error.
  bool json_here = false;
  std::size_t next_positional = 0;
  std::vector<const ArgSpec*> positionals;
  for (const auto& a : command.args) {
    if (a.form == Positional) positionals.push_back(&a);
  }
  // Shared by options and positionals: refuses a second value unless the spec is repeatable,
  // checks the value, then stores it. Returns an exit on failure and nullopt on success.
  auto add_value = [&](const ArgSpec& a, std::string value) -> std::optional<ParseExit> {
    // This creates the entry even if the check below fails. That is harmless only because each
    // failure makes parse_command return without the map.
    auto& slot = m.values[a.id];
    if (!slot.empty() && !a.repeatable) {
      return usage_error(program, &command,
                         fmt::format("the argument '{}' cannot be used multiple times", arg_label(a)));
    }
    if (auto bad = check_value(a, value)) return usage_error(program, &command, *bad);
    // The whole value was checked before the split; the pieces are not checked one by one. Empty
    // pieces are kept, so "ar,,en" stores ar, an empty string and en.
    if (a.split_commas) {
      std::size_t start = 0;
      for (;;) {
        auto comma = value.find(',', start);
        // For "ar,en" the first turn has start 0 and comma 2 and takes "ar"; the second has start
        // 3 and no comma. The count is then npos - 3, which substr cuts to the end of the string,
        // giving "en".
        slot.push_back(value.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      slot.push_back(std::move(value));
    }
    return std::nullopt;
  };

  bool only_positionals = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The first "--" is dropped and makes all later words positional, even those starting with a
    // dash. A second "--" is then an ordinary value.
    if (!only_positionals && w == "--") {
      only_positionals = true;
      continue;
    }
    // A lone "-" has size 1 and so counts as a positional word.
    if (!only_positionals && w.size() > 1 && w[0] == '-') {
      // Help wins over missing required arguments, because those are checked after the loop, but
      // an error in an earlier word is reported first.
      if (w == "-h" || w == "--help") return ParseExit{command_help(program, command), true, 0};
      if (w == "--json") {
        if (json_here) return usage_error(program, &command, "the argument '--json' cannot be used multiple times");
        // Sets the caller's flag to true and never clears it, so a --json given before the
        // subcommand stays in force.
        json_here = json = true;
        continue;
      }
      const ArgSpec* spec = nullptr;
      std::optional<std::string> attached;
      if (w.starts_with("--")) {
        std::string_view name = std::string_view(w).substr(2);
        // Splits at the first "=" only: "--header=a=b" gives the name "header" and the value
        // "a=b". An "=" with nothing after it attaches an empty value, which differs from no value
        // at all.
        if (auto eq = name.find('='); eq != std::string_view::npos) {
          attached = std::string(name.substr(eq + 1));
          name = name.substr(0, eq);
        }
        for (const auto& a : command.args) {
          if (a.form != Positional && a.long_name == name) spec = &a;
        }
      } else {
        for (const auto& a : command.args) {
          if (a.form != Positional && a.short_name == w[1]) spec = &a;
        }
        // Everything after the letter is the value: "-c8" gives c the value "8". One-letter
        // options therefore cannot be bundled behind a single dash.
        if (w.size() > 2) attached = w.substr(2);
      }
      if (!spec) return usage_error(program, &command, fmt::format("unexpected argument '{}' found", w));
      if (spec->form == Flag) {
        if (attached) {
          return usage_error(program, &command,
                             fmt::format("unexpected value '{}' for '{}' found; no more were expected", *attached,
                                         arg_label(*spec)));
        }
        // Flags do not pass through add_value, so the test for repeats is made here. The stored
        // "true" is just a marker; Fields::flag looks only at whether the key exists.
        if (m.values.contains(spec->id)) {
          return usage_error(program, &command,
                             fmt::format("the argument '{}' cannot be used multiple times", arg_label(*spec)));
        }
        m.values[spec->id].push_back("true");
        continue;
      }
      std::string value;
      if (attached) {
        value = std::move(*attached);
      } else if (i + 1 < words.size()) {
        // Consumes the next word whatever it looks like, so a value may begin with a dash. Moving
        // i forward keeps the loop from reading that word again.
        value = words[++i];
      } else {
        return usage_error(program, &command,
                           fmt::format("a value is required for '{}' but none was supplied", arg_label(*spec)));
      }
      if (auto err = add_value(*spec, std::move(value))) return *err;
      continue;
    }
    if (next_positional >= positionals.size()) {
      return usage_error(program, &command, fmt::format("unexpected argument '{}' found", w));
    }
    if (auto err = add_value(*positionals[next_positional++], w)) return *err;
  }
  // Checks positionals only, as no option in the tables is required. The first missing one in
  // table order is reported.
  for (const auto* p : positionals) {
    if (p->required && !m.values.contains(p->id)) {
      return usage_error(program, &command,
                         fmt::format("the following required arguments were not provided:\n  {}", positional_label(*p)));
    }
  }
  // Defaults go in after the loop. Stored earlier, they would make the user's own value look like
  // a repeat in add_value.
  for (const auto& a : command.args) {
    if (!a.default_value.empty() && !m.values.contains(a.id)) m.values[a.id].emplace_back(a.default_value);
  }
  return m;
}

// ---- conversion to Cli ----

class Fields {
 public:
  // Keeps a reference and moves strings out of the Matches, which must outlive this object. Read
  // each id once through text, required, list, u32 or choice: a second read would find a
  // moved-from value.
  explicit Fields(Matches& m) : m_(m) {}
  std::optional<std::string> text(std::string_view id) {
    auto it = m_.values.find(id);
    if (it == m_.values.end()) return std::nullopt;
    return std::move(it->second.front());
  }
  // The empty fallback is not reached for required positionals, since parse_command has already
  // refused input without them.
  std::string required(std::string_view id) { return text(id).value_or(std::string()); }
  std::vector<std::string> list(std::string_view id) {
    auto it = m_.values.find(id);
    return it == m_.values.end() ? std::vector<std::string>{} : std::move(it->second);
  }
  bool flag(std::string_view id) { return m_.values.contains(id); }
  // The result of from_chars is ignored because check_value has already accepted the same digits.
  // This holds only for specs of type U32.
  std::optional<std::uint32_t> u32(std::string_view id) {
    auto t = text(id);
    if (!t) return std::nullopt;
    std::string_view digits = *t;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t n = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return n;
  }
  template <class E, std::size_t N>
  E choice(std::string_view id, const std::string_view (&names)[N]) {
    auto t = required(id);
    // The position of the word in names becomes the enum value: "csv" is at index 1, which is
    // ExportFormat::Csv. Each name array must keep the order of its enum. A word not in the array
    // would give N, outside the enum, so the spec must be a Choice over that same array and be
    // required or have a default.
    return static_cast<E>(std::find(std::begin(names), std::end(names), t) - std::begin(names));
  }

 private:
  Matches& m_;
};

// The braces fill each struct by position, so the order of reads must follow the order of its
// fields. Many neighbours are all optional strings, and swapping two of them would still compile.
CliCommand convert(std::string_view name, Matches& m) {
  Fields f(m);
  if (name == "add") {
    return command::Add{f.text("url"),   f.text("input"),   f.text("name"),    f.text("dir"),
                        f.u32("connections"), f.text("queue"), f.text("limit"), f.list("headers"),
                        f.text("referer"), f.text("sha256"), f.flag("later"),   f.flag("wait")};
  }
  if (name == "video") {
    return command::Video{f.required("url"), f.u32("quality"), f.text("audio_only"), f.list("subs"),
                          f.text("playlist"), f.text("dir"),   f.flag("later"),      f.flag("wait")};
  }
  if (name == "export") return command::Export{f.choice<ExportFormat>("format", kExportFormats), f.text("output")};
  if (name == "import") return command::Import{f.required("file"), f.flag("dry_run")};
  if (name == "list") return command::List{f.text("state")};
  if (name == "pause") return command::Pause{f.required("target")};
  if (name == "resume") return command::Resume{f.required("target")};
  if (name == "remove") return command::Remove{f.required("id"), f.flag("delete_files")};
  if (name == "info") return command::Info{f.required("id")};
  if (name == "queue") return command::Queue{f.choice<QueueAction>("action", kQueueActions), f.required("name")};
  if (name == "limit") return command::Limit{f.required("value")};
  if (name == "watch") return command::Watch{};
  if (name == "daemon") return command::Daemon{f.choice<DaemonAction>("action", kDaemonActions)};
  // Any name not matched above ends here, so a new command needs its branch before this line.
  return command::Completions{f.choice<CompletionShell>("shell", kShells)};
}

std::string help_help(std::string_view program) {
  std::string out = fmt::format("{}\n\nUsage: {} help [COMMAND]\n\nArguments:\n", kHelpSubcommandAbout, program);
  append_rows(out, {{"[COMMAND]", "Print help for the subcommand(s)"}});
  return out;
}

// `help [COMMAND]`; no subcommand has subcommands of its own, so a second word is never one.
ParseExit help_command(std::string_view program, std::span<const std::string> words) {
  // A bare "help" prints the same screen as --help, on stdout with code 0.
  if (words.empty()) return {top_help(program), true, 0};
  const bool about_help = words[0] == "help";
  // Null for "help" too, as it is not in the table; about_help keeps that case from being refused.
  // The first word is judged before the count, so an unknown first word is the one reported.
  const CommandSpec* command = find_command(words[0]);
  if (!command && !about_help) {
    return usage_error(program, nullptr, fmt::format("unrecognized subcommand '{}'", words[0]));
  }
  if (words.size() > 1) return usage_error(program, nullptr, fmt::format("unrecognized subcommand '{}'", words[1]));
  return {about_help ? help_help(program) : command_help(program, *command), true, 0};
}

}  // namespace

std::span<const CommandSpec> commands() { return kCommands; }

// Exact names only; prefixes are not accepted. The pointer refers to the static table and stays
// valid for the whole run.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string top_help(std::string_view program) {
  std::string out = fmt::format("{}\n\n{}\n\nCommands:\n", kAbout, usage_line(program, nullptr));
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& c : kCommands) rows.emplace_back(std::string(c.name), std::string(c.about));
  rows.emplace_back("help", std::string(kHelpSubcommandAbout));
  append_rows(out, rows);
  out += "\nOptions:\n";
  // These options are matched by hand in parse_cli and have no ArgSpec, so a change there must be
  // repeated here.
  append_rows(out, {{"    --json", std::string(kJsonHelp)}, {"-h, --help", "Print help"}, {"-V, --version", "Print version"}});
  return out;
}

// Arguments keep their table order within each of the two sections. The "Arguments" section is
// left out when there are none, while "Options" always has at least --json and --help.
std::string command_help(std::string_view program, const CommandSpec& command) {
  std::string out = fmt::format("{}\n\n{}\n", command.about, usage_line(program, &command));
  std::vector<std::pair<std::string, std::string>> positional_rows, option_rows;
  for (const auto& a : command.args) {
    if (a.form == Positional) {
      positional_rows.emplace_back(positional_label(a), help_text(a));
    } else {
      option_rows.emplace_back(option_label(a), help_text(a));
    }
  }
  if (!positional_rows.empty()) {
    out += "\nArguments:\n";
    append_rows(out, positional_rows);
  }
  // The four spaces stand in for "-x, ", the same padding option_label uses, so the long names
  // line up. --version is not listed because it is accepted only before the subcommand.
  option_rows.emplace_back("    --json", std::string(kJsonHelp));
  option_rows.emplace_back("-h, --help", "Print help");
  out += "\nOptions:\n";
  append_rows(out, option_rows);
  return out;
}

std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args) {
  // Usage lines show the name the program was started under, without its directory. With no
  // arguments at all, kProgram takes its place.
  const std::string program =
      args.empty() ? std::string(kProgram) : std::filesystem::path(args[0]).filename().string();
  std::span<const std::string> words = args.empty() ? args : args.subspan(1);
  // Running without words shows the full help, but on stderr with code 2, unlike an explicit
  // --help.
  if (words.empty()) return ParseExit{top_help(program), false, 2};

  Cli cli;
  bool json_top = false;
  std::size_t i = 0;
  // Reads the options in front of the subcommand. On break, i is the index of the subcommand, and
  // the words after it are left to help_command or parse_command.
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-h" || w == "--help") return ParseExit{top_help(program), true, 0};
    if (w == "-V" || w == "--version") return ParseExit{fmt::format("{} {}\n", kProgram, kVersion), true, 0};
    if (w == "--json") {
      if (json_top) return usage_error(program, nullptr, "the argument '--json' cannot be used multiple times");
      json_top = cli.json = true;
      continue;
    }
    if (w.size() > 1 && w[0] == '-') return usage_error(program, nullptr, fmt::format("unexpected argument '{}' found", w));
    break;
  }
  // Reached when only global options were given, as in "orvane --json".
  if (i == words.size()) return usage_error(program, nullptr, "a subcommand is required but one was not provided");

  const std::string& name = words[i];
  if (name == "help") return help_command(program, words.subspan(i + 1));
  const CommandSpec* command = find_command(name);
  if (!command) return usage_error(program, nullptr, fmt::format("unrecognized subcommand '{}'", name));
  // cli.json may already be true here; passing it by reference lets the flag count at either
  // level.
  auto parsed = parse_command(program, *command, words.subspan(i + 1), cli.json);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  cli.command = convert(command->name, std::get<Matches>(parsed));
  return cli;
}

}  // namespace orvane::cli
