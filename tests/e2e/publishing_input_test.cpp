// What the publishing commands take in before they publish: the content
// (inline, file, standard input), the session date, the key file and the
// required flags, each refused with its message and at the right moment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publishing_fixture.hpp"

namespace {

using pubtest::Guest;
using pubtest::Host;
using pubtest::PublishingTest;

using PublishingInput = PublishingTest;

std::string twice(const std::string& msg) { return "Error: " + msg + "\nError: " + msg + "\n"; }

// Sources of content, one session date each so that no case meets another's post.
TEST_F(PublishingInput, ContentComesInlineFromAFileOrFromAPipe) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  tmp.write("cwd/notes.md", "\n\n  # Notes\n\nA body.\n\n");
  tmp.write("cwd/drafts/a.md", "drafted\n");
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::optional<std::string> stdinText;
    std::string want;
  } cases[] = {
      {"inline markdown list", {"--content", "- first point\n- second point"}, std::nullopt,
       "- first point\n- second point"},
      {"inline kept as typed", {"--content", "  spaced  "}, std::nullopt, "  spaced  "},
      {"file, trimmed", {"--file", "notes.md"}, std::nullopt, "# Notes\n\nA body."},
      {"file path cleaned", {"--file", "./drafts//a.md"}, std::nullopt, "drafted"},
      {"inline wins, file not opened", {"--content", "inline", "--file", "missing.md"}, std::nullopt, "inline"},
      {"file wins over stdin", {"--file", "notes.md"}, std::string("piped"), "# Notes\n\nA body."},
      {"pipe, trimmed", {}, std::string("\n piped words \n"), "piped words"},
  };
  int day = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char date[16];
    std::snprintf(date, sizeof date, "2026-04-%02d", day);
    std::string dtag = "quorvell/26-04-" + std::string(date + 8) + "/opening-remarks";
    ++day;
    std::vector<std::string> args{"start", "--title", c.name, "--date", date};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Input in;
    in.stdinText = c.stdinText;
    auto r = runAs(Host(), relay.url(), args, in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(pubtest::PrintedNaddr(r.err, "Session created: "), "") << r.err;
    auto stored = pubtest::StoredAt(relay.url(), Host(), dtag);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Content, c.want);
  }
}

// Content that cannot be used is refused before the key file is read (none
// is configured here) and before any connection.
TEST_F(PublishingInput, UnusableContentIsRefusedBeforeAnythingElse) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  tmp.write("cwd/blank.md", " \n\t\n");
  tmp.write("cwd/bad.md", "caf\xc3 au lait");
  const std::string noContent = "no content provided (use --content, --file, or pipe via stdin)";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    Input in;
    std::string want;
  } cases[] = {
      {"terminal on stdin", {}, {std::nullopt, true}, noContent},
      {"null device on stdin", {}, {}, noContent},
      {"empty pipe", {}, {std::string(""), false}, "stdin content is empty"},
      {"blank pipe", {}, {std::string(" \n\t "), false}, "stdin content is empty"},
      {"missing file", {"--file", "missing.md"}, {}, "reading content file \"missing.md\": No such file or directory"},
      {"blank file", {"--file", "blank.md"}, {}, "content file \"blank.md\" is empty"},
      {"invalid UTF-8 inline", {"--content", "caf\xc3 au lait"}, {}, "content is not valid UTF-8"},
      {"invalid UTF-8 file", {"--file", "bad.md"}, {}, "content file \"bad.md\" is not valid UTF-8"},
      {"invalid UTF-8 pipe", {}, {std::string("\xff\xfe"), false}, "stdin content is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"start", "--title", "T", "--relay", relay.url()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args, c.in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, twice(c.want));
  }
  // topic and reply too, though their session and target are no naddr at all.
  for (std::string cmd : {"topic --session", "reply --to"}) {
    auto space = cmd.find(' ');
    auto r = run({cmd.substr(0, space), cmd.substr(space + 1), "nonsense", "--title", "T", "--relay", relay.url()},
                 {std::nullopt, true});
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_EQ(r.err, twice(noContent)) << cmd;
  }
  // Our own look at the relay is the one connection it saw.
  EXPECT_TRUE(pubtest::Stored(relay.url()).empty());
  EXPECT_TRUE(relay.waitForLine("DISCONNECT"));
  int connections = 0;
  for (const auto& l : relay.lines()) connections += l.rfind("DISCONNECT", 0) == 0;
  EXPECT_EQ(connections, 1);
}

TEST_F(PublishingInput, SessionDateMustBeARealYearMonthDay) {
  // No key file and no relay: the date is refused first.
  for (std::string date : {"2026-3-26", "2026-03-6", "2026-02-30", "2025-02-29", "2026-13-01", "2026-00-10",
                           "26-03-26", "2026/03/26", "2026-03-26x", " 2026-03-26", "２０２６-03-26"}) {
    auto r = run({"start", "--title", "T", "--content", "x", "--date", date, "--relay", "ws://127.0.0.1:1"});
    EXPECT_EQ(r.status, 1) << date;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, twice("invalid date \"" + date + "\": use YYYY-MM-DD format")) << date;
  }
}

TEST_F(PublishingInput, RequiredFlagsAreNamedByTheParser) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"start", "--content", "x"}, "required flag(s) \"title\" not set"},
      {{"topic", "--content", "x"}, "required flag(s) \"session\", \"title\" not set"},
      {{"topic", "--title", "T"}, "required flag(s) \"session\" not set"},
      {{"reply", "--content", "x"}, "required flag(s) \"to\" not set"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.want;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, twice(c.want));
  }
}

// A key that is missing or no private key: the error, and no EVENT. A key
// file holding an npub is found out only when the key is first needed, after
// the session or target was fetched.
TEST_F(PublishingInput, KeysThatCannotSignPublishNothing) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  const std::string url = relay.url();
  auto anchorD = std::string("quorvell/26-03-26/opening-remarks");
  auto anchor = pubtest::Post(Host(), nostr::Tags{{"d", anchorD}, {"title", "S"}, {"t", "mirrowen"}}, "s");
  pubtest::Seed(url, {anchor});
  const std::string anchorNaddr = *nostr::nip19::EncodeEntity(Host().pubkey, 30023, anchorD, {});
  const std::string missing = tmp.path() + "/keys/none.nsec";
  const std::string npubFile =
      tmp.write("keys/npub.nsec", *nostr::nip19::EncodePublicKey(Guest().pubkey) + "\n", 0600);
  const std::vector<std::vector<std::string>> commands = {
      {"start", "--title", "T", "--content", "x", "--date", "2026-05-01"},
      {"topic", "--session", anchorNaddr, "--title", "T", "--content", "x"},
      {"reply", "--to", anchorNaddr, "--content", "x"},
  };
  struct Key {
    const char* name;
    std::vector<std::string> flags;
    std::string want;
  } keys[] = {
      {"none configured", {}, "--nsec-file is required"},
      {"missing file", {"--nsec-file", missing},
       "nsec file \"" + missing + "\": stat " + missing + ": no such file or directory"},
      {"npub in the file", {"--nsec-file", npubFile}, "decoding nsec: invalid nsec"},
  };
  for (const auto& k : keys) {
    for (const auto& cmd : commands) {
      SCOPED_TRACE(std::string(k.name) + ", " + cmd[0]);
      std::vector<std::string> args = cmd;
      args.insert(args.end(), {"--relay", url});
      args.insert(args.end(), k.flags.begin(), k.flags.end());
      auto r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, twice(k.want));
    }
  }
  EXPECT_EQ(pubtest::Stored(url).size(), 1u);
  EXPECT_EQ(pubtest::EventsSent(relay).size(), 1u) << "only the seeded anchor";
  // The npub runs connected, and closed their connections as usual.
  int closed = 0;
  EXPECT_TRUE(relay.waitForLine([&](const std::string& l) {
    closed += l == "DISCONNECT 1000";
    return closed >= 1 + 3;
  }));
}

}  // namespace
