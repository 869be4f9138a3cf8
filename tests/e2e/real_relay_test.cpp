// The real relay as a peer of our protocol layer: what a client publishes
// reads back, NIP-42 demands on writes and reads are met by one AUTH, and
// the relay's own account of the traffic shows up for tests to check.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nostr/relay/relay.hpp"
#include "support/async_test.hpp"
#include "support/real_relay.hpp"
#include "support/relay_fixtures.hpp"

namespace {

namespace asio = boost::asio;
using base::Context;
using nostr::RelayConnect;
using qvtest::RealRelay;
using qvtest::RealRelayOptions;
using qvtest::RelayAuth;
using namespace std::chrono_literals;

using RealRelayPeer = qvtest::RealRelayTest;

// Takes the client's relay layer through connecting, publishing, authenticating, querying and
// closing against a RealRelay, then reads the relay's log to confirm what arrived. Article and the
// two filter builders supply matching events and queries, and errorOf turns results into text that
// the case tables can compare. Each test checks ready() before it uses the relay's URL, and runs
// its client calls in one coroutine under RunAsync. Checks of the log come after that coroutine,
// since they depend on its traffic and on its closing the connection.
nostr::Event Article(const std::string& d, nostr::Timestamp createdAt, std::string content) {
  return qvtest::SignedEvent(createdAt, std::move(content), 30023, nostr::Tags{{"d", d}, {"title", "t " + d}});
}

nostr::Filter ArticlesBy(const std::string& pubkey) {
  nostr::Filter f;
  f.Kinds = std::vector<int64_t>{30023};
  f.Authors = std::vector<std::string>{pubkey};
  return f;
}

nostr::Filter ArticleAt(const std::string& pubkey, const std::string& d) {
  auto f = ArticlesBy(pubkey);
  // A tag filter is keyed by the bare letter here and goes out as "#d" in the REQ, which the first
  // test looks for in the relay's log.
  f.Tags["d"] = std::vector<std::string>{d};
  return f;
}

nostr::Relay::Signer signer() {
  // The event is signed in place, and a failure to sign goes back to whoever called the signer.
  return [](nostr::Event& ev) -> base::Result<void> { return ev.Sign(qvtest::kTestSecret); };
}

// Success becomes the empty string, so one EXPECT_EQ covers both outcomes and a mismatch prints
// the actual message.
std::string errorOf(const base::Result<void>& r) { return r ? "" : r.error().message(); }

bool hasLine(const RealRelay& relay, const std::string& prefix, const std::string& part) {
  // rfind with position 0 tests only the start of the line. Waiting, rather than reading the log
  // once, allows for a line that is written after the client already has its answer.
  return relay.waitForLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0 && l.find(part) != l.npos; });
}

TEST_F(RealRelayPeer, PublishedArticlesReadBackAndReplaceByDTag) {
  // v1 and v2 share a d tag. Kind 30023 lies in the range 30000 to 39999, where a relay keeps just
  // the newest event for each kind, author and d tag, so v2 should displace v1 and leave other
  // alone.
  auto v1 = Article("session-1", 1700000000, "first version");
  // Its time falls between v1 and v2, so newest first means v2 and then this one. The 5000
  // characters also exceed the 1500 allowed for a log line, which forces the relay to cut it.
  auto other = Article("session-2", 1700000050, std::string(5000, 'x'));
  auto v2 = Article("session-1", 1700000100, "second version");
  std::vector<nostr::Event> published = {v1, other, v2};
  auto oneSession = ArticleAt(v1.PubKey, "session-1");
  auto allArticles = ArticlesBy(v1.PubKey);

  RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  qvtest::RunAsync([&]() -> asio::awaitable<void> {
    auto [r, err] = co_await RelayConnect(Context(), relay.url(), qvtest::RoomyOptions());
    // The second part of the pair is a result rather than an error: holding a value means the
    // connection was made.
    CO_ASSERT_TRUE(err.has_value());
    for (const auto& ev : published) {
      // Each publish is awaited before the next, so v1 is already accepted when v2 arrives to
      // replace it.
      auto res = co_await r->Publish(Context(), ev);
      EXPECT_TRUE(res) << errorOf(res);
    }
    auto got = co_await r->QuerySync(Context(), oneSession);
    CO_ASSERT_TRUE(got.has_value());
    // The size is asserted first because front() on an empty vector is undefined.
    CO_ASSERT_TRUE(got->size() == 1u);
    EXPECT_EQ(got->front(), v2) << "the newer version replaces the older one";
    auto all = co_await r->QuerySync(Context(), allArticles);
    CO_ASSERT_TRUE(all.has_value());
    CO_ASSERT_TRUE(all->size() == 2u);
    EXPECT_EQ(all->at(0), v2) << "newest first";
    EXPECT_EQ(all->at(1), other) << "long content comes back whole";
    // Closing is awaited inside the coroutine so that the relay can log the normal close that is
    // checked below.
    co_await r->Close();
  });

  // All three ids are expected, v1 included: the log records what came in, not what is still
  // stored.
  for (const auto& ev : published) EXPECT_TRUE(hasLine(relay, "IN [\"EVENT\",", ev.ID)) << ev.Content.substr(0, 20);
  // A long message is shown cut, with its id and signature whole.
  EXPECT_TRUE(hasLine(relay, "IN [\"EVENT\",", other.Sig));
  for (const auto& l : relay.lines()) EXPECT_LT(l.size(), 1500u) << l.substr(0, 80);
  EXPECT_TRUE(hasLine(relay, "IN [\"REQ\",", "\"#d\":[\"session-1\"]"));
  // 1000 is the WebSocket code for a normal closure, and comparing the whole line rules out any
  // other code.
  EXPECT_TRUE(relay.waitForLine([](const std::string& l) { return l == "DISCONNECT 1000"; }))
      << "a normal close";
  EXPECT_EQ(relay.stop(), 0) << "the relay stops cleanly";
  // A second stop must be harmless and report the same status.
  EXPECT_EQ(relay.stop(), 0);
}

// One relay per case, each case its own test so that ctest runs them side by side.
struct WriteCase {
  const char* name;
  // Says what the relay demands AUTH for, and whether it refuses the AUTH it gets.
  RealRelayOptions relay;
  // Kept apart from the demand because a relay may send a challenge and still accept everything,
  // as in ChallengeWithoutDemand.
  bool challenged;         // the relay sends a challenge on connect
  std::string firstWant;   // publishing before AUTH; empty: accepted
  std::string authWant;    // empty: accepted
  std::string secondWant;  // publishing after AUTH
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class AuthOnWrite : public qvtest::RealRelayTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(AuthOnWrite, OneAuthLetsLaterEventsIn) {
  const auto& c = GetParam();
  auto first = Article("w-1", 1700000000, "before auth");
  auto second = Article("w-2", 1700000001, "after auth");
  auto stored = ArticlesBy(first.PubKey);
  RealRelay relay(c.relay);
  ASSERT_TRUE(relay.ready()) << relay.error();
  qvtest::RunAsync([&]() -> asio::awaitable<void> {
    auto [r, err] = co_await RelayConnect(Context(), relay.url(), qvtest::RoomyOptions());
    CO_ASSERT_TRUE(err.has_value());
    auto published1 = co_await r->Publish(Context(), first);
    EXPECT_EQ(errorOf(published1), c.firstWant);
    // The challenge came before the first answer.
    EXPECT_EQ(r->Challenge().has_value(), c.challenged);
    // Auth is called in every case, even NoNip42, where no challenge was sent and the call is
    // still expected to succeed.
    auto authed = co_await r->Auth(Context(), signer());
    EXPECT_EQ(errorOf(authed), c.authWant);
    // The client may count itself authenticated only if the relay accepted the AUTH, so this must
    // be false in AuthRefused.
    EXPECT_EQ(r->Authenticated(), c.authWant.empty());
    auto published2 = co_await r->Publish(Context(), second);
    EXPECT_EQ(errorOf(published2), c.secondWant);
    auto got = co_await r->QuerySync(Context(), stored);
    CO_ASSERT_TRUE(got.has_value());
    // Each empty error text stands for one stored event: 2 for NoNip42, 1 for WritesNeedAuth,
    // where only the later event got in, and 0 for AuthRefused. None of these cases guards reads,
    // so the query works in all of them.
    size_t want = (c.firstWant.empty() ? 1 : 0) + (c.secondWant.empty() ? 1 : 0);
    EXPECT_EQ(got->size(), want) << "only accepted events are stored";
    co_await r->Close();
  });
  if (c.challenged) {
    EXPECT_TRUE(hasLine(relay, "IN [\"AUTH\",", "[\"relay\",\"" + relay.url() + "\"]"))
        << "the AUTH names the relay by the URL we dialled";
  }
}

// In AuthRefused the second publish repeats the first error, not the one from AUTH: a refused AUTH
// leaves the connection as it was.
INSTANTIATE_TEST_SUITE_P(
    RealRelayPeer, AuthOnWrite,
    ::testing::Values(WriteCase{"NoNip42", {RelayAuth::None, false}, false, "", "", ""},
                      WriteCase{"ChallengeWithoutDemand", {RelayAuth::Connect, false}, true, "", "", ""},
                      WriteCase{"WritesNeedAuth",
                                {RelayAuth::Write, false},
                                true,
                                "msg: auth-required: sign in to publish",
                                "",
                                ""},
                      WriteCase{"AuthRefused",
                                {RelayAuth::Write, true},
                                true,
                                "msg: auth-required: sign in to publish",
                                "msg: restricted: auth refused",
                                "msg: auth-required: sign in to publish"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadCase {
  const char* name;
  RealRelayOptions relay;
  std::string publishWant;  // before AUTH
  // Must not be empty, because the test requires the first query to fail in each case.
  std::string queryWant;    // before AUTH
  std::string authWant;
  std::string requeryWant;  // after AUTH; empty: the data
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class AuthOnRead : public qvtest::RealRelayTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(AuthOnRead, OneAuthOpensTheData) {
  const auto& c = GetParam();
  auto ev = Article("r-1", 1700000000, "guarded");
  auto query = ArticlesBy(ev.PubKey);
  RealRelay relay(c.relay);
  ASSERT_TRUE(relay.ready()) << relay.error();
  qvtest::RunAsync([&]() -> asio::awaitable<void> {
    auto [r, err] = co_await RelayConnect(Context(), relay.url(), qvtest::RoomyOptions());
    CO_ASSERT_TRUE(err.has_value());
    // Where only reads are guarded this already stores the event, so the later query has something
    // to find.
    auto published = co_await r->Publish(Context(), ev);
    EXPECT_EQ(errorOf(published), c.publishWant);
    auto before = co_await r->QuerySync(Context(), query);
    CO_ASSERT_TRUE(!before.has_value());
    EXPECT_EQ(before.error().message(), c.queryWant);
    auto authed = co_await r->Auth(Context(), signer());
    EXPECT_EQ(errorOf(authed), c.authWant);
    // The event is sent again only if it was turned away before AUTH, as in
    // ReadsAndWritesNeedAuth. Every case that reaches this branch must have an AUTH that succeeds,
    // since no error is allowed.
    if (!c.publishWant.empty()) {
      auto again = co_await r->Publish(Context(), ev);
      EXPECT_EQ(errorOf(again), "");
    }
    auto after = co_await r->QuerySync(Context(), query);
    // An empty text means the same query that failed before must now return exactly the published
    // event.
    if (c.requeryWant.empty()) {
      CO_ASSERT_TRUE(after.has_value());
      CO_ASSERT_TRUE(after->size() == 1u);
      EXPECT_EQ(after->front(), ev);
    } else {
      CO_ASSERT_TRUE(!after.has_value());
      EXPECT_EQ(after.error().message(), c.requeryWant);
    }
    co_await r->Close();
  });
}

// AuthRefused expects the same query error before and after, which shows that a failed AUTH opens
// nothing.
INSTANTIATE_TEST_SUITE_P(
    RealRelayPeer, AuthOnRead,
    ::testing::Values(ReadCase{"ReadsNeedAuth",
                               {RelayAuth::Read, false},
                               "",
                               "query closed by relay: auth-required: sign in to read",
                               "",
                               ""},
                      ReadCase{"ReadsAndWritesNeedAuth",
                               {RelayAuth::Both, false},
                               "msg: auth-required: sign in to publish",
                               "query closed by relay: auth-required: sign in to read",
                               "",
                               ""},
                      ReadCase{"AuthRefused",
                               {RelayAuth::Read, true},
                               "",
                               "query closed by relay: auth-required: sign in to read",
                               "msg: restricted: auth refused",
                               "query closed by relay: auth-required: sign in to read"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealRelayPeer, EachRelayHasItsOwnPortAndDatabase) {
  auto ev = Article("iso-1", 1700000000, "only on the first");
  auto query = ArticlesBy(ev.PubKey);
  // Both relays run at the same time, so sharing a port or a database would show.
  RealRelay a, b;
  ASSERT_TRUE(a.ready()) << a.error();
  ASSERT_TRUE(b.ready()) << b.error();
  EXPECT_NE(a.url(), b.url());
  EXPECT_EQ(a.url().rfind("ws://127.0.0.1:", 0), 0u) << a.url();
  qvtest::RunAsync([&]() -> asio::awaitable<void> {
    auto [ra, errA] = co_await RelayConnect(Context(), a.url(), qvtest::RoomyOptions());
    CO_ASSERT_TRUE(errA.has_value());
    auto [rb, errB] = co_await RelayConnect(Context(), b.url(), qvtest::RoomyOptions());
    CO_ASSERT_TRUE(errB.has_value());
    auto published = co_await ra->Publish(Context(), ev);
    EXPECT_EQ(errorOf(published), "");
    auto onA = co_await ra->QuerySync(Context(), query);
    // The same query goes to both relays, and only the one that was published to may return the
    // event.
    auto onB = co_await rb->QuerySync(Context(), query);
    CO_ASSERT_TRUE(onA.has_value() && onB.has_value());
    EXPECT_EQ(onA->size(), 1u);
    EXPECT_TRUE(onB->empty());
    co_await ra->Close();
    co_await rb->Close();
  });
  EXPECT_TRUE(a.waitForLine("DISCONNECT"));
  // Waiting for the disconnect comes first because the next check looks for something absent,
  // which means little until the connection's traffic has been logged.
  EXPECT_TRUE(b.waitForLine("DISCONNECT"));
  // The quotes are part of the search, so it finds the message type in either direction.
  for (const auto& l : b.lines()) EXPECT_EQ(l.find("\"EVENT\""), std::string::npos) << l;
}

}  // namespace
