#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "client_fixtures.hpp"
#include "roundtable/client.hpp"
#include "roundtable/naddr.hpp"
#include "support/async_test.hpp"
#include "support/memory_relay.hpp"
#include "support/test_relay.hpp"
#include "toolkit/relay/nsec.hpp"

namespace {

namespace asio = boost::asio;
using base::Context;
using base::Result;
using qvtest::MemoryStore;
using qvtest::RelayPeer;
using qvtest::TestRelay;
using rt_test::ClientRig;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// The relay drops the connection while the query is waiting, so the query must fail. Both calls to
// Close that follow must then be silent: no warning about a connection that is already gone, and
// no trouble from closing twice.
TEST(ClientClose, ASessionTheRelayDroppedIsLeftAlone) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex, [](RelayPeer p) -> asio::awaitable<void> {
      co_await p.expect("REQ");
      p.drop();
    });
    ClientRig rig(relay.url());
    auto connected = co_await rig.client.Connect(Context());
    CO_ASSERT_TRUE(connected.has_value());
    auto r = co_await rig.client.FetchAllSessions(Context());
    CO_ASSERT_TRUE(!r);
    // rfind with position 0 tests for a prefix. The text after it depends on how the drop was
    // noticed and is left open.
    EXPECT_EQ(r.error().message().rfind("querying sessions: query cut short: ", 0), 0u)
        << r.error().message();
    co_await rig.client.Close();
    co_await rig.client.Close();
    // The message after the assertion is evaluated only when the assertion fails, so front() is
    // not called on an empty list.
    EXPECT_TRUE(rig.logger->records.empty()) << rig.logger->records.front().line();
  });
}

TEST(ClientClose, ACloseThatFailsIsLoggedNotReturned) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex, [](RelayPeer p) -> asio::awaitable<void> {
      // Stop reading after the REQ: the close frame will go unanswered.
      p.pauseReading();
      auto m = co_await p.expect("REQ");
      // Answering with EOSE lets the query succeed, which leaves the close handshake as the one
      // thing that can go wrong.
      if (m) co_await p.send("[\"EOSE\",\"" + qvtest::Quoted(*m, 1) + "\"]");
    });
    ClientRig rig(relay.url());
    // Close waits this long for the peer's close frame before giving up, so the value also sets
    // how long this test takes.
    rig.client.SessionOptions.closeTimeout = 200ms;
    auto connected = co_await rig.client.Connect(Context());
    CO_ASSERT_TRUE(connected.has_value());
    auto r = co_await rig.client.FetchAllSessions(Context());
    CO_ASSERT_TRUE(r.has_value());
    co_await rig.client.Close();
    auto warns = rig.logger->withMessage("closing relay connection");
    // Stops here unless there is exactly one warning, because the lines below index the first
    // element.
    CO_ASSERT_TRUE(warns.size() == 1);
    EXPECT_EQ(warns[0].level, toolkit::Level::Warn);
    EXPECT_EQ(warns[0].attr("error"), "failed to close WebSocket: the peer did not answer the close frame");
  });
}

TEST(ClientClose, AClientNeverConnectedHasNothingToClose) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    // The URL is not dialed: Close runs without a Connect before it and must neither fail nor log.
    ClientRig rig("ws://127.0.0.1:1");
    co_await rig.client.Close();
    EXPECT_TRUE(rig.logger->records.empty());
  });
}

// Faults only a scripted relay produces.

std::string okFor(const std::string& msg, bool ok, const std::string& reason) {
  // Finds the event ID by text search instead of parsing. The pattern is 6 characters long, so the
  // ID starts at at + 6, and it is 64 hex digits. The message must therefore contain an event.
  auto at = msg.find("\"id\":\"");
  return "[\"OK\",\"" + msg.substr(at + 6, 64) + "\"," + (ok ? "true" : "false") + ",\"" + reason + "\"]";
}

TEST(ClientFaults, Queries) {
  auto s = rt_test::BuildSession();
  const std::string naddr = quorvell::MakeNaddr(rt_test::TestPubkey(), "quorvell/26-03-26/first-topic", "");
  enum class Relay { Silent, EventsWithoutEOSE };
  struct Case {
    const char* name;
    Relay relay;
    size_t wantSessions;
    std::string wantByNaddr;  // error text, "" when found
  } cases[] = {
      // Without an end of stored events the deadline returns what arrived.
      {"silence", Relay::Silent, 0, "event not found for naddr \"" + naddr + "\""},
      {"events but no EOSE", Relay::EventsWithoutEOSE, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // After what it answers to each REQ the relay sends a NOTICE "answered
      // <n>", which the client reads after that answer: the query's context
      // ends there, as a deadline would have ended it.
      TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
        for (int n = 1;; n++) {
          auto m = co_await p.expect("REQ", 1h);
          if (!m) co_return;
          if (c.relay == Relay::EventsWithoutEOSE) co_await p.send(qvtest::EventMessage(qvtest::Quoted(*m, 1), s.topic1));
          co_await p.send("[\"NOTICE\",\"answered " + std::to_string(n) + "\"]");
        }
      });
      ClientRig rig(relay.url());
      auto endsAfter = [&rig](std::string notice, Context ctx) -> asio::awaitable<void> {
        co_await rig.probe.waitNotice(std::move(notice));
        ctx.cancel();
      };
      auto connected = co_await rig.client.Connect(Context());
      CO_ASSERT_TRUE(connected.has_value());
      Context first = Context().WithCancel();
      auto all = co_await (rig.client.FetchAllSessions(first) && endsAfter("answered 1", first));
      CO_ASSERT_TRUE(all.has_value());
      EXPECT_EQ(all->size(), c.wantSessions);
      Context second = Context().WithCancel();
      auto one = co_await (rig.client.FetchByNaddr(second, naddr) && endsAfter("answered 2", second));
      if (c.wantByNaddr.empty()) {
        CO_ASSERT_TRUE(one.has_value());
        EXPECT_EQ(one->ID, s.topic1.ID);
      } else {
        CO_ASSERT_TRUE(!one);
        EXPECT_EQ(one.error().message(), c.wantByNaddr);
      }
      co_await rig.client.Close();
    });
  }
}

// Each case withholds the one answer the client waits for, and the error must say which step was
// left hanging: the write itself or the authentication that the write led to.
TEST(ClientFaults, PublishingAndAuthentication) {
  enum class Relay { DropAfterEvent, AuthNeverAnswered, SilentToAuth };
  struct Case {
    const char* name;
    Relay relay;
    bool authenticate;  // call Authenticate instead of Publish
    std::string want;
  } cases[] = {
      // The relay may or may not have stored it: no success is claimed.
      {"connection dropped after the EVENT", Relay::DropAfterEvent, false,
       "connection closed before the relay answered"},
      {"a write refused for auth, the AUTH never answered", Relay::AuthNeverAnswered, false,
       "NIP-42 auth: context deadline exceeded"},
      {"an explicit AUTH never answered", Relay::SilentToAuth, true, "NIP-42 auth: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
        // The challenge goes out first in each case, because a NIP-42 client needs one before it
        // can answer with AUTH.
        co_await p.send(R"(["AUTH","never-mind"])");
        if (c.relay == Relay::SilentToAuth) {
          co_await p.expect("AUTH");
          co_return;
        }
        auto m = co_await p.expect("EVENT");
        if (!m) co_return;
        if (c.relay == Relay::DropAfterEvent) {
          p.drop();
          co_return;
        }
        // A refusal with the auth-required prefix makes the client authenticate from within
        // Publish. The script then reads that AUTH and sends no OK for it.
        co_await p.send(okFor(*m, false, "auth-required: who are you"));
        co_await p.expect("AUTH");
      });
      ClientRig rig(relay.url());
      auto connected = co_await rig.client.Connect(Context());
      CO_ASSERT_TRUE(connected.has_value());
      // One deadline covers the whole call. In the refused write it spans the EVENT, the refusal
      // and the wait for the answer to AUTH, and it runs out in the last of these.
      Context ctx = Context().WithTimeout(ex, 1s);
      Result<void> r;
      if (c.authenticate) {
        r = co_await rig.client.Authenticate(ctx);
      } else {
        r = co_await rig.client.Publish(ctx, qvtest::SignedEvent(1700000000, "hello"));
      }
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().message(), c.want);
      co_await rig.client.Close();
    });
  }
}

// WithConnected, with a client

TEST(WithConnected, ClosesOnEveryWayOut) {
  enum class Body { Succeeds, Fails, Throws };
  struct Case {
    const char* name;
    Body body;
    std::string want;  // "" for success
  } cases[] = {
      {"success", Body::Succeeds, ""},
      {"an error", Body::Fails, "reading thread: broken"},
      {"an exception", Body::Throws, "exception: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto store = std::make_shared<MemoryStore>();
      TestRelay relay(ex, qvtest::MemoryScript(store));
      ClientRig rig(relay.url());
      bool ran = false;
      quorvell::ClientBody body = [&](quorvell::Client& client) -> asio::awaitable<Result<void>> {
        ran = true;
        auto r = co_await client.FetchAllSessions(Context());
        if (!r) co_return tl::unexpected(r.error());
        if (c.body == Body::Throws) throw std::runtime_error("boom");
        if (c.body == Body::Fails) co_return base::FailWrap("reading thread", base::Error("broken"));
        co_return Result<void>();
      };
      std::string outcome;
      try {
        auto r = co_await quorvell::WithConnected(Context(), rig.client, body);
        if (!r) outcome = r.error().message();
      } catch (const std::exception& e) {
        outcome = std::string("exception: ") + e.what();
      }
      EXPECT_TRUE(ran);
      EXPECT_EQ(outcome, c.want);
      CO_ASSERT_TRUE(store->peers.size() == 1);
      auto code = co_await store->peers[0].waitClosed();
      EXPECT_EQ(code, std::optional<uint16_t>(1000)) << "closed with a close frame";
      EXPECT_TRUE(rig.logger->records.empty());
    });
  }
}

TEST(WithConnected, AFailedConnectRunsNoBody) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    std::string url = "ws://127.0.0.1:" + std::to_string(qvtest::UnusedPort());
    ClientRig rig(url);
    bool ran = false;
    quorvell::ClientBody body = [&](quorvell::Client&) -> asio::awaitable<Result<void>> {
      ran = true;
      co_return Result<void>();
    };
    auto r = co_await quorvell::WithConnected(Context(), rig.client, body);
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message().rfind("connecting to relay " + url + ": ", 0), 0u);
    EXPECT_FALSE(ran);
  });
}

TEST(WithConnected, NothingIsLeftRunningAfterward) {
  // The program's own loop: once the command's work and Close are done, the
  // io_context must run out of work by itself so the process can exit.
  asio::io_context ioc;
  std::optional<Result<void>> result;
  auto s = rt_test::BuildSession();
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto store = std::make_shared<MemoryStore>();
        store->events = s.all();
        store->guardReads = true;
        TestRelay relay(ex, qvtest::MemoryScript(store));
        store->url = relay.url();
        quorvell::Client client(std::make_shared<qvtest::CaptureLogger>(), relay.url(),
                                base::SecretText(rt_test::TestNsec()));
        quorvell::ClientBody body = [&](quorvell::Client& c) -> asio::awaitable<Result<void>> {
          auto all = co_await c.FetchAllSessions(Context());
          if (!all) co_return tl::unexpected(all.error());
          auto ev = qvtest::SignedEvent(1700000000, "one more");
          co_return co_await c.Publish(Context(), ev);
        };
        result = co_await quorvell::WithConnected(Context(), client, body);
        relay.stop();
      },
      [](std::exception_ptr) {});
  ioc.run_for(10s);
  EXPECT_TRUE(ioc.stopped()) << "work left on the io_context after Close";
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().message();
}

TEST(ClientSecrets, TheKeyReachesNoLogLineAndNoError) {
  const std::string nsec = rt_test::TestNsec();
  const std::string hex(qvtest::kTestSecret);
  std::vector<std::string> texts;
  qvtest::RunAsync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto store = std::make_shared<MemoryStore>();
    store->guardWrites = true;
    store->refuseAuth = true;
    TestRelay relay(ex, qvtest::MemoryScript(store));
    ClientRig rig(relay.url());
    auto connected = co_await rig.client.Connect(Context());
    CO_ASSERT_TRUE(connected.has_value());
    auto published = co_await rig.client.Publish(Context(), qvtest::SignedEvent(1700000000, "x"));
    if (!published) texts.push_back(published.error().message());
    auto authed = co_await rig.client.Authenticate(Context());
    if (!authed) texts.push_back(authed.error().message());
    co_await rig.client.Close();

    // A key with one character wrong, and a dead relay.
    ClientRig broken("ws://127.0.0.1:" + std::to_string(qvtest::UnusedPort()),
                     nsec.substr(0, nsec.size() - 1) + (nsec.back() == 'q' ? "p" : "q"));
    auto pk = broken.client.PubkeyHex();
    if (!pk) texts.push_back(pk.error().message());
    auto c = co_await broken.client.Connect(Context());
    if (!c) texts.push_back(c.error().message());
    for (const auto& rec : rig.logger->records) texts.push_back(rec.line());
    for (const auto& rec : broken.logger->records) texts.push_back(rec.line());
  });
  ASSERT_GE(texts.size(), 5u);
  for (const auto& t : texts) {
    EXPECT_EQ(t.find(hex), std::string::npos) << t;
    EXPECT_EQ(t.find(nsec.substr(5, 20)), std::string::npos) << t;
  }
}

}  // namespace
