/*
 * Checks the generated completion scripts by running them in real shells and comparing the
 * candidates they offer. The bash tests go through a fixture that stores the script in a file,
 * sources it with a made-up command line and reads back what the completion function left in
 * COMPREPLY. The zsh and fish tests build their own shell code and are skipped where the shell is
 * not installed. Further tests compare the scripts with the command table they are generated from,
 * so a command or flag added there must show up in each of them.
 */
#include <unistd.h>

#include <sstream>

#include "cli/root.hpp"
#include "cli_fixture.hpp"

namespace {

using qvtest::CliTest;

// Holds the path of the bash script under test. SetUp fills it from the built program's own
// output, and complete() sources whatever file it names at that moment, so a test can swap in
// another script before calling it.
class Completion : public CliTest {
 protected:
  std::string script;
  void SetUp() override {
    auto r = run({"completion", "bash"});
    ASSERT_EQ(r.status, 0) << r.err;
    script = file("quorvell.bash", r.out);
  }
  // Sources the script in a real bash, completes words (the last one is the
  // word under the cursor) and returns the sorted candidates, one per line.
  std::string complete(const std::vector<std::string>& words) {
    std::string arr;
    // Single quotes keep empty words and leading dashes intact; a word must therefore not contain
    // a single quote itself.
    for (const auto& w : words) arr += " '" + w + "'";
    // COMP_WORDS and COMP_CWORD are the variables bash sets for a completion function. The index
    // is the array's length minus one, so {"quorvell", "ve"} gives 1 and "ve" is the word being
    // completed.
    std::string code = "source '" + script + "'\nCOMP_WORDS=(" + arr +
                       ")\nCOMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n_quorvell\nfor w in \"${COMPREPLY[@]}\"; do echo \"$w\"; done | sort\n";
    // The two options keep start-up files out of the result, and running in cwd lets relative
    // words such as keys/ find the files a test wrote there.
    auto r = qvtest::Run({"--noprofile", "--norc", "-c", code}, {cwd, env, std::nullopt, "/bin/bash", ""});
    EXPECT_EQ(r.status, 0) << r.err;
    // The exit status is that of the final sort, so an error inside the completion function would
    // show only here.
    EXPECT_EQ(r.err, "");
    return r.out;
  }
};

TEST_F(Completion, BashCompletesCommandsFlagsAndValues) {
  // These files give the path-valued flags something to offer; "keys/" must list both of them and
  // "keys/a" just the first.
  tmp.write("cwd/keys/alice.nsec", "x");
  tmp.write("cwd/keys/bob.nsec", "x");
  // Expected candidates are in sorted order, as complete() returns them. A flag joined to its
  // value is tried in two shapes, as one word ("--output=t") and as three ("--output", "=", "j"),
  // because bash splits words at "=" by default.
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"quorvell", ""}, "completion\nhelp\nkeygen\nread\nreply\nsessions\nskill\nstart\ntopic\nversion\nwatch\n"},
      {{"quorvell", "ve"}, "version\n"},
      {{"quorvell", "completion", ""}, "bash\nfish\npowershell\nzsh\n"},
      {{"quorvell", "completion", "p"}, "powershell\n"},
      {{"quorvell", "version", "--"}, "--config\n--help\n--nsec-file\n--output\n--relay\n--verbose\n"},
      {{"quorvell", "--re"}, "--relay\n"},
      {{"quorvell", "--output", ""}, "json\ntext\n"},
      {{"quorvell", "--output", "=", "j"}, "json\n"},
      {{"quorvell", "--output=t"}, "text\n"},
      // A flag's value is not taken for a command.
      {{"quorvell", "--relay", "skill", "v"}, "version\n"},
      {{"quorvell", "--config", "sk"}, ""},
      {{"quorvell", "--nsec-file", "keys/"}, "keys/alice.nsec\nkeys/bob.nsec\n"},
      {{"quorvell", "version", ""}, ""},
      {{"quorvell", "topic", "--s"}, "--session\n--slug\n"},
      {{"quorvell", "start", "--file", "keys/"}, "keys/alice.nsec\nkeys/bob.nsec\n"},
      {{"quorvell", "keygen", "--o"}, "--out\n--output\n"},
      {{"quorvell", "keygen", "--out", "keys/"}, "keys/alice.nsec\nkeys/bob.nsec\n"},
      {{"quorvell", "keygen", "--out=keys/a"}, "keys/alice.nsec\n"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& w : c.words) label += "[" + w + "]";
    EXPECT_EQ(complete(c.words), c.want) << label;
  }
}

// A command with flags of each kind, added to the program's table.
quorvell::cli::Command WithTopicCommand() {
  // The table is copied, so the command added below exists in the returned value alone.
  quorvell::cli::Command root = quorvell::cli::RootCommand();
  quorvell::cli::Command topic;
  topic.name = "draft";
  topic.shortHelp = "Keep a draft";
  // One flag of each kind: a path, a fixed set of choices, and free text, for which nothing can be
  // offered.
  topic.flags = {{.name = "file", .help = "read content from file", .takesPath = true},
                 {.name = "format", .help = "content format", .choices = {"md", "txt"}},
                 {.name = "title", .help = "topic title"}};
  root.subcommands.push_back(topic);
  return root;
}

// What completion offers for a value follows the flag's traits in the table.
TEST_F(Completion, BashValuesFollowTheFlagTraits) {
  tmp.write("cwd/notes/a.md", "x");
  // Replaces the script from SetUp, so complete() now sources one generated in this process from
  // the extended table.
  script = file("topic.bash", quorvell::cli::CompletionScript(WithTopicCommand(), "bash"));
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"quorvell", "draft", "--file", "notes/"}, "notes/a.md\n"},
      {{"quorvell", "draft", "--file=notes/"}, "notes/a.md\n"},
      {{"quorvell", "draft", "--format", ""}, "md\ntxt\n"},
      {{"quorvell", "draft", "--title", "notes/"}, ""},
      {{"quorvell", "draft", "--output", "j"}, "json\n"},
      {{"quorvell", "--config", "notes/"}, "notes/a.md\n"},
  };
  // The "--title notes/" row expects nothing although notes/a.md exists, since that flag is not
  // marked as taking a path.
  for (const auto& c : cases) {
    std::string label;
    for (const auto& w : c.words) label += "[" + w + "]";
    EXPECT_EQ(complete(c.words), c.want) << label;
  }
}

// Every script names every command and flag of the table.
TEST(CompletionScripts, EveryShellCoversTheCommandTable) {
  const auto& root = quorvell::cli::RootCommand();
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    std::string s = quorvell::cli::CompletionScript(root, shell);
    // An unknown shell yields an empty string, as the last check shows, so this tells a supported
    // shell from an unsupported one.
    ASSERT_FALSE(s.empty()) << shell;
    for (const auto& cmd : root.subcommands) {
      EXPECT_NE(s.find(cmd.name), std::string::npos) << shell << " " << cmd.name;
      for (const auto& sub : cmd.subcommands) EXPECT_NE(s.find(sub.name), std::string::npos) << shell << " " << sub.name;
    }
    for (const auto& f : root.flags) EXPECT_NE(s.find(f.name), std::string::npos) << shell << " " << f.name;
  }
  EXPECT_EQ(quorvell::cli::CompletionScript(root, "tcsh"), "");
}

TEST_F(Completion, EveryShellSubcommandPrintsItsScript) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    auto r = run({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_EQ(r.out, quorvell::cli::CompletionScript(quorvell::cli::RootCommand(), shell)) << shell;
  }
  // With -n bash parses the script without running it, which catches syntax errors in parts no
  // completion reaches.
  auto syntax = qvtest::Run({"-n", script}, {cwd, env, std::nullopt, "/bin/bash", ""});
  EXPECT_EQ(syntax.status, 0) << syntax.err;
}

}  // namespace

namespace {

// True if the file exists and this user may execute it.
bool haveShell(const char* path) { return access(path, X_OK) == 0; }

// Ends each item with a newline, the form in which the shells print candidates.
std::string lines(std::initializer_list<const char*> items) {
  std::string out;
  for (const char* i : items) out += std::string(i) + "\n";
  return out;
}

// zsh's completion system needs a terminal; its entry points are replaced
// by stubs that print what they are handed, so the script's own logic runs.
TEST_F(Completion, ZshCompletesCommandsFlagsAndValues) {
  if (!haveShell("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  auto gen = run({"completion", "zsh"});
  ASSERT_EQ(gen.status, 0);
  std::string script = file("quorvell.zsh", gen.out);
  std::string topic = file("topic.zsh", quorvell::cli::CompletionScript(WithTopicCommand(), "zsh"));
  // Unlike in the bash tests, words is zsh source text pasted in unquoted, so '' there makes an
  // empty last word. The output is not sorted either: the expected order is the one the script
  // hands over, hence "text" before "json".
  struct Case {
    std::string script;
    std::string words;
    std::string want;
  } cases[] = {
      {script, "quorvell ''", lines({"completion", "help", "keygen", "read", "reply", "sessions", "skill", "start", "topic", "version", "watch"})},
      {script, "quorvell completion ''", lines({"bash", "fish", "powershell", "zsh"})},
      {script, "quorvell version --", lines({"--config", "--nsec-file", "--relay", "--verbose", "--output", "--help"})},
      {script, "quorvell --output ''", lines({"text", "json"})},
      {script, "quorvell --relay skill ''", lines({"completion", "help", "keygen", "read", "reply", "sessions", "skill", "start", "topic", "version", "watch"})},
      {script, "quorvell --nsec-file ''", lines({"FILES"})},
      {script, "quorvell keygen --out ''", lines({"FILES"})},
      {topic, "quorvell draft --file ''", lines({"FILES"})},
      {topic, "quorvell draft --format ''", lines({"md", "txt"})},
      {topic, "quorvell draft --title ''", ""},
  };
  for (const auto& c : cases) {
    // The _describe stub takes its fourth argument as the name of an array and prints each entry
    // up to its first colon, dropping the description. The compadd stub drops its first argument
    // and prints the rest. The other stubs do nothing or print a fixed word, so FILES means that
    // file completion was asked for. CURRENT is the word count because zsh arrays start at 1,
    // which makes the last word the one under the cursor.
    std::string code = "compdef() { :; }\n"
                       "_describe() { local -a arr; arr=(\"${(@P)4}\"); print -rl -- \"${arr[@]%%:*}\"; }\n"
                       "compadd() { shift; print -rl -- \"$@\"; }\n"
                       "_files() { print FILES; }\n"
                       "compset() { :; }\n"
                       "source '" + c.script + "'\n"
                       "words=(" + c.words + ")\nCURRENT=$#words\n_quorvell\n";
    auto r = qvtest::Run({"-f", "-c", code}, {cwd, env, std::nullopt, "/usr/bin/zsh", ""});
    EXPECT_EQ(r.err, "") << c.words;
    EXPECT_EQ(r.out, c.want) << c.words;
  }
}

TEST_F(Completion, FishCompletesCommandsFlagsAndValues) {
  if (!haveShell("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
  auto gen = run({"completion", "fish"});
  ASSERT_EQ(gen.status, 0);
  std::string script = file("quorvell.fish", gen.out);
  // A trailing space in line starts a new, empty word; without it the last word is completed as a
  // prefix.
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"quorvell ", lines({"completion", "help", "keygen", "read", "reply", "sessions", "skill", "start", "topic", "version", "watch"})},
      {"quorvell completion ", lines({"bash", "fish", "powershell", "zsh"})},
      {"quorvell version --", lines({"--config", "--help", "--nsec-file", "--output", "--relay", "--verbose"})},
      {"quorvell keygen --o", lines({"--out", "--output"})},
      {"quorvell --output ", lines({"json", "text"})},
      {"quorvell --relay skill ", lines({"completion", "help", "keygen", "read", "reply", "sessions", "skill", "start", "topic", "version", "watch"})},
  };
  for (const auto& c : cases) {
    // "complete -C" makes fish compute the candidates for a command line without a terminal, so no
    // stubs are needed. Each result may carry a description after a tab, which the split cuts off,
    // and sorting makes the order predictable.
    std::string code = "source '" + script + "'\nfor l in (complete -C '" + c.line +
                       "'); echo $l | string split -f1 \\t; end | sort\n";
    auto r = qvtest::Run({"--no-config", "-c", code}, {cwd, env, std::nullopt, "/usr/bin/fish", ""});
    EXPECT_EQ(r.err, "") << c.line;
    EXPECT_EQ(r.out, c.want) << c.line;
  }
}

}  // namespace
