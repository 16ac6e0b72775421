#include <gtest/gtest.h>

#include <fstream>

#include "cli/grammar.hpp"
#include "tests/cli/harness.hpp"

namespace orvane::cli {
namespace {

using orvane::test::run_program;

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
    const auto script = write(CompletionShell::Bash, "orvane.bash");
    std::string array;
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

}  // namespace
}  // namespace orvane::cli
