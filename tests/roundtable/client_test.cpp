#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "base/hex.hpp"
#include "client_fixtures.hpp"
#include "nostr/nip19/bech32.hpp"
#include "nostr/nip19/nip19.hpp"
#include "roundtable/client.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/events.hpp"
#include "support/async_test.hpp"
#include "support/memory_relay.hpp"
#include "support/test_relay.hpp"

namespace {

namespace asio = boost::asio;
using base::Context;
using qvtest::MemoryStore;
using qvtest::RelayPeer;
using qvtest::TestRelay;
using rt_test::ClientRig;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(ClientConnect, TheProgramsRetrySettings) {
  quorvell::Client c(nullptr, "", base::SecretText(rt_test::TestNsec()));
  EXPECT_EQ(c.ConnectAttempts, 3);
  EXPECT_EQ(c.ConnectBaseDelay, std::chrono::seconds(2));
}

TEST(ClientConnect, ARelayThatRefusesEveryConnection) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    std::string url = "ws://127.0.0.1:" + std::to_string(qvtest::UnusedPort());
    ClientRig rig(url);
    rig.client.ConnectAttempts = 3;
    auto r = co_await rig.client.Connect(Context());
    CO_ASSERT_TRUE(!r);
    // The URL appears twice because two layers each add their own prefix. Only this head is
    // compared; the reason that follows the last colon is left open.
    std::string head = "connecting to relay " + url + ": connecting to " + url + ": failed after 3 attempts: ";
    EXPECT_EQ(r.error().message().substr(0, head.size()), head);
    // One message is logged per attempt, the last one included: 3 attempts give 3 messages, not 2.
    EXPECT_EQ(rig.logger->withMessage("relay connection failed, retrying").size(), 3u);
    // Nothing to close after a failed Connect, and nothing is said about it.
    co_await rig.client.Close();
    // This counts records of every kind, so it also shows that Connect logged nothing besides the
    // three retry messages.
    EXPECT_EQ(rig.logger->records.size(), 3u);
  });
}

TEST(ClientKey, PubkeyHexNeedsNoConnection) {
  quorvell::Client c(nullptr, "", base::SecretText(rt_test::TestNsec()));
  auto pk = c.PubkeyHex();
  ASSERT_TRUE(pk) << pk.error().message();
  EXPECT_EQ(*pk, rt_test::TestPubkey());
}

TEST(ClientKey, AKeyThatIsNoNsecFailsBeforeAnythingIsSent) {
  const std::string npub = *nostr::nip19::EncodePublicKey(rt_test::TestPubkey());
  const std::string note = nostr::bech32::EncodeBytes("note", *base::HexDecode(qvtest::kTestSecret));
  const std::string cases[] = {"not a key", "", npub, note, std::string(qvtest::kTestSecret)};
  for (const auto& nsec : cases) {
    SCOPED_TRACE(nsec);
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto store = std::make_shared<MemoryStore>();
      store->challenge = "";
      TestRelay relay(ex, qvtest::MemoryScript(store));
      ClientRig rig(relay.url(), nsec);
      auto pk = rig.client.PubkeyHex();
      CO_ASSERT_TRUE(!pk);
      EXPECT_EQ(pk.error().message(), "decoding nsec: invalid nsec");
      auto c = co_await rig.client.Connect(Context());
      CO_ASSERT_TRUE(c.has_value());
      auto published = co_await rig.client.Publish(Context(), qvtest::SignedEvent(1700000000, "x"));
      CO_ASSERT_TRUE(!published);
      EXPECT_EQ(published.error().message(), "decoding nsec: invalid nsec");
      auto authed = co_await rig.client.Authenticate(Context());
      CO_ASSERT_TRUE(!authed);
      EXPECT_EQ(authed.error().message(), "decoding nsec: invalid nsec");
      co_await rig.client.Close();
      CO_ASSERT_TRUE(store->peers.size() == 1);
      co_await store->peers[0].waitClosed();
      EXPECT_TRUE(store->peers[0].received().empty()) << store->peers[0].received().front();
    });
  }
}

TEST(ClientPublish, SignsItsOwnCopy) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto store = std::make_shared<MemoryStore>();
    TestRelay relay(ex, qvtest::MemoryScript(store));
    ClientRig rig(relay.url());
    auto c = co_await rig.client.Connect(Context());
    CO_ASSERT_TRUE(c.has_value());
    auto ev = quorvell::NewSessionEvent("Title", "Body", quorvell::ZonedTime::UTCDate(2026, 3, 26), "");
    // Snapshot taken before Publish, to be compared with the caller's event afterwards.
    const nostr::Event before = ev;
    auto r = co_await rig.client.Publish(Context(), ev);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(ev, before) << "the caller's event is not changed";
    EXPECT_TRUE(ev.ID.empty() && ev.Sig.empty());
    // The relay's copy has the client's public key and a valid signature while the caller's event
    // still has no ID or Sig, so the signing happened on a separate copy.
    CO_ASSERT_TRUE(store->events.size() == 1);
    const auto& stored = store->events[0];
    EXPECT_EQ(stored.PubKey, rt_test::TestPubkey());
    // A signature check that ends in an error counts as false here, so it fails the test just like
    // a bad signature.
    EXPECT_TRUE(stored.CheckSignature().value_or(false));
    EXPECT_EQ(stored.Content, "Body");
    EXPECT_EQ(store->auths, 0);
    co_await rig.client.Close();
  });
}

TEST(ClientPublish, AuthenticatesWhenTheRelayGuardsWrites) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto store = std::make_shared<MemoryStore>();
    store->guardWrites = true;
    TestRelay relay(ex, qvtest::MemoryScript(store));
    // The address exists only once the relay has been built, so the store learns it here, before
    // the client connects.
    store->url = relay.url();
    ClientRig rig(relay.url());
    auto c = co_await rig.client.Connect(Context());
    CO_ASSERT_TRUE(c.has_value());
    auto r = co_await rig.client.Publish(Context(), qvtest::SignedEvent(1700000000, "guarded"));
    EXPECT_TRUE(r) << r.error().message();
    // A single Publish call leads to one authentication and one stored event: the client
    // authenticates and gets the event through without the caller calling Authenticate or
    // publishing again.
    EXPECT_EQ(store->auths, 1);
    CO_ASSERT_TRUE(store->events.size() == 1);
    EXPECT_EQ(store->events[0].Content, "guarded");
    EXPECT_EQ(store->authEvents[0].PubKey, rt_test::TestPubkey());
    co_await rig.client.Close();
  });
}

TEST(ClientAuthenticate, AnswersTheChallengeAfterAPause) {
  struct Case {
    const char* name;
    bool refuse;
    bool cancelled;
    std::string want;  // "" for success
  } cases[] = {
      {"accepted", false, false, ""},
      {"refused", true, false, "NIP-42 auth: msg: restricted: not welcome"},
      {"a cancelled context does not shorten the pause", false, true, "NIP-42 auth: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto store = std::make_shared<MemoryStore>();
      store->refuseAuth = c.refuse;
      TestRelay relay(ex, qvtest::MemoryScript(store));
      store->url = relay.url();
      ClientRig rig(relay.url());
      auto connected = co_await rig.client.Connect(Context());
      CO_ASSERT_TRUE(connected.has_value());
      Context ctx = Context().WithCancel();
      // The context is cancelled before Authenticate starts, so the cancellation is already
      // visible when the pause begins.
      if (c.cancelled) ctx.cancel();
      auto started = Clock::now();
      auto r = co_await rig.client.Authenticate(ctx);
      // The lower bound applies to all three cases: even with a cancelled context the call takes
      // at least 500 ms before it reports "context canceled". There is no upper bound, so a slow
      // machine does not fail the test.
      EXPECT_GE(Clock::now() - started, 500ms);
      auto infos = rig.logger->withMessage("authenticated with relay");
      if (c.want.empty()) {
        EXPECT_TRUE(r) << r.error().message();
        CO_ASSERT_TRUE(infos.size() == 1);
        EXPECT_EQ(infos[0].level, toolkit::Level::Info);
        EXPECT_EQ(infos[0].attr("url"), relay.url());
        EXPECT_EQ(store->auths, 1);
      } else {
        CO_ASSERT_TRUE(!r);
        EXPECT_EQ(r.error().message(), c.want);
        // The success message must not be logged when authentication was refused or cancelled.
        EXPECT_TRUE(infos.empty());
      }
      co_await rig.client.Close();
    });
  }
}

}  // namespace
