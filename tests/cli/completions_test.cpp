/*
 * Tests the shell completion scripts generated from the command grammar, at three levels.
 * Completions writes a script to a temporary folder, has real shells check its syntax, and calls
 * the bash function directly with a made-up command line. BashOnATerminal instead types into an
 * interactive bash inside tmux and reads the screen, because quoting and slashes are added by
 * readline and do not show in the function's replies. The programs are started by absolute path,
 * so bash, zsh, fish, tmux and the bash-completion package must be installed.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "cli/grammar.hpp"
#include "tests/cli/harness.hpp"

namespace orvane::cli {
namespace {

using orvane::test::run_program;

// Passes only PATH, so the settings of whoever runs the tests do not reach the shells.
std::vector<std::string> plain_env() {
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  return env;
}

class Completions : public testing::Test {
 protected:
  std::filesystem::path write(CompletionShell shell, std::string_view name) {
    auto path = dir_.path() / name;
    std::ofstream(path) << completion_script(shell);
    return path;
  }
  // What bash completes for the words, the cursor on the last one.
  std::vector<std::string> complete(const std::vector<std::string>& words) {
    // Does by hand what bash does on Tab: sources the script, fills COMP_WORDS and COMP_CWORD,
    // calls _orvane and prints COMPREPLY one entry per line. For {"orvane", "que"} the index is 1.
    // The list must not be empty, or the index would wrap around.
    const auto script = write(CompletionShell::Bash, "orvane.bash");
    std::string array;
    // The quotes keep an empty last word as an element of its own, which is how "nothing typed
    // yet" is expressed. A word with a single quote in it would break the program text.
    for (const auto& w : words) array += "'" + w + "' ";
    const std::string program = "source '" + script.string() + "'; COMP_WORDS=(" + array +
                                "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                                "; _orvane; printf '%s\\n' \"${COMPREPLY[@]}\"";
    auto run = run_program("/bin/bash", {"-c", program}, plain_env());
    EXPECT_EQ(run.code, 0) << run.err;
    std::vector<std::string> out;
    std::string line;
    for (char c : run.out) {
      if (c == '\n') {
        // With no replies printf still prints one blank line; dropping it makes "no completions"
        // an empty vector.
        if (!line.empty()) out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }
  orvane::test::TempDir dir_;
};

// The flags make each shell parse the script without running it. Stderr must be empty as well,
// since a warning can come with exit code 0.
TEST_F(Completions, ScriptsPassTheirShellsSyntaxCheck) {
  struct Check {
    CompletionShell shell;
    std::string file, program;
    std::vector<std::string> args;
  };
  const std::vector<Check> checks = {
      {CompletionShell::Bash, "orvane.bash", "/bin/bash", {"-n"}},
      {CompletionShell::Zsh, "_orvane", "/usr/bin/zsh", {"-n"}},
      {CompletionShell::Fish, "orvane.fish", "/usr/bin/fish", {"--no-execute"}},
  };
  for (const auto& c : checks) {
    auto path = write(c.shell, c.file);
    auto args = c.args;
    args.push_back(path.string());
    auto run = run_program(c.program, args, plain_env());
    EXPECT_EQ(run.code, 0) << c.file << ": " << run.err;
    EXPECT_EQ(run.err, "") << c.file;
  }
}

// Covers Elvish and PowerShell too, which no test here runs, so for those two only the text is
// checked. The names are plain substring searches: they show that a word is present, not that it
// is offered in the right place.
TEST_F(Completions, EveryScriptNamesEverySubcommandAndRegistersOrvane) {
  for (auto shell : {CompletionShell::Bash, CompletionShell::Elvish, CompletionShell::Fish,
                     CompletionShell::Powershell, CompletionShell::Zsh}) {
    const std::string script = completion_script(shell);
    for (const auto& c : commands()) EXPECT_NE(script.find(std::string(c.name)), std::string::npos) << c.name;
    EXPECT_NE(script.find("orvane"), std::string::npos);
    EXPECT_NE(script.find("json"), std::string::npos);
    EXPECT_NE(script.find("powershell"), std::string::npos);
  }
  EXPECT_NE(completion_script(CompletionShell::Powershell).find("Register-ArgumentCompleter -Native -CommandName 'orvane'"),
            std::string::npos);
}

// The order of the replies is compared too, so "start, stop, status" is the expected order and not
// a sorted one. A global flag before the subcommand is skipped, and an option whose value has no
// fixed choices, such as --queue, offers nothing.
TEST_F(Completions, BashCompletesFromTheGrammar) {
  EXPECT_EQ(complete({"orvane", "que"}), (std::vector<std::string>{"queue"}));
  EXPECT_EQ(complete({"orvane", "--json", "da"}), (std::vector<std::string>{"daemon"}));
  EXPECT_EQ(complete({"orvane", "queue", ""}), (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(complete({"orvane", "queue", "start", "--j"}), (std::vector<std::string>{"--json"}));
  EXPECT_EQ(complete({"orvane", "daemon", "st"}), (std::vector<std::string>{"start", "stop", "status"}));
  EXPECT_EQ(complete({"orvane", "export", "--format", ""}), (std::vector<std::string>{"txt", "csv", "json"}));
  EXPECT_EQ(complete({"orvane", "completions", "f"}), (std::vector<std::string>{"fish"}));
  EXPECT_EQ(complete({"orvane", "add", "--he"}), (std::vector<std::string>{"--header", "--help"}));
  EXPECT_EQ(complete({"orvane", "help", "wa"}), (std::vector<std::string>{"watch"}));
  EXPECT_TRUE(complete({"orvane", "add", "--queue", ""}).empty());
}

TEST_F(Completions, BashCompletesFileNamesForPathValues) {
  std::ofstream(dir_.path() / "list-one.txt").flush();
  const std::string prefix = (dir_.path() / "list-").string();
  EXPECT_EQ(complete({"orvane", "add", "-i", prefix}), (std::vector<std::string>{prefix + "one.txt"}));
  EXPECT_EQ(complete({"orvane", "import", prefix}), (std::vector<std::string>{prefix + "one.txt"}));
}

// Ties the script to the parser: whatever bash offers after "help" is passed to parse_cli, which
// must stop with code 0, so a word that the parser rejects cannot be offered.
TEST_F(Completions, EveryWordOfferedAfterHelpIsAccepted) {
  const auto words = complete({"orvane", "help", ""});
  ASSERT_FALSE(words.empty());
  for (const auto& w : words) {
    const std::vector<std::string> args{"orvane", "help", w};
    auto got = parse_cli(args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(got)) << w;
    EXPECT_EQ(std::get<ParseExit>(got).code, 0) << w << ": " << std::get<ParseExit>(got).text;
  }
}

// Tab pressed in an interactive bash on a terminal (tmux), so what readline makes of the
// replies shows: quoting, "/" after folders, a name with blanks kept whole.
class BashOnATerminal : public testing::Test {
 protected:
  BashOnATerminal() {
    for (const char* name : {"my file.txt", "a&b(c)$d'e.txt", "subdir/inner.bin"}) {
      // Creating the parent folders here also creates files_ itself, which the "queue" folder
      // below relies on.
      std::filesystem::create_directories((files_ / name).parent_path());
      std::ofstream(files_ / name).flush();
    }
    // A folder named like a subcommand: subcommands must not be taken for file names.
    std::filesystem::create_directory(files_ / "queue");
    std::ofstream(script_) << completion_script(CompletionShell::Bash);
  }
  // The tmux server runs in the background and would outlive the test. It is stopped here, before
  // the members it depends on, the sandbox and the folder of files, are destroyed.
  ~BashOnATerminal() override { tmux({"kill-server"}); }
  bool kept_ = false;

  orvane::test::CliRun tmux(std::vector<std::string> args) {
    // A socket name of its own and an empty configuration keep this server apart from any tmux the
    // user is running.
    args.insert(args.begin(), {"-L", sandbox_.pipe(), "-f", "/dev/null"});
    return run_program("/usr/bin/tmux", args, sandbox_.environment());
  }
  // Starts an interactive bash in the folder of files, with or without bash-completion loaded.
  void start(const std::string& session, bool bash_completion) {
    // A server whose last session was killed exits on its own; a new session started meanwhile
    // meets a server on its way out ("server exited unexpectedly"). One idle session keeps it up.
    if (!kept_) {
      // "cat" waits for input that does not come, so this session stays open. A failed ASSERT
      // leaves only start(), not the test that called it.
      ASSERT_EQ(tmux({"new-session", "-d", "-s", "keep", "cat"}).code, 0);
      kept_ = true;
    }
    // Used in place of the user's own bashrc. The fixed prompt is what the test waits for, and 200
    // columns keep a long line from wrapping out of the first row.
    const auto rc = dir_.path() / (session + ".rc");
    std::ofstream(rc) << "PS1='READY$ '\nHISTFILE=/dev/null\n"
                      << (bash_completion ? "source /usr/share/bash-completion/bash_completion\n" : "")
                      << "source '" << script_.string() << "'\n";
    auto r = tmux({"new-session", "-d", "-s", session, "-x", "200", "-y", "5", "-c", files_.string(),
                   "bash --noprofile --rcfile '" + rc.string() + "' -i"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // The first line of the session's screen once it equals `line`, or what it was at the deadline.
  std::string first_line_once(const std::string& session, const std::string& line) {
    // Trailing blanks are removed, so the prompt "READY$ " is seen as "READY$". The blank that
    // readline adds after a finished word is therefore not checked either.
    std::string first;
    orvane::test::wait_until([&] {
      const std::string screen = tmux({"capture-pane", "-p", "-t", session}).out;
      first = screen.substr(0, screen.find('\n'));
      while (!first.empty() && first.back() == ' ') first.pop_back();
      return first == line;
    });
    return first;
  }

  orvane::test::Sandbox sandbox_;
  orvane::test::TempDir dir_;
  // Built from dir_, which must stay declared above it, as members are initialised in declaration
  // order.
  std::filesystem::path files_ = dir_.path() / "files";
  std::filesystem::path script_ = dir_.path() / "orvane.bash";
};

TEST_F(BashOnATerminal, TabCompletesPathsAsFileNames) {
  struct Case {
    std::string typed, shown;
  };
  // Covers blanks, shell characters, an open quote, a half-escaped name and a folder that gains
  // "/" instead of a closing blank. "orvane qu" must give "queue" and not "queue/", although a
  // folder of that name exists.
  const std::vector<Case> cases = {
      {"orvane import my", R"(orvane import my\ file.txt)"},
      {"orvane import sub", "orvane import subdir/"},
      {"orvane import subdir/", "orvane import subdir/inner.bin"},
      {"orvane import a", R"(orvane import a\&b\(c\)\$d\'e.txt)"},
      {"orvane import 'my", "orvane import 'my file.txt'"},
      {R"(orvane import my\ f)", R"(orvane import my\ file.txt)"},
      {"orvane add -d sub", "orvane add -d subdir/"},
      {"orvane add --input my", R"(orvane add --input my\ file.txt)"},
      {"orvane export -o a", R"(orvane export -o a\&b\(c\)\$d\'e.txt)"},
      {"orvane qu", "orvane queue"},
      {"orvane queue sto", "orvane queue stop"},
  };
  for (bool bash_completion : {true, false}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string session = (bash_completion ? "with-" : "without-") + std::to_string(i);
      start(session, bash_completion);
      // Waits for the prompt, since keys sent while the rc file is still loading could arrive
      // before the completion is registered.
      ASSERT_EQ(first_line_once(session, "READY$"), "READY$") << session;
      // "-l" sends the text literally, character by character. Tab goes in a separate call without
      // it, so that tmux presses the key instead of typing the three letters.
      ASSERT_EQ(tmux({"send-keys", "-t", session, "-l", cases[i].typed}).code, 0);
      ASSERT_EQ(tmux({"send-keys", "-t", session, "Tab"}).code, 0);
      EXPECT_EQ(first_line_once(session, "READY$ " + cases[i].shown), "READY$ " + cases[i].shown)
          << (bash_completion ? "with" : "without") << " bash-completion: " << cases[i].typed;
      tmux({"kill-session", "-t", session});
    }
  }
}

}  // namespace
}  // namespace orvane::cli
