// `quorvell watch` as a user runs it: the built binary in the background with
// its own HOME, key file and relay, while the test puts posts into the
// session and ends the watch with signals. The real relay shows the main
// paths; the scripted relay (on a thread of its own) the faults and the
// exact order of the NIP-42 steps.
#include <gtest/gtest.h>

#include <signal.h>

#include "watch_fixtures.hpp"

namespace {

using namespace wtest;

using WatchCommand = qvtest::RealRelayTest;

// Puts one old post in before the watch and five after it, one of them for another session. The
// expected output holds four notices, so the old post and the foreign one must leave no trace.
TEST_F(WatchCommand, ShowsEachNewPostOfTheSessionInOrder) {
  RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  auto session = Session("quorvell/26-03-26/opening-remarks", relay.url());
  auto other = Session("quorvell/26-03-26/another-session", relay.url());
  nostr::Timestamp now = nostr::Now();
  // Stored a minute before the watch starts, so it lies before the since of the subscription and
  // is missing from the expected output below.
  Publish(relay.url(), {Post(session.address, "Said a minute ago", "old", now - 60)});

  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  ASSERT_TRUE(watch->readLineUntil(IsWatchingLine, kLineBound)) << watch->err();
  // The watching line alone does not prove that the relay has the subscription, so the REQ is
  // awaited before anything is published.
  ASSERT_TRUE(RelaySaw(relay, "IN [\"REQ\","));

  now = nostr::Now();
  // The accented letter takes two bytes in UTF-8, the 200th and 201st here. A cut at 200 bytes
  // would split it; the expected notice drops the whole letter and ends with an ellipsis after the
  // 199 a's.
  std::string longContent = std::string(199, 'a') + "\u00e9 and what follows";
  auto first = Post(session.address, "First topic", "Line one\nLine two", now);
  auto elsewhere = Post(other.address, "Elsewhere", "not for this session", now);
  // An empty title is expected to come out as "(untitled)".
  auto untitled = Post(session.address, "", "no title here", now);
  auto longPost = Post(session.address, "Long reply", longContent, now, kHostSecret);
  auto last = Post(session.address, "Last word", "done", now);
  // All five carry the same created_at second, so time cannot order them: the notices are expected
  // in the order of publishing.
  Publish(relay.url(), {first, elsewhere, untitled, longPost, last});
  // Waiting for the last post means the earlier ones are already printed when the signal ends the
  // watch.
  ASSERT_TRUE(watch->readLineUntil(Heading(last, "Last word"), kLineBound)) << watch->err();
  watch->sendSignal(SIGINT);

  ExpectExit(*watch, 0,
             Header(session) + WatchingLine(session) + Notice(first, "First topic", "Line one\nLine two") +
                 Notice(untitled, "(untitled)", "no title here") +
                 Notice(longPost, "Long reply", std::string(199, 'a') + "\u2026") + Notice(last, "Last word", "done"));
  // The subscription itself names the session by its address in an "a" tag filter, so posts of
  // other sessions are left out by the relay.
  EXPECT_TRUE(RelaySaw(relay, "IN [\"REQ\",", "\"#a\":[\"" + session.address + "\"]"));
  EXPECT_TRUE(RelaySaw(relay, "IN [\"CLOSE\",\"" + ReqID(relay) + "\"]"));
  // 1000 is the WebSocket status code for a normal closure; a connection that was merely cut would
  // not show it.
  EXPECT_TRUE(RelaySaw(relay, "DISCONNECT 1000"));
}

// Signals are sent in the order listed, with no pause between them.
struct SignalCase {
  const char* name;
  std::vector<int> signals;
};
// GoogleTest calls this to show the parameter in its messages; without it a struct is printed as
// raw bytes.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

// The relay fixture is already a GoogleTest fixture, so only the parameter interface is added.
// TestWithParam would bring in a second ::testing::Test base.
class WatchSignals : public qvtest::RealRelayTest, public ::testing::WithParamInterface<SignalCase> {};

// However many signals arrive, the status stays 0 and the output stops at the watching line; a
// second signal must not turn the clean end into a kill.
TEST_P(WatchSignals, EndTheWatchCleanly) {
  RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  auto session = Session("quorvell/26-03-26/opening-remarks", relay.url());
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  ASSERT_TRUE(watch->readLineUntil(IsWatchingLine, kLineBound)) << watch->err();
  for (int sig : GetParam().signals) watch->sendSignal(sig);

  ExpectExit(*watch, 0, Header(session) + WatchingLine(session));
  // The CLOSE check below needs the id from the REQ, so the REQ must be there first.
  ASSERT_TRUE(RelaySaw(relay, "IN [\"REQ\","));
  EXPECT_TRUE(RelaySaw(relay, "IN [\"CLOSE\",\"" + ReqID(relay) + "\"]")) << "the subscription is ended first";
  EXPECT_TRUE(RelaySaw(relay, "DISCONNECT 1000")) << "then the connection, normally";
}

// The test name comes from the number of signals: one gives "Term", two give "Two". Names must be
// unique within a suite, so another case with the same count needs a new rule here.
INSTANTIATE_TEST_SUITE_P(WatchCommand, WatchSignals,
                         ::testing::Values(SignalCase{"SIGTERM", {SIGTERM}},
                                           SignalCase{"SIGINT then SIGTERM", {SIGINT, SIGTERM}}),
                         [](const auto& info) { return std::string(info.param.signals.size() > 1 ? "Two" : "Term"); });

// The flag says whether an AUTH is expected, both as a line on standard error and as a message in
// the relay's log.
struct AuthCase {
  const char* name;
  RelayAuth auth;
  bool authenticates;
};
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class WatchAuth : public qvtest::RealRelayTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(WatchAuth, AuthenticatesOnlyWhenAsked) {
  const auto& c = GetParam();
  RealRelayOptions opts;
  opts.auth = c.auth;
  RealRelay relay(opts);
  ASSERT_TRUE(relay.ready()) << relay.error();
  auto session = Session("quorvell/26-03-26/opening-remarks", relay.url());
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  ASSERT_TRUE(watch->readLineUntil(IsWatchingLine, kLineBound)) << watch->err();
  ASSERT_TRUE(RelaySaw(relay, "IN [\"REQ\","));
  auto post = Post(session.address, "Hello", "world", nostr::Now());
  Publish(relay.url(), {post});
  ASSERT_TRUE(watch->readLineUntil(Heading(post, "Hello"), kLineBound)) << watch->err();
  watch->sendSignal(SIGINT);

  // In both cases that authenticate, the auth line is expected before the watching line.
  ExpectExit(*watch, 0,
             Header(session) + (c.authenticates ? AuthLine(relay.url()) : "") + WatchingLine(session) +
                 Notice(post, "Hello", "world"));
  bool sawAuth = false;
  // rfind with position 0 can match only at the very start, so this is a prefix test. The log is
  // read after the watch has exited.
  for (const auto& l : relay.lines()) sawAuth = sawAuth || l.rfind("IN [\"AUTH\",", 0) == 0;
  EXPECT_EQ(sawAuth, c.authenticates);
}

INSTANTIATE_TEST_SUITE_P(WatchCommand, WatchAuth,
                         ::testing::Values(AuthCase{"without NIP-42", RelayAuth::None, false},
                                           AuthCase{"challenge on connect", RelayAuth::Connect, true},
                                           AuthCase{"reads guarded", RelayAuth::Read, true}),
                         [](const auto& info) {
                           // GoogleTest allows no spaces or hyphens in test names, so the readable
                           // case names cannot be used. A new RelayAuth value would fall into the
                           // default and clash with "GuardedReads".
                           switch (info.param.auth) {
                             case RelayAuth::None: return std::string("NoAuth");
                             case RelayAuth::Connect: return std::string("OnConnect");
                             default: return std::string("GuardedReads");
                           }
                         });

// No signal is sent: the refusal alone must end the watch with status 1, and no watching line is
// expected before the error.
TEST_F(WatchCommand, RefusedAuthenticationEndsIt) {
  RealRelayOptions opts;
  opts.auth = RelayAuth::Connect;
  opts.refuseAuth = true;
  RealRelay relay(opts);
  ASSERT_TRUE(relay.ready()) << relay.error();
  auto session = Session("quorvell/26-03-26/opening-remarks", relay.url());
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  ExpectExit(*watch, 1,
             Header(session) + Twice("authenticating with relay: NIP-42 auth: msg: restricted: auth refused"));
  for (const auto& l : relay.lines()) EXPECT_NE(l.rfind("IN [\"REQ\",", 0), 0u) << "never subscribes: " << l;
}

// Errors found before any connection: the relay named does not exist.
TEST(WatchCommandErrors, BadSessionOrKey) {
  std::string nowhere = "ws://127.0.0.1:" + std::to_string(qvtest::UnusedPort());
  std::string npub = *nostr::nip19::EncodePublicKey(PubKey(kHostSecret));
  qvtest::TempDir tmp;
  std::string keyFile = tmp.write("key", Nsec(kWatcherSecret) + "\n", 0600);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"an npub", {"watch", "--session", npub, "--nsec-file", keyFile},
       Twice("session naddr does not decode to an entity pointer")},
      {"not NIP-19", {"watch", "--session", "naddr1garbled", "--nsec-file", keyFile},
       Twice("decoding session naddr: invalid character not part of charset: 98")},
      {"no key file, however bad the session", {"watch", "--session", "naddr1garbled"},
       Twice("--nsec-file is required")},
      {"no session", {"watch", "--nsec-file", keyFile}, Twice("required flag(s) \"session\" not set")},
      {"a wait with no unit", {"watch", "--session", npub, "--nsec-file", keyFile, "--give-up-after", "30"},
       Twice("invalid argument \"30\" for \"--give-up-after\" flag: missing unit in duration \"30\"")},
      {"a wait in words, before anything else", {"watch", "--session", "naddr1garbled", "--give-up-after", "soon"},
       Twice("invalid argument \"soon\" for \"--give-up-after\" flag: invalid duration \"soon\"")},
      {"a wait in words, before the missing session", {"watch", "--give-up-after", "soon"},
       Twice("invalid argument \"soon\" for \"--give-up-after\" flag: invalid duration \"soon\"")},
      {"a negative wait", {"watch", "--session", npub, "--nsec-file", keyFile, "--give-up-after=-3s"},
       Twice("invalid argument \"-3s\" for \"--give-up-after\" flag: a duration of zero or more is needed")},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back("--relay");
    args.push_back(nowhere);
    qvtest::RunOptions o;
    o.cwd = tmp.mkdir("cwd");
    o.env = {{"HOME", tmp.mkdir("home")}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"TZ", "UTC"}};
    auto r = qvtest::Run(args, o);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// Status 1, unlike a signal during a later reconnection, which ends with 0: here the first
// connection was never made. The expected text has no session header either.
TEST(WatchCommandErrors, SignalWhileTheRelayIsUnreachable) {
  std::string nowhere = "ws://127.0.0.1:" + std::to_string(qvtest::UnusedPort());
  auto session = Session("quorvell/26-03-26/opening-remarks", nowhere);
  Watcher w;
  auto watch = w.start(nowhere, session.naddr);
  // The warning shows that the program is waiting between attempts, which is where the signal has
  // to land. The line is kept and reused as the start of the expected output.
  auto warned = watch->readLineUntil(
      [](const std::string& l) { return l.find(" WARN relay connection failed, retrying ") != std::string::npos; },
      kLineBound);
  ASSERT_TRUE(warned) << watch->err();
  watch->sendSignal(SIGINT);
  ExpectExit(*watch, 1,
             Untimed(*warned) + "\n" +
                 Twice("connecting to relay " + nowhere + ": connecting to " + nowhere +
                       ": retry cancelled during backoff: context canceled"));
}

// A relay that guards reads without a challenge on connect: the REQ is
// closed "auth-required:", the watcher authenticates once and subscribes
// again from the same second.
TEST(WatchCommandScripted, AuthenticatesWhenTheSubscriptionAsksForIt) {
  // The address has no port because the scripted relay does not exist yet; the watch is pointed at
  // relay.url() below.
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  auto post = Post(session.address, "After auth", "visible", nostr::Now());
  // Declared before the relay, whose script writes to it from another thread, so that it is
  // destroyed after the relay.
  Journal journal;
  ScriptedRelay relay([&](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    // Takes any message, not just a REQ, so that an AUTH sent too early would land in the journal
    // and fail the check on its first entry.
    auto first = co_await peer.recv(qvtest::Millis(10000));
    if (!first) co_return;
    journal.add(*first);
    std::string id = qvtest::Quoted(*first, 1);
    // The challenge goes out before the CLOSED, so the watcher already holds it when told that it
    // must authenticate.
    co_await peer.send("[\"AUTH\",\"challenge-1\"]");
    co_await peer.send("[\"CLOSED\",\"" + id + "\",\"auth-required: sign in to read\"]");
    auto auth = co_await peer.recv(qvtest::Millis(10000));
    if (!auth) co_return;
    journal.add(*auth);
    co_await peer.send(OK(AuthEventID(*auth)));
    auto second = co_await peer.recv(qvtest::Millis(10000));
    if (!second) co_return;
    journal.add(*second);
    // The second REQ may use another id, so the EOSE and the post are addressed with the id it
    // brought.
    std::string id2 = qvtest::Quoted(*second, 1);
    co_await peer.send("[\"EOSE\",\"" + id2 + "\"]");
    co_await peer.send(qvtest::EventMessage(id2, post));
    while (auto m = co_await peer.recv(qvtest::Millis(10000))) journal.add(*m);
  });
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  ASSERT_TRUE(watch->readLineUntil(Heading(post, "After auth"), kLineBound)) << watch->err();
  watch->sendSignal(SIGINT);
  // The watching line comes before the auth line here, the reverse of a challenge on connect,
  // because the first REQ went out unasked.
  ExpectExit(*watch, 0,
             Header(session) + WatchingLine(session) + AuthLine(relay.url()) + Notice(post, "After auth", "visible"));

  // The CLOSE is the last message expected; once it is recorded, the count of four (REQ, AUTH,
  // REQ, CLOSE) is final.
  ASSERT_TRUE(journal.waitFor("[\"CLOSE\","));
  auto seen = journal.all();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].rfind("[\"REQ\",", 0), 0u) << "subscribes before any AUTH: " << seen[0];
  EXPECT_EQ(seen[1].rfind("[\"AUTH\",", 0), 0u) << seen[1];
  EXPECT_NE(seen[1].find("[\"challenge\",\"challenge-1\"]"), std::string::npos) << seen[1];
  EXPECT_EQ(seen[2].rfind("[\"REQ\",", 0), 0u) << seen[2];
  // Without this, two REQs that both lacked a since would pass the comparison below as equal empty
  // strings.
  EXPECT_NE(SinceOf(seen[0]), "");
  EXPECT_EQ(SinceOf(seen[2]), SinceOf(seen[0])) << "subscribes again from the same second";
  EXPECT_EQ(seen[3], "[\"CLOSE\",\"" + qvtest::Quoted(seen[2], 1) + "\"]");
}

// A relay that still refuses after the AUTH it accepted is not asked again.
TEST(WatchCommandScripted, AuthenticatesOnlyOnce) {
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  Journal journal;
  ScriptedRelay relay([&](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    co_await peer.send("[\"AUTH\",\"challenge-1\"]");
    // The loop answers every AUTH and REQ, however many come, so a repeated attempt would show up
    // as extra labels in the journal.
    while (auto m = co_await peer.recv(qvtest::Millis(10000))) {
      journal.add(*m);
      if (m->rfind("[\"AUTH\",", 0) == 0) co_await peer.send(OK(AuthEventID(*m)));
      if (m->rfind("[\"REQ\",", 0) == 0)
        co_await peer.send("[\"CLOSED\",\"" + qvtest::Quoted(*m, 1) + "\",\"auth-required: not you\"]");
    }
  });
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  // The watch ends by itself with status 1, giving the relay's reason word for word.
  ExpectExit(*watch, 1,
             Header(session) + AuthLine(relay.url()) + WatchingLine(session) +
                 Twice("subscription closed by relay: auth-required: not you"));
  ASSERT_TRUE(journal.waitFor("[\"REQ\","));
  std::vector<std::string> labels;
  for (const auto& m : journal.all()) labels.push_back(qvtest::Quoted(m, 0));
  EXPECT_EQ(labels, (std::vector<std::string>{"AUTH", "REQ"}));
}

// The watch begins before authenticating: a post made while the relay
// takes its time to accept the AUTH is still shown.
TEST(WatchCommandScripted, PostsMadeWhileAuthenticatingAreShown) {
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  Journal journal;
  std::optional<nostr::Event> during;  // written and read on the relay's thread until the journal says so
  ScriptedRelay relay([&](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    co_await peer.send("[\"AUTH\",\"challenge-1\"]");
    auto auth = co_await peer.expect("AUTH", qvtest::Millis(10000));
    if (!auth) co_return;
    nostr::Timestamp authAt = nostr::Now();
    // Stamped with the second in which the AUTH arrived, the latest that since may be if this post
    // is to be covered.
    during = Post(session.address, "During auth", "made while authenticating", authAt);
    journal.add("AUTH at " + std::to_string(authAt));
    // Holds back the OK until that second is over. If authAt is 100, a since taken after
    // authenticating would be at least 101 and would fail the comparison below.
    co_await PastSecond(authAt);
    co_await peer.send(OK(AuthEventID(*auth)));
    auto req = co_await peer.expect("REQ", qvtest::Millis(10000));
    if (!req) co_return;
    journal.add(*req);
    std::string id = qvtest::Quoted(*req, 1);
    // The script sends the post whatever the since says, so its being shown proves little by
    // itself; the comparison of since with authAt shows that a filtering relay would send it too.
    co_await peer.send(qvtest::EventMessage(id, *during));
    co_await peer.send("[\"EOSE\",\"" + id + "\"]");
  });
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  // The REQ is journalled after the post is made, so from here on this thread may read it.
  ASSERT_TRUE(journal.waitFor("[\"REQ\","));
  auto seen = journal.all();
  ASSERT_EQ(seen.size(), 2u);
  // Skips the 8 characters of "AUTH at " to leave the timestamp.
  std::string authAt = seen[0].substr(8);
  EXPECT_LE(std::stoll(SinceOf(seen[1])), std::stoll(authAt)) << "since is taken when the watch begins";
  ASSERT_TRUE(watch->readLineUntil(Heading(*during, "During auth"), kLineBound)) << watch->err();
  watch->sendSignal(SIGINT);
  ExpectExit(*watch, 0,
             Header(session) + AuthLine(relay.url()) + WatchingLine(session) +
                 Notice(*during, "During auth", "made while authenticating"));
}

// A signal before the subscription is up ends the watch with the farewell
// line: here it arrives while the relay leaves the AUTH unanswered.
TEST(WatchCommandScripted, SignalWhileAuthenticatingSaysDisconnected) {
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  Journal journal;
  ScriptedRelay relay([&](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    co_await peer.send("[\"AUTH\",\"challenge-1\"]");
    while (auto m = co_await peer.recv(qvtest::Millis(10000))) journal.add(*m);
  });
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  // An AUTH in the journal means the watcher is now waiting for an OK that this script never
  // sends.
  ASSERT_TRUE(journal.waitFor("[\"AUTH\","));
  watch->sendSignal(SIGINT);
  // The header is followed directly by the farewell, with no auth or watching line, since neither
  // step was completed.
  ExpectExit(*watch, 0, Header(session) + "\nDisconnected.\n");
  for (const auto& m : journal.all()) EXPECT_NE(m.rfind("[\"REQ\",", 0), 0u) << "never subscribes: " << m;
}

// A second signal while the watch is already closing is absorbed too: the
// relay holds the close handshake open until the test has sent it.
TEST(WatchCommandScripted, SecondSignalWhileClosingChangesNothing) {
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  Journal journal;
  // Keeps the connection within reach of the test body after the script has returned.
  std::optional<qvtest::RelayPeer> held;  // on the relay's thread
  ScriptedRelay relay([&](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    held = peer;
    auto req = co_await peer.expect("REQ", qvtest::Millis(10000));
    if (!req) co_return;
    // Stops reading after the next message, the CLOSE: the close frame that
    // follows it waits.
    peer.pauseReading();
    co_await peer.send("[\"EOSE\",\"" + qvtest::Quoted(*req, 1) + "\"]");
    auto close = co_await peer.expect("CLOSE", qvtest::Millis(10000));
    if (close) journal.add(*close);
  });
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  ASSERT_TRUE(watch->readLineUntil(IsWatchingLine, kLineBound)) << watch->err();
  watch->sendSignal(SIGINT);
  // Once the CLOSE has been read, the watch is past its first signal and busy closing, so the next
  // one lands in the middle of that.
  ASSERT_TRUE(journal.waitFor("[\"CLOSE\","));
  watch->sendSignal(SIGTERM);
  // The handle goes with the relay's thread, before the relay itself.
  relay.post([&] {
    // Reading again lets the relay take in the close frame and finish the handshake. It has to
    // come after the SIGTERM, or the watch could exit before the second signal.
    held->resumeReading();
    held.reset();
  });
  // The same status and output as after a single signal.
  ExpectExit(*watch, 0, Header(session) + WatchingLine(session));
}

}  // namespace
