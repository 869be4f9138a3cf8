// What the publishing commands refuse so that no user loses a post: an
// address too long to print, a d tag the author already uses, a topic under
// something that is not a session anchor.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "publishing_fixture.hpp"

namespace {

using pubtest::Address;
using pubtest::Guest;
using pubtest::Hashtags;
using pubtest::Host;
using pubtest::OtherHost;
using pubtest::PrintedNaddr;
using pubtest::PublishingTest;

using PublishingGuards = PublishingTest;

// Failed commands are compared with this whole text, so a warning or a third line on standard
// error would fail the test too.
std::string twice(const std::string& msg) { return "Error: " + msg + "\nError: " + msg + "\n"; }

// Appends b to a copy of a, so a post's own tags stay in front and the hashtags come last.
nostr::Tags with(nostr::Tags a, const nostr::Tags& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The naddr carries no relay hint. The result is dereferenced unchecked, so the d tag must fit the
// 255 bytes that an naddr allows for it.
std::string naddrOf(const pubtest::Author& by, const std::string& dtag) {
  return *nostr::nip19::EncodeEntity(by.pubkey, 30023, dtag, {});
}

// A session's opening post: its d tag ends in "opening-remarks" and it has no "a" tag. Two authors
// on the same day get the same d tag but different addresses, since the address includes the
// public key.
nostr::Event anchorBy(const pubtest::Author& by, const std::string& day) {
  return pubtest::Post(by, with(nostr::Tags{{"d", "quorvell/" + day + "/opening-remarks"}, {"title", by.name}}, Hashtags(day)),
                       "opening");
}

// The "a" tag marked "root" must be the full address of the session's anchor, as Address() builds
// it, not an naddr.
nostr::Event topicBy(const pubtest::Author& by, const std::string& day, const std::string& slug,
                     const std::string& sessionAddress) {
  return pubtest::Post(by,
                       with(nostr::Tags{{"d", "quorvell/" + day + "/" + slug}, {"title", slug}, {"a", sessionAddress, "", "root"}},
                            Hashtags(day)),
                       "topic");
}

// The naddr of the new post is made before anything is published: a post
// that cannot be addressed is refused, not published and then reported failed.
TEST_F(PublishingGuards, UnaddressablePostIsNotPublished) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  const std::string url = relay.url();
  const std::string day = "26-03-26";
  auto anchor = anchorBy(Host(), day);
  const std::string anchorAddress = Address(Host(), "quorvell/26-03-26/opening-remarks");
  // The longest slug whose topic can still be addressed (255 bytes of d tag);
  // a reply to it cannot.
  const std::string longSlug(255 - std::string("quorvell/26-03-26/").size(), 's');
  // The prefix "quorvell/26-03-26/" is 18 bytes, so the slug has 237 and the d tag exactly 255. A
  // first reply adds "re-" and "-1" to that slug, which gives 18 + 3 + 237 + 2 = 260.
  auto longTopic = topicBy(Host(), day, longSlug, anchorAddress);
  pubtest::Seed(url, {anchor, longTopic});
  // The relay answers on any path, so a long URL still connects.
  const std::string longURL = url + "/" + std::string(256 - url.size(), 'p');

  // Each case goes over the limit in its own way. The long URL comes to 257 bytes whatever the
  // length of the port, because the padding makes up the difference. The topic's d tag is 18 + 240
  // = 258 bytes.
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"start, long relay URL", longURL, {"start", "--title", "T", "--content", "x", "--date", "2026-03-27"},
       "encoding naddr: relay URL is too long for an naddr (" + std::to_string(longURL.size()) +
           " bytes, at most 255)"},
      {"topic, long slug", url,
       {"topic", "--session", naddrOf(Host(), "quorvell/26-03-26/opening-remarks"), "--title", "T", "--slug",
        std::string(240, 'x'), "--content", "x"},
       "encoding naddr: identifier is too long for an naddr (258 bytes, at most 255)"},
      {"reply, deep slug", url, {"reply", "--to", naddrOf(Host(), "quorvell/26-03-26/" + longSlug), "--content", "x"},
       "encoding naddr: identifier is too long for an naddr (260 bytes, at most 255)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run as the guest, who has no seeded posts, so none of these refusals can be about a d tag
    // already in use.
    auto r = runAs(Guest(), c.url, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, twice(c.want));
  }
  // Both counts are needed: the first shows what the relay kept, the second would also reveal an
  // event that was sent but not kept. The long URL leads to the same relay, so its case is covered
  // as well.
  EXPECT_EQ(pubtest::Stored(url).size(), 2u);
  EXPECT_EQ(pubtest::EventsSent(relay).size(), 2u) << "only the seeded posts";
}

// Kind 30023 is replaced by author and d tag: a second session on the same
// date, or a second topic with a slug the author used on that date, would
// silently replace the first and re-parent everything under it.
TEST_F(PublishingGuards, OwnPostIsNeverReplaced) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  const std::string url = relay.url();
  const std::string anchorD = "quorvell/26-03-26/opening-remarks";
  const std::string topicD = "quorvell/26-03-26/agent-ethics";

  // The first posts are made by the program itself, so that the naddrs it prints can be compared
  // with those it names in the later refusals.
  auto first = runAs(Host(), url, {"start", "--title", "First", "--content", "first", "--date", "2026-03-26"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string anchor = PrintedNaddr(first.err, "Session created: ");
  // The same date gives the same d tag, but the other author makes it a different address, so this
  // must succeed.
  auto other = runAs(OtherHost(), url, {"start", "--title", "Other", "--content", "other", "--date", "2026-03-26"});
  ASSERT_EQ(other.status, 0) << "another author's session of the same date: " << other.err;
  const std::string otherAnchor = PrintedNaddr(other.err, "Session created: ");
  auto topic = runAs(Guest(), url, {"topic", "--session", anchor, "--title", "Agent ethics", "--content", "t1"});
  ASSERT_EQ(topic.status, 0) << topic.err;
  const std::string topicNaddr = PrintedNaddr(topic.err, "Topic created: ");
  // Taken after the three successful commands; every command from here on must leave the number
  // unchanged.
  const size_t eventsBefore = pubtest::EventsSent(relay).size();

  // "Agent Ethics!" and "Agent ethics" both lead to the slug "agent-ethics", as does the slug
  // given by hand. The last case collides although it names another session, because a topic's d
  // tag holds the date and the slug but not the session.
  struct Case {
    const char* name;
    const pubtest::Author* by;
    std::vector<std::string> args;
    std::string existing;
  } cases[] = {
      {"second session on the date", &Host(),
       {"start", "--title", "Again", "--content", "second", "--date", "2026-03-26"}, anchor},
      {"same title in the same session", &Guest(),
       {"topic", "--session", anchor, "--title", "Agent Ethics!", "--content", "t2"}, topicNaddr},
      {"same slug by hand", &Guest(),
       {"topic", "--session", anchor, "--title", "Else", "--slug", "agent-ethics", "--content", "t3"}, topicNaddr},
      {"same slug in another session of the date", &Guest(),
       {"topic", "--session", otherAnchor, "--title", "Agent ethics", "--content", "t4"}, topicNaddr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runAs(*c.by, url, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The refusal must name the existing post by exactly the naddr that was printed when it was
    // created.
    EXPECT_EQ(r.err, twice("post already exists: " + c.existing));
  }
  // The contents are compared because a replacement would keep the same address; merely finding a
  // post there would prove nothing.
  auto anchorNow = pubtest::StoredAt(url, Host(), anchorD);
  ASSERT_TRUE(anchorNow.has_value());
  EXPECT_EQ(anchorNow->Content, "first");
  auto topicNow = pubtest::StoredAt(url, Guest(), topicD);
  ASSERT_TRUE(topicNow.has_value());
  EXPECT_EQ(topicNow->Content, "t1");
  EXPECT_EQ(pubtest::EventsSent(relay).size(), eventsBefore) << "nothing sent by the refused commands";
}

// A reply's d tag names neither the session nor the parent's author, so the
// count of direct replies plus one can be a d tag the author already holds.
TEST_F(PublishingGuards, ReplyNumberSkipsTheAuthorsUsedDTags) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  const std::string url = relay.url();
  const std::string day = "26-03-26";
  auto hostAnchor = anchorBy(Host(), day);
  auto otherAnchor = anchorBy(OtherHost(), day);
  const std::string hostAnchorAddr = Address(Host(), "quorvell/26-03-26/opening-remarks");
  const std::string otherAnchorAddr = Address(OtherHost(), "quorvell/26-03-26/opening-remarks");
  // The two topics share one d tag and differ only by author, so replies to either compete for the
  // same "re-agent-ethics-" numbers.
  auto hostTopic = topicBy(Host(), day, "agent-ethics", hostAnchorAddr);
  auto otherTopic = topicBy(OtherHost(), day, "agent-ethics", otherAnchorAddr);
  const std::string otherTopicAddr = Address(OtherHost(), "quorvell/26-03-26/agent-ethics");
  // The guest has answered the other host's topic of the same slug 21 times:
  // more than one look-up's worth of numbers is taken.
  std::vector<nostr::Event> seeded = {hostAnchor, otherAnchor, hostTopic, otherTopic};
  // These replies hang on the other host's topic. The host's own topic has no replies, so counting
  // them would suggest number 1, which the guest already holds, as well as every number up to 21.
  for (int n = 1; n <= 21; ++n) {
    std::string d = "quorvell/26-03-26/re-agent-ethics-" + std::to_string(n);
    seeded.push_back(pubtest::Post(
        Guest(),
        with(nostr::Tags{{"d", d}, {"title", "Re"}, {"a", otherAnchorAddr, "", "root"}, {"a", otherTopicAddr, "", "reply"}},
             Hashtags(day)),
        "earlier " + std::to_string(n)));
  }
  // Seeds 4 + 21 = 25 posts. The three replies made below must bring the total to 28; any fewer
  // would mean that one had replaced another.
  pubtest::Seed(url, seeded);

  // The order matters. The first reply takes "re-opening-remarks-1"; the other anchor has no
  // direct reply either, so its count also gives 1 and the number must move on to 2. In the last
  // case 1 to 21 are taken, which leaves 22.
  struct Case {
    const char* name;
    std::string to;
    std::string wantD;
    std::string wantParent;
  } cases[] = {
      {"first reply to an anchor", naddrOf(Host(), "quorvell/26-03-26/opening-remarks"),
       "quorvell/26-03-26/re-opening-remarks-1", hostAnchorAddr},
      {"then to the other anchor of that date", naddrOf(OtherHost(), "quorvell/26-03-26/opening-remarks"),
       "quorvell/26-03-26/re-opening-remarks-2", otherAnchorAddr},
      {"a topic whose slug the author answered elsewhere", naddrOf(Host(), "quorvell/26-03-26/agent-ethics"),
       "quorvell/26-03-26/re-agent-ethics-22", Address(Host(), "quorvell/26-03-26/agent-ethics")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name serves as the content, so each stored reply can be traced back to the command
    // that wrote it.
    auto r = runAs(Guest(), url, {"reply", "--to", c.to, "--content", c.name});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string naddr = PrintedNaddr(r.err, "Reply created: ");
    // If the output held no naddr, Pointer() returns an empty pointer, so this comparison fails
    // with the program's output shown instead of crashing.
    EXPECT_EQ(pubtest::Pointer(naddr).Identifier, c.wantD) << r.err;
    auto stored = pubtest::StoredAt(url, Guest(), c.wantD);
    EXPECT_TRUE(stored.has_value());
    // Moves on to the next case rather than ending the test, and keeps the lines below from
    // reading an empty optional.
    if (!stored) continue;
    EXPECT_EQ(stored->Content, c.name);
    // The tags are expected in the order d, title, root, reply, so index 3 is the parent. For a
    // reply to an anchor the parent is the anchor itself.
    EXPECT_EQ(stored->Tags[3], (nostr::Tag{"a", c.wantParent, "", "reply"}));
  }
  // Every earlier post is still there, unchanged.
  EXPECT_EQ(pubtest::Stored(url).size(), seeded.size() + 3);
  // The second reply would have landed on this d tag without the skip; the content shows that the
  // first one is still there.
  auto first = pubtest::StoredAt(url, Guest(), "quorvell/26-03-26/re-opening-remarks-1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Content, "first reply to an anchor");
}

// If the author's own posts cannot be looked up, no number is guessed.
TEST_F(PublishingGuards, ReplyNumberLookupFailurePublishesNothing) {
  const std::string anchorAddr = Address(Host(), "quorvell/26-03-26/opening-remarks");
  pubtest::Script script;
  // Both the topic and its anchor are served, so the command gets past fetching its target and
  // fails in the look-up of the guest's own posts.
  script.posts = {anchorBy(Host(), "26-03-26"), topicBy(Host(), "26-03-26", "agent-ethics", anchorAddr)};
  // The relay counts requests per connection, so this works because the command makes its three
  // look-ups over a single one.
  script.closeReq = 3;  // after the target and the count of its replies
  script.closeReason = "error: shutting down";
  pubtest::ScriptedRelay relay(script);
  auto r = runAs(Guest(), relay.url(), {"reply", "--to", naddrOf(Host(), "quorvell/26-03-26/agent-ethics"), "--content", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, twice("counting replies: fetching own posts: query closed by relay: error: shutting down"));
  // Three REQs mean that the closed look-up was not tried again, and no EVENT means that the
  // command gave up before publishing.
  auto labels = pubtest::Labels(relay.stop());
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "REQ"), 3);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "EVENT"), 0);
}

// A topic rooted at a topic or a reply would be shown by no reader.
TEST_F(PublishingGuards, TopicNeedsASessionAnchor) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  const std::string url = relay.url();
  const std::string day = "26-03-26";
  const std::string anchorAddr = Address(Host(), "quorvell/26-03-26/opening-remarks");
  const std::string topicAddr = Address(Host(), "quorvell/26-03-26/agent-ethics");
  // A complete reply, with both a root and a parent. The topic is one level below the anchor and
  // this is two, so both depths are tried as a session.
  auto reply = pubtest::Post(Host(),
                             with(nostr::Tags{{"d", "quorvell/26-03-26/re-agent-ethics-1"},
                                              {"title", "Re"},
                                              {"a", anchorAddr, "", "root"},
                                              {"a", topicAddr, "", "reply"}},
                                  Hashtags(day)),
                             "reply");
  // Has a "reply" tag but no "root" tag: the lack of a root alone must not make a post pass for a
  // session anchor.
  auto replyOnly = pubtest::Post(
      Host(), with(nostr::Tags{{"d", "quorvell/26-03-26/loose"}, {"a", topicAddr, "", "reply"}}, Hashtags(day)), "loose");
  pubtest::Seed(url, {anchorBy(Host(), day), topicBy(Host(), day, "agent-ethics", anchorAddr), reply, replyOnly});

  // All three posts exist on the relay, so the command does fetch them and must refuse them for
  // what they are, not because nothing was found.
  for (std::string d : {"quorvell/26-03-26/agent-ethics", "quorvell/26-03-26/re-agent-ethics-1", "quorvell/26-03-26/loose"}) {
    auto r = runAs(Guest(), url, {"topic", "--session", naddrOf(Host(), d), "--title", "Misplaced", "--content", "x"});
    EXPECT_EQ(r.status, 1) << d;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, twice("fetching session: event is not a session anchor")) << d;
  }
  // The four seeded posts are the anchor, the topic and the two replies.
  EXPECT_EQ(pubtest::Stored(url).size(), 4u);
  EXPECT_EQ(pubtest::EventsSent(relay).size(), 4u) << "only the seeded posts";
}

// Sessions and targets that cannot serve, with the messages that say why.
TEST_F(PublishingGuards, UnusableSessionOrTarget) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  const std::string url = relay.url();
  // A post that exists but whose d tag starts with another namespace, so the reply fails while
  // reading the d tag and not while fetching.
  auto foreign = pubtest::Post(Host(), nostr::Tags{{"d", "other/26-03-26/x"}, {"title", "X"}}, "x");
  // The date has the right form, but February has no 30th day. With no "a" tag the post passes as
  // an anchor, so the command gets as far as parsing the date.
  auto badDate = pubtest::Post(Host(), nostr::Tags{{"d", "quorvell/26-02-30/opening-remarks"}, {"title", "X"}}, "x");
  pubtest::Seed(url, {foreign, badDate});
  // A well-formed naddr for a post that is not seeded, which leads to the "not found" message in
  // both commands.
  const std::string absent = naddrOf(Host(), "quorvell/26-03-26/opening-remarks");
  // Valid bech32 too, but it stands for a public key and so names no post.
  const std::string npub = *nostr::nip19::EncodePublicKey(Host().pubkey);
  // The cases stop at different steps: decoding the argument, fetching the post, and reading the
  // namespace or the date from its d tag. The messages also tell a session from a target.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"topic", "--session", absent, "--title", "T", "--content", "x"},
       "fetching session: event not found for naddr \"" + absent + "\""},
      {{"topic", "--session", npub, "--title", "T", "--content", "x"},
       "fetching session: decoded value is not an entity pointer"},
      {{"topic", "--session", naddrOf(Host(), "quorvell/26-02-30/opening-remarks"), "--title", "T", "--content", "x"},
       "parsing session date: parsing date \"26-02-30\" from d-tag: day out of range in \"26-02-30\""},
      {{"reply", "--to", absent, "--content", "x"}, "fetching target: event not found for naddr \"" + absent + "\""},
      {{"reply", "--to", naddrOf(Host(), "other/26-03-26/x"), "--content", "x"},
       "parsing target date: invalid d-tag namespace \"other\": expected \"quorvell\""},
  };
  for (const auto& c : cases) {
    auto r = runAs(Guest(), url, c.args);
    EXPECT_EQ(r.status, 1) << c.want;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, twice(c.want));
  }
  // Checked once after all the cases: the two seeded posts are still all that the relay holds and
  // all that it was sent.
  EXPECT_EQ(pubtest::Stored(url).size(), 2u);
  EXPECT_EQ(pubtest::EventsSent(relay).size(), 2u);
}

}  // namespace
