#pragma once
// The command line of `orvane`: one table of subcommands and arguments that the parser, the help
// screens and the completion scripts all read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/version.hpp"

namespace orvane::cli {

inline constexpr std::string_view kProgram = "orvane";
using proto::kVersion;
inline constexpr std::string_view kAbout = "ORVANE \u2014 Quindel Download Manager";

enum class ArgForm : std::uint8_t { Positional, Option, Flag };
enum class ValueType : std::uint8_t { None, Text, Path, U32, Choice };

struct ArgSpec {
  std::string_view id;  // the field it fills
  ArgForm form;
  char short_name = 0;
  std::string_view long_name;
  std::string_view value_name;
  ValueType type = ValueType::None;
  bool required = false;
  bool repeatable = false;
  bool split_commas = false;  // every value is split at each ","
  std::span<const std::string_view> choices;
  std::string_view default_value;
  std::string_view help;
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::span<const ArgSpec> args;
};

// The 14 subcommands in the order of the help screen.
std::span<const CommandSpec> commands();
const CommandSpec* find_command(std::string_view name);

// The global flag, accepted once at every level.
inline constexpr std::string_view kJsonFlag = "json";
inline constexpr std::string_view kJsonHelp = "Machine-readable output";
inline constexpr std::string_view kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";

enum class ExportFormat : std::uint8_t { Txt, Csv, Json };
enum class QueueAction : std::uint8_t { Start, Stop };
enum class DaemonAction : std::uint8_t { Start, Stop, Status };
enum class CompletionShell : std::uint8_t { Bash, Elvish, Fish, Powershell, Zsh };

inline constexpr std::string_view kExportFormats[] = {"txt", "csv", "json"};
inline constexpr std::string_view kQueueActions[] = {"start", "stop"};
inline constexpr std::string_view kDaemonActions[] = {"start", "stop", "status"};
inline constexpr std::string_view kShells[] = {"bash", "elvish", "fish", "powershell", "zsh"};

namespace command {

struct Add {
  std::optional<std::string> url;
  std::optional<std::string> input;
  std::optional<std::string> name;
  std::optional<std::string> dir;
  std::optional<std::uint32_t> connections;
  std::optional<std::string> queue;
  std::optional<std::string> limit;
  std::vector<std::string> headers;
  std::optional<std::string> referer;
  std::optional<std::string> sha256;
  bool later = false;
  bool wait = false;
  bool operator==(const Add&) const = default;
};

struct Video {
  std::string url;
  std::optional<std::uint32_t> quality;
  std::optional<std::string> audio_only;
  std::vector<std::string> subs;
  std::optional<std::string> playlist;
  std::optional<std::string> dir;
  bool later = false;
  bool wait = false;
  bool operator==(const Video&) const = default;
};

struct Export {
  ExportFormat format = ExportFormat::Json;
  std::optional<std::string> output;
  bool operator==(const Export&) const = default;
};

struct Import {
  std::string file;
  bool dry_run = false;
  bool operator==(const Import&) const = default;
};

struct List {
  std::optional<std::string> state;
  bool operator==(const List&) const = default;
};

struct Pause {
  std::string target;
  bool operator==(const Pause&) const = default;
};

struct Resume {
  std::string target;
  bool operator==(const Resume&) const = default;
};

struct Remove {
  std::string id;
  bool delete_files = false;
  bool operator==(const Remove&) const = default;
};

struct Info {
  std::string id;
  bool operator==(const Info&) const = default;
};

struct Queue {
  QueueAction action = QueueAction::Start;
  std::string name;
  bool operator==(const Queue&) const = default;
};

struct Limit {
  std::string value;
  bool operator==(const Limit&) const = default;
};

struct Watch {
  bool operator==(const Watch&) const = default;
};

struct Daemon {
  DaemonAction action = DaemonAction::Start;
  bool operator==(const Daemon&) const = default;
};

struct Completions {
  CompletionShell shell = CompletionShell::Bash;
  bool operator==(const Completions&) const = default;
};

}  // namespace command

using CliCommand = std::variant<command::Add, command::Video, command::Export, command::Import, command::List,
                                command::Pause, command::Resume, command::Remove, command::Info, command::Queue,
                                command::Limit, command::Watch, command::Daemon, command::Completions>;

struct Cli {
  bool json = false;
  CliCommand command;
  bool operator==(const Cli&) const = default;
};

// What the parser decided when it did not produce a Cli: text for a stream and an exit code
// (help and version on stdout with 0, errors on stderr with 2).
struct ParseExit {
  std::string text;
  bool to_stdout = false;
  int code = 2;
};

// `args` are the process arguments, the program's path first.
std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args);

std::string top_help(std::string_view program);
std::string command_help(std::string_view program, const CommandSpec& command);

// The completion script for `shell`, registering the command name `orvane`.
std::string completion_script(CompletionShell shell);

}  // namespace orvane::cli
