// `quorvell watch` on several relays at once, as a user runs it: the built
// binary with two relays configured (--relay given twice), real relay peers
// for the posts that arrive twice and a relay that goes away and comes back,
// scripted relays for the ends the real one cannot be made to give.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "watch_fixtures.hpp"

namespace {

using namespace wtest;

// Each relay's "watching for new posts" line comes when its subscription is
// up, in no fixed order between relays: they are taken out of standard
// error (already Unvaried) and returned sorted, beside the rest.
std::pair<std::string, std::vector<std::string>> SplitWatching(const std::string& err) {
  std::string rest;
  std::vector<std::string> watching;
  std::istringstream lines(err);
  for (std::string l; std::getline(lines, l);) {
    if (IsWatchingLine(l))
      watching.push_back(l + "\n");
    else
      rest += l + "\n";
  }
  if (!err.empty() && err.back() != '\n' && !rest.empty()) rest.pop_back();
  std::sort(watching.begin(), watching.end());
  return {rest, watching};
}

std::vector<std::string> WatchingLines(const SessionRef& s, std::vector<std::string> urls) {
  std::vector<std::string> out;
  for (const auto& url : urls) out.push_back("<time> INFO watching for new posts session=" + s.address + " relay=" + url + "\n");
  std::sort(out.begin(), out.end());
  return out;
}

std::string Warn(const std::string& url, const std::string& cause) { return "<time> WARN " + url + ": " + cause + "\n"; }

bool IsLostLine(const std::string& l) { return l.find(" WARN lost relay ") != std::string::npos; }

struct OutputCase {
  const char* name;
  bool json;
};
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class WatchTwoRelays : public qvtest::RealRelayTest, public ::testing::WithParamInterface<OutputCase> {};

// A post on both relays is shown once, from the relay that brought it first;
// posts on one relay only are shown too. Ctrl+C ends the watch at once with
// status 0, and both relays get their CLOSE and a normal close.
TEST_P(WatchTwoRelays, ShowEachPostOnceWhicheverRelayBringsIt) {
  const bool json = GetParam().json;
  RealRelay a, b;
  ASSERT_TRUE(a.ready()) << a.error();
  ASSERT_TRUE(b.ready()) << b.error();
  auto session = Session("quorvell/26-03-26/opening-remarks", a.url());
  Watcher w;
  std::vector<std::string> more{"--relay", b.url()};
  if (json) more.insert(more.end(), {"--output", "json"});
  auto watch = w.start(a.url(), session.naddr, more);
  ASSERT_TRUE(watch->readLineUntil(IsWatchingLine, kLineBound)) << watch->err();
  ASSERT_TRUE(watch->readLineUntil(IsWatchingLine, kLineBound)) << watch->err();
  ASSERT_TRUE(RelaySaw(a, "IN [\"REQ\","));
  ASSERT_TRUE(RelaySaw(b, "IN [\"REQ\","));

  nostr::Timestamp now = nostr::Now();
  auto both = Post(session.address, "On both", "sent to each relay", now);
  auto onlyB = Post(session.address, "Only on b", "the second relay alone", now);
  auto onlyA = Post(session.address, "Only on a", "the first relay alone", now);
  auto shown = [&](const nostr::Event& ev, const std::string& title) {
    if (json)
      return watch->readOutLineUntil([&](const std::string& l) { return l.find(ev.ID) != std::string::npos; },
                                     kLineBound)
          .has_value();
    return watch->readLineUntil(Heading(ev, title), kLineBound).has_value();
  };
  Publish(a.url(), {both});
  ASSERT_TRUE(shown(both, "On both")) << watch->err();
  // Whatever the second relay sends after its copy comes after that copy.
  Publish(b.url(), {both, onlyB});
  ASSERT_TRUE(shown(onlyB, "Only on b")) << watch->err();
  Publish(a.url(), {onlyA});
  ASSERT_TRUE(shown(onlyA, "Only on a")) << watch->err();
  auto e = ExpectPromptEnd(*watch, SIGINT);
  auto [rest, watching] = SplitWatching(Untimed(e.err));
  EXPECT_EQ(watching, WatchingLines(session, {a.url(), b.url()}));
  if (json) {
    EXPECT_EQ(rest, Header(session));
    // Each post once, its naddr naming the relay that brought it.
    std::vector<std::pair<std::string, std::string>> got;
    std::istringstream lines(e.out);
    for (std::string l; std::getline(lines, l);) {
      auto at = l.find("\"naddr\":\"") + 9;
      auto decoded = nostr::nip19::Decode(l.substr(at, l.find('"', at) - at));
      const auto* pointer = decoded ? std::get_if<nostr::nip19::EntityPointer>(&decoded->Value) : nullptr;
      got.emplace_back(l.substr(l.find("\"id\":\"") + 6, 64), pointer && !pointer->Relays.empty() ? pointer->Relays[0] : "");
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {both.ID, a.url()}, {onlyB.ID, b.url()}, {onlyA.ID, a.url()}}));
  } else {
    EXPECT_EQ(rest, Header(session) + Notice(both, "On both", "sent to each relay") +
                        Notice(onlyB, "Only on b", "the second relay alone") +
                        Notice(onlyA, "Only on a", "the first relay alone"));
    EXPECT_EQ(e.out, "");
  }
  for (const RealRelay* r : {&a, &b}) {
    EXPECT_TRUE(RelaySaw(*r, "IN [\"CLOSE\",\"" + ReqID(*r) + "\"]")) << r->url();
    EXPECT_TRUE(RelaySaw(*r, "DISCONNECT 1000")) << r->url();
  }
}

INSTANTIATE_TEST_SUITE_P(WatchCommand, WatchTwoRelays,
                         ::testing::Values(OutputCase{"text", false}, OutputCase{"JSON", true}),
                         [](const auto& info) { return std::string(info.param.json ? "JSON" : "Text"); });

// The first relay stops: the watch goes on with the second, and takes the
// first up again when it is back on its port and database, showing nothing
// twice.
using WatchRelayGoneAndBack = qvtest::RealRelayTest;

TEST_F(WatchRelayGoneAndBack, TheOtherRelayKeepsTheWatchGoing) {
  qvtest::TempDir dir;
  RealRelayOptions opts = qvtest::RestartableRelayOptions(dir.path());
  std::optional<RealRelay> a;
  a.emplace(opts);
  RealRelay b;
  ASSERT_TRUE(a->ready()) << a->error();
  ASSERT_TRUE(b.ready()) << b.error();
  const std::string urlA = a->url();
  auto session = Session("quorvell/26-03-26/opening-remarks", urlA);

  Watcher w;
  auto watch = w.start(urlA, session.naddr, {"--relay", b.url()});
  ASSERT_TRUE(watch->readLineUntil(IsWatchingLine, kLineBound)) << watch->err();
  ASSERT_TRUE(watch->readLineUntil(IsWatchingLine, kLineBound)) << watch->err();
  nostr::Timestamp now = nostr::Now();
  auto before = Post(session.address, "Before", "on both, before the drop", now);
  Publish(urlA, {before});
  Publish(b.url(), {before});
  ASSERT_TRUE(watch->readLineUntil(Heading(before, "Before"), kLineBound)) << watch->err();

  a->stop();
  ASSERT_TRUE(watch->readLineUntil(IsLostLine, kLineBound)) << watch->err();
  auto during = Post(session.address, "During", "on the second, while the first is down", now + 1);
  Publish(b.url(), {during});
  ASSERT_TRUE(watch->readLineUntil(Heading(during, "During"), kLineBound)) << watch->err();

  a.emplace(opts);
  ASSERT_TRUE(a->ready()) << a->error();
  ASSERT_EQ(a->url(), urlA);
  auto resumed = watch->readLineUntil(
      [&](const std::string& l) { return l.find(" INFO resumed watching " + urlA + " since ") != std::string::npos; },
      3 * kLineBound);
  ASSERT_TRUE(resumed) << watch->err();
  auto after = Post(session.address, "After", "on the first, back again", now + 2);
  Publish(urlA, {after});
  ASSERT_TRUE(watch->readLineUntil(Heading(after, "After"), kLineBound)) << watch->err();
  watch->sendSignal(SIGINT);

  auto e = watch->wait(kExitBound);
  EXPECT_EQ(e.status, 0);
  auto [rest, watching] = SplitWatching(Unvaried(e.err));
  EXPECT_EQ(watching, WatchingLines(session, {urlA, b.url()}));
  EXPECT_EQ(rest, Header(session) + Notice(before, "Before", "on both, before the drop") +
                      LostLine(urlA, "<dropped>") +
                      Notice(during, "During", "on the second, while the first is down") + Untimed(*resumed) + "\n" +
                      Notice(after, "After", "on the first, back again"));
  EXPECT_TRUE(RelaySaw(*a, "IN [\"CLOSE\","));
  EXPECT_TRUE(RelaySaw(b, "IN [\"CLOSE\","));
}

// Both relays close the subscription for good, the second only once the
// first's end was reported: each end is a WARN line, and the error is the
// first relay's.
TEST(WatchRelaysScripted, EndsWhenEveryRelayHasEndedForGood) {
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  ScriptedRelay a([&](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    auto req = co_await peer.expect("REQ", qvtest::Millis(10000));
    if (!req) co_return;
    std::string id = qvtest::Quoted(*req, 1);
    co_await peer.send("[\"EOSE\",\"" + id + "\"]");
    co_await peer.send("[\"CLOSED\",\"" + id + "\",\"blocked: not here\"]");
  });
  // Fired on b's thread, when the test has seen a's end.
  base::Context go = base::Context().WithCancel();
  ScriptedRelay b([&](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    auto req = co_await peer.expect("REQ", qvtest::Millis(10000));
    if (!req) co_return;
    std::string id = qvtest::Quoted(*req, 1);
    co_await peer.send("[\"EOSE\",\"" + id + "\"]");
    co_await go.wait();
    co_await peer.send("[\"CLOSED\",\"" + id + "\",\"restricted: nor here\"]");
  });
  Watcher w;
  auto watch = w.start(a.url(), session.naddr, {"--relay", b.url()});
  const std::string endA = "subscription closed by relay: blocked: not here";
  ASSERT_TRUE(watch->readLineUntil(
      [&](const std::string& l) { return l.find(" WARN " + a.url() + ": " + endA) != std::string::npos; }, kLineBound))
      << watch->err();
  b.post([&] { go.cancel(); });
  auto e = watch->wait(kExitBound);
  EXPECT_FALSE(e.timedOut);
  EXPECT_EQ(e.status, 1);
  auto [rest, watching] = SplitWatching(Untimed(e.err));
  EXPECT_EQ(watching, WatchingLines(session, {a.url(), b.url()}));
  EXPECT_EQ(rest, Header(session) + Warn(a.url(), endA) +
                      Warn(b.url(), "subscription closed by relay: restricted: nor here") + Twice(endA));
  EXPECT_EQ(e.out, "");
}

// A relay that cannot be reached at first does not hold up the watch: it is
// reported once its connection attempts have failed, dialled again in the
// background, and watched when it comes up.
TEST_F(WatchRelayGoneAndBack, ARelayReachedOnlyLaterJoinsTheWatch) {
  RealRelayOptions opts;
  // Kept while the relay is down, for it to come up on.
  opts.port = qvtest::ReservedPort();
  std::optional<RealRelay> late;
  late.emplace(opts);
  ASSERT_TRUE(late->ready()) << late->error();
  const std::string urlLate = late->url();
  late->stop();
  RealRelay b;
  ASSERT_TRUE(b.ready()) << b.error();
  auto session = Session("quorvell/26-03-26/opening-remarks", urlLate);

  Watcher w;
  auto watch = w.start(urlLate, session.naddr, {"--relay", b.url()});
  ASSERT_TRUE(watch->readLineUntil(IsWatchingLine, kLineBound)) << watch->err();
  auto first = Post(session.address, "Early", "on the second, the first still down", nostr::Now());
  Publish(b.url(), {first});
  ASSERT_TRUE(watch->readLineUntil(Heading(first, "Early"), kLineBound)) << watch->err();
  auto reported = watch->readLineUntil(
      [&](const std::string& l) { return l.find(" WARN " + urlLate + ": connecting to relay " + urlLate + ": ") != std::string::npos; },
      3 * kLineBound);
  ASSERT_TRUE(reported) << watch->err();

  late.emplace(opts);
  ASSERT_TRUE(late->ready()) << late->error();
  ASSERT_EQ(late->url(), urlLate);
  ASSERT_TRUE(watch->readLineUntil(IsWatchingLine, 3 * kLineBound)) << watch->err();
  auto second = Post(session.address, "Later", "on the first, now up", nostr::Now());
  Publish(urlLate, {second});
  ASSERT_TRUE(watch->readLineUntil(Heading(second, "Later"), kLineBound)) << watch->err();
  watch->sendSignal(SIGTERM);

  auto e = watch->wait(kExitBound);
  EXPECT_EQ(e.status, 0);
  std::string err = Untimed(e.err);
  // (The first failed attempt may be logged before.)
  EXPECT_LT(err.find(Header(session)), err.find(Untimed(*reported))) << "the watch begins with the relay that is up: "
                                                                       << err;
  auto [rest, watching] = SplitWatching(err);
  EXPECT_EQ(watching, WatchingLines(session, {urlLate, b.url()}));
  std::string tail = Untimed(*reported) + "\n" + Notice(second, "Later", "on the first, now up");
  ASSERT_GE(rest.size(), tail.size());
  EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail) << rest;
  EXPECT_NE(rest.find(Notice(first, "Early", "on the second, the first still down")), std::string::npos) << rest;
  EXPECT_EQ(rest.find(" INFO resumed watching "), std::string::npos) << "it joins, it does not resume: " << rest;
}

// Ctrl+C while one relay is still being tried for the first time and the
// other is watched: status 0 at once, nothing reported of the one not reached.
TEST_F(WatchRelayGoneAndBack, SignalWhileARelayIsStillBeingTried) {
  std::string nowhere = "ws://127.0.0.1:" + std::to_string(qvtest::UnusedPort());
  RealRelay b;
  ASSERT_TRUE(b.ready()) << b.error();
  auto session = Session("quorvell/26-03-26/opening-remarks", nowhere);
  Watcher w;
  auto watch = w.start(nowhere, session.naddr, {"--relay", b.url()});
  ASSERT_TRUE(watch->readLineUntil(IsWatchingLine, kLineBound)) << watch->err();
  ASSERT_TRUE(RelaySaw(b, "IN [\"REQ\","));
  // The attempts left would take 4 s and more.
  auto e = ExpectPromptEnd(*watch, SIGINT);
  // Only the failed attempts so far are logged, as they come.
  static const std::regex attempt("<time> WARN relay connection failed, retrying relay=[^\n]*\n");
  auto [rest, watching] = SplitWatching(std::regex_replace(Untimed(e.err), attempt, ""));
  EXPECT_EQ(rest, Header(session));
  EXPECT_EQ(watching, WatchingLines(session, {b.url()}));
  EXPECT_TRUE(RelaySaw(b, "IN [\"CLOSE\",\"" + ReqID(b) + "\"]"));
}

// No relay can be reached: the first relay's error, the second's in a WARN
// line, and the watch never begins.
TEST(WatchRelaysErrors, NoRelayReachable) {
  std::string nowhereA = "ws://127.0.0.1:" + std::to_string(qvtest::UnusedPort());
  std::string nowhereB = "ws://127.0.0.1:" + std::to_string(qvtest::UnusedPort());
  auto session = Session("quorvell/26-03-26/opening-remarks", nowhereA);
  Watcher w;
  auto watch = w.start(nowhereA, session.naddr, {"--relay", nowhereB});
  auto e = watch->wait(3 * kExitBound);
  EXPECT_FALSE(e.timedOut);
  EXPECT_EQ(e.status, 1);
  std::string err = Untimed(e.err);
  std::string causeA = "connecting to relay " + nowhereA + ": connecting to " + nowhereA + ": failed after 3 attempts: ";
  std::string warnB = "<time> WARN " + nowhereB + ": connecting to relay " + nowhereB + ": ";
  auto at = err.find(warnB);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_NE(err.find("\nError: " + causeA, at), std::string::npos) << err;
  EXPECT_EQ(err.find("Watching session"), std::string::npos) << err;
  EXPECT_EQ(e.out, "");
}

}  // namespace
