#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "nostr/wire/envelopes.hpp"
#include "nostr/relay/relay.hpp"
#include "support/async_test.hpp"
#include "support/relay_fixtures.hpp"
#include "support/relay_probe.hpp"
#include "support/test_certs.hpp"
#include "support/test_relay.hpp"

namespace {

namespace asio = boost::asio;
using base::Context;
using base::Error;
using nostr::RelayConnect;
using nostr::RelayProbe;
using qvtest::EventMessage;
using qvtest::Quoted;
using qvtest::RelayPeer;
using qvtest::SessionProbe;
using qvtest::SignedEvent;
using qvtest::TestRelay;
using namespace std::chrono_literals;

// Counts the messages that start with the label as their first element. The closing quote is part
// of the prefix, so counting CLOSE does not pick up CLOSED. It looks at what the relay has
// received so far, so a caller that expects none must first wait for something sent later.
int countLabel(const RelayPeer& p, std::string_view label) {
  std::string prefix = "[\"" + std::string(label) + "\"";
  int n = 0;
  for (const auto& m : p.received()) n += m.rfind(prefix, 0) == 0;
  return n;
}

TEST(SubscriptionIDs, FirstInTheProcessIsOneAndTheCounterIsShared) {
  // A fresh process (re-executed, not forked), so that the process-wide
  // counter starts from the beginning.
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  // The child process hands its result back as an exit code, 0 when the IDs were as expected,
  // since the parent cannot see the variable ok.
  EXPECT_EXIT(
      {
        bool ok = false;
        qvtest::RunAsync([&]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          auto a = nostr::NewRelay(ex, Context(), "ws://127.0.0.1:1");
          auto b = nostr::NewRelay(ex, Context(), "ws://127.0.0.1:2");
          Context ctx = Context().WithCancel();
          auto s1 = a->PrepareSubscription(ctx, qvtest::OneFilter());
          auto s2 = b->PrepareSubscription(ctx, qvtest::OneFilter());
          nostr::SubscriptionOptions labelled;
          labelled.Label = "feed";
          auto s3 = a->PrepareSubscription(ctx, qvtest::OneFilter(), labelled);
          // An ID is the serial, a colon and the label, which is empty by default. The second
          // relay gets 2 and the first then gets 3, so the two share one counter. The last check
          // shows that a subscription is registered under its serial as soon as it is prepared,
          // before anything is sent.
          ok = s1->id() == "1:" && s2->id() == "2:" && s3->id() == "3:feed" && RelayProbe::registered(*a, 1);
          ctx.cancel();
          co_return;
        });
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(QuerySync, StoredEventsThenEOSE) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The timestamps 3, 1, 2 are sorted neither way, so a result reordered by time would not equal
    // this list.
    std::vector<nostr::Event> stored = {SignedEvent(3, "c"), SignedEvent(1, "a"), SignedEvent(2, "b")};
    std::optional<RelayPeer> peer;
    std::string subID;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      peer = p;
      auto req = co_await p.expect("REQ");
      if (!req) co_return;
      subID = Quoted(*req, 1);
      // The ID must be the one from the REQ, because the session routes an event to its
      // subscription by that ID.
      for (const auto& ev : stored) co_await p.send(EventMessage(subID, ev));
      co_await p.send("[\"EOSE\",\"" + subID + "\"]");
    });
    SessionProbe probe;
    // The 5 s query timeout is the fallback for a missing EOSE. The check below allows 4 s, so a
    // query that waited for the timeout would fail it.
    auto [r, err] = co_await RelayConnect(Context(), relay.url(), probe.options(5s));
    CO_ASSERT_TRUE(err.has_value());
    nostr::Filter f;
    // The stored events have this kind; with another one the filter would drop them and the result
    // would be empty.
    f.Kinds = std::vector<int64_t>{30023};
    auto started = std::chrono::steady_clock::now();
    auto got = co_await r->QuerySync(Context(), f);
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "EOSE ends the query, not its deadline";
    EXPECT_EQ(*got, stored) << "in arrival order";
    EXPECT_EQ(subID.back(), ':');
    // The query closes its subscription on the relay after EOSE, and by then it has also left the
    // session's registry.
    auto close = co_await peer->expect("CLOSE");
    CO_ASSERT_TRUE(close.has_value());
    EXPECT_EQ(*close, "[\"CLOSE\",\"" + subID + "\"]");
    EXPECT_EQ(RelayProbe::subscriptions(*r), 0u);
    co_await r->Close();
  });
}

// The result list is sized from the filter's limit, which a caller may set
// far beyond what any relay returns.
TEST(QuerySync, AnyLimitIsSafeToAskFor) {
  // The events are kept as JSON text, built once and shared by the relays of the three rounds.
  auto stored = std::make_shared<std::vector<std::string>>();
  for (int i = 1; i <= 3; i++) stored->push_back(*SignedEvent(i, "post " + std::to_string(i)).MarshalJSON());
  // The three limits are zero, 2 to the power of 40 (about 1.1 million million) and the largest
  // 64-bit value. Reserving room for the last two as asked would fail, so the limit can be no more
  // than a hint for the list's size.
  for (int64_t limit : {int64_t{0}, int64_t{1} << 40, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(limit);
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      TestRelay relay(ex, qvtest::StoreScript(stored));
      SessionProbe probe;
      auto [r, err] = co_await RelayConnect(Context(), relay.url(), probe.options(5s));
      CO_ASSERT_TRUE(err.has_value());
      nostr::Filter f;
      f.Kinds = std::vector<int64_t>{30023};
      f.Limit = limit;
      auto got = co_await r->QuerySync(Context(), f);
      CO_ASSERT_TRUE(got.has_value());
      // The limit does not cut the result either: the 3 stored events come back even when it is 0.
      EXPECT_EQ(got->size(), 3u);
      co_await r->Close();
    });
  }
}

TEST(QuerySync, WaysAQueryEnds) {
  enum class End { NoEOSE, ClosedFirst, SessionDrops, CallerEnds, BadFrame };
  // The cases fall into two groups. Running out of time or being cancelled is a success that
  // returns the events so far, while a CLOSED or a broken connection is an error. None of the
  // scripts sends EOSE, so each case has to end in its own way.
  struct Case {
    const char* name;
    End end;
    // Compared only when the query succeeds. In the error cases two events had arrived as well,
    // but the caller gets the error in their place.
    size_t wantEvents;
    std::string wantError;  // empty: success
  } cases[] = {
      {"relay never sends EOSE: what arrived, no error", End::NoEOSE, 2, ""},
      {"the caller's context ends: what arrived, no error", End::CallerEnds, 2, ""},
      {"CLOSED before EOSE is an error", End::ClosedFirst, 0, "query closed by relay: auth-required: members only"},
      {"session ends mid-query", End::SessionDrops, 0, "query cut short: failed to get reader: "},
      {"a malformed frame mid-query fails it at once", End::BadFrame, 0, "query cut short: failed to get reader: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::optional<RelayPeer> peer;
      TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
        peer = p;
        auto req = co_await p.expect("REQ");
        if (!req) co_return;
        auto id = Quoted(*req, 1);
        // Both events go out before the ending under test, so it meets a query that is already
        // holding results.
        co_await p.send(EventMessage(id, SignedEvent(1, "a")));
        co_await p.send(EventMessage(id, SignedEvent(2, "b")));
        if (c.end == End::ClosedFirst) co_await p.send("[\"CLOSED\",\"" + id + "\",\"auth-required: members only\"]");
        if (c.end == End::SessionDrops) p.drop();
        // A 16-bit length for 5 bytes, while the client waits to read; the
        // relay then holds the connection open.
        if (c.end == End::BadFrame) co_await p.sendRaw(std::string("\x81\x7e\x00\x05hello", 9));
        if (c.end == End::ClosedFirst || c.end == End::CallerEnds) co_await p.send(R"(["NOTICE","sync"])");
      });
      SessionProbe probe;
      // Only the case that should run into the query timeout gets a short one. With an hour in the
      // others, an early end must come from the relay or the caller.
      auto [r, err] = co_await RelayConnect(Context(), relay.url(), probe.options(c.end == End::NoEOSE ? 300ms : 1h));
      CO_ASSERT_TRUE(err.has_value());
      // The caller gives up once both events are in: the relay's notice after
      // them has been routed.
      Context ctx = Context().WithCancel();
      if (c.end == End::CallerEnds)
        asio::co_spawn(ex, [&probe, ctx]() -> asio::awaitable<void> {
          // This runs beside the test, which is suspended in QuerySync meanwhile. Its copy of ctx
          // shares the cancellation with the query's. The probe is captured by reference and lives
          // long enough, as the query does not return before the cancel.
          co_await probe.waitNotice("sync");
          ctx.cancel();
        }, asio::detached);
      nostr::Filter any;
      auto got = co_await r->QuerySync(ctx, any);
      if (c.wantError.empty()) {
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), c.wantEvents);
      } else {
        CO_ASSERT_TRUE(!got);
        // The expected text is a prefix, because the read errors go on with details that are not
        // compared.
        EXPECT_EQ(got.error().message().rfind(c.wantError, 0), 0u) << got.error().message();
      }
      if (c.end == End::ClosedFirst) {
        // The notice follows the CLOSED, so the count below is taken after the CLOSED has been
        // handled. The relay has already dropped the subscription by then, and a CLOSE for it
        // would be pointless.
        CO_ASSERT_TRUE(co_await probe.waitNotice("sync"));
        EXPECT_EQ(countLabel(*peer, "CLOSE"), 0) << "no CLOSE goes back after a CLOSED";
      }
      if (c.end == End::NoEOSE || c.end == End::CallerEnds) {
        EXPECT_TRUE(co_await peer->expect("CLOSE")) << "a query that ran out of time is closed";
      }
      co_await r->Close();
    });
  }
}

// A relay that streams a matching signed event as fast as it can, over
// ws:// and wss://, compressed or not: the query still ends at its deadline
// and keeps the event once.
TEST(QuerySync, AFloodingRelayCannotHoldTheQueryPastItsDeadline) {
  // One CA serves the four combinations of transport and compression; the client trusts it through
  // the config below.
  qvtest::TestCA ca;
  const std::string event = *SignedEvent(1700000000, "again and again").MarshalJSON();
  const nostr::TLSConfig trust{.caFile = ca.caFile, .serverName = ""};
  for (bool tls : {false, true})
    for (bool deflate : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "wss" : "ws") + (deflate ? ", compressed" : ""));
      const TestRelay::Options served{.tls = tls ? &ca : nullptr, .deflate = deflate};
      qvtest::RunAsync([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
          auto req = co_await p.expect("REQ");
          if (!req) co_return;
          std::string msg = "[\"EVENT\",\"" + Quoted(*req, 1) + "\"," + event + "]";
          // The loop ends when a send fails, which happens once the client has closed the
          // connection.
          bool sent = true;
          while (sent) sent = co_await p.send(msg);
        }, served);
        SessionProbe probe;
        // The session's query timeout is an hour, so the 500 ms context below is what has to stop
        // the query.
        auto r = nostr::NewRelay(ex, Context(), relay.url(), probe.options(1h));
        auto connected = co_await r->ConnectWithTLS(Context(), tls ? &trust : nullptr);
        CO_ASSERT_TRUE(connected.has_value());
        // The deadline starts after the handshake, so a slow TLS setup does not eat into the time
        // for the query.
        Context ctx = Context().WithTimeout(ex, 500ms);
        auto started = std::chrono::steady_clock::now();
        auto got = co_await r->QuerySync(ctx, nostr::Filter());
        auto took = std::chrono::steady_clock::now() - started;
        CO_ASSERT_TRUE(got.has_value());
        // The relay repeats one event with one ID, so however many copies arrive, the result holds
        // a single entry. Reaching the deadline counts as success here as well.
        EXPECT_EQ(got->size(), 1u) << "each event once";
        EXPECT_LT(took, 3s) << "the deadline is 500 ms";  // roomy for a busy machine
        co_await r->Close();
      }, 30s);
    }
}

TEST(Subscription, DropsWhatFailsTheFilterOrTheSignature) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Each of the other three events breaks one rule for the filter below: forged has a bad
    // signature, otherKind has kind 1 instead of 30023, and old has timestamp 10, which is below
    // the Since of 500.
    auto good = SignedEvent(1000, "good");
    auto forged = SignedEvent(1000, "forged");
    forged.Content = "tampered";  // the signature no longer matches
    auto otherKind = SignedEvent(1000, "note", 1);
    auto old = SignedEvent(10, "before since");
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      while (true) {
        auto req = co_await p.expect("REQ");
        if (!req) break;
        auto id = Quoted(*req, 1);
        for (const auto* ev : {&forged, &otherKind, &old, &good}) co_await p.send(EventMessage(id, *ev));
        co_await p.send("[\"EOSE\",\"" + id + "\"]");
        // After EOSE the time window no longer applies.
        co_await p.send(EventMessage(id, old));
        co_await p.send(EventMessage(id, otherKind));
        co_await p.send("[\"EOSE\",\"" + id + "\"]");  // a second EOSE changes nothing
        co_await p.send(EventMessage(id, forged));
        co_await p.send(R"(["NOTICE","done"])");
      }
    });
    // Both rounds use the same relay script over a new connection, so the difference in results
    // comes from assumeValid alone.
    for (bool assumeValid : {false, true}) {
      SCOPED_TRACE(assumeValid ? "AssumeValid" : "checked");
      SessionProbe probe;
      auto opts = probe.options();
      opts.assumeValid = assumeValid;
      auto [r, err] = co_await RelayConnect(Context(), relay.url(), opts);
      CO_ASSERT_TRUE(err.has_value());
      nostr::Filter f;
      f.Kinds = std::vector<int64_t>{30023};
      f.Since = 500;
      auto sub = co_await r->Subscribe(Context(), qvtest::OneFilter(f));
      CO_ASSERT_TRUE(sub.has_value());
      // Waiting for the marker means that what passed the checks is already queued before the list
      // is read.
      CO_ASSERT_TRUE(co_await probe.waitNotice("done"));
      // The stream of a live subscription stays open, so the loop asks for the pending count
      // first; a receive on an empty stream would wait for more events.
      std::vector<std::string> got;
      while ((*sub)->Events.pending() > 0) got.push_back((*(co_await (*sub)->Events.receive())).Content);
      // Before EOSE a checked subscription takes only good. After it, old passes because its
      // timestamp is no longer compared, while otherKind and forged are still refused. With
      // assumeValid only the signature check is gone, so the tampered event comes through both
      // times, and the kind and Since still count.
      if (assumeValid)
        EXPECT_EQ(got, (std::vector<std::string>{"tampered", "good", "before since", "tampered"}));
      else
        EXPECT_EQ(got, (std::vector<std::string>{"good", "before since"}));
      EXPECT_TRUE((*sub)->EndOfStoredEvents.fired());
      co_await (*sub)->Unsub();
      co_await r->Close();
    }
  });
}

TEST(Subscription, EndMarkWaitsForStoredEventsToBeTaken) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      // The script answers a REQ and waits for the next one, because both halves of this test
      // subscribe over the same connection.
      while (true) {
        auto req = co_await p.expect("REQ");
        if (!req) break;
        auto id = Quoted(*req, 1);
        co_await p.send(EventMessage(id, SignedEvent(1, "a")));
        co_await p.send(EventMessage(id, SignedEvent(2, "b")));
        // The serial decides; the text after the colon is not compared.
        co_await p.send("[\"EOSE\",\"" + id + "other-label\"]");
        co_await p.send(R"(["NOTICE","sent"])");
      }
    });
    SessionProbe probe;
    auto [r, err] = co_await RelayConnect(Context(), relay.url(), probe.options());
    CO_ASSERT_TRUE(err.has_value());

    // Taken one by one: the mark comes with the last stored event.
    auto sub = co_await r->Subscribe(Context(), qvtest::OneFilter());
    CO_ASSERT_TRUE(sub.has_value());
    CO_ASSERT_TRUE(co_await probe.waitNotice("sent"));
    auto& s = **sub;
    // The session has seen the EOSE, but two events are still waiting in the stream. The public
    // mark is held back until the consumer has taken them, so that a fired mark means the stored
    // events are in the consumer's hands.
    EXPECT_TRUE(RelayProbe::eosed(s));
    EXPECT_FALSE(s.EndOfStoredEvents.fired());
    EXPECT_EQ((co_await s.Events.receive())->Content, "a");
    EXPECT_FALSE(s.EndOfStoredEvents.fired());
    EXPECT_EQ((co_await s.Events.receive())->Content, "b");
    EXPECT_TRUE(s.EndOfStoredEvents.fired());
    EXPECT_TRUE(RelayProbe::storedComplete(s));

    // Abandoned: ending the subscription releases the mark, and nothing more is delivered.
    probe.notices.clear();
    auto sub2 = co_await r->Subscribe(Context(), qvtest::OneFilter());
    CO_ASSERT_TRUE(sub2.has_value());
    CO_ASSERT_TRUE(co_await probe.waitNotice("sent"));
    EXPECT_FALSE((*sub2)->EndOfStoredEvents.fired());
    co_await (*sub2)->Unsub();
    // Unsub() fires the mark so that code waiting on it does not hang. The mark alone therefore
    // does not prove that the stored events were taken; storedComplete tells the two endings apart
    // and stays false here.
    EXPECT_TRUE((*sub2)->EndOfStoredEvents.fired());
    EXPECT_FALSE(RelayProbe::storedComplete(**sub2));
    // The two stored events were still queued at the Unsub() and are thrown away.
    EXPECT_FALSE(co_await (*sub2)->Events.receive());
    EXPECT_EQ((*sub2)->Context().cause()->message(), "Unsub() called");
    co_await r->Close();
  });
}

TEST(Subscription, EndingSendsOneCloseAndOnlyWhenDue) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<RelayPeer> peer;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      peer = p;
      co_return;
    });
    SessionProbe probe;
    auto [r, err] = co_await RelayConnect(Context(), relay.url(), probe.options());
    CO_ASSERT_TRUE(err.has_value());

    auto twice = co_await r->Subscribe(Context(), qvtest::OneFilter());
    CO_ASSERT_TRUE(twice.has_value());
    co_await (*twice)->Unsub();
    // The second Unsub() must do nothing: the list of CLOSE messages below holds this ID once.
    co_await (*twice)->Unsub();

    Context caller = Context().WithCancel();
    auto byCaller = co_await r->Subscribe(caller, qvtest::OneFilter());
    CO_ASSERT_TRUE(byCaller.has_value());
    caller.cancel();
    // The empty receive means the cancellation has reached the subscription and its stream is
    // closed.
    EXPECT_FALSE(co_await (*byCaller)->Events.receive());

    // No REQ goes out for a subscription that is merely prepared, so the relay does not know its
    // ID and no CLOSE is owed for it.
    auto neverSent = r->PrepareSubscription(Context(), qvtest::OneFilter());
    co_await neverSent->Unsub();

    // Writes are ordered, so after this publish every CLOSE above is in.
    auto marker = qvtest::SignedEvent(1, "marker");
    // The script sends no OK, so the publish is started on its own instead of being awaited. Only
    // the arrival of its EVENT matters.
    asio::co_spawn(ex, r->Publish(Context(), marker), asio::detached);
    CO_ASSERT_TRUE(co_await peer->expect("EVENT"));
    // Three subscriptions were made, but the prepared one sent no REQ.
    EXPECT_EQ(countLabel(*peer, "REQ"), 2);
    std::vector<std::string> closes;
    for (const auto& m : peer->received())
      if (m.rfind("[\"CLOSE\"", 0) == 0) closes.push_back(m);
    // One CLOSE for the subscription ended twice and one for the cancelled context, in the order
    // in which they ended.
    EXPECT_EQ(closes, (std::vector<std::string>{"[\"CLOSE\",\"" + (*twice)->id() + "\"]",
                                                "[\"CLOSE\",\"" + (*byCaller)->id() + "\"]"}));
    EXPECT_EQ(RelayProbe::subscriptions(*r), 0u);
    co_await r->Close();
  });
}

TEST(Subscription, RelayClosedReasonAndLiveEvents) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<RelayPeer> peer;
    std::string id;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      peer = p;
      auto req = co_await p.expect("REQ");
      if (!req) co_return;
      id = Quoted(*req, 1);
      co_await p.send("[\"EOSE\",\"" + id + "\"]");
      co_await p.send(EventMessage(id, SignedEvent(5, "live")));
      co_await p.send("[\"CLOSED\",\"" + id + "\",\"error: shutting down\"]");
      // This comes after the end of the subscription and must not reach the consumer, although the
      // consumer has not yet read the stream.
      co_await p.send(EventMessage(id, SignedEvent(6, "after CLOSED")));
      co_await p.send(R"(["NOTICE","sync"])");
    });
    SessionProbe probe;
    auto [r, err] = co_await RelayConnect(Context(), relay.url(), probe.options());
    CO_ASSERT_TRUE(err.has_value());
    auto sub = co_await r->Subscribe(Context(), qvtest::OneFilter());
    CO_ASSERT_TRUE(sub.has_value());
    // The relay's reason is available on its own channel and also, with a prefix, as the cause
    // checked below.
    auto reason = co_await (*sub)->ClosedReason.receive();
    EXPECT_EQ(reason, "error: shutting down");
    // By the time the marker is in, the late event has been routed too, so the empty receive
    // further down proves that it was dropped.
    CO_ASSERT_TRUE(co_await probe.waitNotice("sync"));
    auto before = co_await (*sub)->Events.receive();
    // What came before the CLOSED is still delivered.
    CO_ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->Content, "live");
    EXPECT_FALSE(co_await (*sub)->Events.receive()) << "the relay's CLOSED ends the stream";
    EXPECT_EQ((*sub)->Context().cause()->message(), "CLOSED received: error: shutting down");
    // The relay ended the subscription itself, so it gets no CLOSE in return.
    EXPECT_EQ(countLabel(*peer, "CLOSE"), 0);
    co_await r->Close();
  });
}

// However the relay's side ends a subscription, what it sent before the end
// is handed over first, in order; the consumer is not racing the end.
TEST(Subscription, EndsFromTheRelaysSideDeliverWhatCameFirst) {
  // The cases vary two things: whether the events count as stored or live, and whether the end
  // comes as a CLOSED or as a lost connection.
  enum class End { StoredThenClosed, LiveThenClosed, LiveThenDrop };
  struct Case {
    const char* name;
    End end;
    std::string wantCause;  // prefix
  } cases[] = {
      {"CLOSED right after stored events and EOSE", End::StoredThenClosed, "CLOSED received: blocked: go away"},
      {"CLOSED right after live events", End::LiveThenClosed, "CLOSED received: blocked: go away"},
      {"connection dropped right after live events", End::LiveThenDrop, "relay connection closed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
        auto req = co_await p.expect("REQ");
        if (!req) co_return;
        auto id = Quoted(*req, 1);
        // The place of the EOSE decides what the events are. Sent before them it makes them live,
        // sent after them, as in the first case, it makes them stored.
        if (c.end != End::StoredThenClosed) co_await p.send("[\"EOSE\",\"" + id + "\"]");
        co_await p.send(EventMessage(id, SignedEvent(1, "a")));
        co_await p.send(EventMessage(id, SignedEvent(2, "b")));
        if (c.end == End::StoredThenClosed) co_await p.send("[\"EOSE\",\"" + id + "\"]");
        if (c.end == End::LiveThenDrop)
          p.drop();
        else
          co_await p.send("[\"CLOSED\",\"" + id + "\",\"blocked: go away\"]");
      });
      SessionProbe probe;
      auto [r, err] = co_await RelayConnect(Context(), relay.url(), probe.options());
      CO_ASSERT_TRUE(err.has_value());
      auto sub = co_await r->Subscribe(Context(), qvtest::OneFilter());
      CO_ASSERT_TRUE(sub.has_value());
      // Taken only once the subscription is over.
      co_await (*sub)->Context().wait();
      // The context is already done here, yet both events must still come out before receive()
      // returns nothing. This differs from Unsub(), where the consumer gives up and queued events
      // are discarded.
      std::vector<std::string> got;
      while (auto ev = co_await (*sub)->Events.receive()) got.push_back(ev->Content);
      EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
      EXPECT_TRUE((*sub)->Context().cause()->hasPrefix(c.wantCause)) << (*sub)->Context().cause()->message();
      if (c.end == End::StoredThenClosed) {
        // Draining the stream after the end still completes the stored events, so the mark fires
        // and storedComplete is true, unlike after an early Unsub().
        EXPECT_TRUE((*sub)->EndOfStoredEvents.fired());
        EXPECT_TRUE(RelayProbe::storedComplete(**sub)) << "every stored event was taken";
      }
      co_await r->Close();
    });
  }
}

// While a subscription awaits stored events the reader may pause to take
// several per wake (a timer, with the socket waking it only for a burst).
// Every stored event still comes whole and in order, and once they are all
// here a lone small message (an OK, a live event) wakes the reader at once:
// with the socket still asking for a burst, the OK below would never come.
TEST(Subscription, StoredThenLiveWhetherTheReaderGathersOrNot) {
  std::vector<nostr::Event> stored;
  uint32_t seed = 1;
  for (int i = 0; i < 120; i++) {
    std::string content = "post " + std::to_string(i);
    if (i % 40 == 39) {
      // Large and hardly compressible: more than a burst in one message.
      content.resize(100000);
      for (char& ch : content) ch = static_cast<char>('a' + ((seed = seed * 1103515245 + 12345) >> 16) % 26);
    }
    stored.push_back(SignedEvent(1000 + i, std::move(content)));
  }
  const nostr::Event mine = SignedEvent(2000, "mine");
  struct Case {
    std::chrono::milliseconds gather;
    bool deflate;
  } cases[] = {{0ms, true}, {1ms, true}, {30ms, true}, {0ms, false}, {1ms, false}, {30ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("gather " + std::to_string(c.gather.count()) + " ms, deflate " + std::to_string(c.deflate));
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto script = [&](RelayPeer p) -> asio::awaitable<void> {
        auto req = co_await p.expect("REQ");
        if (!req) co_return;
        auto id = Quoted(*req, 1);
        for (const auto& ev : stored) co_await p.send(EventMessage(id, ev));
        co_await p.send("[\"EOSE\",\"" + id + "\"]");
        // Sent once the client holds every stored event.
        if (!co_await p.expect("EVENT")) co_return;
        co_await p.send("[\"OK\",\"" + mine.ID + "\",true,\"\"]");
        co_await p.send(EventMessage(id, SignedEvent(3000, "live")));
      };
      TestRelay relay(ex, script, TestRelay::Options{.deflate = c.deflate});
      SessionProbe probe;
      auto opts = probe.options(3s);
      opts.storedGather = c.gather;
      auto [r, err] = co_await RelayConnect(Context(), relay.url(), opts);
      CO_ASSERT_TRUE(err.has_value());
      auto sub = co_await r->Subscribe(Context(), qvtest::OneFilter());
      CO_ASSERT_TRUE(sub.has_value());
      auto& s = **sub;
      std::vector<nostr::Event> got;
      while (got.size() < stored.size()) {
        auto ev = co_await s.Events.receive();
        CO_ASSERT_TRUE(ev.has_value());
        got.push_back(std::move(*ev));
      }
      EXPECT_EQ(got, stored);
      EXPECT_TRUE(s.EndOfStoredEvents.fired());
      auto ok = co_await r->Publish(Context(), mine);
      EXPECT_TRUE(ok.has_value()) << ok.error().message();
      auto live = co_await s.Events.receive();
      CO_ASSERT_TRUE(live.has_value());
      EXPECT_EQ(live->Content, "live");
      co_await r->Close();
    });
  }
}

// The pause is for long streams only: a query of a few events (a post read
// back, a check for an earlier post) is answered without any, so even an
// absurd pause never delays it.
TEST(QuerySync, AFewStoredEventsAreNeverPaused) {
  auto stored = std::make_shared<std::vector<std::string>>();
  for (int i = 1; i <= 5; i++) stored->push_back(*SignedEvent(i, "post " + std::to_string(i)).MarshalJSON());
  qvtest::RunAsync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex, qvtest::StoreScript(stored));
    SessionProbe probe;
    // Paused, the query would end at neither its deadline nor the test's.
    auto opts = probe.options(std::chrono::hours(1));
    opts.storedGather = std::chrono::hours(1);
    auto [r, err] = co_await RelayConnect(Context(), relay.url(), opts);
    CO_ASSERT_TRUE(err.has_value());
    for (int query = 0; query < 2; query++) {
      auto got = co_await r->QuerySync(Context(), nostr::Filter());
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->size(), 5u);
    }
    co_await r->Close();
  });
}

TEST(Subscription, DuplicateChecksRunBeforeParsing) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The two events differ in their d tag, post and other, which is the part of the address that
    // the second callback below decides on.
    auto seen = SignedEvent(1, "seen", 30023, {{"d", "post"}});
    auto fresh = SignedEvent(2, "fresh", 30023, {{"d", "other"}});
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      while (true) {
        auto req = co_await p.expect("REQ");
        if (!req) break;
        auto id = Quoted(*req, 1);
        co_await p.send(EventMessage(id, seen));
        co_await p.send(EventMessage(id, fresh));
        co_await p.send("[\"EOSE\",\"" + id + "\"]");
      }
    });
    SessionProbe probe;
    auto [r, err] = co_await RelayConnect(Context(), relay.url(), probe.options());
    CO_ASSERT_TRUE(err.has_value());

    std::vector<std::string> askedIDs;
    nostr::SubscriptionOptions byID;
    // Returning true drops the event. The callback gets the event's ID and the URL of the relay
    // that sent it, so one callback could serve several relays.
    byID.CheckDuplicate = [&](std::string_view id, std::string_view url) {
      askedIDs.emplace_back(id);
      EXPECT_EQ(url, relay.url());
      return id == seen.ID;
    };
    auto s1 = co_await r->Subscribe(Context(), qvtest::OneFilter(), byID);
    CO_ASSERT_TRUE(s1.has_value());
    EXPECT_EQ((co_await (*s1)->Events.receive())->Content, "fresh");
    // The mark comes after fresh has been taken, so by now both events have been through the
    // callback.
    co_await (*s1)->EndOfStoredEvents.wait();
    // The callback is asked once per event, in arrival order, and also for the event it then
    // rejects.
    EXPECT_EQ(askedIDs, (std::vector<std::string>{seen.ID, fresh.ID}));
    co_await (*s1)->Unsub();

    std::vector<std::pair<std::string, nostr::Timestamp>> asked;
    nostr::SubscriptionOptions byAddress;
    // For replaceable events the callback gets the address and the timestamp instead of the ID, so
    // a caller can compare versions of the same address.
    byAddress.CheckDuplicateReplaceable = [&](const nostr::ReplaceableKey& k, nostr::Timestamp t) {
      asked.emplace_back(k.PubKey + "/" + k.D, t);
      // This rejects the event by its d tag alone, whatever its timestamp.
      return k.D == "post";
    };
    auto s2 = co_await r->Subscribe(Context(), qvtest::OneFilter(), byAddress);
    CO_ASSERT_TRUE(s2.has_value());
    EXPECT_EQ((co_await (*s2)->Events.receive())->Content, "fresh");
    co_await (*s2)->EndOfStoredEvents.wait();
    CO_ASSERT_TRUE(asked.size() == 2);
    // The key is built from the author and the d tag of the event, and the timestamp is the
    // event's own: 1 for seen.
    EXPECT_EQ(asked[0], std::make_pair(seen.PubKey + "/post", nostr::Timestamp(1)));
    co_await r->Close();
  });
}

}  // namespace
