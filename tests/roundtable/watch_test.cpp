// Watch in the program's own process against scripted relays, where the test
// picks the first second watched and the waits between connections: a
// resumption that reaches back before the drop, and a relay that caps what a
// subscription returns. The command's own tests run the built program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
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

}  // namespace
