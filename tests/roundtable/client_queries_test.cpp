#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "client_fixtures.hpp"
#include "nostr/nip19/nip19.hpp"
#include "nostr/wire/envelopes.hpp"
#include "base/json_writer.hpp"
#include "roundtable/client.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/naddr.hpp"
#include "support/async_test.hpp"
#include "support/memory_relay.hpp"
#include "support/test_relay.hpp"
#include "roundtable/tags.hpp"

namespace {

namespace asio = boost::asio;
using base::Context;
using base::Result;
using nostr::Event;
using qvtest::MemoryStore;
using qvtest::RelayPeer;
using qvtest::TestRelay;
using rt_test::ClientRig;
using namespace std::chrono_literals;

// Sorting makes the comparison independent of the order in which a relay sends posts. Duplicates
// are kept, so a post returned twice still shows as a difference.
std::vector<std::string> contents(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& ev : events) out.push_back(ev.Content);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Runs body against a memory relay holding events, with a connected client.
void WithMemoryRelay(std::vector<Event> events, std::function<asio::awaitable<void>(quorvell::Client&, MemoryStore&)> body,
                     std::function<void(MemoryStore&)> setup = nullptr) {
  qvtest::RunAsync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto store = std::make_shared<MemoryStore>();
    store->events = events;
    // Runs before the relay starts and the client connects, so caps and guards already hold for
    // the first REQ.
    if (setup) setup(*store);
    TestRelay relay(ex, qvtest::MemoryScript(store));
    // The URL is known once the relay exists, so it is stored afterward, and still before the
    // client connects.
    store->url = relay.url();
    ClientRig rig(relay.url());
    auto c = co_await rig.client.Connect(Context());
    CO_ASSERT_TRUE(c.has_value());
    co_await body(rig.client, *store);
    co_await rig.client.Close();
  });
}

// A kind 1 note and a long-form post without the product hashtag: neither
// is a roundtable post.
std::vector<Event> withStrangers(std::vector<Event> events) {
  nostr::Tags t;
  t.push_back(nostr::Tag{"t", "mirrowen"});
  events.push_back(qvtest::SignedEvent(1700000000, "a note", 1, t));
  nostr::Tags d;
  // This post has the kind of a roundtable post and the d tag prefix of the session, so a query
  // that went by those alone would wrongly return it.
  d.push_back(nostr::Tag{"d", "quorvell/26-03-26/elsewhere"});
  events.push_back(qvtest::SignedEvent(1700000000, "no hashtag", 30023, d));
  return events;
}

// The store holds ten events, eight from the session fixture and two strangers. The eight must
// come back, including the anchor of the session without replies.
TEST(ClientQueries, FetchAllSessionsReturnsEveryRoundtablePost) {
  auto s = rt_test::BuildSession();
  WithMemoryRelay(withStrangers(s.all()), [&](quorvell::Client& client, MemoryStore&) -> asio::awaitable<void> {
    auto r = co_await client.FetchAllSessions(Context());
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(contents(*r), contents(s.all()));
  });
}

// A session's events are those that name the anchor as their root, at whatever depth: "Why?"
// answers a reply and still belongs. The anchor's own "Welcome." is not part of the result, so a
// session with nothing but its anchor gives an empty list and no error.
TEST(ClientQueries, FetchSessionEventsReturnsThePostsUnderTheAnchor) {
  auto s = rt_test::BuildSession();
  const auto want = sorted({"One.", "Two.", "Hi.", "Yes.", "No.", "Why?"});
  WithMemoryRelay(s.all(), [&](quorvell::Client& client, MemoryStore&) -> asio::awaitable<void> {
    auto r = co_await client.FetchSessionEvents(Context(), s.anchorAddr);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(contents(*r), want);
    auto lonely = co_await client.FetchSessionEvents(Context(), s.lonelyAddr);
    CO_ASSERT_TRUE(lonely.has_value());
    EXPECT_TRUE(lonely->empty());
  });
}

// A reply counts for its direct parent and not for the root. For topic1 that means "Yes." and
// "No.", so 2; "Why?" answers "Yes." and counts for reply1 instead.
TEST(ClientQueries, CountRepliesCountsOnlyDirectAnswers) {
  auto s = rt_test::BuildSession();
  struct Case {
    const char* name;
    std::string address;
    int64_t want;
  } cases[] = {
      {"anchor: topics name it only as root", s.anchorAddr, 1},
      {"topic with two replies, one answered in turn", s.topic1Addr, 2},
      {"a reply with an answer", s.reply1Addr, 1},
      {"a reply nobody answered", s.reply2Addr, 0},
  };
  WithMemoryRelay(s.all(), [&](quorvell::Client& client, MemoryStore&) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto r = co_await client.CountReplies(Context(), c.address);
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.want) << c.name;
    }
  });
}

TEST(ClientQueries, FetchByNaddr) {
  auto s = rt_test::BuildSession();
  const std::string pk = rt_test::TestPubkey();
  const std::string topicD = quorvell::ExtractDTag(s.topic1);
  // A hint naming another relay: the client's own relay is asked all the same.
  const std::string hinted = *nostr::nip19::EncodeEntity(pk, 30023, topicD, {"wss://elsewhere.example"});
  // Well formed but matching no stored post, so the error must come from the empty answer and not
  // from decoding.
  const std::string missing = quorvell::MakeNaddr(pk, "quorvell/26-03-26/nothing-here", "");
  // Valid bech32 that decodes to a public key, which reaches the check on the decoded type rather
  // than the decoder's own error.
  const std::string npub = *nostr::nip19::EncodePublicKey(pk);
  // The filter expected on the wire. Comparing it as a whole also catches a condition too many,
  // which the returned event alone would not reveal.
  nostr::Filter wantFilter;
  wantFilter.Kinds = std::vector<int64_t>{30023};
  wantFilter.Authors = std::vector<std::string>{pk};
  wantFilter.Tags["d"] = std::vector<std::string>{topicD};
  wantFilter.Limit = 1;
  WithMemoryRelay(s.all(), [&](quorvell::Client& client, MemoryStore& store) -> asio::awaitable<void> {
    auto found = co_await client.FetchByNaddr(Context(), hinted);
    CO_ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->ID, s.topic1.ID);
    // One REQ: the kind, the author and the d tag of the address, limit 1.
    const auto& sent = store.peers[0].received();
    CO_ASSERT_TRUE(sent.size() >= 1);
    auto req = nostr::ParseMessage(sent[0]);
    CO_ASSERT_TRUE(req.has_value() && (*req)->Label() == "REQ");
    // The cast relies on the label check above: a message labeled REQ is parsed into a
    // ReqEnvelope.
    const auto& filters = static_cast<nostr::ReqEnvelope&>(**req).Filters;
    CO_ASSERT_TRUE(filters.size() == 1);
    EXPECT_TRUE(filters[0] == wantFilter) << filters[0].String();

    auto notFound = co_await client.FetchByNaddr(Context(), missing);
    CO_ASSERT_TRUE(!notFound);
    EXPECT_EQ(notFound.error().message(), "event not found for naddr \"" + missing + "\"");

    auto notAnAddress = co_await client.FetchByNaddr(Context(), npub);
    CO_ASSERT_TRUE(!notAnAddress);
    EXPECT_EQ(notAnAddress.error().message(), "decoded value is not an entity pointer");

    auto garbage = co_await client.FetchByNaddr(Context(), "naddr\tgarbage");
    CO_ASSERT_TRUE(!garbage);
    // The input holds a real tab, and the message must show it as a backslash and a t, so control
    // characters in an argument do not reach the output raw.
    EXPECT_EQ(garbage.error().message().rfind("decoding naddr \"naddr\\tgarbage\": ", 0), 0u)
        << garbage.error().message();
  });
}

TEST(ClientQueries, FetchOwnByDTagsFindsTheAuthorsPostsByName) {
  auto s = rt_test::BuildSession();
  auto mine = quorvell::ExtractDTag(s.topic1);
  // Another author's post under the same name is not ours.
  Event theirs = s.topic2;
  // Relies on the d tag being the first tag of a topic. The copy now has the same name as topic1,
  // which leaves the author as the difference that counts.
  theirs.Tags[0][1] = mine;
  theirs.Content = "theirs";
  // Signing comes last, because the signature covers the tags and the content changed above.
  ASSERT_TRUE(theirs.Sign(rt_test::kOtherSecret));
  auto events = s.all();
  events.push_back(theirs);
  // The second name matches no stored post. It must simply add nothing to the result and not make
  // the query fail.
  const std::vector<std::string> names = {mine, "quorvell/26-03-26/free-name"};
  const std::vector<std::string> want = {"One."};
  WithMemoryRelay(events, [&](quorvell::Client& client, MemoryStore& store) -> asio::awaitable<void> {
    auto r = co_await client.FetchOwnByDTags(Context(), rt_test::TestPubkey(), names);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(contents(*r), want);
    // Taken after the first query, so the comparison below shows whether the empty list caused a
    // REQ of its own. A filter with an empty name list should not be left to the relay's
    // interpretation.
    const int before = store.reqs;
    auto none = co_await client.FetchOwnByDTags(Context(), rt_test::TestPubkey(), std::vector<std::string>());
    CO_ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(store.reqs, before) << "no names, no query";
  });
}

// A relay that answers every REQ with the same versions of one address, in
// the order given, and EOSE.
TestRelay::Script versionsScript(std::vector<Event> versions) {
  // The versions are captured by copy, because the script runs after this function has returned.
  return [versions](RelayPeer p) -> asio::awaitable<void> {
    while (true) {
      auto m = co_await p.expect("REQ", 1h);
      if (!m) co_return;
      auto id = qvtest::Quoted(*m, 1);
      for (const auto& ev : versions) co_await p.send(qvtest::EventMessage(id, ev));
      co_await p.send("[\"EOSE\",\"" + id + "\"]");
    }
  };
}

// The relay sends all its versions although one address was asked for, so the client has to choose
// by timestamp and not by arrival. With 100, 300, 200 it takes 300; with 300 twice, the one that
// arrived first stays.
TEST(ClientQueries, FetchByNaddrTakesTheNewestVersionThatArrives) {
  auto version = [](nostr::Timestamp at, std::string content) {
    nostr::Tags tags;
    tags.push_back(nostr::Tag{"d", "quorvell/26-03-26/first-topic"});
    // The timestamp is the caller's, while author, kind and d tag are fixed, so the events are
    // versions of one replaceable post.
    return qvtest::SignedEvent(at, std::move(content), 30023, tags);
  };
  struct Case {
    const char* name;
    std::vector<Event> versions;
    std::string want;
  } cases[] = {
      {"stale first", {version(100, "old"), version(300, "new"), version(200, "mid")}, "new"},
      {"ties: the first of the newest", {version(100, "old"), version(300, "first"), version(300, "second")}, "first"},
      {"one version", {version(100, "only")}, "only"},
  };
  const std::string naddr = quorvell::MakeNaddr(rt_test::TestPubkey(), "quorvell/26-03-26/first-topic", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      TestRelay relay(ex, versionsScript(c.versions));
      ClientRig rig(relay.url());
      auto connected = co_await rig.client.Connect(Context());
      CO_ASSERT_TRUE(connected.has_value());
      auto r = co_await rig.client.FetchByNaddr(Context(), naddr);
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->Content, c.want);
      co_await rig.client.Close();
    });
  }
}

// Each query with what it should find once the relay lets it read.
struct Query {
  const char* name;
  std::function<asio::awaitable<Result<size_t>>(quorvell::Client&)> run;  // how many events came back
};

// The entries keep a reference to s, so the session must outlive the returned list. Their order
// matters as well: the test using them finds its expected values by index.
std::vector<Query> allQueries(const rt_test::SessionPosts& s) {
  // Turns a list result into its size and passes an error on unchanged, which gives the queries
  // one common result type.
  auto count = [](auto r) -> Result<size_t> {
    if (!r) return tl::unexpected(r.error());
    return r->size();
  };
  return {
      {"FetchByNaddr",
       [&s](quorvell::Client& c) -> asio::awaitable<Result<size_t>> {
         auto naddr = quorvell::MakeNaddr(rt_test::TestPubkey(), quorvell::ExtractDTag(s.topic1), "");
         auto r = co_await c.FetchByNaddr(Context(), naddr);
         if (!r) co_return tl::unexpected(r.error());
         // This query returns a single event instead of a list, so success counts as 1.
         co_return size_t(1);
       }},
      {"FetchSessionEvents",
       [&s, count](quorvell::Client& c) -> asio::awaitable<Result<size_t>> {
         auto r = co_await c.FetchSessionEvents(Context(), s.anchorAddr);
         co_return count(std::move(r));
       }},
      {"FetchAllSessions",
       [count](quorvell::Client& c) -> asio::awaitable<Result<size_t>> {
         auto r = co_await c.FetchAllSessions(Context());
         co_return count(std::move(r));
       }},
      {"CountReplies",
       [&s](quorvell::Client& c) -> asio::awaitable<Result<size_t>> {
         auto r = co_await c.CountReplies(Context(), s.topic1Addr);
         if (!r) co_return tl::unexpected(r.error());
         // Here the number is the reply count the client worked out, not the number of events
         // received.
         co_return static_cast<size_t>(*r);
       }},
      {"FetchOwnByDTags",
       [&s, count](quorvell::Client& c) -> asio::awaitable<Result<size_t>> {
         std::vector<std::string> names;
         names.push_back(quorvell::ExtractDTag(s.anchor));
         auto r = co_await c.FetchOwnByDTags(Context(), rt_test::TestPubkey(), names);
         co_return count(std::move(r));
       }},
  };
}

TEST(ClientQueries, ARelayThatGuardsReadsIsAnsweredOnceAndAskedAgain) {
  auto s = rt_test::BuildSession();
  // Results in the order of allQueries: one topic, the six posts under the anchor, all eight
  // posts, two replies to topic1 and one anchor.
  const size_t want[] = {1, 6, 8, 2, 1};
  // The refused REQ, the same again after AUTH, and for the paged queries
  // one more page that brings nothing new.
  const int reqs[] = {2, 3, 2, 3, 3};
  auto queries = allQueries(s);
  for (size_t i = 0; i < queries.size(); i++) {
    SCOPED_TRACE(queries[i].name);
    // Each query gets its own store and client. With a shared one, the first AUTH would already
    // have opened the relay, and the later queries would not meet a refusal.
    WithMemoryRelay(
        s.all(),
        [&](quorvell::Client& client, MemoryStore& store) -> asio::awaitable<void> {
          auto r = co_await queries[i].run(client);
          CO_ASSERT_TRUE(r.has_value());
          EXPECT_EQ(*r, want[i]);
          EXPECT_EQ(store.auths, 1);
          EXPECT_EQ(store.reqs, reqs[i]);
        },
        [](MemoryStore& store) { store.guardReads = true; });
  }
}

// A relay that closes every REQ asking for authentication, and answers AUTH
// as told; or closes with another reason.
struct Seen {
  // Counted by the script and read by the test after its queries, which is why both hold the
  // struct through a shared pointer.
  int reqs = 0;
  int auths = 0;
};

TestRelay::Script guardedScript(std::string closedReason, bool acceptAuth, std::shared_ptr<Seen> seen) {
  return [=](RelayPeer p) -> asio::awaitable<void> {
    co_await p.send(R"(["AUTH","stubborn"])");
    while (true) {
      auto m = co_await p.recv(1h);
      if (!m) co_return;
      auto label = qvtest::Quoted(*m, 0);
      if (label == "REQ") {
        seen->reqs++;
        co_await p.send("[\"CLOSED\",\"" + qvtest::Quoted(*m, 1) + "\"," + base::JSONString(closedReason) + "]");
      } else if (label == "AUTH") {
        seen->auths++;
        auto at = m->find("\"id\":\"");
        co_await p.send("[\"OK\",\"" + m->substr(at + 6, 64) + "\"," + (acceptAuth ? "true,\"\"" : "false,\"restricted: no\"") +
                        "]");
      }
    }
  };
}

// The relay refuses reads even after a successful AUTH, so a client that kept trying would not
// come to an end. The counts pin down the limit: one AUTH per client, one repeat of the refused
// REQ, and no repeat when the AUTH itself was refused. Only a reason starting with auth-required
// in exactly that spelling leads to an AUTH.
TEST(ClientQueries, AuthenticationOnReadHasItsLimits) {
  struct Case {
    const char* name;
    std::string closedReason;
    bool acceptAuth;
    bool authenticateFirst;
    int queries;
    std::string want;
    int wantReqs;
    int wantAuths;
  } cases[] = {
      {"refused authentication replaces the query error", "auth-required: sign in", false, false, 1,
       "querying sessions: NIP-42 auth: msg: restricted: no", 1, 1},
      {"a second CLOSED is returned as it is", "auth-required: sign in", true, false, 1,
       "querying sessions: query closed by relay: auth-required: sign in", 2, 1},
      {"at most one AUTH per client", "auth-required: sign in", true, false, 3,
       "querying sessions: query closed by relay: auth-required: sign in", 4, 1},
      {"a client that authenticated already asks no more", "auth-required: sign in", true, true, 1,
       "querying sessions: query closed by relay: auth-required: sign in", 1, 1},
      {"another reason is no request to authenticate", "blocked: not today", true, false, 1,
       "querying sessions: query closed by relay: blocked: not today", 1, 0},
      {"nor is the prefix in other letter case", "Auth-Required: sign in", true, false, 1,
       "querying sessions: query closed by relay: Auth-Required: sign in", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto seen = std::make_shared<Seen>();
      TestRelay relay(ex, guardedScript(c.closedReason, c.acceptAuth, seen));
      ClientRig rig(relay.url());
      auto connected = co_await rig.client.Connect(Context());
      CO_ASSERT_TRUE(connected.has_value());
      if (c.authenticateFirst) {
        auto a = co_await rig.client.Authenticate(Context());
        CO_ASSERT_TRUE(a.has_value());
      }
      // With three queries the relay sees four REQs: the first query is refused, authenticates and
      // asks again, which makes two, and the other two ask once each. All of them must end in the
      // same error.
      for (int i = 0; i < c.queries; i++) {
        auto r = co_await rig.client.FetchAllSessions(Context());
        CO_ASSERT_TRUE(!r);
        EXPECT_EQ(r.error().message(), c.want) << "query " << i;
      }
      EXPECT_EQ(seen->reqs, c.wantReqs);
      EXPECT_EQ(seen->auths, c.wantAuths);
      co_await rig.client.Close();
    });
  }
}

}  // namespace

namespace {

// count events tagged "page", created `perSecond` to a second from `from`
// on, the first ones newest.
std::vector<Event> tagged(size_t count, nostr::Timestamp from, size_t perSecond) {
  std::vector<Event> out;
  nostr::Tags t;
  t.push_back(nostr::Tag{"t", "page"});
  // Integer division groups the events into seconds. With perSecond 7, events 0 to 6 are created
  // at from and 7 to 13 one second later. The number in the content keeps events of the same
  // second distinct, so their IDs differ.
  for (size_t i = 0; i < count; i++)
    out.push_back(qvtest::SignedEvent(from + static_cast<nostr::Timestamp>(i / perSecond), "e" + std::to_string(i),
                                      30023, t));
  return out;
}

// The limit is the size of one page, not of the whole result: a limit of 500 can still yield 1200
// events.
nostr::Filter pageFilter(int64_t limit) {
  nostr::Filter f;
  f.Kinds = std::vector<int64_t>{30023};
  f.Tags["t"] = std::vector<std::string>{"page"};
  f.Limit = limit;
  return f;
}

// The first list is taken by value and extended, so the caller's copy is unchanged.
std::vector<Event> concat(std::vector<Event> a, const std::vector<Event>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// QueryAll works back in time page by page, and a second holding more posts than fit on one page
// is the case it cannot get past. Of the 170 posts in the fifth case, 120 share the second t0 +
// 100; the cap of 100 cuts off 20 of them, the 50 older ones still arrive, and 150 come back with
// a warning. In the last case the limit of 500 does the same to 600 posts.
TEST(ClientQueries, QueryAllPagesPastTheRelaysCap) {
  const nostr::Timestamp t0 = 1774519200;  // 2026-03-26T10:00:00Z
  struct Case {
    const char* name;
    std::vector<Event> stored;
    // The most events the relay sends for one REQ, whatever limit the filter asks for; 0 means no
    // cap.
    size_t cap;
    int64_t limit;
    size_t want;                      // events returned
    std::vector<std::string> warned;  // the seconds warned about
  } cases[] = {
      {"a few posts of one second are the whole answer", tagged(3, t0, 10), 100, 500, 3, {}},
      {"several pages, a second apart", tagged(250, t0, 1), 100, 500, 250, {}},
      {"several pages, sharing seconds", tagged(250, t0, 7), 100, 500, 250, {}},
      {"uncapped relay, past the limit", tagged(1200, t0, 3), 0, 500, 1200, {}},
      {"a full page within the newest second", concat(tagged(50, t0, 1), tagged(120, t0 + 100, 200)), 100, 500, 150,
       {"2026-03-26T10:01:40Z"}},
      {"the limit reached within one second", tagged(600, t0, 600), 0, 500, 500, {"2026-03-26T10:00:00Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WithMemoryRelay(
        c.stored,
        [&](quorvell::Client& client, MemoryStore&) -> asio::awaitable<void> {
          auto r = co_await client.QueryAll(Context(), pageFilter(c.limit));
          CO_ASSERT_TRUE(r.has_value());
          EXPECT_EQ(r->size(), c.want);
          // Pages may overlap where a second is split between them. A set as large as the result
          // proves that no event was returned twice.
          std::set<std::string> ids;
          for (const auto& ev : *r) ids.insert(ev.ID);
          EXPECT_EQ(ids.size(), r->size());
          // The body receives just the client, so the capturing logger is recovered from it. The
          // cast works because ClientRig installed a CaptureLogger there.
          auto logger = std::dynamic_pointer_cast<qvtest::CaptureLogger>(client.Logger);
          std::vector<std::string> warned;
          for (const auto& rec : logger->records) {
            if (rec.level != toolkit::Level::Warn) continue;
            // The second stands between the parentheses. The texts before and after it are checked
            // separately, and the part between them, 20 characters such as 2026-03-26T10:01:40Z,
            // is collected for the comparison.
            auto open = rec.msg.find('('), close = rec.msg.find(')');
            EXPECT_EQ(rec.msg.substr(0, open), "relay returned a full page within one second ");
            EXPECT_EQ(rec.msg.substr(close), "); posts of that second may be missing");
            warned.push_back(rec.msg.substr(open + 1, close - open - 1));
          }
          EXPECT_EQ(warned, c.warned);
        },
        [&](MemoryStore& store) { store.cap = c.cap; });
  }
}

// The store has no events of its own and sends the same 40 for each REQ. Paging must end once a
// page brings nothing new, since waiting for an empty page would not end here.
TEST(ClientQueries, QueryAllEndsWhenTheRelayRepeatsItself) {
  // A relay that answers every page with the same events, whatever until says.
  auto events = tagged(40, 1774519200, 1);
  WithMemoryRelay(
      {},
      [&](quorvell::Client& client, MemoryStore& store) -> asio::awaitable<void> {
        auto r = co_await client.QueryAll(Context(), pageFilter(500));
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->size(), 40u);
        // An upper bound is enough: it shows that paging stopped, without fixing how many repeats
        // are needed to notice.
        EXPECT_LE(store.reqs, 3);
      },
      [&](MemoryStore& store) { store.alwaysSent = events; });
}

// With 250 posts and a cap of 100, at least three pages are needed, and the third REQ fails. The
// posts already received are given up and the error is returned, so a caller cannot take a partial
// list for the full one.
TEST(ClientQueries, QueryAllFailsWholeWhenAPageFails) {
  WithMemoryRelay(
      tagged(250, 1774519200, 1),
      [&](quorvell::Client& client, MemoryStore&) -> asio::awaitable<void> {
        auto r = co_await client.QueryAll(Context(), pageFilter(500));
        CO_ASSERT_TRUE(!r.has_value());
        // The text has no "querying sessions" in front, because QueryAll is called directly here
        // and not through FetchAllSessions.
        EXPECT_EQ(r.error().message(), "query closed by relay: error: database busy");
      },
      [&](MemoryStore& store) {
        store.cap = 100;
        store.failReq = 3;
      });
}

// A first page already held (as a subscription's stored events are): only
// older pages are asked for, each new event is added once, and a failed page
// leaves what came before it.
TEST(ClientQueries, QueryOlderPagesOnFromAHeldPage) {
  // One a second: the held page is the newest 100, t0 + 150 to t0 + 249.
  const auto stored = tagged(250, 1774519200, 1);
  const std::vector<Event> held(stored.begin() + 150, stored.end());
  struct Case {
    const char* name;
    int maxPages;
    int failReq;
    bool ok;
    size_t want;  // events held afterwards
    int wantReqs;
  } cases[] = {
      {"until nothing is new", 0, 0, true, 250, 3},
      {"at most the pages asked for", 1, 0, true, 199, 1},
      {"a failed page keeps the ones before", 0, 2, false, 199, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WithMemoryRelay(
        stored,
        [&](quorvell::Client& client, MemoryStore& store) -> asio::awaitable<void> {
          std::vector<Event> into = held;
          auto r = co_await client.QueryOlder(Context(), pageFilter(0), into, c.maxPages);
          EXPECT_EQ(r.has_value(), c.ok);
          if (!c.ok) {
            EXPECT_EQ(r.error().message(), "query closed by relay: error: database busy");
          }
          EXPECT_EQ(into.size(), c.want);
          std::set<std::string> ids;
          for (const auto& ev : into) ids.insert(ev.ID);
          EXPECT_EQ(ids.size(), into.size());
          EXPECT_EQ(store.reqs, c.wantReqs);
        },
        [&](MemoryStore& store) {
          store.cap = 100;
          store.failReq = c.failReq;
        });
  }
}
