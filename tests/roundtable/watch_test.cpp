// Watch in the program's own process against scripted relays, where the test
// picks the first second watched and the waits between connections: a
// resumption that reaches back before the drop, a relay that caps what a
// subscription returns, and several relays watched together. The command's
// own tests run the built program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "client_fixtures.hpp"
#include "nostr/wire/envelopes.hpp"
#include "roundtable/watch.hpp"
#include "roundtable/zoned_time.hpp"
#include "support/async_test.hpp"
#include "support/test_relay.hpp"

namespace {

namespace asio = boost::asio;
using base::Context;
using qvtest::RelayPeer;
using qvtest::TestRelay;
using rt_test::ClientRig;
using namespace std::chrono_literals;

const std::string kSession = "30023:" + rt_test::TestPubkey() + ":quorvell/26-03-26/opening-remarks";

nostr::Event Post(nostr::Timestamp createdAt, const std::string& content) {
  return qvtest::SignedEvent(createdAt, content, 30023, nostr::Tags{{"a", kSession, "", "root"}});
}

// Posts a relay holds and answers REQs from: those matching the REQ's filter,
// newest first, at most `cap` of them (as relays cap queries without a
// limit), then EOSE. The REQs are kept for the test to read.
struct CappedStore {
  std::vector<nostr::Event> posts;
  size_t cap = 2;
  std::vector<nostr::Filter> reqs;

  asio::awaitable<void> answer(RelayPeer& p, const std::string& req) {
    auto parsed = nostr::ParseEnvelope(req);
    if (!parsed) co_return;
    auto* env = std::get_if<nostr::ReqEnvelope>(&*parsed);
    if (!env || env->Filters.empty()) co_return;
    reqs.push_back(env->Filters.front());
    std::vector<nostr::Event> matching;
    for (const auto& ev : posts)
      if (env->Filters.Match(ev)) matching.push_back(ev);
    std::sort(matching.begin(), matching.end(), [](const auto& a, const auto& b) { return a.CreatedAt > b.CreatedAt; });
    if (matching.size() > cap) matching.resize(cap);
    for (const auto& ev : matching) co_await p.send(qvtest::EventMessage(env->SubscriptionID, ev));
    co_await p.send("[\"EOSE\",\"" + env->SubscriptionID + "\"]");
  }
};

TEST(Watch, ResumesFromBeforeTheDropAndPagesACappedCatchUp) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const nostr::Timestamp t0 = nostr::Now();
    auto shown = Post(t0 - 100, "shown before the drop");
    CappedStore store;
    store.posts = {shown,           Post(t0 - 60, "a minute old"), Post(t0 - 50, "b"),
                   Post(t0 - 40, "c"), Post(t0 - 30, "d1"),           Post(t0 - 30, "d2"),
                   Post(t0 - 250, "older than the window")};
    int connections = 0;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      int n = ++connections;
      auto req = co_await p.expect("REQ");
      if (!req) co_return;
      if (n == 1) {
        std::string id = qvtest::Quoted(*req, 1);
        co_await p.send("[\"EOSE\",\"" + id + "\"]");
        co_await p.send(qvtest::EventMessage(id, shown));
        p.drop();
        co_return;
      }
      co_await store.answer(p, *req);
      while (auto more = co_await p.expect("REQ", qvtest::Millis(10000))) co_await store.answer(p, *more);
    });

    ClientRig rig(relay.url());
    CO_ASSERT_TRUE((co_await rig.client.Connect(Context())).has_value());
    // A bound on the whole watch, should something never come.
    Context ctx = Context().WithTimeout(ex, 10s);
    quorvell::WatchOptions opts;
    opts.Since = t0 - 300;
    opts.FirstWait = 100ms;
    std::vector<std::string> got;
    auto onEvent = [&](const nostr::Event& ev) {
      got.push_back(ev.Content);
      if (got.size() == 6) ctx.cancel();
    };
    auto r = co_await quorvell::Watch(ctx, rig.client, kSession, onEvent, opts);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    const auto& d1 = store.posts[4];
    const auto& d2 = store.posts[5];
    std::string firstOfSecond = d1.ID < d2.ID ? "d1" : "d2";
    std::string secondOfSecond = d1.ID < d2.ID ? "d2" : "d1";
    EXPECT_EQ(got, (std::vector<std::string>{"shown before the drop", "a minute old", "b", "c", firstOfSecond,
                                             secondOfSecond}))
        << "the post shown before is not shown again; the missed ones come in created_at order";

    CO_ASSERT_TRUE(store.reqs.size() >= 3);
    const auto& resumed = store.reqs.front();
    EXPECT_EQ(resumed.Since, t0 - 100 - 120) << "two minutes before the newest post delivered";
    EXPECT_FALSE(resumed.Until.has_value());
    EXPECT_EQ(resumed.Limit, 0) << "no limit";
    for (const auto& page : store.reqs) EXPECT_EQ(page.Since, t0 - 220);

    EXPECT_EQ(rig.logger->withMessage("resumed watching " + relay.url() + " since " +
                                      quorvell::RFC3339(quorvell::ZonedTime::UTC(t0 - 220)))
                  .size(),
              1u);
    size_t lost = 0;
    for (const auto& rec : rig.logger->records)
      lost += rec.level == toolkit::Level::Warn && rec.msg.rfind("lost relay " + relay.url() + ": ", 0) == 0;
    EXPECT_EQ(lost, 1u);
    co_await rig.client.Close();
  });
}

// Two clients sharing one capturing logger, so that the lines of both
// relays come in one order.
struct TwoRigs {
  ClientRig a, b;
  TwoRigs(const std::string& urlA, const std::string& urlB) : a(urlA), b(urlB) { b.client.Logger = a.logger; }
  std::vector<quorvell::Client*> clients() { return {&a.client, &b.client}; }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& rec : a.logger->records)
      if (rec.level == toolkit::Level::Warn) out.push_back(rec.msg);
    return out;
  }
  asio::awaitable<void> close() {
    co_await a.client.Close();
    co_await b.client.Close();
  }
};

// Waits, on the io thread, until the logger has a record that matches.
asio::awaitable<bool> Logged(qvtest::CaptureLogger& logger, std::function<bool(const qvtest::LogRecord&)> match) {
  co_return co_await logger.written.until(
      [&] { return std::any_of(logger.records.begin(), logger.records.end(), match); }, 10s);
}

// Waits for the client's REQ and answers at once that nothing is stored;
// the subscription id, or nothing when no REQ came.
asio::awaitable<std::optional<std::string>> Subscribed(RelayPeer& p) {
  auto req = co_await p.expect("REQ");
  if (!req) co_return std::nullopt;
  std::string id = qvtest::Quoted(*req, 1);
  co_await p.send("[\"EOSE\",\"" + id + "\"]");
  co_return id;
}

using Shown = std::vector<std::pair<std::string, std::string>>;  // content, relay

// The same posts reach the watch from both relays, in turns: each is shown
// once, from the relay that brought it first, in the order first seen.
TEST(WatchAll, EachPostOnceFromWhicheverRelayBringsItFirst) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const nostr::Timestamp t0 = nostr::Now();
    auto p1 = Post(t0, "one");
    auto p2 = Post(t0, "two");
    auto p3 = Post(t0, "three");
    Context shownOne = Context().WithCancel();
    Context shownTwo = Context().WithCancel();
    std::vector<std::string> closes;
    auto hold = [&](RelayPeer& p) -> asio::awaitable<void> {
      if (auto close = co_await p.expect("CLOSE", qvtest::Millis(10000))) closes.push_back(*close);
    };
    TestRelay relayA(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      auto sub = co_await Subscribed(p);
      if (!sub) co_return;
      const std::string id = *sub;
      co_await p.send(qvtest::EventMessage(id, p1));
      co_await shownTwo.wait();
      co_await p.send(qvtest::EventMessage(id, p2));
      co_await p.send(qvtest::EventMessage(id, p3));
      co_await hold(p);
    });
    TestRelay relayB(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      auto sub = co_await Subscribed(p);
      if (!sub) co_return;
      const std::string id = *sub;
      co_await shownOne.wait();
      co_await p.send(qvtest::EventMessage(id, p1));
      co_await p.send(qvtest::EventMessage(id, p2));
      co_await hold(p);
    });
    TwoRigs rigs(relayA.url(), relayB.url());
    Context ctx = Context().WithTimeout(ex, 10s);
    Shown got;
    int connected = 0;
    auto onEvent = [&](const nostr::Event& ev, const std::string& url) {
      got.emplace_back(ev.Content, url);
      if (ev.ID == p1.ID) shownOne.cancel();
      if (ev.ID == p2.ID) shownTwo.cancel();
      if (ev.ID == p3.ID) ctx.cancel();
    };
    auto r = co_await quorvell::WatchAll(ctx, rigs.clients(), kSession, onEvent, quorvell::WatchOptions(),
                                         [&] { connected++; });
    EXPECT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(got, (Shown{{"one", relayA.url()}, {"two", relayB.url()}, {"three", relayA.url()}}));
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(closes.size(), 2u) << "each subscription is ended";
    auto watching = rigs.a.logger->withMessage("watching for new posts");
    CO_ASSERT_TRUE(watching.size() == 2u);
    std::vector<std::string> named{watching[0].attr("relay"), watching[1].attr("relay")};
    std::sort(named.begin(), named.end());
    std::vector<std::string> urls{relayA.url(), relayB.url()};
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(named, urls);
    EXPECT_EQ(watching[0].attr("session"), kSession);
    EXPECT_TRUE(rigs.warnings().empty());
    co_await rigs.close();
  });
}

// A relay that was out while the other showed posts older than two minutes
// brings them all back when it resumes: none is shown again, since an id is
// remembered while any relay may still bring it.
TEST(WatchAll, ARelayCatchingUpLateRepeatsNothing) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const nostr::Timestamp t0 = nostr::Now();
    CappedStore storeA;
    storeA.cap = 10;
    storeA.posts = {Post(t0 - 900, "old"), Post(t0 - 600, "older than the slack"), Post(t0 - 300, "recent")};
    CappedStore storeB = storeA;
    storeB.posts.push_back(Post(t0 - 10, "only on the second"));
    Context firstShown = Context().WithCancel();
    TestRelay relayA(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      while (auto req = co_await p.expect("REQ", qvtest::Millis(10000))) co_await storeA.answer(p, *req);
    });
    int connectionsB = 0;
    TestRelay relayB(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      int n = ++connectionsB;
      auto req = co_await p.expect("REQ");
      if (!req) co_return;
      if (n == 1) {
        co_await p.send("[\"EOSE\",\"" + qvtest::Quoted(*req, 1) + "\"]");
        p.drop();
        co_return;
      }
      co_await firstShown.wait();
      co_await storeB.answer(p, *req);
      while (auto more = co_await p.expect("REQ", qvtest::Millis(10000))) co_await storeB.answer(p, *more);
    });
    TwoRigs rigs(relayA.url(), relayB.url());
    Context ctx = Context().WithTimeout(ex, 10s);
    quorvell::WatchOptions opts;
    opts.Since = t0 - 1000;
    opts.FirstWait = 100ms;
    Shown got;
    auto onEvent = [&](const nostr::Event& ev, const std::string& url) {
      got.emplace_back(ev.Content, url);
      if (got.size() == 3) firstShown.cancel();
      if (ev.Content == "only on the second") ctx.cancel();
    };
    auto r = co_await quorvell::WatchAll(ctx, rigs.clients(), kSession, onEvent, opts, nullptr);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(got, (Shown{{"old", relayA.url()},
                          {"older than the slack", relayA.url()},
                          {"recent", relayA.url()},
                          {"only on the second", relayB.url()}}));
    EXPECT_EQ(connectionsB, 2);
    co_await rigs.close();
  });
}

// A relay that closes the subscription for good ends its own part only: the
// other goes on, and the watch ends when both have, with the first relay's
// error whichever ended first.
TEST(WatchAll, EndsOnlyWhenEveryRelayHasEndedForGood) {
  struct Case {
    const char* name;
    bool firstEndsFirst;
  } cases[] = {{"the first relay ends first", true}, {"the second relay ends first", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto post = Post(nostr::Now(), "from the one still watched");
      std::shared_ptr<qvtest::CaptureLogger> logger;
      const std::string earlyEnd = "blocked: go away";
      const std::string lateEnd = c.firstEndsFirst ? "restricted: not you either" : "invalid: bad filter";
      // The relay that ends first closes at once; the other once that end
      // was reported, after one more post.
      auto ending = [&](bool early, std::string reason) {
        return [&, early, reason](RelayPeer p) -> asio::awaitable<void> {
          auto sub = co_await Subscribed(p);
          if (!sub) co_return;
          const std::string id = *sub;
          if (!early) {
            co_await Logged(*logger, [](const auto& rec) { return rec.level == toolkit::Level::Warn; });
            co_await p.send(qvtest::EventMessage(id, post));
          }
          co_await p.send("[\"CLOSED\",\"" + id + "\",\"" + reason + "\"]");
        };
      };
      TestRelay relayA(ex, ending(c.firstEndsFirst, c.firstEndsFirst ? earlyEnd : lateEnd));
      TestRelay relayB(ex, ending(!c.firstEndsFirst, c.firstEndsFirst ? lateEnd : earlyEnd));
      TwoRigs rigs(relayA.url(), relayB.url());
      logger = rigs.a.logger;
      Shown got;
      auto onEvent = [&](const nostr::Event& ev, const std::string& url) { got.emplace_back(ev.Content, url); };
      Context ctx = Context().WithTimeout(ex, 10s);
      auto r = co_await quorvell::WatchAll(ctx, rigs.clients(), kSession, onEvent, quorvell::WatchOptions(), nullptr);
      EXPECT_FALSE(ctx.done()) << "ended by the relays, not the test's bound";
      CO_ASSERT_TRUE(!r.has_value());
      const std::string aReason = c.firstEndsFirst ? earlyEnd : lateEnd;
      const std::string bReason = c.firstEndsFirst ? lateEnd : earlyEnd;
      EXPECT_EQ(r.error().message(), "subscription closed by relay: " + aReason);
      const std::string warnA = relayA.url() + ": subscription closed by relay: " + aReason;
      const std::string warnB = relayB.url() + ": subscription closed by relay: " + bReason;
      if (c.firstEndsFirst)
        EXPECT_EQ(rigs.warnings(), (std::vector<std::string>{warnA, warnB}));
      else
        EXPECT_EQ(rigs.warnings(), (std::vector<std::string>{warnB}));
      EXPECT_EQ(got, (Shown{{"from the one still watched", c.firstEndsFirst ? relayB.url() : relayA.url()}}));
      co_await rigs.close();
    });
  }
}

// No relay reachable: the first relay's error, the other's in a WARN line,
// and the watch never begins. One relay reachable: the watch begins and the
// other is reported and tried again in the background.
TEST(WatchAll, ARelayThatCannotBeReachedAtFirst) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string nowhereA = "ws://127.0.0.1:" + std::to_string(qvtest::UnusedPort());
    const std::string nowhereB = "ws://127.0.0.1:" + std::to_string(qvtest::UnusedPort());
    {
      TwoRigs rigs(nowhereA, nowhereB);
      int connected = 0;
      auto r = co_await quorvell::WatchAll(Context(), rigs.clients(), kSession,
                                           [](const nostr::Event&, const std::string&) {}, quorvell::WatchOptions(),
                                           [&] { connected++; });
      CO_ASSERT_TRUE(!r.has_value());
      EXPECT_EQ(r.error().message().rfind("connecting to relay " + nowhereA + ": ", 0), 0u) << r.error().message();
      auto warnings = rigs.warnings();
      CO_ASSERT_TRUE(!warnings.empty());
      EXPECT_EQ(warnings.back().rfind(nowhereB + ": connecting to relay " + nowhereB + ": ", 0), 0u)
          << warnings.back();
      EXPECT_EQ(connected, 0);
    }

    auto post = Post(nostr::Now(), "from the reachable one");
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      auto sub = co_await Subscribed(p);
      if (!sub) co_return;
      const std::string id = *sub;
      co_await p.send(qvtest::EventMessage(id, post));
      co_await p.expect("CLOSE", qvtest::Millis(10000));
    });
    TwoRigs rigs(nowhereA, relay.url());
    Context ctx = Context().WithTimeout(ex, 10s);
    quorvell::WatchOptions opts;
    opts.FirstWait = 100ms;
    Shown got;
    auto onEvent = [&](const nostr::Event& ev, const std::string& url) {
      got.emplace_back(ev.Content, url);
      ctx.cancel();
    };
    int connected = 0;
    auto r = co_await quorvell::WatchAll(ctx, rigs.clients(), kSession, onEvent, opts, [&] { connected++; });
    EXPECT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(got, (Shown{{"from the reachable one", relay.url()}}));
    EXPECT_EQ(connected, 1);
    std::string reported;
    for (const auto& w : rigs.warnings())
      if (w.rfind(nowhereA + ": connecting to relay " + nowhereA + ": ", 0) == 0) reported = w;
    EXPECT_NE(reported, "") << "the unreachable relay is reported";
    co_await rigs.close();
  });
}

// --give-up-after bounds each relay's outage on its own: the relay gone for
// good is given up on (one WARN) while the other is still watched.
TEST(WatchAll, GivingUpOnOneRelayLeavesTheOtherWatched) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto post = Post(nostr::Now(), "still coming");
    std::optional<TestRelay> gone;
    gone.emplace(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      auto sub = co_await Subscribed(p);
      if (sub) gone->stop();
    });
    const std::string goneURL = gone->url();
    std::shared_ptr<qvtest::CaptureLogger> logger;
    TestRelay staying(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      auto sub = co_await Subscribed(p);
      if (!sub) co_return;
      const std::string id = *sub;
      // Only once the other relay was given up on.
      co_await Logged(*logger,
                      [&](const auto& r) { return r.msg.rfind(goneURL + ": relay unreachable for 1s: ", 0) == 0; });
      co_await p.send(qvtest::EventMessage(id, post));
      co_await p.expect("CLOSE", qvtest::Millis(10000));
    });
    TwoRigs rigs(goneURL, staying.url());
    logger = rigs.a.logger;
    Context ctx = Context().WithTimeout(ex, 10s);
    quorvell::WatchOptions opts;
    opts.FirstWait = 100ms;
    opts.GiveUpAfter = 1s;
    Shown got;
    auto onEvent = [&](const nostr::Event& ev, const std::string& url) {
      got.emplace_back(ev.Content, url);
      ctx.cancel();
    };
    auto r = co_await quorvell::WatchAll(ctx, rigs.clients(), kSession, onEvent, opts, nullptr);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(got, (Shown{{"still coming", staying.url()}}));
    auto warnings = rigs.warnings();
    CO_ASSERT_TRUE(warnings.size() == 2u);
    EXPECT_EQ(warnings[0].rfind("lost relay " + goneURL + ": ", 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[1].rfind(goneURL + ": relay unreachable for 1s: ", 0), 0u) << warnings[1];
    co_await rigs.close();
  });
}

}  // namespace
