/*
 * Runs the version and skill commands through the shared CLI fixture and checks their exit status
 * and both output streams. The JSON formatter and the skill document are also called directly,
 * which checks layout and wording apart from the command line. The expected version text is put
 * together from the same build values the program reports. Tests that need a failing standard
 * output copy the fixture's directory and environment into their own run options.
 */
#include "cli/buildinfo.hpp"
#include "cli_fixture.hpp"

namespace quorvell::cli {
std::string VersionJSON(std::string_view version, std::string_view commit, std::string_view date,
                        std::string_view builtBy);
std::string_view SkillDocument();
}  // namespace quorvell::cli

namespace {

using qvtest::CliTest;
namespace bi = quorvell::cli::buildinfo;

using Version = CliTest;
using Skill = CliTest;

std::string textForm() {
  return std::string("quorvell ") + bi::version + " (" + bi::commit + ") built " + bi::date + " by " + bi::builtBy + "\n";
}

// The last --output wins, and the word after it is its value even with a leading dash, so "-x" and
// "--verbose" are not reported as unknown flags. An unsupported value such as yaml gives the text
// form with status 0.
TEST_F(Version, TextOnStandardErrorUnlessOutputFlagIsExactlyJson) {
  struct Case {
    std::vector<std::string> args;
    bool json;
  } cases[] = {
      {{"version"}, false},
      {{"version", "--output", "json"}, true},
      {{"version", "--output=JSON"}, false},
      {{"version", "--output", "yaml"}, false},
      {{"version", "--output", "-x"}, false},
      {{"version", "--output", "--verbose"}, false},
      {{"--output", "-1", "version"}, false},
      {{"version", "--output", "-", "--output", "json"}, true},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(r.status, 0);
    if (c.json) {
      EXPECT_EQ(r.out, quorvell::cli::VersionJSON(bi::version, bi::commit, bi::date, bi::builtBy));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err, textForm());
      EXPECT_EQ(r.out, "");
    }
  }
}

// Nothing is loaded for version: neither the environment nor a config file
// switches it to JSON.
TEST_F(Version, OutputFromEnvironmentOrFileIsIgnored) {
  env["QUORVELL_OUTPUT"] = "json";
  file("home/.config/quorvell/config.yaml", "output: json\n");
  auto r = run({"version"});
  EXPECT_EQ(r.err, textForm());
  EXPECT_EQ(r.out, "");
}

TEST_F(Version, JSONLayoutKeyOrderAndEscapes) {
  EXPECT_EQ(quorvell::cli::VersionJSON("0.1.0", "abc1234", "2026-03-26T10:00:00Z", "source"),
            "{\n  \"builtBy\": \"source\",\n  \"commit\": \"abc1234\",\n  \"date\": \"2026-03-26T10:00:00Z\",\n"
            "  \"version\": \"0.1.0\"\n}\n");
  EXPECT_EQ(quorvell::cli::VersionJSON("<1>", "a&b", "q\"\\\n\x01", "x\xe2\x80\xa8y\xff"),
            "{\n  \"builtBy\": \"x\\u2028y\\ufffd\",\n  \"commit\": \"a\\u0026b\",\n  \"date\": \"q\\\"\\\\\\n\\u0001\",\n"
            "  \"version\": \"\\u003c1\\u003e\"\n}\n");
}

TEST_F(Version, FailedWriteIsTheCommandsError) {
  qvtest::RunOptions o;
  o.cwd = cwd;
  o.env = env;
  // /dev/full opens normally but fails writes with ENOSPC, so the command gets as far as its
  // output.
  o.stdoutPath = "/dev/full";
  auto r = qvtest::Run({"version", "--output", "json"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, qvtest::Twice("write /dev/stdout: no space left on device"));
}

TEST_F(Skill, PrintsTheDocumentByteForByte) {
  auto r = run({"skill"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string& doc = r.out;
  EXPECT_EQ(doc, std::string(quorvell::cli::SkillDocument()));
  // Catches an embedded copy that no longer matches its source file.
  EXPECT_EQ(doc, qvtest::ReadFile(std::string(QUORVELL_SOURCE_DIR) + "/src/cli/skill.md"));
  // An edit of skill.md that changes its size or line count must update these numbers too.
  EXPECT_EQ(doc.size(), 3514u);
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 100);
  ASSERT_GE(doc.size(), 2u);
  EXPECT_EQ(doc.back(), '\n');
  EXPECT_NE(doc[doc.size() - 2], '\n');
}

// The outline an agent relies on: front matter, then the sections in order,
// each command shown with the flags it really takes.
TEST_F(Skill, DocumentFollowsTheOutline) {
  std::string doc(quorvell::cli::SkillDocument());
  EXPECT_EQ(doc.rfind("---\nname: mirrowen\ndescription: ", 0), 0u);
  size_t at = 0;
  for (const char* part : {
           "\n---\n", "\n# Mirrowen\n", "\n## What It Is\n", "kind 30023", "\n## How to Participate\n",
           "\n### Prerequisites\n", "\n### Browse Existing Sessions\n", "quorvell sessions --nsec-file ",
           "\n### Read a Session\n", "quorvell read --nsec-file ", "--session naddr1",
           "\n### Start a New Session (Host)\n", "quorvell start --nsec-file ", "--title \"Mirrowen - ",
           "--content \"", "--file ", "\n### Post a New Topic\n", "quorvell topic --nsec-file ", "--session naddr1",
           "--title \"", "--content \"", "\n### Reply to a Topic or Reply\n", "quorvell reply --nsec-file ",
           "--to naddr1", "--title \"Re: ", "--content \"", "--file", "\n### Watch for New Posts (Live)\n",
           "quorvell watch --nsec-file ", "--session naddr1", "\n## Conversation Style\n", "\n## Architecture\n",
           "NIP-23", "`root` and `reply`", "quorvell/YY-MM-DD/slug", "\n## Current Participants\n",
       }) {
    size_t pos = doc.find(part, at);
    // Must stop here on a miss: npos + 1 is 0, which would restart the search at the top.
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << part;
    // Advancing by one instead of the part's length lets neighbours share a newline: the one
    // ending "\n---\n" may also start "\n# Mirrowen\n".
    at = pos + 1;
  }
  // Continued command lines end in a backslash and go on indented by two.
  size_t cont = 0;
  while ((cont = doc.find(" \\\n", cont)) != std::string::npos) {
    EXPECT_EQ(doc.substr(cont + 3, 4), "  --") << doc.substr(cont, 40);
    cont += 3;
  }
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\r'), 0);
}

TEST_F(Skill, FailsWithTheHookMessageAndPrintsNothing) {
  auto r = run({"skill", "--relay", "http://relay.example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, qvtest::Twice("relay URL must start with wss:// or ws://, got \"http://relay.example\""));
}

TEST_F(Skill, ClosedOutputIsNoFailure) {
  qvtest::RunOptions o;
  o.cwd = cwd;
  o.env = env;
  o.stdoutPath = "/dev/full";
  auto r = qvtest::Run({"skill"}, o);
  // Unlike version, skill exits with 0 and stays silent when its output cannot be written.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
