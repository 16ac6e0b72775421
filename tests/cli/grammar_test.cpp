/*
 * Feeds lists of command-line words to parse_cli and checks either side of its result: a filled
 * Cli, or a ParseExit with text, exit code and output stream. Tables of accepted and refused lines
 * run through plain loops, so a new case is mostly one new row. Refusals are checked at two
 * depths, first by a fragment plus the usage line, then by the exact message up to the first blank
 * line. Help output is held against top_help and commands(), so the parser and those two must
 * agree. The tests share no state and may run in any order.
 */
#include <gtest/gtest.h>

#include "cli/grammar.hpp"

namespace orvane::cli {
namespace {

// Takes the words by value because it puts a program path in front of them: parse({"list"}) hands
// over {"/usr/bin/orvane", "list"}. The folder is there on purpose for the checks below, which
// expect plain "orvane" in usage and help text.
std::variant<Cli, ParseExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/orvane");
  return parse_cli(words);
}

// One row: the words after the program name and the whole Cli they must produce. The comparison
// covers the full value, so options a row doesn't mention must keep their defaults too.
struct Accepted {
  std::vector<std::string> words;
  Cli expected;
};

TEST(Grammar, AcceptedCommandLines) {
  // Stays untouched: a bare `add` parses without a URL, so the grammar alone doesn't insist on
  // one.
  command::Add add_all_absent;
  command::Add add_headers;
  add_headers.url = "http://a/b";
  // A comma inside a header value does not split it. Two --header options give exactly two
  // entries, unlike --subs below.
  add_headers.headers = {"X-A: 1, 2", "X-B: 3"};
  command::Add add_full;
  add_full.url = "http://a/b";
  add_full.input = "list.txt";
  add_full.name = "n";
  add_full.dir = "d";
  // The largest value accepted, 2^32 - 1. The refused table holds the next number up, 4294967296.
  add_full.connections = 4294967295u;
  // An empty queue name is a legal value, while an empty --dir, --input or import file is refused.
  add_full.queue = "";
  add_full.limit = "2M";
  add_full.referer = "r";
  add_full.sha256 = "ab";
  add_full.later = true;
  add_full.wait = true;
  // Shared by two rows: "-c8 --dir=x --limit=5" and "-c +8 --dir=x --limit 5" must give the same
  // result, so attached and separate values are equal and a leading plus is allowed.
  command::Add add_attached;
  add_attached.connections = 8;
  add_attached.dir = "x";
  add_attached.limit = "5";
  command::Video video_only_url;
  video_only_url.url = "http://v";
  command::Video video_subs;
  video_subs.url = "http://v";
  // Built from "--subs ar,en" before the URL and "--subs fr" after it: each value is split at
  // commas and appended in the order given.
  video_subs.subs = {"ar", "en", "fr"};
  video_subs.quality = 720;

  // --json is accepted before the subcommand, after it, and once in each place; twice after the
  // subcommand is an error in the next table. The "--" row shows how a value that starts with a
  // dash, "-5", gets through as a positional.
  const std::vector<Accepted> cases = {
      {{"--json", "list"}, {true, command::List{}}},
      {{"list", "--json"}, {true, command::List{}}},
      {{"--json", "list", "--json"}, {true, command::List{}}},
      {{"list", "--state", "paused"}, {false, command::List{"paused"}}},
      {{"add"}, {false, add_all_absent}},
      {{"add", "http://a/b", "--header", "X-A: 1, 2", "--header", "X-B: 3"}, {false, add_headers}},
      {{"add", "http://a/b", "-i", "list.txt", "-o", "n", "-d", "d", "-c", "4294967295", "--queue", "", "--limit",
        "2M", "--referer", "r", "--sha256", "ab", "--later", "--wait"},
       {false, add_full}},
      {{"add", "-c8", "--dir=x", "--limit=5"}, {false, add_attached}},
      {{"add", "-c", "+8", "--dir=x", "--limit", "5"}, {false, add_attached}},
      {{"video", "http://v"}, {false, video_only_url}},
      {{"video", "--subs", "ar,en", "http://v", "--subs", "fr", "--quality", "720"}, {false, video_subs}},
      {{"export"}, {false, command::Export{ExportFormat::Json, std::nullopt}}},
      {{"export", "--format", "csv", "-o", "out.csv"}, {false, command::Export{ExportFormat::Csv, "out.csv"}}},
      {{"import", "f.json", "--dry-run"}, {false, command::Import{"f.json", true}}},
      {{"pause", "all"}, {false, command::Pause{"all"}}},
      {{"resume", ""}, {false, command::Resume{""}}},
      {{"remove", "0190", "--delete-files"}, {false, command::Remove{"0190", true}}},
      {{"info", "0190"}, {false, command::Info{"0190"}}},
      {{"queue", "stop", "Night"}, {false, command::Queue{QueueAction::Stop, "Night"}}},
      {{"limit", "off"}, {false, command::Limit{"off"}}},
      {{"limit", "--", "-5"}, {false, command::Limit{"-5"}}},
      {{"watch"}, {false, command::Watch{}}},
      {{"daemon", "status"}, {false, command::Daemon{DaemonAction::Status}}},
      {{"completions", "powershell"}, {false, command::Completions{CompletionShell::Powershell}}},
  };
  for (const auto& c : cases) {
    auto got = parse(c.words);
    // The std::get in the message is evaluated only when the assertion fails, which is when the
    // variant holds a ParseExit. On success it would throw, so it must stay on the streamed side.
    // A failure here also ends the test, leaving later rows unchecked.
    ASSERT_TRUE(std::holds_alternative<Cli>(got)) << testing::PrintToString(c.words) << ": "
                                                  << std::get<ParseExit>(got).text;
    EXPECT_EQ(std::get<Cli>(got), c.expected) << testing::PrintToString(c.words);
  }
}

// `in_message` is used in two ways: the first table looks for it anywhere in the text, the second
// compares it with the whole message after "error: ".
struct Refused {
  std::vector<std::string> words;
  std::string in_message;
};

TEST(Grammar, RefusedCommandLinesAreUsageErrorsOnStderr) {
  // Rows worth keeping apart: "--inp" is refused, so long options can't be shortened; `add
  // --version` is refused because the version flag belongs to the top level; and "--later=1" fails
  // on `watch`, which doesn't know that option, while `add --later=yes` fails because the flag
  // takes no value.
  const std::vector<Refused> cases = {
      {{"--json"}, "subcommand is required"},
      {{"list", "--json", "--json"}, "cannot be used multiple times"},
      {{"add", "--queue", "a", "--queue", "b"}, "cannot be used multiple times"},
      {{"video"}, "<URL>"},
      {{"export", "--format", "xml"}, "txt, csv, json"},
      {{"queue", "start"}, "<NAME>"},
      {{"queue", "pause", "Night"}, "start, stop"},
      {{"daemon", "restart"}, "start, stop, status"},
      {{"add", "u", "-c", "4294967296"}, "4294967296"},
      {{"add", "u", "-c", "-1"}, "-1"},
      {{"add", "u", "-c", "8x"}, "8x"},
      {{"add", "u", "-c", "1.0"}, "1.0"},
      {{"add", "--dir", ""}, "--dir"},
      {{"add", "--input="}, "--input"},
      {{"import", ""}, "FILE"},
      {{"ad", "http://x"}, "unrecognized subcommand 'ad'"},
      {{"add", "--version"}, "--version"},
      {{"add", "--inp", "x"}, "--inp"},
      {{"add", "a", "b"}, "'b'"},
      {{"add", "--queue"}, "--queue"},
      {{"watch", "--later=1"}, "--later"},
      {{"add", "--later=yes"}, "--later"},
      {{"info", "\xff"}, "UTF-8"},
      {{"help", "nothing"}, "nothing"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(got)) << testing::PrintToString(c.words);
    const auto& exit = std::get<ParseExit>(got);
    EXPECT_EQ(exit.code, 2) << testing::PrintToString(c.words);
    EXPECT_FALSE(exit.to_stdout);
    EXPECT_NE(exit.text.find(c.in_message), std::string::npos) << testing::PrintToString(c.words) << exit.text;
    // The usage line must follow the error and name the program without the folder that parse()
    // put in front.
    EXPECT_NE(exit.text.find("Usage: orvane"), std::string::npos) << exit.text;
  }
}

TEST(Grammar, MessagesNameArgumentsWithoutTheHelpColumnsPadding) {
  // Exact wording. "-o a --output b" counts as one option given twice and is reported under its
  // long name. For chained help words the message names the first one that leads nowhere: "help
  // nothing add" blames 'nothing', but "help help add" blames 'add', since `help` itself is known.
  const std::vector<Refused> cases = {
      {{"export", "--format", "xml"}, "invalid value 'xml' for '--format <FORMAT>'\n  [possible values: txt, csv, json]"},
      {{"add", "u", "-c", "8x"},
       "invalid value '8x' for '--connections <CONNECTIONS>': expected a whole number from 0 to 4294967295"},
      {{"add", "--queue", "a", "--queue", "b"}, "the argument '--queue <QUEUE>' cannot be used multiple times"},
      {{"add", "-o", "a", "--output", "b"}, "the argument '--output <NAME>' cannot be used multiple times"},
      {{"add", "--later", "--later"}, "the argument '--later' cannot be used multiple times"},
      {{"add", "--later=yes"}, "unexpected value 'yes' for '--later' found; no more were expected"},
      {{"add", "--queue"}, "a value is required for '--queue <QUEUE>' but none was supplied"},
      {{"add", "-d", ""}, "a value is required for '--dir <DIR>' but none was supplied"},
      {{"add", "--referer", "\xff"}, "invalid UTF-8 was detected in the value of '--referer <REFERER>'"},
      {{"info", "\xff"}, "invalid UTF-8 was detected in the value of '<ID>'"},
      {{"help", "add", "video"}, "unrecognized subcommand 'video'"},
      {{"help", "help", "add"}, "unrecognized subcommand 'add'"},
      {{"help", "nothing", "add"}, "unrecognized subcommand 'nothing'"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(got)) << testing::PrintToString(c.words);
    const auto& exit = std::get<ParseExit>(got);
    EXPECT_EQ(exit.code, 2);
    // Cuts the text at the first blank line, which drops the usage part. A single newline is kept,
    // so the "[possible values: ...]" line still belongs to the compared message. Without a blank
    // line find gives npos and the whole text is compared.
    EXPECT_EQ(exit.text.substr(0, exit.text.find("\n\n")), "error: " + c.in_message) << testing::PrintToString(c.words);
  }
}

TEST(Grammar, HelpOfHelp) {
  auto got = parse({"help", "help"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(got));
  const auto& exit = std::get<ParseExit>(got);
  EXPECT_EQ(exit.code, 0);
  EXPECT_TRUE(exit.to_stdout);
  // Compared as a whole, so an added section, such as a list of options, would fail here.
  EXPECT_EQ(exit.text,
            "Print this message or the help of the given subcommand(s)\n\n"
            "Usage: orvane help [COMMAND]\n\n"
            "Arguments:\n"
            "  [COMMAND]  Print help for the subcommand(s)\n");
}

TEST(Grammar, PathValuesKeepBytesThatAreNotUtf8) {
  // The byte 0xff can't occur in UTF-8. A file path must carry it through unchanged, whereas the
  // tables above refuse it for --referer and for an id. The dot ends the hex escape; a hex digit
  // in its place would be read as part of it.
  auto got = parse({"import", "list-\xff.txt"});
  ASSERT_TRUE(std::holds_alternative<Cli>(got));
  EXPECT_EQ(std::get<command::Import>(std::get<Cli>(got).command).file, "list-\xff.txt");
}

TEST(Grammar, HelpAndVersion) {
  // No words at all print the same help as `help`, but as a usage error: code 2 on stderr rather
  // than 0 on stdout. Here std::get doubles as a check, since it throws if the parser returned a
  // Cli.
  auto none = std::get<ParseExit>(parse({}));
  EXPECT_EQ(none.code, 2);
  EXPECT_FALSE(none.to_stdout);
  EXPECT_EQ(none.text, top_help("orvane"));

  auto version = std::get<ParseExit>(parse({"--version"}));
  EXPECT_EQ(version.text, "orvane 1.0.8\n");
  EXPECT_TRUE(version.to_stdout);
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(std::get<ParseExit>(parse({"-V"})).text, "orvane 1.0.8\n");

  for (const auto& words : std::vector<std::vector<std::string>>{{"help"}, {"-h"}, {"--help"}, {"--json", "help"}}) {
    auto help = std::get<ParseExit>(parse(words));
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.to_stdout);
    EXPECT_EQ(help.text, top_help("orvane"));
  }
  // Both ways of asking for a subcommand's help must give identical text.
  auto queue_help = std::get<ParseExit>(parse({"help", "queue"}));
  EXPECT_EQ(queue_help.text, std::get<ParseExit>(parse({"queue", "--help"})).text);
  EXPECT_EQ(queue_help.code, 0);
  EXPECT_NE(queue_help.text.find("[possible values: start, stop]"), std::string::npos);

  const std::string top = top_help("orvane");
  EXPECT_TRUE(top.starts_with("ORVANE \u2014 Quindel Download Manager\n"));
  // The subcommands in their order, then the parser's own help.
  std::size_t at = 0;
  for (const auto& c : commands()) {
    // Each search starts at the previous hit, so a subcommand listed out of order is not found.
    // The newline and indent before the name and the space after it keep it from matching inside a
    // description or a longer name.
    const auto found = top.find("\n  " + std::string(c.name) + " ", at);
    ASSERT_NE(found, std::string::npos) << c.name;
    at = found;
  }
  EXPECT_NE(top.find("\n  help ", at), std::string::npos);
  EXPECT_NE(top.find("Pause a download (id prefix) or \"all\""), std::string::npos);
  EXPECT_NE(top.find("Vimeo, \u2026) through yt-dlp"), std::string::npos);

  const std::string add = std::get<ParseExit>(parse({"add", "-h"})).text;
  EXPECT_NE(add.find("--header <HEADERS>"), std::string::npos) << add;
  EXPECT_NE(add.find("  Extra header, repeatable: --header \"Name: value\"\n"), std::string::npos) << add;
  EXPECT_NE(add.find("--json"), std::string::npos);
  // Matches the refusal of `add --version` above: help must not offer an option the subcommand
  // rejects, while --json, valid after any subcommand, is listed.
  EXPECT_EQ(add.find("--version"), std::string::npos);
  const std::string exp = std::get<ParseExit>(parse({"export", "--help"})).text;
  EXPECT_NE(exp.find("[default: json] [possible values: txt, csv, json]"), std::string::npos) << exp;
}

}  // namespace
}  // namespace orvane::cli
