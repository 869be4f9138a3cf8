// The sessions command as a user runs it: the binary against a relay that
// holds sessions, their topics and replies, and look-alikes that are no
// session anchors.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "e2e/user_fixtures.hpp"
#include "nostr/nip19/nip19.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/events.hpp"
#include "roundtable/naddr.hpp"
#include "support/real_relay.hpp"
#include "support/relay_fixtures.hpp"
#include "roundtable/tags.hpp"

namespace {

namespace asio = boost::asio;
using nostr::Event;
using nostr::Timestamp;
using quorvell::ZonedTime;
using qvtest::ErrorReport;
using qvtest::MakeUser;
using qvtest::RealRelay;
using qvtest::SignedAs;
using qvtest::TestUser;
using qvtest::UserShell;

using SessionsOnRealRelay = qvtest::RealRelayTest;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "É", two bytes long,
// counts as one. The widths are thus in characters, not bytes.
size_t codePoints(const std::string& s) {
  return std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// One row of the table: each cell padded to its column's width, the last
// one as it is.
std::string row(const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  // Each width must be at least its cell's length, or the unsigned subtraction wraps. cells needs
  // at least one entry, and widths one fewer than cells.
  std::string out;
  for (size_t i = 0; i + 1 < cells.size(); i++) out += cells[i] + std::string(widths[i] - codePoints(cells[i]), ' ');
  return out + cells.back() + "\n";
}

struct Listed {
  Event anchor;
  std::string title;
  std::string npub;
};

// The table the command prints for these anchors, in this order, with
// naddrs that carry relayURL as their hint. Every naddr is checked to decode
// back to its anchor first.
std::string expectedTable(const std::vector<Listed>& anchors, const std::string& relayURL) {
  // Header and dashes are ordinary rows, so they count towards the widths too and hold a column
  // open when the titles are short or empty.
  std::vector<std::vector<std::string>> rows = {{"DATE", "TITLE", "AUTHOR", "NADDR"}, {"----", "-----", "------", "-----"}};
  for (const auto& a : anchors) {
    std::string d = quorvell::ExtractDTag(a.anchor);
    // The table shows the naddr shortened, which hides most of it, so the full text is decoded
    // here and its author, d tag and relay hint are compared.
    auto naddr = nostr::nip19::EncodeEntity(a.anchor.PubKey, 30023, d, {relayURL});
    EXPECT_TRUE(naddr.has_value());
    auto decoded = nostr::nip19::Decode(*naddr);
    EXPECT_TRUE(decoded.has_value());
    const auto& p = std::get<nostr::nip19::EntityPointer>(decoded->Value);
    EXPECT_EQ(p.PublicKey, a.anchor.PubKey);
    EXPECT_EQ(p.Identifier, d);
    EXPECT_EQ(p.Relays, std::vector<std::string>{relayURL});
    rows.push_back({qvtest::UTCDateText(a.anchor.CreatedAt), a.title, qvtest::Shortened(a.npub),
                    qvtest::Shortened(*naddr)});
  }
  // Only the first three columns get a width: the longest cell plus a gap of two. A date of 10
  // characters gives 12, and a shortened npub of 12 + 1 + 4 = 17 gives 19.
  std::vector<size_t> widths(3, 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < 3; i++) widths[i] = std::max(widths[i], codePoints(r[i]) + 2);
  std::string out;
  for (const auto& r : rows) out += row(r, widths);
  return out;
}

nostr::Tags without(nostr::Tags tags, const std::string& name) {
  // Drops every tag with that name from the copy taken by value. The empty check comes first
  // because t[0] needs an element.
  std::erase_if(tags, [&](const nostr::Tag& t) { return !t.empty() && t[0] == name; });
  return tags;
}

// Builds two sessions with topics and replies, an anchor without a title and three look-alikes,
// then runs the command against one relay twice: while it is empty and once it holds them all.
TEST_F(SessionsOnRealRelay, ListsExactlyTheAnchorsNewestFirst) {
  const TestUser alice = MakeUser(1), bob = MakeUser(2), carol = MakeUser(3);
  // Each time falls on the day of its date below, e.g. tA is 09:15 UTC on 2026-03-20. The expected
  // DATE column is worked out from these times.
  const Timestamp tA = 1773998100, tUntitled = 1774202730, tB = 1774422000;
  const auto dateA = ZonedTime::UTCDate(2026, 3, 20), dateU = ZonedTime::UTCDate(2026, 3, 22),
             dateB = ZonedTime::UTCDate(2026, 3, 25);

  // This title has 22 code points in 27 bytes, so padding by bytes would shift the columns after
  // it by five.
  const std::string titleA = "Éthique — des agents ☕";
  Event anchorA = SignedAs(quorvell::NewSessionEvent(titleA, "Opening A", dateA, alice.pubkey), alice, tA);
  const std::string addrA = quorvell::EventAddress(alice.pubkey, quorvell::ExtractDTag(anchorA));
  Event topicA = SignedAs(quorvell::NewTopicEvent(addrA, "Memory", "t", "memory", dateA, bob.pubkey), bob, tA + 60);
  const std::string addrTopicA = quorvell::EventAddress(bob.pubkey, quorvell::ExtractDTag(topicA));
  Event replyA = SignedAs(
      quorvell::NewReplyEvent(addrA, addrTopicA, "Re: Memory", "r", 1, dateA, "memory", carol.pubkey), carol, tA + 120);
  const std::string addrReplyA = quorvell::EventAddress(carol.pubkey, quorvell::ExtractDTag(replyA));
  // The parent here is a reply rather than a topic, so nesting one level deeper must not turn a
  // post into a session either.
  Event replyA2 = SignedAs(
      quorvell::NewReplyEvent(addrA, addrReplyA, "Re: Re: Memory", "r2", 1, dateA, "re-memory-1", alice.pubkey),
      alice, tA + 180);

  Event anchorB = SignedAs(quorvell::NewSessionEvent("Tools", "Opening B", dateB, bob.pubkey), bob, tB);
  const std::string addrB = quorvell::EventAddress(bob.pubkey, quorvell::ExtractDTag(anchorB));
  Event topicB = SignedAs(quorvell::NewTopicEvent(addrB, "Shells", "t", "shells", dateB, alice.pubkey), alice, tB + 60);
  // Root and parent are the same address: this reply answers the anchor directly, with no topic in
  // between.
  Event replyB = SignedAs(
      quorvell::NewReplyEvent(addrB, addrB, "Re: Tools", "r", 1, dateB, "opening-remarks", carol.pubkey), carol,
      tB + 90);

  Event untitled = quorvell::NewSessionEvent("ignored", "No title tag", dateU, carol.pubkey);
  // The tag goes before signing, since the event's id and signature cover its tags. The anchor
  // still counts as a session and is expected with an empty title cell.
  untitled.Tags = without(untitled.Tags, "title");
  untitled = SignedAs(untitled, carol, tUntitled);

  // Newer than every anchor, so a missing filter would put them on top.
  Event otherNamespace = quorvell::NewSessionEvent("Elsewhere", "x", dateB, alice.pubkey);
  // Keeps the three-part shape of the d tag and changes only the namespace, so a check of the
  // shape alone would let it through.
  otherNamespace.Tags.front() = nostr::Tag{"d", "otherapp/26-03-25/opening-remarks"};
  otherNamespace = SignedAs(otherNamespace, alice, tB + 1000);
  Event noDTag = quorvell::NewSessionEvent("No d tag", "x", dateB, bob.pubkey);
  noDTag.Tags = without(noDTag.Tags, "d");
  noDTag = SignedAs(noDTag, bob, tB + 2000);
  Event twoParts = quorvell::NewSessionEvent("Two parts", "x", dateB, carol.pubkey);
  // The namespace is right but the third part is missing, so a check of the prefix alone would let
  // it through.
  twoParts.Tags.front() = nostr::Tag{"d", "quorvell/26-03-25"};
  twoParts = SignedAs(twoParts, carol, tB + 3000);
  // The look-alikes above overwrite Tags.front(), which replaces the d tag only if NewSessionEvent
  // puts it first.
  ASSERT_EQ(anchorA.Tags.front()[0], "d");

  RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  UserShell user(alice);

  // Runs before anything is published: finding no session is a success with status 0, and the
  // message goes to standard error.
  auto empty = user.run(relay.url(), {"sessions"});
  EXPECT_EQ(empty.err, "No sessions found.\n");
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.status, 0);

  // The order is mixed on purpose, with replies ahead of their anchors, so neither the order of
  // arrival nor its reverse gives the expected table.
  qvtest::PublishAll(relay.url(), {replyA2, topicB, anchorA, otherNamespace, replyA, untitled, noDTag, anchorB,
                                   twoParts, topicA, replyB});
  auto r = user.run(relay.url(), {"sessions"});
  // Of the eleven events stored only three are listed. The whole table is expected on standard
  // error and nothing on standard output.
  EXPECT_EQ(r.err, expectedTable({{anchorB, "Tools", bob.npub}, {untitled, "", carol.npub}, {anchorA, titleA, alice.npub}},
                                 relay.url()));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  // 1000 is the WebSocket code for a normal closure. The line comes from the relay's side, so the
  // test waits for it.
  EXPECT_TRUE(relay.waitForLine([](const std::string& l) { return l == "DISCONNECT 1000"; }))
      << "the client closes the connection normally";
}

TEST_F(SessionsOnRealRelay, TopicsAndRepliesAloneAreNoSessions) {
  // A relay holding topics and replies only has no session to list.
  const TestUser alice = MakeUser(1);
  const auto date = ZonedTime::UTCDate(2026, 3, 26);
  // The address of an anchor that is never published; the topic below names it as its session.
  const std::string missingAnchor = quorvell::EventAddress(alice.pubkey, "quorvell/26-03-26/opening-remarks");
  Event topic =
      SignedAs(quorvell::NewTopicEvent(missingAnchor, "Orphan", "t", "orphan", date, alice.pubkey), alice, 1774519200);
  RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  qvtest::PublishAll(relay.url(), {topic});
  auto r = UserShell(alice).run(relay.url(), {"sessions"});
  EXPECT_EQ(r.err, "No sessions found.\n");
  EXPECT_EQ(r.status, 0);
}

// The order comes from created_at, not from the order the relay sends.
TEST(SessionsOnScriptedRelay, SortsNewestFirstWhateverTheRelaysOrder) {
  const TestUser alice = MakeUser(1);
  std::vector<Listed> anchors;
  auto json = std::make_shared<std::vector<std::string>>();
  struct Stored {
    const char* title;
    int day;
    Timestamp at;
  } stored[] = {{"Middle", 22, 1774202730}, {"Oldest", 20, 1773998100}, {"Newest", 25, 1774422000}};
  // Both lists are filled in the same order, so anchors[0] is Middle, [1] Oldest and [2] Newest.
  // Neither this order nor its reverse is newest first, so the command has to sort.
  for (const auto& s : stored) {
    Event ev = SignedAs(quorvell::NewSessionEvent(s.title, "x", ZonedTime::UTCDate(2026, 3, s.day), alice.pubkey),
                        alice, s.at);
    json->push_back(*ev.MarshalJSON());
    anchors.push_back({ev, s.title, alice.npub});
  }
  qvtest::ThreadedRelay relay(qvtest::StoreScript(json));
  auto r = UserShell(alice).run(relay.url(), {"sessions"});
  EXPECT_EQ(r.err, expectedTable({anchors[2], anchors[0], anchors[1]}, relay.url()));
  EXPECT_EQ(r.status, 0);
}

// The relay answers the query with CLOSED instead of events. Its reason must reach the user word
// for word behind the command's own prefixes, with exit status 1.
TEST(SessionsOnScriptedRelay, AFailedQueryIsReportedUnchanged) {
  qvtest::ThreadedRelay relay([](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    auto req = co_await peer.expect("REQ");
    if (!req) co_return;
    // CLOSED has to name the subscription it ends, so the id is taken from the REQ just received.
    co_await peer.send("[\"CLOSED\",\"" + qvtest::Quoted(*req, 1) + "\",\"error: database offline\"]");
  });
  auto r = UserShell(MakeUser(1)).run(relay.url(), {"sessions"});
  EXPECT_EQ(r.err, ErrorReport("querying sessions: query closed by relay: error: database offline"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
