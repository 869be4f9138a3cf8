/*
 * Drives a relay session from dial to end against scripted peers in the same process and checks
 * the errors, causes and state it leaves behind. The client side runs as a coroutine inside
 * RunAsync, while the relay's side is a lambda that gets a RelayPeer for the connection. Where the
 * test must act on the relay's end later, the lambda copies that peer into an optional outside it.
 * The session's own context carries the reason for its end, so many checks wait on that context or
 * on a subscription's stream before they read the cause.
 */
#include <regex>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "nostr/wire/envelopes.hpp"
#include "nostr/relay/log.hpp"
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
using qvtest::RelayPeer;
using qvtest::SessionProbe;
using qvtest::TestRelay;
using namespace std::chrono_literals;

TEST(Relay, UnusableURLFailsWithoutDialling) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    // The expected message is the same for the three inputs, so the input is streamed into the
    // failure text to tell them apart.
    for (std::string url : {"", "wss://relay example", "   "}) {
      auto [relay, r] = co_await RelayConnect(Context(), url);
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().message(), "invalid relay URL ''") << url;
    }
  });
}

TEST(Relay, DialDeadlines) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port. The TCP connection opens but nobody answers the
    // WebSocket handshake, so the dial can end only by a deadline. The one accept is enough for
    // both dials, because the system completes a TCP connection while it still waits in the listen
    // queue.
    asio::ip::tcp::acceptor mute(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket held(ex);
    mute.async_accept(held, [](boost::system::error_code) {});
    std::string url = "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port());
    // Both dials must give this text, whether the session's own limit or the caller's deadline ran
    // out.
    std::string want = "error opening websocket to '" + url + "': failed to WebSocket dial: context deadline exceeded";

    // No caller deadline: the session's own connect deadline applies.
    SessionProbe probe;
    auto opts = probe.options();
    opts.connectTimeout = 150ms;
    auto [r1, e1] = co_await RelayConnect(Context(), url, opts);
    CO_ASSERT_TRUE(!e1);
    EXPECT_EQ(e1.error().message(), want);

    // A caller deadline is used as it is, even when the default is longer.
    opts.connectTimeout = 1h;
    // With the session's limit at an hour, finishing within 5 s shows that the caller's 150 ms was
    // the deadline in force.
    auto started = std::chrono::steady_clock::now();
    auto [r2, e2] = co_await RelayConnect(Context().WithTimeout(ex, 150ms), url, opts);
    CO_ASSERT_TRUE(!e2);
    EXPECT_EQ(e2.error().message(), want);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // RelayConnect hands back a session along with the error, and IsConnected() is true for it
    // although no handshake succeeded. Code that needs an open connection must look at the error
    // too.
    EXPECT_TRUE(r2->IsConnected()) << "a failed dial leaves the session made, not closed";
  });
}

TEST(Relay, ConnectWithTLSVerifiesTheRelay) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    qvtest::TestCA ca;
    // Publish needs an OK that names the event, so the script cuts the ID out of the raw message:
    // the searched text is 6 characters long and the 64 hex digits follow it.
    TestRelay relay(ex, [](RelayPeer p) -> asio::awaitable<void> {
      auto m = co_await p.expect("EVENT");
      if (!m) co_return;
      auto at = m->find("\"id\":\"");
      co_await p.send("[\"OK\",\"" + m->substr(at + 6, 64) + "\",true,\"\"]");
    }, TestRelay::Options{.tls = &ca, .deflate = true});
    SessionProbe probe;

    // A plain Connect is told nothing of the test's own CA, so the relay's certificate must be
    // refused. Calling rfind with position 0 is a starts-with test; it leaves out the tail of the
    // message, where the reason for the rejection stands.
    auto untrusted = nostr::NewRelay(ex, Context(), relay.url(), probe.options());
    auto refused = co_await untrusted->Connect(Context());
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().message().rfind("error opening websocket to '" + relay.url() +
                                              "': failed to WebSocket dial: tls: certificate of localhost rejected: ", 0),
              0u)
        << refused.error().message();

    // The second attempt uses a new session and differs from the first in the CA file it passes,
    // so that file is what makes the connection succeed.
    auto trusted = nostr::NewRelay(ex, Context(), relay.url(), probe.options());
    nostr::TLSConfig tls{.caFile = ca.caFile, .serverName = ""};
    CO_ASSERT_TRUE(co_await trusted->ConnectWithTLS(Context(), &tls));
    EXPECT_TRUE(co_await trusted->Publish(Context(), qvtest::SignedEvent(1, "over tls")));
    EXPECT_TRUE(co_await trusted->Close());
  });
}

TEST(Relay, CloseEndsEverything) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The script stores its peer and returns at once. The connection outlives the script, which
    // lets the test body read from the relay's end and wait for its close.
    std::optional<RelayPeer> peer;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      peer = p;
      co_return;
    });
    SessionProbe probe;
    auto [r, err] = co_await RelayConnect(Context(), relay.url(), probe.options());
    CO_ASSERT_TRUE(err.has_value());
    EXPECT_EQ(r->URL(), relay.url());
    auto sub = co_await r->Subscribe(Context(), qvtest::OneFilter());
    CO_ASSERT_TRUE(sub.has_value());
    // Seeing the REQ arrive makes sure that Close() meets a subscription the relay already knows.
    CO_ASSERT_TRUE(co_await peer->expect("REQ"));

    EXPECT_TRUE(co_await r->Close());
    EXPECT_FALSE(r->IsConnected());
    // 1000 is the WebSocket code for a normal closure.
    EXPECT_EQ(co_await peer->waitClosed(), 1000);
    auto again = co_await r->Close();
    CO_ASSERT_TRUE(!again);
    EXPECT_EQ(again.error().message(), "relay already closed");
    auto w = co_await r->Write("[\"CLOSE\",\"x\"]");
    CO_ASSERT_TRUE(!w);
    EXPECT_EQ(w.error().message(), "connection closed");

    // The open subscription ended with the session's cause, and its stream closed.
    EXPECT_FALSE(co_await (*sub)->Events.receive());
    CO_ASSERT_TRUE((*sub)->Context().done());
    // A subscription's cause wraps the session's: a fixed prefix, then the session's own reason,
    // then more text that is not compared.
    EXPECT_EQ((*sub)->Context().cause()->message().rfind("relay connection closed: Close() called / ", 0), 0u)
        << (*sub)->Context().cause()->message();
    EXPECT_EQ(RelayProbe::subscriptions(*r), 0u);

    auto late = co_await r->Subscribe(Context(), qvtest::OneFilter());
    CO_ASSERT_TRUE(!late);
    EXPECT_EQ(late.error().message(), "not connected to " + relay.url());
    EXPECT_EQ(RelayProbe::subscriptions(*r), 0u) << "a subscription that could not be sent is not left behind";
    // Ending the connection ends its subscriptions, so no CLOSE is due for them. The search also
    // covers the CLOSE passed to Write above, which failed and must not have reached the relay.
    for (const auto& m : peer->received()) EXPECT_EQ(m.find("CLOSE"), std::string::npos) << m;
  });
}

TEST(Relay, CloseWithoutConnection) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Connect is not called, so the address is not dialled. The first Close() returns an error and
    // still ends the session, which is why the second one gives a different error.
    auto r = nostr::NewRelay(ex, Context(), "ws://127.0.0.1:1");
    auto first = co_await r->Close();
    CO_ASSERT_TRUE(!first);
    EXPECT_EQ(first.error().message(), "relay not connected");
    EXPECT_FALSE(r->IsConnected());
    auto second = co_await r->Close();
    CO_ASSERT_TRUE(!second);
    EXPECT_EQ(second.error().message(), "relay already closed");
  });
}

TEST(Relay, EndingTheGivenContextEndsTheSession) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<RelayPeer> peer;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      peer = p;
      co_return;
    });
    // The context given to NewRelay bounds the life of the session; the one given to Connect is a
    // separate, fresh context.
    Context parent = Context().WithCancel();
    SessionProbe probe;
    auto r = nostr::NewRelay(ex, parent, relay.url(), probe.options());
    CO_ASSERT_TRUE(co_await r->Connect(Context()));
    parent.cancel(Error("shutting down"));
    // There is no co_await between the cancel and this check, so IsConnected() must turn false at
    // once, before the connection itself has been torn down.
    EXPECT_FALSE(r->IsConnected());
    EXPECT_TRUE(co_await peer->waitClosed());
    co_await r->Context().wait();
    // The caller's error comes through as the cause unchanged, with no prefix added.
    EXPECT_EQ(r->Context().cause()->message(), "shutting down");
  });
}

TEST(Relay, DroppedConnectionEndsTheSession) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<RelayPeer> peer;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      peer = p;
      auto req = co_await p.expect("REQ");
      // Waiting for the REQ first puts the drop in the middle of an open subscription.
      if (req) p.drop();
    });
    SessionProbe probe;
    auto [r, err] = co_await RelayConnect(Context(), relay.url(), probe.options());
    CO_ASSERT_TRUE(err.has_value());
    auto sub = co_await r->Subscribe(Context(), qvtest::OneFilter());
    CO_ASSERT_TRUE(sub.has_value());
    EXPECT_FALSE(co_await (*sub)->Events.receive()) << "the stream closes when the session ends";
    EXPECT_FALSE(r->IsConnected());
    auto readError = RelayProbe::connectionError(*r);
    CO_ASSERT_TRUE(readError.has_value());
    EXPECT_TRUE(readError->hasPrefix("failed to get reader: ")) << readError->message();
    // The read error is itself the session's cause. A session that ended this way counts as
    // closed, so the Close() below fails just as a second Close() would.
    EXPECT_EQ(r->Context().cause()->message(), readError->message());
    auto closed = co_await r->Close();
    CO_ASSERT_TRUE(!closed);
    EXPECT_EQ(closed.error().message(), "relay already closed");
  });
}

TEST(Relay, OversizeMessageEndsTheSession) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<RelayPeer> peer;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      peer = p;
      // One byte over the limit is the smallest message that must be refused. Its content does not
      // matter, since the size alone ends the session.
      co_await p.send(std::string(nostr::kMaxMessageSize + 1, ' '));
    });
    SessionProbe probe;
    auto [r, err] = co_await RelayConnect(Context(), relay.url(), probe.options());
    CO_ASSERT_TRUE(err.has_value());
    co_await r->Context().wait();
    auto readError = RelayProbe::connectionError(*r);
    CO_ASSERT_TRUE(readError.has_value());
    EXPECT_TRUE(readError->hasPrefix("failed to read message: ")) << readError->message();
    // 1009 is the WebSocket code for a message that is too big, so the relay learns why it was cut
    // off.
    EXPECT_EQ(co_await peer->waitClosed(), 1009);
  }, 60s);
}

TEST(Relay, SilentPeerIsDroppedAfterThreeFailedPingsInARow) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<RelayPeer> peer;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      peer = p;
      co_return;
    });
    SessionProbe probe;
    auto opts = probe.options();
    opts.pingInterval = 20ms;
    opts.pingTimeout = 300ms;  // roomy: the machine may be busy
    std::vector<bool> pings;
    qvtest::Notifier pinged;
    // The observer gets the outcome of a ping, and the notifier wakes the waits below so that they
    // look at the list again.
    opts.pingObserver = [&](const base::Result<void>& r) {
      pings.push_back(r.has_value());
      pinged.notify();
    };
    auto [r, err] = co_await RelayConnect(Context(), relay.url(), opts);
    CO_ASSERT_TRUE(err.has_value());
    CO_ASSERT_TRUE(co_await pinged.until([&] { return !pings.empty(); }, 3s));
    EXPECT_TRUE(pings.front()) << "a relay that reads answers pings";

    // Two failures, then a success: the count starts again.
    peer->pauseReading();
    // This message still arrives after the pause. It is taken before base is read, so the results
    // counted from there belong to the paused stretch.
    CO_ASSERT_TRUE(co_await r->Write("sync-1"));
    CO_ASSERT_TRUE(co_await peer->recv() == "sync-1");
    size_t base = pings.size();
    // Reading must resume before a third failure in a row ends the session. The 300 ms ping
    // timeout is what leaves time for that.
    CO_ASSERT_TRUE(co_await pinged.until([&] { return pings.size() >= base + 2 && !pings.back(); }, 3s));
    size_t failedAt = pings.size();
    EXPECT_TRUE(r->IsConnected());
    peer->resumeReading();
    bool recovered = co_await pinged.until([&] { return pings.size() > failedAt && pings.back(); }, 3s);
    // Spells the outcomes as letters, such as SFFS, so that a failed recovery shows the whole run
    // of pings.
    std::string seq;
    for (bool p : pings) seq += p ? 'S' : 'F';
    EXPECT_TRUE(recovered) << seq << " connected: " << r->IsConnected();
    CO_ASSERT_TRUE(recovered);

    peer->pauseReading();
    CO_ASSERT_TRUE(co_await r->Write("sync-2"));
    size_t resetAt = pings.size();
    co_await (r->Context().wait());
    // Exactly three failures after the last success end it.
    CO_ASSERT_TRUE(pings.size() >= resetAt + 3);
    // For outcomes S F F S F F F the last four are S F F F, which passes. If the two early
    // failures still counted, the session would have ended at S F F S F, one failure after the
    // success.
    EXPECT_TRUE(pings[pings.size() - 4]);
    EXPECT_FALSE(pings[pings.size() - 1] || pings[pings.size() - 2] || pings[pings.size() - 3]);
    // Failed pings end the session with the same cause as an explicit Close().
    EXPECT_EQ(r->Context().cause()->message(), "Close() called");
  });
}

TEST(Relay, NoticeGoesToTheStandardLog) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> lines;
    nostr::SetStandardLogSink([&](std::string_view l) { lines.emplace_back(l); });
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      co_await p.send(R"(["NOTICE","rate limited: slow down"])");
      auto req = co_await p.expect("REQ");
      if (req) co_await p.send("[\"EOSE\",\"" + qvtest::Quoted(*req, 1) + "\"]");
    });
    // Plain options instead of the probe's, so that no notice handler is set and the notice falls
    // through to the standard log.
    nostr::RelayOptions opts;
    opts.queryTimeout = 2s;
    auto [r, err] = co_await RelayConnect(Context(), relay.url(), opts);
    CO_ASSERT_TRUE(err.has_value());
    nostr::Filter any;
    EXPECT_TRUE(co_await r->QuerySync(Context(), any));  // the notice came before the EOSE
    // The sink writes into the local list, so it has to be removed before that list goes out of
    // scope.
    nostr::SetStandardLogSink(nullptr);
    CO_ASSERT_TRUE(lines.size() == 1);
    std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} NOTICE from ws://127\.0\.0\.1:\d+: 'rate limited: slow down'\n$)");
    EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
    co_await r->Close();
  });
}

TEST(Relay, SurvivesGarbageAndKeepsTheNewestChallenge) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      // The messages mix broken JSON, missing fields, an unknown label and replies to things never
      // asked for: this test opens no subscription and publishes nothing, so the IDs match
      // nothing.
      for (std::string m : {"not json", "", "[]", R"(["PING"])", R"(["EVENT","99:",{"kind":1}])",
                            R"(["OK","0000000000000000000000000000000000000000000000000000000000000000",true,""])",
                            R"(["EOSE","12345:"])", R"(["CLOSED","12345:","gone"])", R"(["AUTH"])",
                            R"(["AUTH","first"])", R"(["AUTH","second"])", R"(["COUNT","1:",{"count":3}])"})
        co_await p.send(m);
      // The length is given explicitly because the data begins with a zero byte, where a plain
      // literal would end.
      co_await p.sendBinary(std::string("\x00\x01\xfe\xff", 4));
      // Sent last as a marker. Messages are handled in order, so once the probe has this notice
      // the others have been dealt with.
      co_await p.send(R"(["NOTICE","sync"])");
    });
    SessionProbe probe;
    auto opts = probe.options();
    std::vector<std::string> unknown;
    opts.customHandler = [&](std::string_view m) { unknown.emplace_back(m); };
    std::vector<std::string> info;
    nostr::SetInfoLogSink([&](std::string_view l) { info.emplace_back(l); });
    auto [r, err] = co_await RelayConnect(Context(), relay.url(), opts);
    CO_ASSERT_TRUE(err.has_value());
    CO_ASSERT_TRUE(co_await probe.waitNotice("sync"));
    nostr::SetInfoLogSink(nullptr);
    EXPECT_TRUE(r->IsConnected());
    EXPECT_EQ(unknown, std::vector<std::string>{R"(["PING"])"}) << "only unknown labels reach the custom handler";
    // The AUTH without a challenge stores nothing of use, and the second challenge replaces the
    // first.
    EXPECT_EQ(r->Challenge(), "second");
    EXPECT_TRUE(r->ChallengeArrived().done());
    bool unexpectedOK = false;
    // Other input may be logged as well, so the line is searched for rather than the lines
    // counted.
    for (const auto& l : info)
      if (l.find("[tavlink][info] ") == 0 && l.find("got an unexpected OK message for event 0000") != std::string::npos)
        unexpectedOK = true;
    EXPECT_TRUE(unexpectedOK);
    co_await r->Close();
  });
}

}  // namespace
