// --output json as a script meets it: the built program against the real
// relay, its standard output parsed as JSON and each value checked against
// what the relay stored; failures as one error object on standard output.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "nostr/nip19/nip19.hpp"
#include "e2e/user_fixtures.hpp"
#include "publishing_fixture.hpp"
#include "roundtable/tags.hpp"
#include "support/child.hpp"
#include "support/json_doc.hpp"

namespace {

using namespace std::chrono_literals;
using pubtest::Address;
using pubtest::Author;
using pubtest::Guest;
using pubtest::Hashtags;
using pubtest::Host;
using pubtest::OtherHost;
using qvtest::JArr;
using qvtest::JAt;
using qvtest::JInt;
using qvtest::JIsNull;
using qvtest::JKeys;
using qvtest::JSONDoc;
using qvtest::JStr;

// The longest that each wait in the watch test may take; a wait ends as soon as its line or the
// exit arrives.
constexpr auto kBound = 10s;

std::string npubOf(const Author& a) { return *nostr::nip19::EncodePublicKey(a.pubkey); }

// A post signed by `by` at a given second.
nostr::Event postAt(const Author& by, nostr::Tags tags, std::string content, nostr::Timestamp at) {
  nostr::Event ev = pubtest::Post(by, std::move(tags), std::move(content));
  ev.CreatedAt = at;
  // The ID and signature cover the creation time, so the event must be signed after CreatedAt is
  // set. EXPECT is used because ASSERT cannot return from a function with a result.
  EXPECT_TRUE(ev.Sign(by.secret));
  return ev;
}

// Takes its own tags by value and appends the shared ones, so a post's specific tags come first
// and the caller's list stays unchanged.
nostr::Tags with(nostr::Tags own, const nostr::Tags& more) {
  own.insert(own.end(), more.begin(), more.end());
  return own;
}

// Where the output setting comes from in a run.
enum class Source { Flag, Environment, ConfigFile };

class JSONOutputE2E : public pubtest::PublishingTest {
 protected:
  // quorvell <args> --relay <url> --nsec-file <key of `by`>, with output set
  // to json from `source`, in a zone east of UTC so that dates given in UTC
  // show that they are.
  qvtest::RunResult runJSON(const Author& by, const std::string& url, std::vector<std::string> args, Source source) {
    // Exactly one of the three branches below applies, so a run that prints JSON proves that its
    // source works without help from the other two.
    std::map<std::string, std::string> env;
    if (source == Source::Flag) args.insert(args.end(), {"--output", "json"});
    if (source == Source::Environment) env["QUORVELL_OUTPUT"] = "json";
    if (source == Source::ConfigFile) args.insert(args.end(), {"--config", tmp.write("json.yaml", "output: json\n")});
    // Appended after the command's own arguments, so callers must not pass these two flags
    // themselves.
    args.insert(args.end(), {"--relay", url, "--nsec-file", keyFile(by)});
    return runWith(args, env);
  }

  qvtest::RunResult runWith(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv) {
    qvtest::RunOptions o;
    o.cwd = cwd;
    // POSIX zone offsets count westward, so "<+05>-5" is five hours ahead of UTC. A time wrongly
    // given in local form would show 15:00 instead of 10:00.
    o.env = {{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"TZ", "<+05>-5"}};
    // Applied last, so a case can replace one of the defaults above as well as add to them.
    for (const auto& [k, v] : extraEnv) o.env[k] = v;
    return qvtest::Run(args, o);
  }
};

// The naddr names the post at its address with the relay as its only hint.
void expectNaddr(const std::string& naddr, const std::string& pubkey, const std::string& dtag, const std::string& url) {
  // Compares the whole pointer, so a wrong kind, a lost relay hint or an additional one fails as
  // well as a wrong key or d tag.
  EXPECT_EQ(pubtest::Pointer(naddr), (nostr::nip19::EntityPointer{pubkey, 30023, dtag, {url}})) << naddr;
}

// One line on standard output, nothing else.
bool oneLine(const std::string& out) { return !out.empty() && out.find('\n') == out.size() - 1; }

// Publishes an anchor, a topic and a reply in turn, each feeding on the naddr that the previous
// command printed, and compares each report with the post read back from the relay. Each step also
// takes its output setting from a different source.
TEST_F(JSONOutputE2E, PublishingCommandsReportTheNewPostAsTheRelayStoredIt) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  const std::string url = relay.url();
  const std::string anchorD = "quorvell/26-03-26/opening-remarks";
  const std::string topicD = "quorvell/26-03-26/agent-ethics";
  const std::string anchorAddr = Address(Host(), anchorD);
  // The topic's address carries Guest's key and the anchor's carries Host's, because an address
  // belongs to the author of the post and not to the host of the session.
  const std::string topicAddr = Address(Guest(), topicD);

  // "@name" stands for the naddr reported by the step of that name.
  struct Step {
    // The key under which the step's naddr is stored for later steps, and the label in failure
    // messages.
    std::string name;
    const Author* by;
    std::vector<std::string> args;
    Source source;
    std::string role, dtag, title, root, parent;  // "" root/parent: null
  };
  // Only the anchor is given a date. The topic and the reply are still expected under 26-03-26, so
  // they must take their day from the session they belong to. The reply has no title either: it
  // gets "Re: " before the topic's title, and its d tag ends in -1 as the first reply.
  const std::vector<Step> steps = {
      {"anchor", &Host(), {"start", "--title", "Agents", "--content", "Hello.", "--date", "2026-03-26"}, Source::Flag,
       "anchor", anchorD, "Agents", "", ""},
      {"topic", &Guest(), {"topic", "--session", "@anchor", "--title", "Agent Ethics", "--content", "Why?"},
       Source::Environment, "topic", topicD, "Agent Ethics", anchorAddr, ""},
      {"reply", &Host(), {"reply", "--to", "@topic", "--content", "Because."}, Source::ConfigFile, "reply",
       "quorvell/26-03-26/re-agent-ethics-1", "Re: Agent Ethics", anchorAddr, topicAddr},
  };
  // Filled as the steps run, so a step may refer only to earlier ones; an unknown name would
  // silently become an empty argument.
  std::map<std::string, std::string> reported;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> args = s.args;
    for (auto& a : args)
      if (a[0] == '@') a = reported[a.substr(1)];
    auto r = runJSON(*s.by, url, args, s.source);
    // Ends the test on failure, since the following steps need this one's naddr.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(oneLine(r.out)) << r.out;
    JSONDoc doc(r.out);
    ASSERT_EQ(doc.error, simdjson::SUCCESS) << r.out;
    // The lists are compared in order, so adding, dropping or moving a key fails here. Scripts can
    // rely on the same keys for all three roles.
    EXPECT_EQ(JKeys(doc.root),
              (std::vector<std::string>{"role", "naddr", "address", "id", "d_tag", "kind", "title", "author_npub",
                                        "author_pubkey", "created_at", "created_at_rfc3339", "root", "parent"}));

    // Looked up by author and expected d tag, not by the reported values, so that a wrong report
    // cannot confirm itself.
    auto stored = pubtest::StoredAt(url, *s.by, s.dtag);
    ASSERT_TRUE(stored.has_value()) << "the relay holds " << s.dtag;
    EXPECT_EQ(JStr(doc.root, "id"), stored->ID);
    EXPECT_EQ(JInt(doc.root, "created_at"), stored->CreatedAt);
    EXPECT_EQ(JStr(doc.root, "created_at_rfc3339"), qvtest::UTCTimeText(stored->CreatedAt));
    EXPECT_EQ(JStr(doc.root, "role"), s.role);
    EXPECT_EQ(JStr(doc.root, "d_tag"), s.dtag);
    EXPECT_EQ(JInt(doc.root, "kind"), 30023);
    EXPECT_EQ(JStr(doc.root, "title"), s.title);
    EXPECT_EQ(JStr(doc.root, "address"), Address(*s.by, s.dtag));
    EXPECT_EQ(JStr(doc.root, "author_pubkey"), s.by->pubkey);
    EXPECT_EQ(JStr(doc.root, "author_npub"), npubOf(*s.by));
    // A missing link is JSON null, not an empty string or an absent key. The anchor has neither
    // link, the topic has only a root, and the reply has both.
    if (s.root.empty()) EXPECT_TRUE(JIsNull(doc.root, "root")); else EXPECT_EQ(JStr(doc.root, "root"), s.root);
    if (s.parent.empty()) EXPECT_TRUE(JIsNull(doc.root, "parent")); else EXPECT_EQ(JStr(doc.root, "parent"), s.parent);
    std::string naddr = JStr(doc.root, "naddr");
    expectNaddr(naddr, s.by->pubkey, s.dtag, url);
    reported[s.name] = naddr;
  }
}

TEST_F(JSONOutputE2E, SessionsAreAnArrayNewestFirst) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  const std::string url = relay.url();

  // Run before anything is seeded: a relay without sessions gives an empty array and status 0, not
  // an error and not empty output.
  auto empty = runJSON(Guest(), url, {"sessions"}, Source::Flag);
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.err, "");
  JSONDoc none(empty.out);
  ASSERT_EQ(none.error, simdjson::SUCCESS) << empty.out;
  EXPECT_EQ(JArr(none.root).size(), 0u);

  const nostr::Timestamp t0 = 1774519200;  // 2026-03-26T10:00:00Z
  const std::string olderD = "quorvell/26-03-26/opening-remarks", newerD = "quorvell/26-03-27/opening-remarks";
  auto older = postAt(Host(), with({{"d", olderD}, {"title", "Older \"quoted\""}}, Hashtags("26-03-26")), "o", t0);
  // A day and an hour after t0, which is 2026-03-27T11:00:00Z and so falls on the day named in its
  // d tag.
  auto newer = postAt(OtherHost(), with({{"d", newerD}, {"title", "Newer"}}, Hashtags("26-03-27")), "n", t0 + 86400 + 3600);
  // A topic is no session.
  auto topic = postAt(Guest(), with({{"d", "quorvell/26-03-26/t"}, {"title", "T"}, {"a", Address(Host(), olderD), "", "root"}},
                                    Hashtags("26-03-26")),
                      "t", t0 + 7200);
  // The newest session is sent last, so output in the order of arrival would fail the comparison
  // below.
  pubtest::Seed(url, {older, topic, newer});

  auto r = runJSON(Guest(), url, {"sessions"}, Source::Environment);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(oneLine(r.out)) << r.out;
  JSONDoc doc(r.out);
  ASSERT_EQ(doc.error, simdjson::SUCCESS) << r.out;
  auto list = JArr(doc.root);
  // The topic has the same hashtags as the older session, so it is its root link that keeps it out
  // of the list. Stopping on another size also keeps the indexed reads below in range.
  ASSERT_EQ(list.size(), 2u);
  struct Want {
    const nostr::Event* ev;
    const Author* by;
    std::string dtag, title;
  };
  // Listed newest first, in the order the array must have. The pointers refer to the events above,
  // which outlive this list.
  const std::vector<Want> want = {{&newer, &OtherHost(), newerD, "Newer"}, {&older, &Host(), olderD, "Older \"quoted\""}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].dtag);
    auto s = JAt(list, i);
    // Unlike the report of a publishing command, an entry has no role, kind, root or parent.
    EXPECT_EQ(JKeys(s), (std::vector<std::string>{"naddr", "address", "id", "d_tag", "title", "author_npub",
                                                  "author_pubkey", "created_at", "created_at_rfc3339"}));
    EXPECT_EQ(JStr(s, "id"), want[i].ev->ID);
    EXPECT_EQ(JStr(s, "d_tag"), want[i].dtag);
    EXPECT_EQ(JStr(s, "title"), want[i].title);
    EXPECT_EQ(JStr(s, "address"), Address(*want[i].by, want[i].dtag));
    EXPECT_EQ(JStr(s, "author_pubkey"), want[i].by->pubkey);
    EXPECT_EQ(JStr(s, "author_npub"), npubOf(*want[i].by));
    EXPECT_EQ(JInt(s, "created_at"), want[i].ev->CreatedAt);
    EXPECT_EQ(JStr(s, "created_at_rfc3339"), qvtest::UTCTimeText(want[i].ev->CreatedAt));
    expectNaddr(JStr(s, "naddr"), want[i].by->pubkey, want[i].dtag, url);
  }
  // A literal time for the older session, so that an error shared by the program and the
  // UTCTimeText helper would still be noticed.
  EXPECT_EQ(JStr(JAt(list, 1), "created_at_rfc3339"), "2026-03-26T10:00:00Z");
}

// A session of four posts, one reply answering another, with content that
// must be escaped.
struct Thread {
  // The members below are initialised in the order they are declared. The d tags feed the
  // addresses, and these feed the events together with hostile and t0, so the order must be kept.
  std::string anchorD = "quorvell/26-03-26/opening-remarks";
  std::string topicD = "quorvell/26-03-26/t";
  std::string replyD = "quorvell/26-03-26/re-t-1";
  std::string deepD = "quorvell/26-03-26/re-re-t-1-1";
  std::string anchorAddr = Address(Host(), anchorD);
  std::string topicAddr = Address(Guest(), topicD);
  std::string replyAddr = Address(Host(), replyD);
  // Mixes what a JSON writer has to handle: quotes and a backslash, two control characters, a tab,
  // a newline, the separator U+2028, a two-byte letter and a character outside the Basic
  // Multilingual Plane.
  std::string hostile = std::string("say \"hi\" \\ \x01\x1f tab\there\nline\u2028sep caf\u00e9 \U0001F600");
  nostr::Timestamp t0 = 1774519200;
  nostr::Event anchor = postAt(Host(), with({{"d", anchorD}, {"title", "S"}}, Hashtags("26-03-26")), "# Hi", t0);
  nostr::Event topic = postAt(Guest(), with({{"d", topicD}, {"title", "T"}, {"a", anchorAddr, "", "root"}}, Hashtags("26-03-26")),
                              hostile, t0 + 60);
  // Has no title tag, so its title is expected as an empty string and not as null.
  nostr::Event reply =
      postAt(Host(), with({{"d", replyD}, {"a", anchorAddr, "", "root"}, {"a", topicAddr, "", "reply"}}, Hashtags("26-03-26")),
             "r", t0 + 120);
  // Answers the reply and not the topic, so its parent is the reply's address while its root is
  // still the anchor. Its content is empty, which must come out as an empty string.
  nostr::Event deep = postAt(
      Guest(), with({{"d", deepD}, {"title", "Re: Re"}, {"a", anchorAddr, "", "root"}, {"a", replyAddr, "", "reply"}},
                    Hashtags("26-03-26")),
      "", t0 + 180);
};

// Seeds the four posts, reads the session and compares each level of the tree with the event it
// came from, then repeats the run with --raw and expects identical output.
TEST_F(JSONOutputE2E, ReadGivesTheThreadAsATreeWithRawTheSame) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  const std::string url = relay.url();
  Thread t;
  pubtest::Seed(url, {t.anchor, t.topic, t.reply, t.deep});
  const std::string naddr = *nostr::nip19::EncodeEntity(Host().pubkey, 30023, t.anchorD, {url});

  auto r = runJSON(Guest(), url, {"read", "--session", naddr}, Source::Flag);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(oneLine(r.out)) << r.out;
  JSONDoc doc(r.out);
  ASSERT_EQ(doc.error, simdjson::SUCCESS) << r.out;

  struct Want {
    const nostr::Event* ev;
    const Author* by;
    std::string role, dtag, title, root, parent;
  };
  // Walks down the only reply at each level.
  const std::vector<Want> chain = {
      {&t.anchor, &Host(), "anchor", t.anchorD, "S", "", ""},
      {&t.topic, &Guest(), "topic", t.topicD, "T", t.anchorAddr, ""},
      {&t.reply, &Host(), "reply", t.replyD, "", t.anchorAddr, t.topicAddr},
      {&t.deep, &Guest(), "reply", t.deepD, "Re: Re", t.anchorAddr, t.replyAddr},
  };
  // A simdjson element only points into the parsed document, so doc must live as long as the walk
  // does.
  simdjson::dom::element node = doc.root;
  for (size_t i = 0; i < chain.size(); ++i) {
    const Want& w = chain[i];
    SCOPED_TRACE(w.dtag);
    EXPECT_EQ(JKeys(node), (std::vector<std::string>{"role", "naddr", "address", "id", "d_tag", "title", "author_npub",
                                                     "author_pubkey", "created_at", "created_at_rfc3339", "root",
                                                     "parent", "content", "replies"}));
    EXPECT_EQ(JStr(node, "id"), w.ev->ID);
    EXPECT_EQ(JStr(node, "role"), w.role);
    EXPECT_EQ(JStr(node, "d_tag"), w.dtag);
    EXPECT_EQ(JStr(node, "title"), w.title);
    // Compared after parsing, so this checks that the escaped text gives back the original
    // content, not how it was escaped.
    EXPECT_EQ(JStr(node, "content"), w.ev->Content);
    EXPECT_EQ(JStr(node, "address"), Address(*w.by, w.dtag));
    EXPECT_EQ(JStr(node, "author_pubkey"), w.by->pubkey);
    EXPECT_EQ(JStr(node, "author_npub"), npubOf(*w.by));
    EXPECT_EQ(JInt(node, "created_at"), w.ev->CreatedAt);
    EXPECT_EQ(JStr(node, "created_at_rfc3339"), qvtest::UTCTimeText(w.ev->CreatedAt));
    if (w.root.empty()) EXPECT_TRUE(JIsNull(node, "root")); else EXPECT_EQ(JStr(node, "root"), w.root);
    if (w.parent.empty()) EXPECT_TRUE(JIsNull(node, "parent")); else EXPECT_EQ(JStr(node, "parent"), w.parent);
    expectNaddr(JStr(node, "naddr"), w.by->pubkey, w.dtag, url);
    auto replies = JArr(node, "replies");
    // The first three posts have one reply each. The last must still have the key, with an empty
    // array, so that a script can go down without checking for it.
    ASSERT_EQ(replies.size(), i + 1 < chain.size() ? 1u : 0u);
    if (replies.size() == 1) node = JAt(replies, 0);
  }

  auto raw = runJSON(Guest(), url, {"read", "--session", naddr, "--raw"}, Source::Environment);
  EXPECT_EQ(raw.status, 0) << raw.err;
  // Identical to the byte, so neither --raw nor the change from flag to environment affects the
  // JSON.
  EXPECT_EQ(raw.out, r.out);
}

TEST_F(JSONOutputE2E, WatchWritesOneLinePerPostAsItArrives) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  const std::string url = relay.url();
  const std::string anchorD = "quorvell/26-03-26/opening-remarks";
  const std::string anchorAddr = Address(Host(), anchorD);
  const std::string naddr = *nostr::nip19::EncodeEntity(Host().pubkey, 30023, anchorD, {url});

  qvtest::RunOptions o;
  o.cwd = cwd;
  o.env = {{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"TZ", "UTC"}, {"QUORVELL_OUTPUT", "json"}};
  qvtest::Child watch({"watch", "--session", naddr, "--relay", url, "--nsec-file", keyFile(Guest())}, o);
  ASSERT_TRUE(watch.started()) << watch.error();
  // The watch has to be listening before the first post is made. This waits for its own notice and
  // the next check for the request in the relay's log; a post sent earlier might not be reported
  // as a new one.
  ASSERT_TRUE(watch.readLineUntil(
      [](const std::string& l) { return l.find(" INFO watching for new posts ") != std::string::npos; }, kBound))
      << watch.err();
  ASSERT_TRUE(relay.waitForLine("IN [\"REQ\",", kBound));

  const std::string topicD = "quorvell/26-03-26/t";
  const std::string topicAddr = Address(Guest(), topicD);
  struct Arrival {
    nostr::Event ev;
    std::string role, parent;  // "" parent: null
  };
  // The first content has a newline, which must be escaped to keep the object on one line. The
  // second is 300 characters long and so would show any shortening.
  const std::vector<Arrival> arrivals = {
      {pubtest::Post(Guest(), with({{"d", topicD}, {"title", "T"}, {"a", anchorAddr, "", "root"}}, Hashtags("26-03-26")),
                     "line one\nline two \"quoted\""),
       "topic", ""},
      {pubtest::Post(Host(),
                     with({{"d", "quorvell/26-03-26/re-t-1"}, {"a", anchorAddr, "", "root"}, {"a", topicAddr, "", "reply"}},
                          Hashtags("26-03-26")),
                     std::string(300, 'x')),
       "reply", topicAddr},
  };
  // Collects the lines as they were read, to be compared with the complete standard output at the
  // end.
  std::string lines;
  for (const auto& a : arrivals) {
    SCOPED_TRACE(a.role);
    // Each line is out before the next post exists.
    pubtest::Seed(url, {a.ev});
    // The predicate takes whatever line comes next, so a stray line before the expected object is
    // not skipped but fails the checks below. The line comes back without its newline, which is
    // added again for the total.
    auto line = watch.readOutLineUntil([](const std::string&) { return true; }, kBound);
    ASSERT_TRUE(line) << watch.err();
    lines += *line + "\n";
    JSONDoc doc(*line);
    ASSERT_EQ(doc.error, simdjson::SUCCESS) << *line;
    EXPECT_EQ(JKeys(doc.root), (std::vector<std::string>{"role", "naddr", "address", "id", "d_tag", "title",
                                                         "author_npub", "author_pubkey", "created_at",
                                                         "created_at_rfc3339", "root", "parent", "content"}));
    EXPECT_EQ(JStr(doc.root, "id"), a.ev.ID);
    EXPECT_EQ(JStr(doc.root, "role"), a.role);
    // Whole, unlike the notice of the text form.
    EXPECT_EQ(JStr(doc.root, "content"), a.ev.Content);
    // Both posts name the anchor as root, at whatever depth they stand; only the reply has a
    // parent.
    EXPECT_EQ(JStr(doc.root, "root"), anchorAddr);
    if (a.parent.empty()) EXPECT_TRUE(JIsNull(doc.root, "parent")); else EXPECT_EQ(JStr(doc.root, "parent"), a.parent);
    EXPECT_EQ(JInt(doc.root, "created_at"), a.ev.CreatedAt);
    expectNaddr(JStr(doc.root, "naddr"), a.ev.PubKey, quorvell::ExtractDTag(a.ev), url);
  }

  // An interrupt is the normal way to end a watch, so it must lead to a clean exit with status 0
  // and not to death by the signal.
  watch.sendSignal(SIGINT);
  auto e = watch.wait(kBound);
  EXPECT_FALSE(e.timedOut);
  EXPECT_EQ(e.status, 0);
  // Nothing was written besides the lines already read: no enclosing array and no closing text
  // after the interrupt.
  EXPECT_EQ(e.out, lines);
  // The lines about the watch itself stay on standard error, as in the text form.
  EXPECT_EQ(e.err.rfind("Watching session " + qvtest::Shortened(naddr) + "\nPress Ctrl+C to stop.\n", 0), 0u) << e.err;
}

TEST_F(JSONOutputE2E, FailuresGiveOneErrorObjectBesideTheUsualReport) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  const std::string url = relay.url();
  const std::string key = keyFile(Guest());
  const std::string jsonConfig = tmp.write("out.yaml", "output: json\n");
  // A well-formed naddr for a post that is not seeded, so decoding succeeds and the failure comes
  // from the lookup on the relay.
  const std::string absent = *nostr::nip19::EncodeEntity(Host().pubkey, 30023, "quorvell/26-03-26/opening-remarks", {url});
  const std::string unknownCommand = "unknown command \"nosuch\" for \"quorvell\"";

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
    bool json;
    std::string err;  // "" for the two lines of the message
  };
  // The cases fail at different stages: reading the flags, finding the command, checking the
  // settings, the date or the naddr, and asking the relay. Between them the JSON setting comes
  // from the flag, the environment and the config file, so it must take effect even when the
  // command itself does not run.
  const std::vector<Case> cases = {
      {"unknown flag", {"read", "--output", "json", "--bogus"}, {}, "unknown flag: --bogus", true},
      {"unknown command", {"nosuch"}, {{"QUORVELL_OUTPUT", "json"}}, unknownCommand, true,
       "Error: " + unknownCommand + "\nRun 'quorvell --help' for usage.\nError: " + unknownCommand + "\n"},
      {"missing required flag", {"topic", "--output=json", "--title", "x", "--relay", url, "--nsec-file", key}, {},
       "required flag(s) \"session\" not set", true},
      {"bad relay URL after the file set json", {"sessions", "--config", jsonConfig, "--relay", "ftp://x"}, {},
       "relay URL must start with wss:// or ws://, got \"ftp://x\"", true},
      {"bad date", {"start", "--title", "T", "--content", "c", "--date", "2026-3-5", "--relay", url}, {{"QUORVELL_OUTPUT", "json"}},
       "invalid date \"2026-3-5\": use YYYY-MM-DD format", true},
      {"not an naddr", {"watch", "--session", npubOf(Host()), "--relay", url, "--nsec-file", key, "--config", jsonConfig}, {},
       "session naddr does not decode to an entity pointer", true},
      {"session not on the relay", {"read", "--session", absent, "--output", "json", "--relay", url, "--nsec-file", key}, {},
       "fetching session: event not found for naddr \"" + absent + "\"", true},
      // The flag wins over the environment.
      {"text by flag", {"read", "--output", "text", "--bogus"}, {{"QUORVELL_OUTPUT", "json"}}, "unknown flag: --bogus", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runWith(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    // Standard error is the same with and without JSON, so the error object is an addition and
    // does not replace the report for people.
    EXPECT_EQ(r.err, c.err.empty() ? qvtest::ErrorReport(c.message) : c.err);
    // In the text form a failure leaves standard output empty, so there is no object to parse.
    if (!c.json) {
      EXPECT_EQ(r.out, "");
      continue;
    }
    ASSERT_TRUE(oneLine(r.out)) << r.out;
    JSONDoc doc(r.out);
    ASSERT_EQ(doc.error, simdjson::SUCCESS) << r.out;
    EXPECT_EQ(JKeys(doc.root), std::vector<std::string>{"error"});
    // The bare message, without the "Error: " that standard error puts before it. Several messages
    // contain quotes, which parsing must restore.
    EXPECT_EQ(JStr(doc.root, "error"), c.message);
  }
}

}  // namespace
