#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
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
using qvtest::RelayPeer;
using qvtest::SessionProbe;
using qvtest::TestRelay;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

std::string okFor(const std::string& eventMsg, bool ok, std::string reason) {
  auto at = eventMsg.find("\"id\":\"");
  return "[\"OK\",\"" + eventMsg.substr(at + 6, 64) + "\"," + (ok ? "true" : "false") + "," +
         base::JSONString(reason) + "]";
}

TEST(Publish, RelayVerdicts) {
  enum class Relay { Accept, Refuse, Silent, DropAfterEvent, RefuseThenDrop, OtherIDThenAccept };
  struct Case {
    const char* name;
    Relay relay;
    bool callerDeadline;
    bool callerCancels;
    std::string want;  // empty: success
  } cases[] = {
      {"accepted", Relay::Accept, false, false, ""},
      {"refused", Relay::Refuse, false, false, "msg: auth-required: sign in first"},
      {"silent, own deadline", Relay::Silent, false, false, "context deadline exceeded"},
      {"silent, caller deadline", Relay::Silent, true, false, "context deadline exceeded"},
      {"silent, caller cancels", Relay::Silent, false, true, "context canceled"},
      {"dropped before any OK", Relay::DropAfterEvent, false, false, "connection closed before the relay answered"},
      {"refusal, then dropped", Relay::RefuseThenDrop, false, false, "msg: blocked: spam"},
      {"an OK for another event is not ours", Relay::OtherIDThenAccept, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Declared ahead of the relay because its handler captures this variable by reference and
      // may cancel it.
      Context ctx = Context().WithCancel();
      TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
        auto m = co_await p.expect("EVENT");
        if (!m) co_return;
        // Cancelling once the event has arrived makes sure that the wait for the OK is
        // interrupted, not the sending.
        if (c.callerCancels) ctx.cancel();  // the caller gives up while the relay is silent
        switch (c.relay) {
          case Relay::Accept: co_await p.send(okFor(*m, true, "")); break;
          case Relay::Refuse: co_await p.send(okFor(*m, false, "auth-required: sign in first")); break;
          case Relay::Silent: break;
          case Relay::DropAfterEvent: p.drop(); break;
          case Relay::RefuseThenDrop:
            // The refusal goes out before the drop, and Publish must report it rather than the
            // closed connection.
            co_await p.send(okFor(*m, false, "blocked: spam"));
            p.drop();
            break;
          case Relay::OtherIDThenAccept:
            // This OK is a refusal on purpose: if it were taken for ours, Publish would fail
            // instead of succeeding on the next message.
            co_await p.send(R"(["OK","1111111111111111111111111111111111111111111111111111111111111111",false,"no"])");
            co_await p.send(okFor(*m, true, ""));
            break;
        }
      });
      // The short bound is for the one case that waits its own deadline out:
      // a caller's deadline must win over a session's that never comes, and
      // a relay that answers must never race one.
      bool ownDeadline = c.relay == Relay::Silent && !c.callerDeadline && !c.callerCancels;
      SessionProbe probe;
      auto opts = probe.options(c.callerDeadline ? 1h : ownDeadline ? 200ms : qvtest::kWait);
      auto [r, err] = co_await RelayConnect(Context(), relay.url(), opts);
      // Here a value in err means success, as with a Result<void>. The CO_ variant of the macro is
      // needed because GoogleTest's ASSERT macros use a plain return, which a coroutine does not
      // allow.
      CO_ASSERT_TRUE(err.has_value());
      // Set after connecting, so that the 200 ms are spent on the publish alone. Both deadlines
      // give the same error text; with the session's at one hour, a prompt finish shows that the
      // caller's was used.
      if (c.callerDeadline) ctx = Context().WithTimeout(ex, 200ms);
      auto ev = qvtest::SignedEvent(1700000000, "hello");
      auto res = co_await r->Publish(ctx, ev);
      if (c.want.empty()) {
        EXPECT_TRUE(res) << res.error().message();
      } else {
        CO_ASSERT_TRUE(!res);
        EXPECT_EQ(res.error().message(), c.want);
      }
      // A waiter left behind on failure, timeout or cancellation would pile up over the life of
      // the session.
      EXPECT_EQ(nostr::RelayProbe::okWaiters(*r), 0u) << "the registration is gone after any outcome";
      co_await r->Close();
    });
  }
}

// A relay that stops reading its socket while a post larger than the socket
// buffers goes out: the write counts against the publish deadline, and the
// session ends with it, over ws:// and wss://.
TEST(Publish, WriteToARelayThatStopsReadingEndsAtTheDeadline) {
  qvtest::TestCA ca;
  // 24 << 20 is 25165824 bytes. The event is signed once and shared by the ws and wss passes.
  const auto big = qvtest::SignedEvent(1700000000, std::string(24 << 20, 'w'));
  const nostr::TLSConfig trust{.caFile = ca.caFile, .serverName = ""};
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    const TestRelay::Options served{.tls = tls ? &ca : nullptr};
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
        // Reads the first event and answers it, then reads nothing more.
        p.pauseReading();
        auto m = co_await p.expect("EVENT");
        if (m) co_await p.send(okFor(*m, true, ""));
      }, served);
      SessionProbe probe;
      // Creating and connecting are separate steps here because the TLS settings are passed at
      // connect time; the plain pass gives a null pointer.
      auto r = nostr::NewRelay(ex, Context(), relay.url(), probe.options(1s));
      auto connected = co_await r->ConnectWithTLS(Context(), tls ? &trust : nullptr);
      CO_ASSERT_TRUE(connected.has_value());
      // A small publish that succeeds shows the session works, so the later failure is due to the
      // stalled write.
      auto first = co_await r->Publish(Context(), qvtest::SignedEvent(1700000000, "small"));
      CO_ASSERT_TRUE(first.has_value());
      auto started = std::chrono::steady_clock::now();
      // The caller's context has no deadline, so the 1 s from the session options applies.
      auto res = co_await r->Publish(Context(), big);
      auto took = std::chrono::steady_clock::now() - started;
      CO_ASSERT_TRUE(!res);
      // The "failed to write message" part tells a stalled write from a timeout while waiting for
      // the OK, which has no such prefix.
      EXPECT_EQ(res.error().message(), "failed to write message: context deadline exceeded");
      EXPECT_LT(took, 5s) << "the publish deadline is 1 s";  // roomy for a busy machine
      // After a partial frame the peer would take the next message for the rest of this one, so
      // the connection cannot be used again.
      EXPECT_FALSE(r->IsConnected()) << "a write cut off midway ends the session";
    }, 30s);
  }
}

TEST(Publish, OnAClosedSession) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex, [](RelayPeer) -> asio::awaitable<void> { co_return; });
    auto [r, err] = co_await RelayConnect(Context(), relay.url());
    CO_ASSERT_TRUE(err.has_value());
    co_await r->Close();
    auto res = co_await r->Publish(Context(), qvtest::SignedEvent(1, "late"));
    CO_ASSERT_TRUE(!res);
    // This differs from the text for a connection lost while waiting, which adds "before the relay
    // answered".
    EXPECT_EQ(res.error().message(), "connection closed");
  });
}

// Signs the event in place with the test key. Auth prepares the event and calls this before
// sending it.
nostr::Relay::Signer signer() {
  return [](nostr::Event& ev) -> base::Result<void> { return ev.Sign(qvtest::kTestSecret); };
}

TEST(Auth, AnswersTheCurrentChallenge) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<nostr::Event> auths;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      // First AUTH arrives before any challenge was sent.
      for (int round = 0; round < 3; round++) {
        auto m = co_await p.expect("AUTH");
        if (!m) co_return;
        auto env = nostr::ParseMessage(*m);
        if (!env) co_return;
        // The cast relies on expect having returned an AUTH message.
        auto& a = static_cast<nostr::AuthEnvelope&>(**env);
        auths.push_back(a.Event);
        // Sent ahead of the OK: messages are handled in order, so the new challenge is stored by
        // the time Auth returns and the next round signs it. The last round sends none, which
        // leaves challenge-2 current.
        if (round == 0) co_await p.send(R"(["AUTH","challenge-1"])");
        if (round == 1) co_await p.send(R"(["AUTH","challenge-2"])");
        co_await p.send(okFor(*m, true, ""));
      }
    });
    auto [r, err] = co_await RelayConnect(Context(), relay.url());
    CO_ASSERT_TRUE(err.has_value());
    EXPECT_FALSE(r->Authenticated());
    EXPECT_EQ(r->Challenge(), std::nullopt);
    EXPECT_FALSE(r->ChallengeArrived().done());
    for (int i = 0; i < 3; i++) EXPECT_TRUE(co_await r->Auth(Context(), signer()));
    EXPECT_TRUE(r->Authenticated());
    // Each challenge came before the OK that ended the Auth call before it.
    EXPECT_EQ(r->Challenge(), "challenge-2");
    EXPECT_TRUE(r->ChallengeArrived().done());
    CO_ASSERT_TRUE(auths.size() == 3);
    const std::string challenges[] = {"", "challenge-1", "challenge-2"};
    for (int i = 0; i < 3; i++) {
      const auto& ev = auths[i];
      EXPECT_EQ(ev.Kind, 22242);
      EXPECT_EQ(ev.Content, "");
      // With no challenge received yet, the tag is still present and holds an empty string.
      EXPECT_EQ(ev.Tags, (nostr::Tags{{"relay", relay.url()}, {"challenge", challenges[i]}}));
      // An error while checking counts as a bad signature.
      EXPECT_TRUE(ev.CheckSignature().value_or(false));
      EXPECT_NEAR(static_cast<double>(ev.CreatedAt), static_cast<double>(nostr::Now()), 60);
    }
    co_await r->Close();
  });
}

TEST(Auth, SignerFailureSendsNothing) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Keeps a handle on the peer so that the messages it received can be inspected after the
    // publish.
    std::optional<RelayPeer> peer;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      peer = p;
      auto m = co_await p.expect("EVENT");
      if (m) co_await p.send(okFor(*m, true, ""));
    });
    auto [r, err] = co_await RelayConnect(Context(), relay.url());
    CO_ASSERT_TRUE(err.has_value());
    auto res = co_await r->Auth(Context(), [](nostr::Event&) -> base::Result<void> { return base::Fail("no key"); });
    CO_ASSERT_TRUE(!res);
    EXPECT_EQ(res.error().message(), "error signing auth event: no key");
    EXPECT_FALSE(r->Authenticated());
    // Messages arrive in order, so once the publish is answered an AUTH would have been seen.
    EXPECT_TRUE(co_await r->Publish(Context(), qvtest::SignedEvent(1, "after")));
    // With start position 0, rfind returns 0 only if the message begins with the AUTH label.
    for (const auto& m : peer->received()) EXPECT_NE(m.rfind("[\"AUTH\"", 0), 0u) << m;
    co_await r->Close();
  });
}

TEST(Auth, RefusedAuthLeavesAuthDoneOpen) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      auto m = co_await p.expect("AUTH");
      if (m) co_await p.send(okFor(*m, false, "invalid: bad challenge"));
    });
    auto [r, err] = co_await RelayConnect(Context(), relay.url());
    CO_ASSERT_TRUE(err.has_value());
    auto res = co_await r->Auth(Context(), signer());
    CO_ASSERT_TRUE(!res);
    // A refused Auth reports the relay's reason behind "msg: ", just as a refused Publish does.
    EXPECT_EQ(res.error().message(), "msg: invalid: bad challenge");
    EXPECT_FALSE(r->Authenticated());
    co_await r->Close();
  });
}

// The usual order: the relay challenges as soon as the client connects, and
// the client waits for that, with a bound, before answering.
TEST(Auth, WaitsForTheChallengeSentOnConnect) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<nostr::Event> answer;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      co_await p.send(R"(["AUTH","on-connect"])");
      auto m = co_await p.expect("AUTH");
      if (!m) co_return;
      if (auto env = nostr::ParseMessage(*m)) answer = static_cast<nostr::AuthEnvelope&>(**env).Event;
      co_await p.send(okFor(*m, true, ""));
    });
    auto [r, err] = co_await RelayConnect(Context(), relay.url());
    CO_ASSERT_TRUE(err.has_value());
    Context bound = Context().WithTimeout(ex, qvtest::kWait);
    // The || operator resumes when either wait ends and cancels the other, so a relay that never
    // sends a challenge cannot hang the test. The check that follows finds out which one ended.
    co_await (r->ChallengeArrived().wait() || bound.wait());
    CO_ASSERT_TRUE(r->ChallengeArrived().done());
    EXPECT_EQ(r->Challenge(), "on-connect");
    EXPECT_TRUE(co_await r->Auth(Context(), signer()));
    EXPECT_TRUE(r->Authenticated());
    CO_ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Tags, (nostr::Tags{{"relay", relay.url()}, {"challenge", "on-connect"}}));
    co_await r->Close();
  });
}

}  // namespace
