// The roundtable client against a real third-party relay: what the builders
// make is published and read back, refusals come through, NIP-42 demands on
// writes and on reads are met, and the queries pick the right posts out of
// real data.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/hex.hpp"
#include "nostr/nip19/bech32.hpp"
#include "roundtable/client.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/events.hpp"
#include "roundtable/naddr.hpp"
#include "roundtable/records.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/real_relay.hpp"
#include "support/relay_fixtures.hpp"
#include "roundtable/tags.hpp"

namespace {

namespace asio = boost::asio;
using base::Context;
using base::Result;
using nostr::Event;
using qvtest::RealRelay;
using qvtest::RealRelayOptions;
using qvtest::RelayAuth;
using quorvell::ZonedTime;
using namespace std::chrono_literals;

using RealRelayClient = qvtest::RealRelayTest;

// One fixed day for the builders and for the d tags derived beside them; an address matches its
// post only when both get the same day.
const ZonedTime kDay = ZonedTime::UTCDate(2026, 3, 26);

// A client of the test key with roomy deadlines for a loaded machine and no
// keep-alive pings.
struct PeerClient {
  std::shared_ptr<qvtest::CaptureLogger> logger = std::make_shared<qvtest::CaptureLogger>();
  quorvell::Client client;

  explicit PeerClient(const std::string& url)
      : client(logger, url, base::SecretText(nostr::bech32::EncodeBytes("nsec", *base::HexDecode(qvtest::kTestSecret)))) {
    client.ConnectAttempts = 1;
    client.SessionOptions.pingInterval = 1h;
    client.SessionOptions.connectTimeout = 5s;
    client.SessionOptions.okTimeout = 5s;
    client.SessionOptions.queryTimeout = 5s;
    client.SessionOptions.closeTimeout = 2s;
  }
  std::string pubkey() const { return *client.PubkeyHex(); }
};

// Success maps to the empty string, so one EXPECT_EQ covers both outcomes and prints the relay's
// message when they differ.
std::string errorOf(const Result<void>& r) { return r ? "" : r.error().message(); }

// Topics and replies carry an "a" tag marked as root that names their session; the post that
// starts a session has none.
bool isAnchor(const Event& ev) { return quorvell::ExtractATagsByMarker(ev).Root.empty(); }

// The posts of one small session by the test key.
struct Posts {
  Event anchor, topic, reply;
  std::string anchorAddr, topicAddr;
};

// Builds the three posts from the top down, since each needs the addresses of those above it. The
// addresses are computed from the key, day and slug, not read from the built events, so the same
// values must go to the builder and to the address. The anchor's d tag depends on the day alone:
// two calls with one day and different slugs give anchors at the same address, where a relay keeps
// only the latest. Callers that want two sessions pass two days.
Posts buildPosts(const std::string& pk, const ZonedTime& day, const std::string& slug) {
  Posts p;
  p.anchor = quorvell::NewSessionEvent("Session " + slug, "Opening words.", day, pk);
  p.anchorAddr = quorvell::EventAddress(pk, quorvell::SessionDTag(day));
  p.topic = quorvell::NewTopicEvent(p.anchorAddr, "Topic " + slug, "A question.", slug, day, pk);
  p.topicAddr = quorvell::EventAddress(pk, quorvell::TopicDTag(day, slug));
  p.reply = quorvell::NewReplyEvent(p.anchorAddr, p.topicAddr, "Re: " + slug, "An answer.", 1, day, slug, pk);
  return p;
}

size_t linesStarting(const RealRelay& relay, const std::string& prefix) {
  // Copied into a local so that both iterators belong to one snapshot of the log.
  auto lines = relay.lines();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

TEST_F(RealRelayClient, PostsOfAllThreeBuildersReadBack) {
  RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  PeerClient peer(relay.url());
  const auto posts = buildPosts(peer.pubkey(), kDay, "first-topic");
  const std::vector<Event> built = {posts.anchor, posts.topic, posts.reply};
  qvtest::RunAsync([&]() -> asio::awaitable<void> {
    auto& client = peer.client;
    auto connected = co_await client.Connect(Context());
    // The CO_ form is needed because gtest's own ASSERT macros contain a plain return, which a
    // coroutine does not allow.
    CO_ASSERT_TRUE(connected.has_value());
    for (const auto& ev : built) {
      auto r = co_await client.Publish(Context(), ev);
      EXPECT_EQ(errorOf(r), "") << ev.Content;
    }
    for (const auto& ev : built) {
      // The address is made from the built event's own key and d tag, so the lookup does not
      // depend on anything the relay returned.
      auto naddr = quorvell::MakeNaddr(ev.PubKey, quorvell::ExtractDTag(ev), relay.url());
      auto got = co_await client.FetchByNaddr(Context(), naddr);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->Tags, ev.Tags) << "tags and their order survive the relay";
      EXPECT_EQ(got->Content, ev.Content);
      EXPECT_EQ(got->CreatedAt, ev.CreatedAt);
      // The builders were given only the public key, so this signature was added on the way out.
      // value_or(false) counts a check that could not be carried out as a failure.
      EXPECT_TRUE(got->CheckSignature().value_or(false));
    }
    auto under = co_await client.FetchSessionEvents(Context(), posts.anchorAddr);
    CO_ASSERT_TRUE(under.has_value());
    EXPECT_EQ(under->size(), 2u) << "the topic and the reply, not the anchor";
    auto replies = co_await client.CountReplies(Context(), posts.topicAddr);
    CO_ASSERT_TRUE(replies.has_value());
    EXPECT_EQ(*replies, 1);
    co_await client.Close();
  });
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(peer.logger->records.empty()) << peer.logger->records.front().line();
  // The relay logs the disconnect on its own time, possibly after Close has returned, hence the
  // wait. 1000 is the WebSocket code for normal closure, so this also needs the Close at the end
  // of the coroutine.
  EXPECT_TRUE(relay.waitForLine([](const std::string& l) { return l == "DISCONNECT 1000"; })) << "a normal close";
}

TEST_F(RealRelayClient, ARefusalComesBackAsTheRelaySaidIt) {
  RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  PeerClient peer(relay.url());
  // A post that expired before it was sent (NIP-40) is refused with OK false.
  auto expired = quorvell::NewSessionEvent("Gone", "Too late.", kDay, peer.pubkey());
  // Added before Publish because the event's ID and signature cover its tags; a tag added to a
  // signed event would make it invalid, and the relay would refuse it for another reason.
  expired.Tags.push_back(nostr::Tag{"expiration", std::to_string(nostr::Now() - 100)});
  qvtest::RunAsync([&]() -> asio::awaitable<void> {
    auto& client = peer.client;
    auto connected = co_await client.Connect(Context());
    CO_ASSERT_TRUE(connected.has_value());
    auto r = co_await client.Publish(Context(), expired);
    EXPECT_EQ(errorOf(r), "msg: reject: event is expired");
    auto sessions = co_await client.FetchAllSessions(Context());
    CO_ASSERT_TRUE(sessions.has_value());
    EXPECT_TRUE(sessions->empty()) << "nothing was stored";
    co_await client.Close();
  });
  // Counts what the relay received, since a resend inside the client would not show in the result
  // of Publish.
  EXPECT_EQ(linesStarting(relay, "IN [\"EVENT\""), 1u) << "refused once, not sent again";
  // A refusal for a reason other than authentication must not set off an AUTH.
  EXPECT_EQ(linesStarting(relay, "IN [\"AUTH\""), 0u);
}

struct AuthCase {
  // Also becomes the last part of the gtest name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  // The second value is true in just the two cases where the relay turns down the AUTH itself.
  RealRelayOptions relay;
  std::string publishWant;  // "" for accepted
  std::string queryWant;    // "" for the data
  size_t wantAuths;         // AUTH messages the relay saw
};
// gtest finds this by argument type and uses it to show the parameter in its reports; otherwise it
// would fall back to a dump of the object's bytes.
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class RealRelayClientAuth : public qvtest::RealRelayTest, public ::testing::WithParamInterface<AuthCase> {};

// One client publishes a session and reads it back; the relay's NIP-42
// demands are met by at most one AUTH.
TEST_P(RealRelayClientAuth, OneAuthAtMost) {
  const auto& c = GetParam();
  RealRelay relay(c.relay);
  ASSERT_TRUE(relay.ready()) << relay.error();
  PeerClient peer(relay.url());
  const auto posts = buildPosts(peer.pubkey(), kDay, "guarded-topic");
  const std::vector<Event> built = {posts.anchor, posts.topic, posts.reply};
  qvtest::RunAsync(
      [&]() -> asio::awaitable<void> {
        auto& client = peer.client;
        auto connected = co_await client.Connect(Context());
        CO_ASSERT_TRUE(connected.has_value());
        for (const auto& ev : built) {
          auto r = co_await client.Publish(Context(), ev);
          // The same outcome is expected for each of the three posts, so a refusal must not change
          // how later posts fail on the same connection.
          EXPECT_EQ(errorOf(r), c.publishWant) << ev.Content;
        }
        auto sessions = co_await client.FetchAllSessions(Context());
        if (c.queryWant.empty()) {
          CO_ASSERT_TRUE(sessions.has_value());
          // The query also returns topics and replies, hence 3 for one session. When the writes
          // were refused the query still succeeds, but finds an empty relay.
          EXPECT_EQ(sessions->size(), c.publishWant.empty() ? 3u : 0u);
        } else {
          CO_ASSERT_TRUE(!sessions);
          EXPECT_EQ(sessions.error().message(), c.queryWant);
        }
        co_await client.Close();
      },
      30s);
  // The count covers the whole connection. With BothNeedAuth the AUTH made for the first post also
  // serves the other two and the query, which gives 1. With WriteAuthRefused each of the three
  // posts tries once and the open read adds nothing, which gives 3.
  EXPECT_EQ(linesStarting(relay, "IN [\"AUTH\""), c.wantAuths);
}

INSTANTIATE_TEST_SUITE_P(
    RealRelayClient, RealRelayClientAuth,
    ::testing::Values(
        AuthCase{"OpenRelay", {RelayAuth::None, false}, "", "", 0},
        AuthCase{"ChallengeWithoutDemand", {RelayAuth::Connect, false}, "", "", 0},
        AuthCase{"WritesNeedAuth", {RelayAuth::Write, false}, "", "", 1},
        AuthCase{"ReadsNeedAuth", {RelayAuth::Read, false}, "", "", 1},
        AuthCase{"BothNeedAuth", {RelayAuth::Both, false}, "", "", 1},
        // Each refused write authenticates again (the publishing helper's
        // rule); the read then asks no more.
        AuthCase{"WriteAuthRefused",
                 {RelayAuth::Write, true},
                 "NIP-42 auth: msg: restricted: auth refused",
                 "",
                 3},
        AuthCase{"ReadAuthRefused",
                 {RelayAuth::Read, true},
                 "",
                 "querying sessions: NIP-42 auth: msg: restricted: auth refused",
                 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealRelayClient, FetchAllSessionsPicksAnchorsOutOfAMixedSet) {
  RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  PeerClient peer(relay.url());
  const std::string pk = peer.pubkey();
  const auto first = buildPosts(pk, kDay, "one");
  // A different day from the first session, because anchors of the same day would share an address
  // and the second would replace the first.
  const auto second = buildPosts(pk, ZonedTime::UTCDate(2026, 3, 27), "two");
  // A long-form post without the product hashtag.
  nostr::Tags tags = {{"d", "essay"}, {"title", "Not a roundtable"}};
  // It has the same kind as the product's posts, so a query by kind alone would return it.
  const Event stranger = qvtest::SignedEvent(1700000000, "elsewhere", 30023, tags);
  const std::vector<Event> built = {first.anchor, first.topic, first.reply, second.anchor, second.topic,
                                    second.reply};
  const std::vector<std::string> wantAnchors = {"Session one", "Session two"};
  qvtest::RunAsync([&]() -> asio::awaitable<void> {
    auto& client = peer.client;
    auto connected = co_await client.Connect(Context());
    CO_ASSERT_TRUE(connected.has_value());
    for (const auto& ev : built) {
      auto r = co_await client.Publish(Context(), ev);
      EXPECT_EQ(errorOf(r), "");
    }
    auto r = co_await client.Publish(Context(), stranger);
    // The relay has to accept this post; otherwise its absence below would say nothing about the
    // query.
    EXPECT_EQ(errorOf(r), "");
    auto all = co_await client.FetchAllSessions(Context());
    CO_ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 6u) << "anchors, topics and replies, not the stranger";
    std::vector<std::string> anchors;
    for (const auto& ev : *all)
      if (isAnchor(ev)) anchors.push_back(quorvell::ExtractTitle(ev));
    // Sorted because the order of the result is not under test here.
    std::sort(anchors.begin(), anchors.end());
    EXPECT_EQ(anchors, wantAnchors);
    co_await client.Close();
  });
}

TEST_F(RealRelayClient, ASessionOfAFewHundredPosts) {
  RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  PeerClient peer(relay.url());
  const std::string pk = peer.pubkey();
  // 20 topics with 14 replies each: 300 posts under one anchor.
  constexpr int kTopics = 20, kReplies = 14;
  const auto anchor = quorvell::NewSessionEvent("Big session", "Welcome.", kDay, pk);
  const auto anchorAddr = quorvell::EventAddress(pk, quorvell::SessionDTag(kDay));
  std::vector<Event> posts;
  std::string firstTopicAddr;
  for (int t = 0; t < kTopics; t++) {
    std::string slug = "topic-" + std::to_string(t);
    posts.push_back(quorvell::NewTopicEvent(anchorAddr, "Topic " + std::to_string(t), "Q.", slug, kDay, pk));
    std::string topicAddr = quorvell::EventAddress(pk, quorvell::TopicDTag(kDay, slug));
    // One topic is enough to show that a count keeps to its own replies and leaves out the other
    // 19 topics'.
    if (t == 0) firstTopicAddr = topicAddr;
    // The running number sets apart replies that share day and slug. Were two of them to get the
    // same d tag, the later would replace the earlier and fewer than 300 posts would be left.
    for (int r = 1; r <= kReplies; r++)
      posts.push_back(quorvell::NewReplyEvent(anchorAddr, topicAddr, "Re", "A.", r, kDay, slug, pk));
  }
  qvtest::RunAsync(
      [&]() -> asio::awaitable<void> {
        auto& client = peer.client;
        auto connected = co_await client.Connect(Context());
        CO_ASSERT_TRUE(connected.has_value());
        auto a = co_await client.Publish(Context(), anchor);
        EXPECT_EQ(errorOf(a), "");
        for (const auto& ev : posts) {
          auto r = co_await client.Publish(Context(), ev);
          // Stops at the first refused post, since every later check counts on the full set.
          CO_ASSERT_TRUE(r.has_value());
        }
        auto under = co_await client.FetchSessionEvents(Context(), anchorAddr);
        CO_ASSERT_TRUE(under.has_value());
        // Would fail if the relay or the client cut off a long result below 300 posts.
        EXPECT_EQ(under->size(), posts.size());
        std::vector<std::string> got, want;
        for (const auto& ev : *under) got.push_back(quorvell::ExtractDTag(ev));
        for (const auto& ev : posts) want.push_back(quorvell::ExtractDTag(ev));
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        // The size alone would miss one post returned twice in place of another; comparing the
        // sorted d tags does not.
        EXPECT_EQ(got, want);
        auto replies = co_await client.CountReplies(Context(), firstTopicAddr);
        CO_ASSERT_TRUE(replies.has_value());
        EXPECT_EQ(*replies, kReplies);
        auto ofAnchor = co_await client.CountReplies(Context(), anchorAddr);
        CO_ASSERT_TRUE(ofAnchor.has_value());
        EXPECT_EQ(*ofAnchor, 0) << "topics name the anchor only as root";
        co_await client.Close();
      },
      90s);
}

}  // namespace
