#include <algorithm>
#include <cstdio>
#include <map>

#include "base/quote.hpp"
#include "cli/root.hpp"

namespace quorvell::cli {
namespace {

// One command of the table as the scripts see it: its path ("" for the
// root), its subcommands and its own flags.
struct Node {
  std::string path;
  std::vector<std::pair<std::string, std::string>> commands;  // name, short help
  std::vector<const Flag*> flags;
};

// Adds a node for cmd and then, recursively, for its subcommands, so a parent comes before its
// children. Sorting by name at each level keeps the scripts the same when entries of the command
// table change places.
void collect(const Command& cmd, const std::string& path, std::vector<Node>& out, bool isRoot) {
  Node n;
  n.path = path;
  std::vector<const Command*> subs;
  for (const auto& s : cmd.subcommands) subs.push_back(&s);
  std::sort(subs.begin(), subs.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const auto* s : subs) n.commands.emplace_back(s->name, s->shortHelp);
  // The root's flags are the persistent ones, which table gathers separately and the scripts offer
  // at every path. Adding them here too would list them twice at the root.
  if (!isRoot)
    for (const auto& f : cmd.flags) n.flags.push_back(&f);
  out.push_back(n);
  // The root's path is empty, so its children take their bare name without a leading space. Below
  // that names are joined by one space: "completion" and "bash" give "completion bash", the same
  // key the generated code builds from the typed words.
  for (const auto* s : subs) collect(*s, path.empty() ? s->name : path + " " + s->name, out, false);
}

// The pointers lead into the Command tree given to table, so a Table must not be kept after that
// tree is gone.
struct Table {
  std::vector<Node> nodes;
  std::vector<const Flag*> persistent;
  std::vector<std::string> valueFlags;  // "--name" of every flag that takes a value
  std::vector<std::string> pathFlags;   // "--name" of every flag whose value is a path
  std::vector<const Flag*> choiceFlags;  // flags with a fixed set of values, by name
};

Table table(const Command& root) {
  Table t;
  collect(root, "", t.nodes, true);
  for (const auto& f : root.flags) t.persistent.push_back(&f);
  std::map<std::string, const Flag*> byName;
  for (const auto& n : t.nodes)
    for (const auto* f : n.flags)
      if (!f->boolean()) byName.emplace(f->name, f);
  for (const auto* f : t.persistent)
    if (!f->boolean()) byName.emplace(f->name, f);
  for (const auto& [name, f] : byName) {
    t.valueFlags.push_back("--" + name);
    if (f->takesPath) t.pathFlags.push_back("--" + name);
    if (!f->choices.empty()) t.choiceFlags.push_back(f);
  }
  return t;
}

// Puts sep between items, not after the last; an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : "") + items[i];
  return out;
}

// Inside fish single quotes a backslash escapes a quote or another backslash, so both get one in
// front: it's becomes 'it\'s'.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// PowerShell writes a quote inside single quotes by doubling it, so it's becomes 'it''s'.
// Backslashes and $ are literal there and need nothing.
std::string psQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// zsh _describe entries are "name:description"; a colon in the description is escaped.
std::string zshEntry(const std::string& name, std::string_view desc) {
  std::string d;
  for (char c : desc) {
    if (c == ':') d += '\\';
    d += c;
  }
  return base::ShellQuote(name + ":" + d);
}

std::string bash(const Table& t) {
  std::string out =
      "# bash completion for quorvell\n"
      "# Load it for this shell with:   source <(quorvell completion bash)\n"
      "# or for every shell by saving it as /etc/bash_completion.d/quorvell.\n\n";
  out += "__quorvell_commands() {\n  case \"$1\" in\n";
  for (const auto& n : t.nodes) {
    if (n.commands.empty()) continue;
    std::vector<std::string> names;
    for (const auto& c : n.commands) names.push_back(c.first);
    out += "    " + base::ShellQuote(n.path) + ") echo " + base::ShellQuote(join(names, " ")) + " ;;\n";
  }
  out += "  esac\n}\n\n";
  out += "__quorvell_flags() {\n  case \"$1\" in\n";
  for (const auto& n : t.nodes) {
    if (n.flags.empty()) continue;
    std::vector<std::string> names;
    for (const auto* f : n.flags) names.push_back("--" + f->name);
    out += "    " + base::ShellQuote(n.path) + ") echo " + base::ShellQuote(join(names, " ")) + " ;;\n";
  }
  std::vector<std::string> pers;
  for (const auto* f : t.persistent) pers.push_back("--" + f->name);
  pers.push_back("--help");
  out += "  esac\n  echo " + base::ShellQuote(join(pers, " ")) + "\n}\n\n";
  out += "__quorvell_takes_value() {\n  case \"$1\" in\n    " + join(t.valueFlags, "|") +
         ") return 0 ;;\n  esac\n  return 1\n}\n\n";
  out += "__quorvell_values() {\n  case \"$1\" in\n";
  if (!t.pathFlags.empty())
    out += "    " + join(t.pathFlags, "|") +
           ")\n      compopt -o filenames 2>/dev/null\n      COMPREPLY=($(compgen -f -- \"$2\")) ;;\n";
  for (const auto* f : t.choiceFlags)
    out += "    --" + f->name + ") COMPREPLY=($(compgen -W " + base::ShellQuote(join(f->choices, " ")) +
           " -- \"$2\")) ;;\n";
  out += "    *) COMPREPLY=() ;;\n  esac\n}\n\n";
  out += R"SH(_quorvell() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev="" cmdpath="" w i
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    w="${COMP_WORDS[i]}"
    if [[ $w == "=" ]]; then
      continue
    elif [[ $w == -* ]]; then
      if [[ $w != *=* ]] && __quorvell_takes_value "$w"; then
        if [[ ${COMP_WORDS[i+1]} == "=" ]]; then ((i += 2)); else ((i++)); fi
      fi
    elif [[ " $(__quorvell_commands "$cmdpath") " == *" $w "* ]]; then
      cmdpath="${cmdpath:+$cmdpath }$w"
    fi
  done
  if ((COMP_CWORD > 0)); then prev="${COMP_WORDS[COMP_CWORD-1]}"; fi
  # "--flag=value" arrives as "--flag" "=" "value" when "=" breaks words.
  if [[ $cur == "=" ]]; then
    cur=""
  elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
    prev="${COMP_WORDS[COMP_CWORD-2]}"
  elif [[ $cur == --*=* ]]; then
    prev="${cur%%=*}"
    cur="${cur#*=}"
  fi
  if __quorvell_takes_value "$prev"; then
    __quorvell_values "$prev" "$cur"
    return 0
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(__quorvell_flags "$cmdpath")" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$(__quorvell_commands "$cmdpath")" -- "$cur"))
  fi
  return 0
}

complete -F _quorvell quorvell
)SH";
  return out;
}

std::string zsh(const Table& t) {
  std::string out =
      "#compdef quorvell\n"
      "# zsh completion for quorvell\n"
      "# Load it for this shell with:   source <(quorvell completion zsh)\n"
      "# or save it as _quorvell in a directory of $fpath.\n\n";
  out += "__quorvell_commands() {\n  case \"$1\" in\n";
  for (const auto& n : t.nodes) {
    if (n.commands.empty()) continue;
    std::vector<std::string> entries;
    for (const auto& c : n.commands) entries.push_back(zshEntry(c.first, c.second));
    out += "    " + base::ShellQuote(n.path) + ") print -rl -- " + join(entries, " ") + " ;;\n";
  }
  out += "  esac\n}\n\n";
  out += "__quorvell_flags() {\n  case \"$1\" in\n";
  for (const auto& n : t.nodes) {
    if (n.flags.empty()) continue;
    std::vector<std::string> entries;
    for (const auto* f : n.flags) entries.push_back(zshEntry("--" + f->name, f->help));
    out += "    " + base::ShellQuote(n.path) + ") print -rl -- " + join(entries, " ") + " ;;\n";
  }
  std::vector<std::string> pers;
  for (const auto* f : t.persistent) pers.push_back(zshEntry("--" + f->name, f->help));
  pers.push_back(zshEntry("--help", "help for quorvell"));
  out += "  esac\n  print -rl -- " + join(pers, " ") + "\n}\n\n";
  out += "__quorvell_value_flags=(" + join(t.valueFlags, " ") + ")\n\n";
  out += R"SH(_quorvell() {
  local cmdpath="" w i cur prev
  local -a cmds flags names
  for ((i = 2; i < CURRENT; i++)); do
    w=${words[i]}
    if [[ $w == -* ]]; then
      if [[ $w != *=* ]] && (( ${__quorvell_value_flags[(Ie)$w]} )); then ((i++)); fi
      continue
    fi
    names=(${${(f)"$(__quorvell_commands "$cmdpath")"}%%:*})
    if (( ${names[(Ie)$w]} )); then cmdpath="${cmdpath:+$cmdpath }$w"; fi
  done
  cur=${words[CURRENT]}
  prev=${words[CURRENT-1]}
  if [[ $cur == --*=* ]]; then
    prev=${cur%%=*}
    compset -P '*='
  fi
  if (( ${__quorvell_value_flags[(Ie)$prev]} )); then
    case $prev in
)SH";
  if (!t.pathFlags.empty()) out += "      " + join(t.pathFlags, "|") + ") _files ;;\n";
  for (const auto* f : t.choiceFlags) out += "      --" + f->name + ") compadd -- " + join(f->choices, " ") + " ;;\n";
  out += R"SH(    esac
    return
  fi
  if [[ $cur == -* ]]; then
    flags=(${(f)"$(__quorvell_flags "$cmdpath")"})
    _describe -t flags 'flag' flags
  else
    cmds=(${(f)"$(__quorvell_commands "$cmdpath")"})
    (( ${#cmds} )) && _describe -t commands 'command' cmds
  fi
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
  _quorvell "$@"
else
  compdef _quorvell quorvell
fi
)SH";
  return out;
}

std::string fish(const Table& t) {
  std::string out =
      "# fish completion for quorvell\n"
      "# Load it for this shell with:   quorvell completion fish | source\n"
      "# or save it as ~/.config/fish/completions/quorvell.fish.\n\n";
  out += "function __quorvell_commands\n    switch \"$argv[1]\"\n";
  for (const auto& n : t.nodes) {
    if (n.commands.empty()) continue;
    std::vector<std::string> names;
    for (const auto& c : n.commands) names.push_back(fishQuote(c.first));
    out += "        case " + (n.path.empty() ? std::string("''") : fishQuote(n.path)) + "\n            printf '%s\\n' " +
           join(names, " ") + "\n";
  }
  out += "    end\nend\n\n";
  std::vector<std::string> vf;
  for (const auto& v : t.valueFlags) vf.push_back(v);
  out += "function __quorvell_path\n"
         "    set -l tokens (commandline -opc)\n"
         "    set -e tokens[1]\n"
         "    set -l cmdpath ''\n"
         "    set -l skip 0\n"
         "    for t in $tokens\n"
         "        if test $skip = 1\n"
         "            set skip 0\n"
         "            continue\n"
         "        end\n"
         "        switch $t\n"
         "            case '--*=*'\n"
         "            case " +
         join(vf, " ") +
         "\n"
         "                set skip 1\n"
         "            case '-*'\n"
         "            case '*'\n"
         "                if contains -- $t (__quorvell_commands $cmdpath)\n"
         "                    set cmdpath (string trim -- \"$cmdpath $t\")\n"
         "                end\n"
         "        end\n"
         "    end\n"
         "    echo $cmdpath\n"
         "end\n\n"
         "function __quorvell_at\n"
         "    set -l p (__quorvell_path)\n"
         "    test \"$p\" = \"$argv[1]\"\n"
         "end\n\n"
         "complete -c quorvell -f\n";
  auto flagLine = [](const Flag& f, const std::string& cond) {
    std::string l = "complete -c quorvell" + cond + " -l " + f.name;
    if (!f.boolean()) {
      if (f.takesPath) {
        l += " -r -F";
      } else if (!f.choices.empty()) {
        l += " -x -a " + fishQuote(join(f.choices, " "));
      } else {
        l += " -x";
      }
    }
    return l + " -d " + fishQuote(f.help) + "\n";
  };
  for (const auto* f : t.persistent) out += flagLine(*f, "");
  out += "complete -c quorvell -s h -l help -d 'help for quorvell'\n";
  for (const auto& n : t.nodes) {
    std::string cond = " -n " + fishQuote("__quorvell_at " + base::ShellQuote(n.path));
    for (const auto& c : n.commands)
      out += "complete -c quorvell" + cond + " -a " + fishQuote(c.first) + " -d " + fishQuote(c.second) + "\n";
    for (const auto* f : n.flags) out += flagLine(*f, cond);
  }
  return out;
}

// Writes the lookup data as hash tables inside the script block, keyed by command path, with the
// flags valid everywhere under '*'.
std::string powershell(const Table& t) {
  std::string out =
      "# powershell completion for quorvell\n"
      "# Load it for this shell with:   quorvell completion powershell | Out-String | Invoke-Expression\n"
      "# or add that line to your PowerShell profile.\n\n"
      "Register-ArgumentCompleter -Native -CommandName 'quorvell' -ScriptBlock {\n"
      "    param($wordToComplete, $commandAst, $cursorPosition)\n"
      "    # Entries are \"name<TAB>description\".\n"
      "    $commands = @{\n";
  for (const auto& n : t.nodes) {
    if (n.commands.empty()) continue;
    std::vector<std::string> entries;
    // The tab is a real character within the quoted string, and the script splits entries there
    // into name and tooltip. A tab inside a description would cut the tooltip short.
    for (const auto& c : n.commands) entries.push_back(psQuote(c.first + "\t" + c.second));
    out += "        " + psQuote(n.path) + " = @(" + join(entries, ", ") + ")\n";
  }
  out += "    }\n    $flags = @{\n";
  std::vector<std::string> pers;
  for (const auto* f : t.persistent) pers.push_back(psQuote("--" + f->name + "\t" + f->help));
  pers.push_back(psQuote("--help\thelp for quorvell"));
  out += "        '*' = @(" + join(pers, ", ") + ")\n";
  for (const auto& n : t.nodes) {
    if (n.flags.empty()) continue;
    std::vector<std::string> entries;
    for (const auto* f : n.flags) entries.push_back(psQuote("--" + f->name + "\t" + f->help));
    out += "        " + psQuote(n.path) + " = @(" + join(entries, ", ") + ")\n";
  }
  std::vector<std::string> vf;
  for (const auto& v : t.valueFlags) vf.push_back(psQuote(v));
  out += "    }\n    $valueFlags = @(" + join(vf, ", ") + ")\n";
  // When a word is being typed it is also the last element, so it is dropped; after a space the
  // word is empty and every element counts. A flag left in $pending after the loop is waiting for
  // its value at the cursor: for "--output j", j is dropped and $pending stays --output.
  out += R"SH(    $elements = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($wordToComplete -ne '' -and $elements.Count -gt 0) {
        $elements = @($elements | Select-Object -First ($elements.Count - 1))
    }
    $path = ''
    $pending = ''
    foreach ($e in $elements) {
        if ($pending -ne '') { $pending = ''; continue }
        if ($e -like '-*') {
            if ($e -notlike '*=*' -and $valueFlags -contains $e) { $pending = $e }
            continue
        }
        $names = @($commands[$path] | ForEach-Object { $_.Split("`t")[0] })
        if ($names -contains $e) { $path = ($path + ' ' + $e).Trim() }
    }
    if ($pending -ne '') {
)SH";
  // One block per flag with choices, filtered by the prefix typed so far. After a match control
  // still runs on to the common return below.
  for (const auto* f : t.choiceFlags) {
    std::vector<std::string> values;
    for (const auto& v : f->choices) values.push_back(psQuote(v));
    out += "        if ($pending -eq " + psQuote("--" + f->name) + ") {\n            " + join(values, ", ") +
           R"SH( | Where-Object { $_ -like "$wordToComplete*" } | ForEach-Object {
                [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
            }
        }
)SH";
  }
  // A path without entries yields $null in $candidates, which the "$_ -and" test drops before
  // Split would be called on it.
  out += R"SH(        # Other values, file names among them, are left to PowerShell.
        return
    }
    if ($wordToComplete -like '-*') {
        $candidates = @($flags[$path]) + @($flags['*'])
        $kind = 'ParameterName'
    } else {
        $candidates = @($commands[$path])
        $kind = 'Command'
    }
    $candidates | Where-Object { $_ -and $_.Split("`t")[0] -like "$wordToComplete*" } | ForEach-Object {
        $parts = $_.Split("`t")
        [System.Management.Automation.CompletionResult]::new($parts[0], $parts[0], $kind, $parts[1])
    }
}
)SH";
  return out;
}

// The name serves both as the subcommand and as the key CompletionScript compares, so it has to be
// one of the names known there; another one would print an empty script.
Command shellCommand(std::string shell, std::string loadHint) {
  Command c;
  c.name = shell;
  c.shortHelp = "Generate the autocompletion script for " + shell;
  c.longHelp = "Generate the autocompletion script for quorvell for the " + shell + " shell.\n\n" + loadHint;
  // shell is captured by copy because the action runs long after this function's parameter is
  // gone. The script is made only at that point, not while the command table is being built.
  c.run = [shell](Invocation&) -> base::Result<void> {
    // The result of RootCommand, if a temporary, lives until the end of this statement, long
    // enough for the pointers in the Table; the finished script no longer needs it.
    std::string script = CompletionScript(RootCommand(), shell);
    // Goes to standard output, unlike Invocation::print, because the shell sources or pipes this
    // text.
    std::fwrite(script.data(), 1, script.size(), stdout);
    std::fflush(stdout);
    return {};
  };
  return c;
}

}  // namespace

// Shell names are matched exactly, in lower case; an unknown one gives an empty string, not an
// error.
std::string CompletionScript(const Command& root, std::string_view shell) {
  Table t = table(root);
  if (shell == "bash") return bash(t);
  if (shell == "zsh") return zsh(t);
  if (shell == "fish") return fish(t);
  if (shell == "powershell") return powershell(t);
  return "";
}

// Has no action of its own, so a bare "completion" prints its help. The order of the subcommands
// does not affect the scripts, since collect sorts them. A new shell needs an entry here and a
// branch in CompletionScript.
Command CompletionCommand() {
  Command c;
  c.name = "completion";
  c.shortHelp = "Generate the autocompletion script for the specified shell";
  c.skipsStartup = true;  // its shell subcommands run the hook
  c.longHelp =
      "Generate the autocompletion script for quorvell for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.";
  c.subcommands = {
      shellCommand("bash", "To load completions in your current shell session:\n\n  source <(quorvell completion bash)"),
      shellCommand("fish", "To load completions in your current shell session:\n\n  quorvell completion fish | source"),
      shellCommand("powershell",
                   "To load completions in your current shell session:\n\n"
                   "  quorvell completion powershell | Out-String | Invoke-Expression"),
      shellCommand("zsh", "To load completions in your current shell session:\n\n  source <(quorvell completion zsh)"),
  };
  return c;
}

}  // namespace quorvell::cli
