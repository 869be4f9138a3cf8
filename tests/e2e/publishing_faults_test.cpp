// The publishing commands when the relay is not there, refuses, asks for
// NIP-42 authentication, stays silent or drops the connection: the exact
// error and exit status 1, or the post once authenticated.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "publishing_fixture.hpp"

namespace {

using pubtest::Guest;
using pubtest::Host;
using pubtest::OnEvent;
using pubtest::PublishingTest;
using pubtest::ScriptedRelay;

using PublishingFaults = PublishingTest;

// The exact standard error expected of a failed command: the message on two identical lines. For
// "x" it is "Error: x", a newline, "Error: x" and a newline, so the comparisons below also catch
// extra output.
std::string twice(const std::string& msg) { return "Error: " + msg + "\nError: " + msg + "\n"; }

// A loopback port nothing listens on.
int closedPort() {
  // The zeroed address leaves the port at 0, which makes bind pick a free one, and getsockname
  // then reads back which. The socket is closed without ever listening, so a connection to that
  // port is refused at once instead of timing out. If a step fails, the result is port 9.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 9;
  ::close(fd);
  // The kernel hands the port over in network byte order; without the swap the URL would name a
  // different port.
  return ntohs(a.sin_port);
}

std::string escaped(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

// A session and a topic by the host, as a scripted relay serves them.
struct Thread {
  nostr::Event anchor, topic;
  std::string anchorNaddr, topicNaddr;
};
Thread hostThread() {
  Thread t;
  const std::string anchorD = "quorvell/26-03-26/opening-remarks";
  const std::string topicD = "quorvell/26-03-26/agent-ethics";
  t.anchor = pubtest::Post(Host(), nostr::Tags{{"d", anchorD}, {"title", "S"}}, "s");
  // The "a" tag marked "root" holds the anchor's address, which ties the topic to the session. The
  // anchor above has no such tag.
  t.topic = pubtest::Post(
      Host(), nostr::Tags{{"d", topicD}, {"title", "T"}, {"a", pubtest::Address(Host(), anchorD), "", "root"}}, "t");
  t.anchorNaddr = *nostr::nip19::EncodeEntity(Host().pubkey, 30023, anchorD, {});
  t.topicNaddr = *nostr::nip19::EncodeEntity(Host().pubkey, 30023, topicD, {});
  return t;
}

// Three attempts, 2 s and 4 s apart, each logged, then the error.
TEST_F(PublishingFaults, RelayDownIsTriedThreeTimes) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(closedPort());
  auto r = runAs(Host(), url, {"start", "--title", "T", "--content", "x"});
  const std::string cause = "error opening websocket to '" + url + "': failed to WebSocket dial: dial tcp " +
                            url.substr(5) + ": Connection refused";
  // The time stamp changes from run to run, so the log lines need a pattern rather than a plain
  // comparison. The URL and the quoted cause are escaped because their dots and other signs would
  // otherwise act as regex operators.
  const std::string warn =
      pubtest::LogLinePattern("WARN", "relay connection failed, retrying relay=" + escaped(url) + " error=" +
                                          escaped("\"" + cause + "\"")) + "\n";
  const std::string error = "connecting to relay " + url + ": connecting to " + url + ": failed after 3 attempts: " + cause;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // regex_match has to cover the whole text: three warnings, then the doubled error, with nothing
  // before, between or after.
  EXPECT_TRUE(std::regex_match(r.err, std::regex(warn + warn + warn + escaped(twice(error))))) << r.err;
}

// Each command names what it failed to publish.
TEST_F(PublishingFaults, RefusalIsReportedByEachCommand) {
  auto t = hostThread();
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"start", "--title", "T", "--content", "x", "--date", "2026-03-27"},
       "publishing session: msg: blocked: not on the list"},
      {{"topic", "--session", t.anchorNaddr, "--title", "New", "--content", "x"},
       "publishing topic: msg: blocked: not on the list"},
      {{"reply", "--to", t.topicNaddr, "--content", "x"}, "publishing reply: msg: blocked: not on the list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Each case gets a fresh relay, so the EVENT count below belongs to one command. The script
    // refuses every EVENT by default; the anchor and the topic are served so that the look-ups
    // succeed and the failure comes from publishing.
    pubtest::Script script;
    script.posts = {t.anchor, t.topic};
    ScriptedRelay relay(script);
    auto r = runAs(Guest(), relay.url(), c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, twice(c.want));
    auto labels = pubtest::Labels(relay.stop());
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "EVENT"), 1) << "no second try without a reason";
  }
}

// The relay asks for NIP-42 on the first EVENT; the same event goes again
// after one AUTH and is stored.
TEST_F(PublishingFaults, AuthRequiredOnWriteIsAnsweredOnce) {
  // With the second option false the relay accepts the AUTH; the next test sets it to true and
  // gets a refusal.
  qvtest::RealRelay relay(qvtest::RealRelayOptions{qvtest::RelayAuth::Write, false});
  ASSERT_TRUE(relay.ready()) << relay.error();
  auto r = runAs(Host(), relay.url(), {"start", "--title", "T", "--content", "x", "--date", "2026-03-26"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string naddr = pubtest::PrintedNaddr(r.err, "Session created: ");
  EXPECT_NE(naddr, "") << r.err;
  ASSERT_TRUE(pubtest::StoredAt(relay.url(), Host(), "quorvell/26-03-26/opening-remarks").has_value());
  // Cuts each log line down to its label. Position 4 is just after "IN [", and seven characters
  // are exactly "EVENT" with its quotes, while "AUTH" is one shorter and takes the following comma
  // along. The REQ lines of the look-ups are left out.
  std::vector<std::string> sent;
  for (const auto& l : relay.lines())
    if (l.rfind("IN [\"EVENT\"", 0) == 0 || l.rfind("IN [\"AUTH\"", 0) == 0) sent.push_back(l.substr(4, 7));
  EXPECT_EQ(sent, (std::vector<std::string>{"\"EVENT\"", "\"AUTH\",", "\"EVENT\""}));
  auto events = pubtest::EventsSent(relay);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], events[1]) << "the same signed event, sent again";
}

TEST_F(PublishingFaults, AuthRefusedPublishesNothing) {
  qvtest::RealRelay relay(qvtest::RealRelayOptions{qvtest::RelayAuth::Write, true});
  ASSERT_TRUE(relay.ready()) << relay.error();
  auto r = runAs(Host(), relay.url(), {"start", "--title", "T", "--content", "x", "--date", "2026-03-26"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, twice("publishing session: NIP-42 auth: msg: restricted: auth refused"));
  // The relay is asked as well as its log, so the test covers both what was kept and what was
  // sent.
  EXPECT_TRUE(pubtest::Stored(relay.url()).empty());
  EXPECT_EQ(pubtest::EventsSent(relay).size(), 1u) << "no second EVENT without authentication";
}

// A relay that takes the EVENT and then goes silent, or away. The silent
// case waits out the 7 s deadline for an OK.
TEST_F(PublishingFaults, NoAnswerToTheEvent) {
  struct Case {
    const char* name;
    OnEvent onEvent;
    std::string want;
  } cases[] = {
      {"connection dropped", OnEvent::Drop, "publishing session: connection closed before the relay answered"},
      {"no OK in time", OnEvent::Ignore, "publishing session: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pubtest::Script script;
    // The script has no posts, so the look-ups of "start" end empty and the command goes on to its
    // EVENT, where the two cases part.
    script.onEvent = c.onEvent;
    ScriptedRelay relay(script);
    auto r = runAs(Host(), relay.url(), {"start", "--title", "T", "--content", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, twice(c.want));
    // The count is 1 in both cases: neither a lost connection nor a timeout makes the program send
    // the event a second time.
    auto labels = pubtest::Labels(relay.stop());
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "EVENT"), 1);
  }
}

}  // namespace
