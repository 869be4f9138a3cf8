#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/duration.hpp"
#include "cli/root.hpp"
#include "support/run.hpp"

namespace {

using quorvell::cli::Command;
using quorvell::cli::Execute;
using quorvell::cli::FlagKind;
using quorvell::cli::Invocation;

// Standard output and error of this process, sent to files for one scope.
class Capture {
 public:
  // Flushing first sends text that is still buffered to the old destination. The duplicates taken
  // next are the only way back to the original streams. The directory is held by reference and
  // must outlive this object.
  explicit Capture(const qvtest::TempDir& tmp) : tmp_(tmp) {
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = dup(1);
    err_ = dup(2);
    redirect(1, tmp.path() + "/out");
    redirect(2, tmp.path() + "/err");
  }
  ~Capture() { restore(); }
  // Safe to call repeatedly: out(), err() and the destructor all come here, and -1 in out_ marks
  // the work as done. The flush must come before dup2, or buffered output would go to the original
  // streams instead of the files.
  void restore() {
    if (out_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out_, 1);
    dup2(err_, 2);
    close(out_);
    close(err_);
    out_ = err_ = -1;
  }
  // Ends the capture of both streams before reading, so the file is complete and later test
  // messages are visible again.
  std::string out() {
    restore();
    return qvtest::ReadFile(tmp_.path() + "/out");
  }
  std::string err() {
    restore();
    return qvtest::ReadFile(tmp_.path() + "/err");
  }

 private:
  static void redirect(int fd, const std::string& path) {
    // O_TRUNC lets a second capture in the same directory start with empty files.
    int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(f, fd);
    close(f);
  }
  const qvtest::TempDir& tmp_;
  int out_ = -1, err_ = -1;
};

// A command table like the program's, with commands of the shape later
// commands take: required flags, a synchronous and a coroutine action.
struct Table {
  Command root;
  std::vector<std::string> ran;

  Table() {
    root.name = "quorvell";
    root.shortHelp = "root";
    root.flags = {{.name = "config", .help = "config file path"},
                  {.name = "nsec-file", .help = "path to file containing nsec"},
                  {.name = "relay", .help = "relay WebSocket URL", .defaultValue = "wss://default.example"},
                  {.name = "verbose", .help = "enable verbose output", .kind = FlagKind::Bool, .defaultValue = "false"},
                  {.name = "output", .help = "output format (text|json)", .defaultValue = "text"}};
    Command topic;
    topic.name = "topic";
    topic.shortHelp = "Post a new topic to a session";
    topic.flags = {{.name = "session", .help = "naddr of the session anchor (required)", .required = true},
                   {.name = "title", .help = "topic title (required)", .required = true},
                   {.name = "slug", .help = "URL slug"}};
    topic.run = [this](Invocation& inv) -> base::Result<void> {
      ran.push_back("topic " + inv.flag("session") + " " + inv.flag("title") + " relay=" + inv.store().GetString("relay"));
      inv.print("Topic created\n");
      return {};
    };
    Command watch;
    watch.name = "watch";
    watch.shortHelp = "Watch a session for new posts";
    watch.flags = {{.name = "session", .help = "naddr of the session to watch (required)", .required = true},
                   {.name = "give-up-after", .help = "how long to retry", .kind = FlagKind::Duration}};
    watch.runAsync = [this](Invocation& inv) -> boost::asio::awaitable<base::Result<void>> {
      auto ex = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
      ran.push_back("watch " + inv.flag("session"));
      if (inv.flag("session") == "bad") co_return base::Fail("decoding session naddr: invalid");
      co_return base::Result<void>{};
    };
    // Traits come from the table, not from names: "version" here runs the
    // start-up hook and "draft" skips it.
    Command version;
    version.name = "version";
    version.shortHelp = "Runs the start-up hook despite its name";
    version.run = [this](Invocation&) -> base::Result<void> {
      ran.push_back("version");
      return {};
    };
    Command draft;
    draft.name = "draft";
    draft.shortHelp = "Needs no configuration";
    draft.skipsStartup = true;
    draft.run = [this](Invocation&) -> base::Result<void> {
      ran.push_back("draft");
      return {};
    };
    // Flags of the other kinds: a wait and a flag that may be given again.
    Command wait;
    wait.name = "wait";
    wait.shortHelp = "Waits";
    wait.skipsStartup = true;
    wait.flags = {{.name = "after", .help = "how long", .kind = FlagKind::Duration, .defaultValue = "0"},
                  {.name = "tag", .help = "a tag; again for more", .repeatable = true},
                  {.name = "note", .help = "the last one counts"}};
    wait.run = [this](Invocation& inv) -> base::Result<void> {
      auto after = inv.duration("after");
      if (!after) return tl::unexpected(after.error());
      std::string tags;
      for (const auto& t : inv.values("tag")) tags += "[" + t + "]";
      ran.push_back("wait " + base::FormatDuration(*after) + " tags=" + tags + " flag=" + inv.flag("tag") +
                    " note=" + inv.flag("note"));
      return {};
    };
    root.subcommands = {topic, watch, version, draft, wait};
  }
};

class ExecuteTest : public ::testing::Test {
 protected:
  qvtest::TempDir tmp;
  Table table;
  toolkit::Store store;
  void SetUp() override {
    setenv("HOME", tmp.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    for (const char* v : {"QUORVELL_RELAY", "QUORVELL_NSEC_FILE", "QUORVELL_OUTPUT", "QUORVELL_VERBOSE"}) unsetenv(v);
  }
  // One run of the table with a store of its own, and what it wrote on
  // standard error.
  struct Ran {
    base::Result<void> result;
    std::string err;
  };
  Ran runFresh(const std::vector<std::string>& args) {
    table.ran.clear();
    toolkit::Store fresh;
    Capture cap(tmp);
    auto r = Execute(table.root, args, fresh);
    return {r, cap.err()};
  }
};

TEST_F(ExecuteTest, MissingRequiredFlagsAreNamedInOneMessage) {
  Capture cap(tmp);
  auto r = Execute(table.root, {"topic"}, store);
  ASSERT_FALSE(r);
  // Both missing flags appear in one message, in the order of the table.
  EXPECT_EQ(r.error().message(), "required flag(s) \"session\", \"title\" not set");
  EXPECT_EQ(cap.err(), "Error: required flag(s) \"session\", \"title\" not set\n");
  EXPECT_TRUE(table.ran.empty());
}

TEST_F(ExecuteTest, ConfigurationIsCheckedBeforeRequiredFlags) {
  // The list is never closed, so the file cannot be parsed. The required flags are missing as
  // well, and the error returned shows which check comes first.
  std::string cfg = tmp.write("c.yaml", "relay: [\n");
  Capture cap(tmp);
  auto r = Execute(table.root, {"topic", "--config", cfg}, store);
  ASSERT_FALSE(r);
  // Only the start is compared, which leaves the wording of the YAML parser's own message open.
  EXPECT_TRUE(r.error().hasPrefix("loading config: parsing " + cfg)) << r.error().message();
}

TEST_F(ExecuteTest, RequiredFlagSetToEmptyCounts) {
  Capture cap(tmp);
  auto r = Execute(table.root, {"topic", "--session=", "--title", "T"}, store);
  ASSERT_TRUE(r) << r.error().message();
  // The two spaces surround the empty session value. The relay differs from the default in Table,
  // so that default is not the one the store returns.
  EXPECT_EQ(table.ran, std::vector<std::string>{"topic  T relay=wss://relay.mirrowen.org"});
  // Text from Invocation::print arrives on standard error.
  EXPECT_EQ(cap.err(), "Topic created\n");
}

TEST_F(ExecuteTest, CommandsReadTheRelayKeyThroughTheStore) {
  setenv("QUORVELL_RELAY", "ws://env.example", 1);
  Capture cap(tmp);
  ASSERT_TRUE(Execute(table.root, {"topic", "--session", "s", "--title", "T"}, store));
  unsetenv("QUORVELL_RELAY");
  EXPECT_EQ(table.ran, std::vector<std::string>{"topic s T relay=ws://env.example"});
}

TEST_F(ExecuteTest, HelpWinsOverMissingRequiredFlags) {
  Capture cap(tmp);
  ASSERT_TRUE(Execute(table.root, {"topic", "--help"}, store));
  // Requested help goes to standard output, unlike the error messages.
  std::string out = cap.out();
  EXPECT_NE(out.find("      --session string   naddr of the session anchor (required)\n"), std::string::npos) << out;
  EXPECT_TRUE(table.ran.empty());
}

TEST_F(ExecuteTest, CoroutineCommandsRunToCompletion) {
  {
    // This capture has its own scope because both would write to the same two files; it must be
    // over before the next one begins.
    Capture cap(tmp);
    ASSERT_TRUE(Execute(table.root, {"watch", "--session", "naddr1x"}, store));
  }
  Capture cap(tmp);
  auto r = Execute(table.root, {"watch", "--session", "bad"}, store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decoding session naddr: invalid");
  EXPECT_EQ(cap.err(), "Error: decoding session naddr: invalid\n");
  EXPECT_EQ(table.ran, (std::vector<std::string>{"watch naddr1x", "watch bad"}));
}

// Markdown lists and negative numbers are values, and so is anything else
// that follows a string flag given without "=".
TEST_F(ExecuteTest, StringFlagValuesMayBeginWithADash) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;
  } cases[] = {
      {{"topic", "--session", "- item", "--title", "-1 °C"}, "topic - item -1 °C"},
      {{"topic", "--title", "--session", "--session", "--title"}, "topic --title --session"},
      {{"topic", "--session", "-", "--title", "--"}, "topic - --"},
      {{"topic", "--session", "s", "--title", "T", "--", "--title", "--bogus"}, "topic s T"},
      {{"topic", "--session=-s", "--title=--title=x"}, "topic -s --title=x"},
      {{"topic", "--session", "s", "--title=", "positional"}, "topic s "},
      {{"topic", "--session", "s", "--title", "", "--slug", "-h"}, "topic s "},
  };
  for (const auto& c : cases) {
    auto [r, err] = runFresh(c.args);
    ASSERT_TRUE(r) << c.args[2] << ": " << r.error().message();
    EXPECT_EQ(table.ran, std::vector<std::string>{c.ran + " relay=wss://relay.mirrowen.org"}) << c.args[2];
    EXPECT_EQ(err, "Topic created\n");
  }
}

TEST_F(ExecuteTest, StartupHookFollowsTheCommandTable) {
  std::string cfg = tmp.write("c.yaml", "relay: [\n");
  {
    // The command named "version" fails on the broken file, while "draft" succeeds with the same
    // file because its table entry skips start-up.
    Capture cap(tmp);
    auto r = Execute(table.root, {"version", "--config", cfg}, store);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().hasPrefix("loading config: parsing " + cfg)) << r.error().message();
  }
  Capture cap(tmp);
  ASSERT_TRUE(Execute(table.root, {"draft", "--config", cfg}, store));
  EXPECT_EQ(table.ran, std::vector<std::string>{"draft"});
}

TEST_F(ExecuteTest, SubcommandFlagsAreUnknownBeforeTheCommand) {
  Capture cap(tmp);
  // Before the command name only the root's flags are known, and --title belongs to topic.
  auto r = Execute(table.root, {"--title", "T", "topic"}, store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown flag: --title");
}

// A duration is read as one when the line is scanned; a repeatable flag
// keeps each value in order, any other flag the last one.
TEST_F(ExecuteTest, DurationAndRepeatableFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;  // "" when the line is refused with err
    std::string err;
  } cases[] = {
      {{"wait"}, "wait 0s tags= flag= note=", ""},
      {{"wait", "--after", "1m30s", "--tag", "a", "--tag=b,c", "--note", "x", "--note=y"},
       "wait 1m30s tags=[a][b,c] flag=a,b,c note=y", ""},
      {{"wait", "--after=250ms", "--after", "0", "--tag", ""}, "wait 0s tags=[] flag= note=", ""},
      {{"wait", "--after", "soon"}, "", "invalid argument \"soon\" for \"--after\" flag: invalid duration \"soon\""},
      {{"wait", "--after", "30"}, "", "invalid argument \"30\" for \"--after\" flag: missing unit in duration \"30\""},
      {{"wait", "--after=-1s"}, "",
       "invalid argument \"-1s\" for \"--after\" flag: a duration of zero or more is needed"},
      {{"wait", "--after=", "--tag", "a"}, "", "invalid argument \"\" for \"--after\" flag: invalid duration \"\""},
      {{"wait", "--after"}, "", "flag needs an argument: --after"},
  };
  for (const auto& c : cases) {
    auto [r, err] = runFresh(c.args);
    SCOPED_TRACE(c.args.back());
    if (c.ran.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_EQ(err, "Error: " + c.err + "\n");
      EXPECT_TRUE(table.ran.empty());
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(table.ran, std::vector<std::string>{c.ran});
    }
  }
}

// A bad value is a mistake of the command line: it is reported before the
// configuration is loaded and before required flags are missed.
TEST_F(ExecuteTest, BadFlagValuesComeBeforeConfigurationAndRequiredFlags) {
  std::string cfg = tmp.write("c.yaml", "relay: [\n");
  Capture cap(tmp);
  auto r = Execute(table.root, {"watch", "--config", cfg, "--give-up-after", "soon"}, store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid argument \"soon\" for \"--give-up-after\" flag: invalid duration \"soon\"");
  EXPECT_TRUE(table.ran.empty());
}

}  // namespace
