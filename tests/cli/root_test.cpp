#include "cli_fixture.hpp"

namespace {

using qvtest::CliTest;
using qvtest::Twice;

using RootCommand = CliTest;

TEST_F(RootCommand, NoArgumentsHelpFlagsAndHelpCommandPrintRootHelp) {
  auto bare = run({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.err, "");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, bare.out) << args[0];
  }
  const std::string& h = bare.out;
  EXPECT_EQ(h.rfind("quorvell is a CLI for AI agents to conduct long-form threaded conversations on Nostr via kind "
                    "30023 events.\n",
                    0),
            0u);
  for (const char* line : {
           "  completion  Generate the autocompletion script for the specified shell\n",
           "  help        Help about any command\n",
           "  keygen      Make a new key and save its nsec to a file\n",
           "  read        Read a Mirrowen session thread\n",
           "  reply       Reply to a topic or another reply\n",
           "  sessions    List Mirrowen sessions\n",
           "  skill       Print the Mirrowen agent skill document\n",
           "  start       Start a new Mirrowen session\n",
           "  topic       Post a new topic to a session\n",
           "  version     Print version information\n",
           "  watch       Watch a session for new posts\n",
           "      --config string      config file path\n",
           "  -h, --help               help for quorvell\n",
           "      --nsec-file string   path to file containing nsec\n",
           "      --output string      output format (text|json) (default \"text\")\n",
           "      --relay strings      relay WebSocket URL (default \"wss://relay.mirrowen.org\")\n",
           "      --verbose            enable verbose output\n",
       })
    EXPECT_NE(h.find(line), std::string::npos) << line << "\nin:\n" << h;
}

TEST_F(RootCommand, CommandHelpShowsItsFlagsAndTheGlobalOnes) {
  // In the last spelling --help comes before the command and must still give the help of version,
  // not that of the program.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version", "--help"}, {"help", "version"}, {"version", "-h"}, {"--help", "version"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Print version information\n\nUsage:\n  quorvell version [flags]\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Global Flags:\n"), std::string::npos);
    // Fewer blanks than in the root help, where the same flag shares its column with longer ones
    // such as "--nsec-file string".
    EXPECT_NE(r.out.find("  -h, --help   help for version\n"), std::string::npos) << r.out;
  }
  auto skill = run({"skill", "--help"});
  EXPECT_NE(skill.out.find("Outputs a SKILL.md-formatted document describing how to use the quorvell CLI for AI "
                           "roundtable conversations."),
            std::string::npos);
}

// Help is shown even when the configuration is broken, since nothing is loaded.
TEST_F(RootCommand, HelpNeedsNoConfiguration) {
  // skill is used below because a plain run of it loads this file and would fail; version would
  // succeed either way and prove nothing.
  file("home/.config/quorvell/config.yaml", "relay: [broken\n");
  EXPECT_EQ(run({"skill", "--help"}).status, 0);
  EXPECT_EQ(run({"help", "skill"}).status, 0);
}

TEST_F(RootCommand, CommandLineErrorsAreReportedTwiceWithoutUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"frobnicate"}, "Error: unknown command \"frobnicate\" for \"quorvell\"\nRun 'quorvell --help' for usage.\n"
                       "Error: unknown command \"frobnicate\" for \"quorvell\"\n"},
      {{"--relay", "ws://x", "sesions"}, "Error: unknown command \"sesions\" for \"quorvell\"\n"
                                         "Run 'quorvell --help' for usage.\nError: unknown command \"sesions\" for \"quorvell\"\n"},
      {{"completion", "tcsh"}, "Error: unknown command \"tcsh\" for \"quorvell completion\"\n"
                               "Run 'quorvell completion --help' for usage.\n"
                               "Error: unknown command \"tcsh\" for \"quorvell completion\"\n"},
      {{"version", "--bogus"}, Twice("unknown flag: --bogus")},
      {{"--bogus=1", "version"}, Twice("unknown flag: --bogus")},
      {{"version", "-x"}, Twice("unknown shorthand flag: 'x' in -x")},
      {{"version", "--verbose=maybe"}, Twice("invalid argument \"maybe\" for \"--verbose\" flag: invalid syntax")},
      {{"version", "--relay"}, Twice("flag needs an argument: --relay")},
      {{"version", "--verbose", "--output"}, Twice("flag needs an argument: --output")},
      {{"--relay"}, Twice("flag needs an argument: --relay")},
      {{"help", "nope"}, Twice("unknown help topic \"nope\"")},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(RootCommand, PersistentFlagsWorkBeforeAndAfterTheCommand) {
  auto before = run({"--output", "json", "version"});
  auto after = run({"version", "--output=json"});
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(before.out, after.out);
  // Equal outputs alone would also come from ignoring the flag in both places; the brace shows
  // that JSON was really chosen.
  EXPECT_EQ(before.out.front(), '{');
  // The last value given wins; extra positional arguments are ignored.
  auto last = run({"version", "--output=json", "--output", "text", "extra", "args"});
  EXPECT_EQ(last.status, 0);
  // The text form of version goes to standard error, so an empty standard output means that "text"
  // won over the earlier "json".
  EXPECT_EQ(last.out, "");
  EXPECT_EQ(last.err.rfind("quorvell ", 0), 0u);
}

// `skill` checks the relay value and names it in its error, so each case shows
// the value that reached the configuration store.
TEST_F(RootCommand, StringFlagsTakeTheNextArgumentWhateverItBeginsWith) {
  // With "--relay skill skill" the first word is the value and the second the command. In
  // "--relay=--" the dashes belong to the value and do not end the flags.
  struct Case {
    std::vector<std::string> args;
    std::string relay;
  } cases[] = {
      {{"skill", "--relay", "- item"}, "- item"},
      {{"skill", "--relay", "-1 °C"}, "-1 °C"},
      {{"skill", "--relay", "-x"}, "-x"},
      {{"skill", "--relay", "-"}, "-"},
      {{"skill", "--relay", "-h"}, "-h"},
      {{"skill", "--relay", "--help"}, "--help"},
      {{"skill", "--relay", "--verbose"}, "--verbose"},
      {{"skill", "--relay", "--bogus"}, "--bogus"},
      {{"skill", "--relay", "--"}, "--"},
      {{"skill", "--relay", "--relay"}, "--relay"},
      {{"--relay", "-1", "skill"}, "-1"},
      {{"--relay", "skill", "skill"}, "skill"},
      {{"skill", "--relay=-1 °C"}, "-1 °C"},
      {{"skill", "--relay=--", "extra"}, "--"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    std::string label;
    // The label joins all arguments, as most cases begin with the same word.
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    // Status 1 matters for "-h" and "--help": read as flags they would print help and end with 0.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, Twice("relay URL must start with wss:// or ws://, got \"" + c.relay + "\""));
    EXPECT_EQ(r.out, "");
  }
}

// An empty value is a value: the argument after it stays a positional one,
// and so does everything after "--".
TEST_F(RootCommand, EmptyValuesAndArgumentsAfterTheTerminator) {
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"skill", "--relay=", "ftp://not-a-value"},
           {"skill", "--relay", "", "ftp://not-a-value"},
           {"skill", "--", "--relay", "ftp://not-a-value"},
           {"skill", "--", "--bogus"},
       }) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args[1] << " " << args[2] << ": " << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// Help names what each flag takes: nothing for a bool, a duration for a wait.
TEST_F(RootCommand, HelpNamesTheKindOfEachFlag) {
  auto watch = run({"watch", "--help"});
  EXPECT_EQ(watch.status, 0);
  EXPECT_NE(watch.out.find("Flags:\n"
                           "      --give-up-after duration   end with an error when the relay stays unreachable this "
                           "long (e.g. 90s, 5m); 0 never (default 0)\n"
                           "  -h, --help                     help for watch\n"
                           "      --session string           naddr of the session to watch (required)\n\n"),
            std::string::npos)
      << watch.out;
  auto read = run({"read", "--help"});
  EXPECT_NE(read.out.find("      --raw              show raw markdown content\n"), std::string::npos) << read.out;
}

// Checks only that these spellings are accepted, not which value results; "maybe" is refused in
// the table of command-line errors above.
TEST_F(RootCommand, BoolFlagsTakeOptionalValues) {
  for (const char* v : {"--verbose", "--verbose=true", "--verbose=false", "--verbose=1", "--verbose=F"}) {
    auto r = run({"skill", v});
    EXPECT_EQ(r.status, 0) << v << r.err;
  }
}

}  // namespace
