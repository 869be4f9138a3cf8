// `quorvell watch` across the ends of a connection: drops, a relay's CLOSED,
// a relay restarted on its port and database, NIP-42 asked again, signals
// while it waits to reconnect or catches up, and giving up. The built
// program runs as a child process against the scripted relay (on a thread of
// its own) and the real relay.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "watch_fixtures.hpp"

namespace {

using namespace wtest;

// A scripted relay whose script knows which connection it serves (from 1).
qvtest::TestRelay::Script PerConnection(
    std::function<asio::awaitable<void>(qvtest::RelayPeer, int)> script) {
  auto count = std::make_shared<int>(0);
  return [count, script](qvtest::RelayPeer peer) -> asio::awaitable<void> { co_await script(peer, ++*count); };
}

std::string EOSE(const std::string& id) { return "[\"EOSE\",\"" + id + "\"]"; }

bool IsLostLine(const std::string& l) { return l.find(" WARN lost relay ") != std::string::npos; }
bool IsResumedLine(const std::string& l) { return l.find(" INFO resumed watching ") != std::string::npos; }

struct OutputCase {
  const char* name;
  bool json;
};
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class WatchResumes : public ::testing::TestWithParam<OutputCase> {};

// The connection drops right after a live post; the watcher comes back,
// subscribes from the same first second with no limit, and of what the relay
// has stored prints only what it had not shown, in created_at order, then a
// live post. In JSON the posts are the only output on standard output.
TEST_P(WatchResumes, AfterADropWithEachPostOnceInOrder) {
  const bool json = GetParam().json;
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  // A little ahead, so that all are at or after the second the watch starts.
  nostr::Timestamp now = nostr::Now() + 5;
  auto before = Post(session.address, "Before", "shown live", now);
  auto later = Post(session.address, "Later", "missed, newer", now + 2);
  auto earlier = Post(session.address, "Earlier", "missed, older", now + 1);
  auto live = Post(session.address, "Live", "after the resumption", now + 3);
  // Newest first, as relays send them, with the post already shown among them.
  std::vector<nostr::Event> stored{later, before, earlier};
  Journal journal;
  ScriptedRelay relay(PerConnection([&](qvtest::RelayPeer peer, int n) -> asio::awaitable<void> {
    auto req = co_await peer.expect("REQ", qvtest::Millis(10000));
    if (!req) co_return;
    journal.add(*req);
    std::string id = qvtest::Quoted(*req, 1);
    if (n == 1) {
      co_await peer.send(EOSE(id));
      co_await peer.send(qvtest::EventMessage(id, before));
      peer.drop();
      co_return;
    }
    for (const auto& ev : stored) co_await peer.send(qvtest::EventMessage(id, ev));
    co_await peer.send(EOSE(id));
    co_await peer.send(qvtest::EventMessage(id, live));
    // The page asked for in case those were capped: nothing older.
    while (auto m = co_await peer.recv(qvtest::Millis(10000))) {
      journal.add(*m);
      if (m->rfind("[\"REQ\",", 0) == 0) co_await peer.send(EOSE(qvtest::Quoted(*m, 1)));
    }
  }));
  Watcher w;
  std::vector<std::string> more;
  if (json) more = {"--output", "json"};
  auto watch = w.start(relay.url(), session.naddr, more);
  if (json)
    ASSERT_TRUE(watch->readOutLineUntil([&](const std::string& l) { return l.find(live.ID) != std::string::npos; },
                                        kLineBound))
        << watch->err();
  else
    ASSERT_TRUE(watch->readLineUntil(Heading(live, "Live"), kLineBound)) << watch->err();
  watch->sendSignal(SIGINT);

  std::string posts = Notice(before, "Before", "shown live");
  std::string resumed = Notice(earlier, "Earlier", "missed, older") + Notice(later, "Later", "missed, newer") +
                        Notice(live, "Live", "after the resumption");
  auto e = watch->wait(kExitBound);
  EXPECT_FALSE(e.timedOut);
  EXPECT_EQ(e.status, 0);
  std::string closeLive;
  {
    auto seen = journal.all();
    ASSERT_GE(seen.size(), 2u);
    closeLive = "[\"CLOSE\",\"" + qvtest::Quoted(seen[1], 1) + "\"]";
  }
  ASSERT_TRUE(journal.waitFor(closeLive));
  auto seen = journal.all();
  ASSERT_GE(seen.size(), 3u);
  std::string since = SinceOf(seen[0]);
  EXPECT_EQ(SinceOf(seen[1]), since) << "never earlier than the first since";
  EXPECT_EQ(seen[1].find("\"limit\""), std::string::npos) << seen[1];
  EXPECT_EQ(SinceOf(seen[2]), since) << seen[2];
  EXPECT_NE(seen[2].find("\"until\":" + std::to_string(before.CreatedAt)), std::string::npos)
      << "pages back from the oldest stored post: " << seen[2];
  std::string logs = LostLine(relay.url(), "<dropped>") + ResumedLine(relay.url(), std::stoll(since));
  if (json) {
    EXPECT_EQ(Unvaried(e.err), Header(session) + WatchingLine(session) + logs);
    std::vector<std::string> ids;
    std::istringstream lines(e.out);
    for (std::string l; std::getline(lines, l);) ids.push_back(l.substr(l.find("\"id\":\"") + 6, 64));
    EXPECT_EQ(ids, (std::vector<std::string>{before.ID, earlier.ID, later.ID, live.ID}));
  } else {
    EXPECT_EQ(Unvaried(e.err), Header(session) + WatchingLine(session) + posts + logs + resumed);
    EXPECT_EQ(e.out, "");
  }
  EXPECT_EQ(journal.all().back(), closeLive);
}

INSTANTIATE_TEST_SUITE_P(WatchCommand, WatchResumes,
                         ::testing::Values(OutputCase{"text", false}, OutputCase{"JSON", true}),
                         [](const auto& info) { return std::string(info.param.json ? "JSON" : "Text"); });

// A live EVENT and at once a CLOSED: the post is printed before the watch
// acts on the CLOSED, however the two reach it. Run many times: one run in
// three lost the post when the two raced.
TEST(WatchCommandScripted, EventRightBeforeClosedIsPrintedFirst) {
  struct Case {
    const char* reason;
    int runs;
    bool reconnects;
  } cases[] = {
      {"blocked: go away", 12, false},
      {"error: shutting down", 4, true},
  };
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  for (const auto& c : cases) {
    for (int run = 0; run < c.runs; run++) {
      SCOPED_TRACE(std::string(c.reason) + ", run " + std::to_string(run));
      auto post = Post(session.address, "Late", "just in", nostr::Now());
      ScriptedRelay relay(PerConnection([&](qvtest::RelayPeer peer, int n) -> asio::awaitable<void> {
        auto req = co_await peer.expect("REQ", qvtest::Millis(10000));
        if (!req || n > 1) co_return;
        std::string id = qvtest::Quoted(*req, 1);
        co_await peer.send(EOSE(id));
        co_await peer.send(qvtest::EventMessage(id, post));
        co_await peer.send("[\"CLOSED\",\"" + id + "\",\"" + c.reason + "\"]");
      }));
      Watcher w;
      auto watch = w.start(relay.url(), session.naddr);
      std::string shown = Header(session) + WatchingLine(session) + Notice(post, "Late", "just in");
      if (!c.reconnects) {
        ExpectExit(*watch, 1, shown + Twice(std::string("subscription closed by relay: ") + c.reason));
        continue;
      }
      ASSERT_TRUE(watch->readLineUntil(IsResumedLine, kLineBound)) << watch->err();
      watch->sendSignal(SIGTERM);
      auto e = watch->wait(kExitBound);
      EXPECT_EQ(e.status, 0);
      EXPECT_EQ(Unvaried(e.err).substr(0, shown.size()), shown);
      EXPECT_NE(e.err.find(" WARN lost relay " + relay.url() + ": subscription closed by relay: " + c.reason +
                           "; reconnecting in "),
                std::string::npos)
          << e.err;
    }
  }
}

// Each connection is challenged anew, and each challenge is answered.
TEST(WatchCommandScripted, AuthenticatesAgainAfterReconnecting) {
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  Journal journal;
  ScriptedRelay relay(PerConnection([&](qvtest::RelayPeer peer, int n) -> asio::awaitable<void> {
    co_await peer.send("[\"AUTH\",\"challenge-" + std::to_string(n) + "\"]");
    auto auth = co_await peer.expect("AUTH", qvtest::Millis(10000));
    if (!auth) co_return;
    journal.add(*auth);
    co_await peer.send(OK(AuthEventID(*auth)));
    auto req = co_await peer.expect("REQ", qvtest::Millis(10000));
    if (!req) co_return;
    journal.add(*req);
    co_await peer.send(EOSE(qvtest::Quoted(*req, 1)));
    if (n == 1) peer.drop();
  }));
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  ASSERT_TRUE(watch->readLineUntil(IsResumedLine, kLineBound)) << watch->err();
  watch->sendSignal(SIGINT);
  ASSERT_TRUE(journal.waitForCount(4));
  auto seen = journal.all();
  ASSERT_EQ(seen.size(), 4u);
  std::vector<std::string> labels;
  for (const auto& m : seen) labels.push_back(qvtest::Quoted(m, 0));
  EXPECT_EQ(labels, (std::vector<std::string>{"AUTH", "REQ", "AUTH", "REQ"}));
  EXPECT_NE(seen[0].find("[\"challenge\",\"challenge-1\"]"), std::string::npos) << seen[0];
  EXPECT_NE(seen[2].find("[\"challenge\",\"challenge-2\"]"), std::string::npos) << seen[2];
  ExpectExit(*watch, 0,
             Header(session) + AuthLine(relay.url()) + WatchingLine(session) + LostLine(relay.url(), "<dropped>") +
                 AuthLine(relay.url()) + ResumedLine(relay.url(), std::stoll(SinceOf(seen[1]))),
             "", Unvaried);
}

// Ctrl+C or SIGTERM at any point end the watch with status 0 at once: while
// it waits to reconnect (nothing is open), and while a resumed subscription
// is still catching up (the relay gets its CLOSE).
TEST(WatchCommandScripted, SignalsWhileWaitingOrCatchingUp) {
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  for (bool catchingUp : {false, true}) {
    SCOPED_TRACE(catchingUp ? "catching up" : "waiting to reconnect");
    Journal journal;
    ScriptedRelay relay(PerConnection([&](qvtest::RelayPeer peer, int n) -> asio::awaitable<void> {
      auto req = co_await peer.expect("REQ", qvtest::Millis(10000));
      if (!req) co_return;
      journal.add(*req);
      if (n == 1) {
        co_await peer.send(EOSE(qvtest::Quoted(*req, 1)));
        peer.drop();
        co_return;
      }
      // Stored posts keep coming, and no EOSE.
      while (auto m = co_await peer.recv(qvtest::Millis(10000))) journal.add(*m);
    }));
    Watcher w;
    auto watch = w.start(relay.url(), session.naddr);
    ASSERT_TRUE(watch->readLineUntil(IsLostLine, kLineBound)) << watch->err();
    std::string shown = Header(session) + WatchingLine(session) + LostLine(relay.url(), "<dropped>");
    if (catchingUp) {
      ASSERT_TRUE(watch->readLineUntil(IsResumedLine, kLineBound)) << watch->err();
      shown += ResumedLine(relay.url(), std::stoll(SinceOf(journal.all()[0])));
    }
    auto e = ExpectPromptEnd(*watch, catchingUp ? SIGINT : SIGTERM);
    EXPECT_EQ(Unvaried(e.err), shown);
    if (catchingUp) {
      ASSERT_TRUE(journal.waitFor("[\"CLOSE\","));
      EXPECT_EQ(journal.all().back(), "[\"CLOSE\",\"" + qvtest::Quoted(journal.all()[1], 1) + "\"]");
    }
  }
}

// --give-up-after: the relay gone for good ends the watch with status 1 once
// that long has passed since the drop, with the last reason it was not reached.
TEST(WatchCommandScripted, GivesUpAfterTheDurationGiven) {
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  Journal journal;
  std::optional<ScriptedRelay> relay;
  relay.emplace([&](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    auto req = co_await peer.expect("REQ", qvtest::Millis(10000));
    if (!req) co_return;
    co_await peer.send(EOSE(qvtest::Quoted(*req, 1)));
    journal.add(*req);
  });
  std::string url = relay->url();
  Watcher w;
  auto watch = w.start(url, session.naddr, {"--give-up-after", "3s"});
  ASSERT_TRUE(journal.waitFor("[\"REQ\","));
  ASSERT_TRUE(watch->readLineUntil(IsWatchingLine, kLineBound)) << watch->err();
  auto gone = std::chrono::steady_clock::now();
  relay.reset();
  auto e = watch->wait(kExitBound);
  auto took = std::chrono::steady_clock::now() - gone;
  EXPECT_FALSE(e.timedOut);
  EXPECT_EQ(e.status, 1);
  std::string refused = "error opening websocket to '" + url + "': ";
  std::string err = Unvaried(e.err);
  std::string head = Header(session) + WatchingLine(session) + "<time> WARN lost relay " + url + ": ";
  EXPECT_EQ(err.substr(0, head.size()), head) << err;
  std::string tail = "Error: relay unreachable for 3s: " + refused;
  auto at = err.find(tail);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("\nError: relay unreachable for 3s: ", at + tail.size()) != std::string::npos, true) << err;
  EXPECT_GE(took, 2900ms);
  EXPECT_EQ(e.out, "");
}

// The real relay stopped and started again on its port and database file
// while the watch runs: a post made before, one made while it was down (to a
// second instance on the same file), and one after, each shown once.
using WatchRealRelayRestart = qvtest::RealRelayTest;

TEST_F(WatchRealRelayRestart, EveryPostOnceAcrossTheRestart) {
  qvtest::TempDir dir;
  RealRelayOptions opts = qvtest::RestartableRelayOptions(dir.path());
  std::optional<RealRelay> relay;
  relay.emplace(opts);
  ASSERT_TRUE(relay->ready()) << relay->error();
  const std::string url = relay->url();
  auto session = Session("quorvell/26-03-26/opening-remarks", url);

  Watcher w;
  auto watch = w.start(url, session.naddr);
  ASSERT_TRUE(watch->readLineUntil(IsWatchingLine, kLineBound)) << watch->err();
  ASSERT_TRUE(RelaySaw(*relay, "IN [\"REQ\","));
  nostr::Timestamp now = nostr::Now();
  auto before = Post(session.address, "Before", "before the restart", now);
  Publish(url, {before});
  ASSERT_TRUE(watch->readLineUntil(Heading(before, "Before"), kLineBound)) << watch->err();

  relay->stop();
  ASSERT_TRUE(watch->readLineUntil(IsLostLine, kLineBound)) << watch->err();
  auto during = Post(session.address, "During", "while it was down", now + 1);
  {
    RealRelayOptions second;
    second.database = opts.database;
    RealRelay other(second);
    ASSERT_TRUE(other.ready()) << other.error();
    Publish(other.url(), {during});
  }
  relay.emplace(opts);
  ASSERT_TRUE(relay->ready()) << relay->error();
  ASSERT_EQ(relay->url(), url);
  ASSERT_TRUE(watch->readLineUntil(Heading(during, "During"), 3 * kLineBound)) << watch->err();
  auto after = Post(session.address, "After", "after the restart", now + 2);
  Publish(url, {after});
  ASSERT_TRUE(watch->readLineUntil(Heading(after, "After"), kLineBound)) << watch->err();
  watch->sendSignal(SIGINT);

  auto e = watch->wait(kExitBound);
  EXPECT_EQ(e.status, 0);
  std::string err = Unvaried(e.err);
  std::string head = Header(session) + WatchingLine(session) + Notice(before, "Before", "before the restart") +
                     LostLine(url, "<dropped>");
  EXPECT_EQ(err.substr(0, head.size()), head) << err;
  std::string tail = Notice(during, "During", "while it was down") + Notice(after, "After", "after the restart");
  ASSERT_GE(err.size(), tail.size());
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
  size_t resumed = 0;
  for (size_t at = 0; (at = err.find(" INFO resumed watching " + url + " since ", at)) != std::string::npos; at++)
    resumed++;
  EXPECT_EQ(resumed, 1u) << err;
  EXPECT_TRUE(RelaySaw(*relay, "IN [\"CLOSE\","));
}

}  // namespace
