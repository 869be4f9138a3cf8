// The program on three relays at once, as a user configures them: two real
// relay peers and a third that is up, down, refusing, silent or guarded by
// NIP-42, or all three down. What each command prints, what each relay
// stores, and that a session spread over the relays reads whole.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "publishing_fixture.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/events.hpp"
#include "roundtable/naddr.hpp"
#include "roundtable/tags.hpp"
#include "support/json_doc.hpp"
#include "user_fixtures.hpp"

namespace {

using pubtest::Guest;
using pubtest::Host;
using pubtest::OnEvent;
using pubtest::PublishingTest;
using pubtest::ScriptedRelay;
using qvtest::RealRelay;
using qvtest::RealRelayOptions;
using qvtest::RelayAuth;

std::string escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

const char* const kRetrying = " WARN relay connection failed, retrying ";

// The lines of a text, without the warnings of each failed dial attempt,
// which relays dialled at once write in any order; their count.
std::vector<std::string> linesWithoutRetries(const std::string& text, int& retries) {
  std::vector<std::string> out;
  retries = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (line.find(kRetrying) != std::string::npos)
      retries++;
    else
      out.push_back(line);
  }
  return out;
}

// Each line matches its pattern, in order, and there are no others.
void expectLines(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
  ASSERT_EQ(lines.size(), patterns.size()) << testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); i++)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i] << "\n  vs " << patterns[i];
}

std::string info(const std::string& rest) { return pubtest::LogLinePattern("INFO", rest); }
std::string warn(const std::string& rest) { return pubtest::LogLinePattern("WARN", rest); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The third relay of a case.
enum class Third { Accepting, Down, Refusing, Silent, Guarded, AllDown };

struct Case {
  const char* name;
  Third third;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SeveralRelays : public PublishingTest, public testing::WithParamInterface<Case> {
 protected:
  std::vector<std::string> relayFlags(const std::vector<std::string>& urls) {
    std::vector<std::string> args;
    for (const auto& u : urls) args.insert(args.end(), {"--relay", u});
    return args;
  }
  qvtest::RunResult runOn(const pubtest::Author& a, const std::vector<std::string>& urls,
                          std::vector<std::string> args) {
    auto flags = relayFlags(urls);
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"--nsec-file", keyFile(a)});
    return run(std::move(args));
  }
};

TEST_P(SeveralRelays, PublishToAllReadThemMerged) {
  const Third third = GetParam().third;
  std::optional<RealRelay> a, b, guarded;
  std::unique_ptr<ScriptedRelay> scripted;
  std::string urlA, urlB, urlC;
  if (third == Third::AllDown) {
    urlA = qvtest::DeadRelayURL();
    urlB = qvtest::DeadRelayURL();
    urlC = qvtest::DeadRelayURL();
  } else {
    a.emplace();
    b.emplace();
    ASSERT_TRUE(a->ready() && b->ready()) << a->error() << b->error();
    urlA = a->url();
    urlB = b->url();
  }
  pubtest::Script script;
  switch (third) {
    case Third::Accepting: script.onEvent = OnEvent::Accept; break;
    case Third::Refusing: script.onEvent = OnEvent::Refuse; break;
    case Third::Silent:
      script.onEvent = OnEvent::Ignore;
      script.silentReqs = true;
      break;
    default: break;
  }
  if (third == Third::Accepting || third == Third::Refusing || third == Third::Silent) {
    scripted = std::make_unique<ScriptedRelay>(script);
    urlC = scripted->url();
  } else if (third == Third::Guarded) {
    guarded.emplace(RealRelayOptions{.auth = RelayAuth::Both});
    ASSERT_TRUE(guarded->ready()) << guarded->error();
    urlC = guarded->url();
  } else if (third == Third::Down) {
    urlC = qvtest::DeadRelayURL();
  }
  const std::vector<std::string> urls{urlA, urlB, urlC};

  auto started = runOn(Host(), urls, {"start", "--title", "Across relays", "--content", "first", "--output", "json"});
  int retries = 0;
  auto lines = linesWithoutRetries(started.err, retries);
  const std::string connectFailed = ": connecting to relay ";

  if (third == Third::AllDown) {
    EXPECT_EQ(started.status, 1);
    EXPECT_EQ(retries, 9);
    ASSERT_EQ(lines.size(), 4u) << started.err;
    expectLines({lines[0], lines[1]}, {warn(escaped(urlB + connectFailed + urlB) + ": .+"),
                                       warn(escaped(urlC + connectFailed + urlC) + ": .+")});
    // The first relay's error, as with that relay alone.
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("Error: connecting to relay " + escaped(urlA) + ": .+")))
        << lines[2];
    EXPECT_EQ(lines[3], lines[2]);
    qvtest::JSONDoc doc(started.out);
    ASSERT_EQ(doc.error, simdjson::SUCCESS) << started.out;
    EXPECT_EQ("Error: " + qvtest::JStr(doc.root, "error"), lines[2]);
    return;
  }

  ASSERT_EQ(started.status, 0) << started.err;
  std::vector<std::string> want;
  const std::string pastDeadline = ": query ended at its deadline, before the relay's end of stored events";
  if (third == Third::Down) want.push_back(warn(escaped(urlC + connectFailed + urlC) + ": .+"));
  // Silent to the look-up before publishing: left out of the queries, but
  // still sent the post.
  if (third == Third::Silent) want.push_back(warn(escaped(urlC + pastDeadline)));
  if (third == Third::Guarded) want.push_back(info("authenticated with relay url=" + escaped(urlC)));
  want.push_back(info(escaped(urlA) + ": accepted"));
  want.push_back(info(escaped(urlB) + ": accepted"));
  const bool cAccepts = third == Third::Accepting || third == Third::Guarded;
  if (cAccepts) want.push_back(info(escaped(urlC) + ": accepted"));
  if (third == Third::Refusing) want.push_back(warn(escaped(urlC) + ": msg: blocked: not on the list"));
  if (third == Third::Silent) want.push_back(warn(escaped(urlC) + ": .+"));
  expectLines(lines, want);
  EXPECT_EQ(retries, third == Third::Down ? 3 : 0);

  // JSON: the post with the accepting relays as hints, and every relay's outcome.
  qvtest::JSONDoc doc(started.out);
  ASSERT_EQ(doc.error, simdjson::SUCCESS) << started.out;
  const std::string naddr = qvtest::JStr(doc.root, "naddr");
  const std::string dtag = qvtest::JStr(doc.root, "d_tag");
  std::vector<std::string> hints{urlA, urlB};
  if (cAccepts) hints.push_back(urlC);
  EXPECT_EQ(pubtest::Pointer(naddr).Relays, hints);
  auto relays = qvtest::JArr(doc.root, "relays");
  ASSERT_EQ(relays.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    auto r = qvtest::JAt(relays, i);
    EXPECT_EQ(qvtest::JStr(r, "url"), urls[i]);
    bool ok = false;
    EXPECT_EQ(r["ok"].get_bool().get(ok), simdjson::SUCCESS);
    EXPECT_EQ(ok, i < 2 || cAccepts) << urls[i];
    if (!ok) {
      std::string error = qvtest::JStr(r, "error");
      if (third == Third::Down) {
        EXPECT_EQ(error.rfind("connecting to relay " + urlC + ": ", 0), 0u) << error;
      } else if (third == Third::Refusing) {
        EXPECT_EQ(error, "msg: blocked: not on the list");
      } else {
        EXPECT_FALSE(error.empty());
      }
    } else {
      EXPECT_EQ(qvtest::JKeys(r), (std::vector<std::string>{"url", "ok"}));
    }
  }

  // What each relay holds: the anchor on each that accepted it.
  const std::string id = qvtest::JStr(doc.root, "id");
  for (const auto& url : {urlA, urlB}) {
    auto held = pubtest::StoredAt(url, Host(), dtag);
    ASSERT_TRUE(held) << url;
    EXPECT_EQ(held->ID, id);
  }
  if (third == Third::Accepting) {
    auto held = pubtest::StoredAt(urlC, Host(), dtag);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->ID, id);
  }
  if (third == Third::Guarded) {
    auto sent = pubtest::EventsSent(*guarded);
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const nostr::Event& e) { return e.ID == id; }));
  }

  // A session spread over the relays: topics on one relay each, a reply on
  // two, and a topic edited on one relay and older on the other.
  const std::string sessionAddress = pubtest::Address(Host(), dtag);
  const auto date = quorvell::ParseDTagDate(dtag);
  ASSERT_TRUE(date);
  auto topic = [&](const std::string& title, const std::string& slug, nostr::Timestamp at) {
    nostr::Event ev = quorvell::NewTopicEvent(sessionAddress, title, "text of " + title, slug, *date, Guest().pubkey);
    return qvtest::SignedAs(ev, qvtest::TestUser{Guest().secret, Guest().pubkey, Guest().nsec, ""}, at);
  };
  const nostr::Timestamp now = nostr::Now();
  nostr::Event onA = topic("Only on A", "only-a", now - 50);
  nostr::Event onB = topic("Only on B", "only-b", now - 40);
  nostr::Event oldEdit = topic("Edited, old", "edited", now - 30);
  nostr::Event newEdit = topic("Edited, new", "edited", now - 20);
  nostr::Event both = quorvell::NewReplyEvent(sessionAddress, pubtest::Address(Guest(), quorvell::ExtractDTag(onA)),
                                              "On both", "a reply on A and B", 1, *date, "only-a", Host().pubkey);
  both = qvtest::SignedAs(both, qvtest::TestUser{Host().secret, Host().pubkey, Host().nsec, ""}, now - 10);
  // Two versions of one address made in the same second: the lower id stands.
  nostr::Event tieX = topic("Tie X", "tie", now - 15);
  nostr::Event tieY = topic("Tie Y", "tie", now - 15);
  const bool xWins = tieX.ID < tieY.ID;
  pubtest::Seed(urlA, {onA, oldEdit, both, xWins ? tieY : tieX});
  pubtest::Seed(urlB, {onB, newEdit, both, xWins ? tieX : tieY});
  std::vector<std::string> titles{"Across relays", "Only on A", "Only on B", "Edited, new", "On both",
                                  xWins ? "Tie X" : "Tie Y"};
  if (third == Third::Accepting) {
    nostr::Event onC = topic("Only on C", "only-c", now - 5);
    pubtest::Seed(urlC, {onC});
    titles.push_back("Only on C");
  }

  auto read = runOn(Guest(), urls, {"read", "--session", naddr});
  EXPECT_EQ(read.status, 0) << read.err;
  for (const auto& title : titles) EXPECT_EQ(count(read.err, "**" + title + "**"), 1u) << title << "\n" << read.err;
  EXPECT_EQ(count(read.err, "Edited, old"), 0u) << read.err;
  EXPECT_EQ(count(read.err, xWins ? "Tie Y" : "Tie X"), 0u) << read.err;
  // One warning per relay left out, none else: a silent one is waited for
  // once.
  std::vector<std::string> warnings;
  for (const auto& l : linesWithoutRetries(read.err, retries))
    if (std::regex_match(l, std::regex(warn(".*")))) warnings.push_back(l);
  if (third == Third::Down) {
    expectLines(warnings, {warn(escaped(urlC + connectFailed + urlC) + ": .+")});
  } else if (third == Third::Silent) {
    expectLines(warnings, {warn(escaped(urlC + pastDeadline))});
  } else {
    EXPECT_TRUE(warnings.empty()) << read.err;
  }
  if (scripted) scripted->stop();
}

INSTANTIATE_TEST_SUITE_P(Third, SeveralRelays,
                         testing::Values(Case{"AllUp", Third::Accepting}, Case{"OneDown", Third::Down},
                                         Case{"OneRefusing", Third::Refusing}, Case{"OneSilent", Third::Silent},
                                         Case{"OneAskingForAuth", Third::Guarded},
                                         Case{"AllDown", Third::AllDown}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

using AcrossRelays = SeveralRelays;

// The look-ups before a reply merge what every relay holds: the target
// from one relay, its replies from another, an own post at the next number
// from a third that refuses writes. The text lines name the relays.
TEST_F(AcrossRelays, RepliesAreNumberedFromEveryRelay) {
  RealRelay a, b;
  ASSERT_TRUE(a.ready() && b.ready()) << a.error() << b.error();
  const std::string anchorD = "quorvell/26-03-26/opening-remarks";
  const std::string topicD = "quorvell/26-03-26/tools";
  const std::string root = pubtest::Address(Host(), anchorD);
  const std::string topicAddress = pubtest::Address(Host(), topicD);
  nostr::Event anchor =
      pubtest::Post(Host(), nostr::Tags{{"d", anchorD}, {"title", "S"}, {"t", "mirrowen"}}, "the session");
  nostr::Event topic = pubtest::Post(
      Host(), nostr::Tags{{"d", topicD}, {"title", "Tools"}, {"a", root, "", "root"}, {"t", "mirrowen"}}, "t");
  nostr::Event firstReply = pubtest::Post(Host(),
                                          nostr::Tags{{"d", "quorvell/26-03-26/re-tools-1"},
                                                      {"title", "Re: Tools"},
                                                      {"a", root, "", "root"},
                                                      {"a", topicAddress, "", "reply"},
                                                      {"t", "mirrowen"}},
                                          "first");
  // The guest's own post at the second number, answering another parent.
  nostr::Event taken = pubtest::Post(Guest(),
                                     nostr::Tags{{"d", "quorvell/26-03-26/re-tools-2"},
                                                 {"title", "elsewhere"},
                                                 {"a", pubtest::Address(pubtest::OtherHost(), topicD), "", "reply"},
                                                 {"t", "mirrowen"}},
                                     "taken");
  pubtest::Seed(a.url(), {anchor, topic});
  pubtest::Seed(b.url(), {anchor, firstReply});
  pubtest::Script script;
  script.posts = {taken};
  ScriptedRelay refusing(script);
  const std::vector<std::string> urls{a.url(), b.url(), refusing.url()};
  const std::string topicNaddr = *nostr::nip19::EncodeEntity(Host().pubkey, 30023, topicD, {});

  auto replied = runOn(Guest(), urls, {"reply", "--to", topicNaddr, "--content", "third"});
  ASSERT_EQ(replied.status, 0) << replied.err;
  int retries = 0;
  auto lines = linesWithoutRetries(replied.err, retries);
  ASSERT_EQ(lines.size(), 4u) << replied.err;
  expectLines({lines[0], lines[1], lines[2]},
              {info(escaped(a.url()) + ": accepted"), info(escaped(b.url()) + ": accepted"),
               warn(escaped(refusing.url()) + ": msg: blocked: not on the list")});
  const std::string naddr = pubtest::PrintedNaddr(lines[3] + "\n", "Reply created: ");
  ASSERT_FALSE(naddr.empty()) << lines[3];
  auto p = pubtest::Pointer(naddr);
  EXPECT_EQ(p.Identifier, "quorvell/26-03-26/re-tools-3");
  EXPECT_EQ(p.Relays, (std::vector<std::string>{a.url(), b.url()}));
  for (const auto& url : {a.url(), b.url()}) EXPECT_TRUE(pubtest::StoredAt(url, Guest(), p.Identifier)) << url;

  // The session as listed: its naddr names the relays that hold it.
  auto listed = runOn(Guest(), urls, {"sessions", "--output", "json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  qvtest::JSONDoc doc(listed.out);
  ASSERT_EQ(doc.error, simdjson::SUCCESS) << listed.out;
  auto rows = qvtest::JArr(doc.root);
  ASSERT_EQ(rows.size(), 1u) << listed.out;
  EXPECT_EQ(pubtest::Pointer(qvtest::JStr(qvtest::JAt(rows, 0), "naddr")).Relays,
            (std::vector<std::string>{a.url(), b.url()}));

  // A topic into the session found on both: the text line with both hints.
  const std::string sessionNaddr = *nostr::nip19::EncodeEntity(Host().pubkey, 30023, anchorD, {});
  auto topicked = runOn(Guest(), urls, {"topic", "--session", sessionNaddr, "--title", "More", "--content", "c"});
  ASSERT_EQ(topicked.status, 0) << topicked.err;
  lines = linesWithoutRetries(topicked.err, retries);
  ASSERT_EQ(lines.size(), 4u) << topicked.err;
  auto topicPointer = pubtest::Pointer(pubtest::PrintedNaddr(lines[3] + "\n", "Topic created: "));
  EXPECT_EQ(topicPointer.Identifier, "quorvell/26-03-26/more");
  EXPECT_EQ(topicPointer.Relays, (std::vector<std::string>{a.url(), b.url()}));

  // The thread as JSON: each post's naddr names the relays it was found on.
  auto read = runOn(Guest(), urls, {"read", "--session", sessionNaddr, "--output", "json"});
  ASSERT_EQ(read.status, 0) << read.err;
  qvtest::JSONDoc thread(read.out);
  ASSERT_EQ(thread.error, simdjson::SUCCESS) << read.out;
  std::map<std::string, std::vector<std::string>> hintsByDTag;
  std::vector<simdjson::dom::element> todo{thread.root};
  while (!todo.empty()) {
    auto post = todo.back();
    todo.pop_back();
    hintsByDTag[qvtest::JStr(post, "d_tag")] = pubtest::Pointer(qvtest::JStr(post, "naddr")).Relays;
    for (auto child : qvtest::JArr(post, "replies")) todo.push_back(child);
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(hintsByDTag.size(), 5u);
  EXPECT_EQ(hintsByDTag[anchorD], (V{a.url(), b.url()}));
  EXPECT_EQ(hintsByDTag[topicD], (V{a.url()}));
  EXPECT_EQ(hintsByDTag["quorvell/26-03-26/re-tools-1"], (V{b.url()}));
  EXPECT_EQ(hintsByDTag[p.Identifier], (V{a.url(), b.url()}));
  EXPECT_EQ(hintsByDTag[topicPointer.Identifier], (V{a.url(), b.url()}));
}

// When no relay takes the post the command fails with the first relay's
// error, as with that relay alone, and the others' causes are warnings.
TEST_F(AcrossRelays, NoneAcceptingFailsWithTheFirstRelaysError) {
  pubtest::Script first, second, third;
  first.refusal = "blocked: first list";
  second.refusal = "blocked: second list";
  third.refusal = "rate-limited: slow down";
  ScriptedRelay one(first), two(second), three(third);
  auto r = runOn(Host(), {one.url(), two.url(), three.url()}, {"start", "--title", "T", "--content", "c"});
  EXPECT_EQ(r.status, 1);
  int retries = 0;
  auto lines = linesWithoutRetries(r.err, retries);
  expectLines(lines, {warn(escaped(two.url()) + ": msg: blocked: second list"),
                      warn(escaped(three.url()) + ": msg: rate-limited: slow down"),
                      "Error: publishing session: msg: blocked: first list",
                      "Error: publishing session: msg: blocked: first list"});
  EXPECT_EQ(r.out, "");
}

using SharedFromElsewhere = PublishingTest;

// An naddr whose hint names a relay the reader never configured: the
// session is read from there, and a reply to it goes to the reader's own
// relays only, numbered after the replies found there.
TEST_F(SharedFromElsewhere, HintRelaysAreReadNeverWritten) {
  RealRelay home, elsewhere;
  ASSERT_TRUE(home.ready() && elsewhere.ready()) << home.error() << elsewhere.error();
  const std::string anchorD = "quorvell/26-03-26/opening-remarks";
  const std::string topicD = "quorvell/26-03-26/far-away";
  nostr::Event anchor = pubtest::Post(
      Host(), nostr::Tags{{"d", anchorD}, {"title", "Far session"}, {"t", "mirrowen"}}, "held elsewhere");
  nostr::Event topic = pubtest::Post(Host(),
                                     nostr::Tags{{"d", topicD},
                                                 {"title", "Far topic"},
                                                 {"a", pubtest::Address(Host(), anchorD), "", "root"},
                                                 {"t", "mirrowen"}},
                                     "a topic");
  nostr::Event firstReply = pubtest::Post(Host(),
                                          nostr::Tags{{"d", "quorvell/26-03-26/re-far-away-1"},
                                                      {"title", "Re: Far topic"},
                                                      {"a", pubtest::Address(Host(), anchorD), "", "root"},
                                                      {"a", pubtest::Address(Host(), topicD), "", "reply"},
                                                      {"t", "mirrowen"}},
                                          "an earlier reply");
  pubtest::Seed(elsewhere.url(), {anchor, topic, firstReply});
  const size_t seededLines = pubtest::EventsSent(elsewhere).size();
  const std::string sessionNaddr = *nostr::nip19::EncodeEntity(Host().pubkey, 30023, anchorD, {elsewhere.url()});
  const std::string topicNaddr = *nostr::nip19::EncodeEntity(Host().pubkey, 30023, topicD, {elsewhere.url()});

  auto read = runAs(Guest(), home.url(), {"read", "--session", sessionNaddr});
  EXPECT_EQ(read.status, 0) << read.err;
  for (const char* title : {"**Far session**", "**Far topic**", "**Re: Far topic**"})
    EXPECT_EQ(count(read.err, title), 1u) << title << "\n" << read.err;

  auto replied = runAs(Guest(), home.url(), {"reply", "--to", topicNaddr, "--content", "from home"});
  ASSERT_EQ(replied.status, 0) << replied.err;
  // One relay configured: the line of today, its only hint that relay.
  const std::string naddr = pubtest::PrintedNaddr(replied.err, "Reply created: ");
  ASSERT_FALSE(naddr.empty()) << replied.err;
  auto p = pubtest::Pointer(naddr);
  EXPECT_EQ(p.Identifier, "quorvell/26-03-26/re-far-away-2");
  EXPECT_EQ(p.Relays, (std::vector<std::string>{home.url()}));
  EXPECT_TRUE(pubtest::StoredAt(home.url(), Guest(), p.Identifier));
  EXPECT_EQ(pubtest::EventsSent(elsewhere).size(), seededLines);

  // A hint that is down is one warning; the configured relay still answers.
  elsewhere.stop();
  auto again = runAs(Guest(), home.url(), {"read", "--session", sessionNaddr});
  EXPECT_EQ(again.status, 1);
  int retries = 0;
  auto lines = linesWithoutRetries(again.err, retries);
  EXPECT_EQ(retries, 1);
  ASSERT_EQ(lines.size(), 3u) << again.err;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(warn(escaped(elsewhere.url()) + ": connecting to relay .+"))))
      << lines[0];
  EXPECT_EQ(lines[1], "Error: fetching session: event not found for naddr \"" + sessionNaddr + "\"");
}

}  // namespace
