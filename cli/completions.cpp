// Completion scripts for five shells, each written from the grammar table.

#include <fmt/format.h>

#include "cli/grammar.hpp"

namespace orvane::cli {
namespace {

// One completion candidate. The help text may be empty, as it is for the values of a choice, so
// code that prints it has to cope with that.
struct Word {
  std::string text;
  std::string help;
};

std::vector<Word> command_words() {
  std::vector<Word> out;
  for (const auto& c : commands()) out.push_back({std::string(c.name), std::string(c.about)});
  // The help subcommand is not in the table and is added by hand. For the same reason each script
  // below writes a separate branch for it.
  out.push_back({"help", std::string(kHelpSubcommandAbout)});
  return out;
}

// What can be completed before a subcommand. The version options appear only here, while --json
// and the help options are also offered after a subcommand.
std::vector<Word> top_options() {
  return {{"--json", std::string(kJsonHelp)}, {"-h", "Print help"}, {"--help", "Print help"},
          {"-V", "Print version"}, {"--version", "Print version"}};
}

// Every option spelling of a subcommand, the global ones last.
std::vector<Word> option_words(const CommandSpec& c) {
  std::vector<Word> out;
  for (const auto& a : c.args) {
    // A positional has no dash spelling to offer; the generators handle its values on their own.
    if (a.form == ArgForm::Positional) continue;
    // A zero short_name means the argument has only its long form.
    if (a.short_name) out.push_back({fmt::format("-{}", a.short_name), std::string(a.help)});
    out.push_back({fmt::format("--{}", a.long_name), std::string(a.help)});
  }
  out.push_back({"--json", std::string(kJsonHelp)});
  out.push_back({"-h", "Print help"});
  out.push_back({"--help", "Print help"});
  return out;
}

// The short form comes first when there is one: an argument with the letter n and the name "name"
// gives "-n" and "--name". Meant for options and flags, as it does not filter out positionals.
std::vector<std::string> spellings(const ArgSpec& a) {
  std::vector<std::string> out;
  if (a.short_name) out.push_back(fmt::format("-{}", a.short_name));
  out.push_back(fmt::format("--{}", a.long_name));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    // The separator goes in only once there is some text, so {"-n", "--name"} with "|" becomes
    // "-n|--name" with none at either end.
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string join_words(const std::vector<Word>& words) {
  std::vector<std::string> texts;
  for (const auto& w : words) texts.push_back(w.text);
  return join(texts, " ");
}

// The space is what bash, zsh and fish split such a list on, so a choice that itself holds a space
// would turn into two candidates.
std::string join_choices(std::span<const std::string_view> choices) {
  std::vector<std::string> texts(choices.begin(), choices.end());
  return join(texts, " ");
}

// Single-quoted in sh-like shells: ' becomes '\''.
std::string sh_quote(std::string_view s) {
  // The quote is closed, an escaped quote is added and the quote is opened again, since nothing
  // can be escaped inside single quotes: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// ---- bash ----

std::string bash_script() {
  // Paths go through readline's file name handling (quoting, "/" after folders): bash-completion's
  // _filedir where it is loaded, else compgen with one name a line and a leading quote set aside.
  std::string out = R"(_orvane_files() {
    compopt -o filenames 2>/dev/null
    if declare -F _filedir >/dev/null; then
        _filedir
        return
    fi
    local IFS=$'\n' word="$cur"
    if [[ "$word" == [\'\"]* ]]; then word="${word:1}"; fi
    COMPREPLY=( $(compgen -f -- "$word") )
}
_orvane() {
    local cur prev cmd="" cmd_at=0 i
    COMPREPLY=()
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev=""
    if (( COMP_CWORD > 0 )); then prev="${COMP_WORDS[COMP_CWORD-1]}"; fi
    for (( i = 1; i < COMP_CWORD; i++ )); do
        case "${COMP_WORDS[i]}" in
            -*) ;;
            *) cmd="${COMP_WORDS[i]}"; cmd_at=$i; break ;;
        esac
    done
    case "$cmd" in
)";
  // This arm runs while no word before the cursor lacks a leading dash, that is, before a
  // subcommand has been typed. Quoting passes the whole list to compgen as the one argument that
  // -W takes.
  out += fmt::format("        \"\")\n            COMPREPLY=( $(compgen -W {} -- \"$cur\") )\n            return 0 ;;\n",
                     sh_quote(join_words(top_options()) + " " + join_words(command_words())));
  out += fmt::format("        help)\n            COMPREPLY=( $(compgen -W {} -- \"$cur\") )\n            return 0 ;;\n",
                     sh_quote(join_words(command_words())));
  // Each subcommand becomes one arm of the case on $cmd, with its tests in a fixed order: the
  // value of the option just before the cursor, then the positional, then the option names.
  for (const auto& c : commands()) {
    out += fmt::format("        {})\n", c.name);
    std::vector<std::string> valued;
    std::string prev_cases;
    for (const auto& a : c.args) {
      // Only options take a value. After a plain flag the next word is an ordinary one, so flags
      // get no arm in the case on $prev and do not set skip later.
      if (a.form != ArgForm::Option) continue;
      auto names = spellings(a);
      for (const auto& n : names) valued.push_back(n);
      std::string action;
      if (a.type == ValueType::Path) {
        action = "_orvane_files";
      } else if (a.type == ValueType::Choice) {
        action = fmt::format("COMPREPLY=( $(compgen -W {} -- \"$cur\") )", sh_quote(join_choices(a.choices)));
      } else {
        // Offers nothing for a free-form value. The bashdefault and default settings on the last
        // line of the script then let bash try its own completion.
        action = "COMPREPLY=()";
      }
      prev_cases += fmt::format("                {})\n                    {}\n                    return 0 ;;\n",
                                join(names, "|"), action);
    }
    // Left out when no option of the subcommand takes a value. It comes before the positional code
    // because a word right after such an option is its value and not a positional.
    if (!prev_cases.empty()) out += "            case \"$prev\" in\n" + prev_cases + "            esac\n";
    // Which positional the cursor is on: words after the subcommand that are neither options nor
    // their values.
    std::vector<const ArgSpec*> positionals;
    // The order in the table is the order on the command line, so an element's index here is
    // compared with the counter n in the script.
    for (const auto& a : c.args) {
      if (a.form == ArgForm::Positional) positionals.push_back(&a);
    }
    out += fmt::format("            local opts={}\n", sh_quote(join_words(option_words(c))));
    if (!positionals.empty()) {
      // n counts the positionals already typed and skip marks that the next word is an option's
      // value. If -o takes a value, the words "-o out x" set skip, clear it again and then raise n
      // to 1.
      out += "            local n=0 skip=0\n";
      out += "            for (( i = cmd_at + 1; i < COMP_CWORD; i++ )); do\n";
      out += "                if (( skip )); then skip=0; continue; fi\n";
      out += "                case \"${COMP_WORDS[i]}\" in\n";
      // Must come before the general dash arm, because case takes the first match. Otherwise skip
      // would never be set and an option's value would be counted as a positional.
      if (!valued.empty()) out += fmt::format("                    {}) skip=1 ;;\n", join(valued, "|"));
      out += "                    -*) ;;\n                    *) n=$((n + 1)) ;;\n                esac\n            done\n";
      // A word that begins with a dash is on its way to being an option, so it passes over this
      // block to the option list below.
      out += "            if [[ \"$cur\" != -* ]]; then\n                case $n in\n";
      // Free-form positionals get no arm. For them, and for words beyond the last positional, the
      // script goes on to offer the option names.
      for (std::size_t p = 0; p < positionals.size(); ++p) {
        const auto& a = *positionals[p];
        if (a.type == ValueType::Choice) {
          out += fmt::format("                    {}) COMPREPLY=( $(compgen -W {} -- \"$cur\") ); return 0 ;;\n", p,
                             sh_quote(join_choices(a.choices)));
        } else if (a.type == ValueType::Path) {
          out += fmt::format("                    {}) _orvane_files; return 0 ;;\n", p);
        }
      }
      out += "                esac\n            fi\n";
    }
    // Reached only when none of the branches above has returned.
    out += "            COMPREPLY=( $(compgen -W \"$opts\" -- \"$cur\") )\n            return 0 ;;\n";
  }
  out += "    esac\n}\ncomplete -F _orvane -o bashdefault -o default orvane\n";
  return out;
}

// ---- zsh ----

std::string zsh_escape(std::string_view s) {
  // Brackets, colons and backslashes are syntax in an _arguments spec, so help text needs them
  // escaped: "a:b" becomes a\:b. The result goes inside quotes written by the caller, so a single
  // quote closes and reopens them.
  std::string out;
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '[' || c == ']' || c == ':' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string zsh_action(const ArgSpec& a) {
  if (a.type == ValueType::Path) return "_files";
  if (a.type == ValueType::Choice) return fmt::format("({})", join_choices(a.choices));
  // In _arguments an action of a single space means that a value is expected but no matches are
  // offered. An empty string would not say the same.
  return " ";
}

std::string zsh_script() {
  std::string out = "#compdef orvane\n\n_orvane() {\n    local context state state_descr line\n    typeset -A opt_args\n";
  out += "    _arguments -C \\\n";
  out += fmt::format("        '--json[{}]' \\\n", zsh_escape(kJsonHelp));
  out += "        '(-h --help)'{-h,--help}'[Print help]' \\\n";
  out += "        '(-V --version)'{-V,--version}'[Print version]' \\\n";
  // The two colons after the star narrow the words array to the ordinary arguments. The nested
  // _arguments call therefore finds the subcommand as its first word, where it expects a command
  // name.
  out += "        ':command:_orvane_commands' \\\n        '*::arg:->args' && return 0\n";
  out += "    case $state in\n    args)\n        case $line[1] in\n";
  for (const auto& c : commands()) {
    out += fmt::format("        ({})\n            _arguments \\\n", c.name);
    // Options are written first and positionals in a second pass, since only the positionals need
    // to be numbered.
    for (const auto& a : c.args) {
      if (a.form == ArgForm::Positional) continue;
      const std::string help = zsh_escape(a.help);
      // A flag gets an empty string here. For an option this adds the value's label and its
      // action, which is what tells zsh that a value follows.
      const std::string value =
          a.form == ArgForm::Option ? fmt::format(":{}:{}", a.value_name, zsh_action(a)) : std::string();
      // A leading star lets zsh go on offering the option after it has been used once.
      const std::string star = a.repeatable ? "*" : "";
      const bool takes_value = a.form == ArgForm::Option;
      if (a.short_name) {
        // The plus lets the value follow in the same word or the next. The long form below uses an
        // equals sign, which allows --name=value as well as a separate word.
        out += fmt::format("                '{}-{}{}[{}]{}' \\\n", star, a.short_name, takes_value ? "+" : "", help,
                           value);
      }
      out += fmt::format("                '{}--{}{}[{}]{}' \\\n", star, a.long_name, takes_value ? "=" : "", help,
                         value);
    }
    // zsh counts positionals from 1. An optional one has a second colon after the number, so a
    // required "file" in first place starts with 1:file: and an optional one with 1::file:.
    int position = 1;
    for (const auto& a : c.args) {
      if (a.form != ArgForm::Positional) continue;
      out += fmt::format("                '{}:{}{}:{}' \\\n", position++, a.required ? "" : ":", a.value_name,
                         zsh_action(a));
    }
    out += fmt::format("                '--json[{}]' \\\n", zsh_escape(kJsonHelp));
    // Has to be the last spec of the call: the ones before it end in a line continuation, and this
    // one ends the command.
    out += "                '(-h --help)'{-h,--help}'[Print help]' && return 0\n            ;;\n";
  }
  out += "        (help)\n            _arguments ':command:_orvane_commands' && return 0\n            ;;\n";
  out += "        esac\n        ;;\n    esac\n}\n\n_orvane_commands() {\n    local commands; commands=(\n";
  for (const auto& w : command_words()) {
    // _describe splits each entry at the first unescaped colon, so colons in the help text have to
    // be escaped here too.
    out += fmt::format("        '{}:{}'\n", w.text, zsh_escape(w.help));
  }
  out += "    )\n    _describe -t commands 'orvane commands' commands \"$@\"\n}\n\n";
  // Serves both ways of loading. When zsh autoloads the file as the function _orvane, the
  // completion runs at once; when the file is sourced, it is only registered with compdef.
  out += "if [ \"$funcstack[1]\" = \"_orvane\" ]; then\n    _orvane \"$@\"\nelse\n    compdef _orvane orvane\nfi\n";
  return out;
}

// ---- fish ----

std::string fish_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Within single quotes fish treats only the quote and the backslash as escapable, so both get
    // a backslash and the quoting stays open, unlike in sh_quote.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string fish_script() {
  std::string out;
  std::vector<std::string> names;
  for (const auto& w : command_words()) names.push_back(w.text);
  const std::string all = join(names, " ");
  // This line and the next carry no condition, so they apply both before and after a subcommand.
  // The version option is limited to the time before one.
  out += fmt::format("complete -c orvane -l json -d {}\n", fish_quote(kJsonHelp));
  out += "complete -c orvane -s h -l help -d 'Print help'\n";
  out += "complete -c orvane -n '__fish_use_subcommand' -s V -l version -d 'Print version'\n";
  for (const auto& w : command_words()) {
    // The -f switch keeps file names out of the list while a subcommand is being chosen.
    out += fmt::format("complete -c orvane -n '__fish_use_subcommand' -f -a {} -d {}\n", w.text, fish_quote(w.help));
  }
  out += fmt::format("complete -c orvane -n '__fish_seen_subcommand_from help' -f -a {}\n", fish_quote(all));
  for (const auto& c : commands()) {
    // Ties each rule to its subcommand, so options of the same name in two subcommands keep their
    // own help and values.
    const std::string cond = fmt::format("-n '__fish_seen_subcommand_from {}'", c.name);
    for (const auto& a : c.args) {
      if (a.form == ArgForm::Positional) {
        // Positionals are not told apart by place: the choices or files are offered anywhere after
        // the subcommand. A free-form positional gets no line.
        if (a.type == ValueType::Choice) {
          out += fmt::format("complete -c orvane {} -f -a {}\n", cond, fish_quote(join_choices(a.choices)));
        } else if (a.type == ValueType::Path) {
          out += fmt::format("complete -c orvane {} -F\n", cond);
        }
        continue;
      }
      std::string line = fmt::format("complete -c orvane {}", cond);
      if (a.short_name) line += fmt::format(" -s {}", a.short_name);
      line += fmt::format(" -l {}", a.long_name);
      if (a.form == ArgForm::Option) {
        // -r marks that the option needs a value. Then -F asks for file names, while -f turns them
        // off so that only the listed choices, or nothing, appear.
        line += " -r";
        if (a.type == ValueType::Path) {
          line += " -F";
        } else if (a.type == ValueType::Choice) {
          line += fmt::format(" -f -a {}", fish_quote(join_choices(a.choices)));
        } else {
          line += " -f";
        }
      }
      if (!a.help.empty()) line += fmt::format(" -d {}", fish_quote(a.help));
      out += line + "\n";
    }
  }
  return out;
}

// ---- elvish ----

std::string elvish_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A quote inside a single-quoted elvish string is written twice, so it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string elvish_candidates(const std::vector<Word>& words) {
  std::string out;
  // Puts out every word without comparing it to what has been typed; the generated script does no
  // prefix matching of its own.
  for (const auto& w : words) out += fmt::format("            put {}\n", elvish_quote(w.text));
  return out;
}

std::string elvish_script() {
  std::string out = "use str\n\nset edit:completion:arg-completer[orvane] = {|@words|\n";
  out += "    var cmd = ''\n";
  out += "    var n = (count $words)\n";
  // The slice leaves out the program name and the word being completed. For "orvane add" followed
  // by a space the count is 3 and the slice holds just "add", while with a count of 2 there is
  // nothing to search.
  out += "    if (> $n 2) {\n        for w $words[1..(- $n 1)] {\n";
  out += "            if (not (str:has-prefix $w '-')) { set cmd = $w; break }\n        }\n    }\n";
  out += "    if (eq $cmd '') {\n";
  out += elvish_candidates(top_options());
  out += elvish_candidates(command_words());
  out += "    } elif (eq $cmd 'help') {\n";
  out += elvish_candidates(command_words());
  for (const auto& c : commands()) {
    // Each pass closes the arm before it and opens the next, so the chain relies on the help arm
    // above having been left open. Doubled braces are how fmt writes a single one.
    out += fmt::format("    }} elif (eq $cmd {}) {{\n", elvish_quote(c.name));
    for (const auto& a : c.args) {
      // Takes in the choices of options and positionals alike, offered together with the option
      // names wherever the cursor is after the subcommand.
      if (a.type == ValueType::Choice) {
        std::vector<Word> choices;
        for (auto v : a.choices) choices.push_back({std::string(v), {}});
        out += elvish_candidates(choices);
      }
    }
    out += elvish_candidates(option_words(c));
  }
  out += "    }\n}\n";
  return out;
}

// ---- PowerShell ----

std::string ps_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // PowerShell also doubles a quote inside a single-quoted string, and in such a string it does
    // not expand $ names.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string ps_results(const std::vector<Word>& words, std::string_view type) {
  std::string out;
  for (const auto& w : words) {
    // The tooltip falls back to the word itself because the CompletionResult constructor rejects
    // an empty one, and choice values are built without help text.
    out += fmt::format("            [CompletionResult]::new({}, {}, [CompletionResultType]::{}, {})\n",
                       ps_quote(w.text), ps_quote(w.text), type, ps_quote(w.help.empty() ? w.text : w.help));
  }
  return out;
}

std::string powershell_script() {
  std::string out = R"(using namespace System.Management.Automation
using namespace System.Management.Automation.Language

Register-ArgumentCompleter -Native -CommandName 'orvane' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    $commandElements = $commandAst.CommandElements
    $command = 'orvane'
    for ($i = 1; $i -lt $commandElements.Count; $i++) {
        $element = $commandElements[$i]
        if ($element -isnot [StringConstantExpressionAst] -or
            $element.StringConstantType -ne [StringConstantType]::BareWord -or
            $element.Value.StartsWith('-') -or
            $element.Value -eq $wordToComplete) {
            continue
        }
        $command = $command + ';' + $element.Value
        break
    }

    $completions = @(switch ($command) {
        'orvane' {
)";
  std::vector<Word> options = top_options();
  // The result type tells PowerShell what kind of candidate it has: options are ParameterName,
  // subcommands and choice values ParameterValue.
  out += ps_results(options, "ParameterName");
  out += ps_results(command_words(), "ParameterValue");
  out += "            break\n        }\n        'orvane;help' {\n";
  out += ps_results(command_words(), "ParameterValue");
  out += "            break\n        }\n";
  for (const auto& c : commands()) {
    // Matches the key that the script's loop builds from "orvane" and the first bare word without
    // a dash, such as orvane;add. The loop skips a word equal to the one being completed, so a
    // half-typed subcommand still gets the top-level list.
    out += fmt::format("        {} {{\n", ps_quote(fmt::format("orvane;{}", c.name)));
    for (const auto& a : c.args) {
      if (a.type == ValueType::Choice) {
        std::vector<Word> choices;
        for (auto v : a.choices) choices.push_back({std::string(v), {}});
        out += ps_results(choices, "ParameterValue");
      }
    }
    out += ps_results(option_words(c), "ParameterName");
    out += "            break\n        }\n";
  }
  // The arms put out all their candidates; narrowing them to the typed prefix and sorting them
  // happens once, here.
  out += R"(    })

    $completions.Where{ $_.CompletionText -like "$wordToComplete*" } |
        Sort-Object -Property ListItemText
}
)";
  return out;
}

}  // namespace

// Returns the whole script as text for the caller to print. The switch has no default, so a
// compiler that checks enums can point out a missing shell, and a value outside the five gives an
// empty string.
std::string completion_script(CompletionShell shell) {
  switch (shell) {
    case CompletionShell::Bash: return bash_script();
    case CompletionShell::Elvish: return elvish_script();
    case CompletionShell::Fish: return fish_script();
    case CompletionShell::Powershell: return powershell_script();
    case CompletionShell::Zsh: return zsh_script();
  }
  return {};
}

}  // namespace orvane::cli
