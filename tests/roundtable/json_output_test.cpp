/*
 * Checks the JSON written for watched events, threads, session lists and new posts by parsing it
 * back with simdjson and reading single fields. The helpers anchorEvent, topicEvent and replyEvent
 * build unsigned events that differ in their "a" tags, which decide the role, root and parent in
 * the output. Threads first go through AssembleThread, and both the whole document and its pieces
 * are compared. Times must come out in UTC although several tests set another local zone, and
 * values that cannot be given must be null.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fixtures.hpp"
#include "nostr/event/keys.hpp"
#include "nostr/nip19/nip19.hpp"
#include "roundtable/events.hpp"
#include "roundtable/json_output.hpp"
#include "roundtable/tags.hpp"
#include "roundtable/thread.hpp"
#include "support/json_doc.hpp"

namespace {

using namespace quorvell;
using rt_test::Address;
using rt_test::kAlice;
using rt_test::kAliceNpub;
using rt_test::MakeEvent;
using rt_test::ScopedTZ;
using rt_test::UnixUTC;

const std::string kRelay = "ws://127.0.0.1:7777";
const std::string kAnchorD = "quorvell/26-03-26/opening-remarks";
// Built during static initialisation, so it has to stay below kAnchorD. kAlice is an inline
// variable defined earlier in the same translation unit and is ready by then.
const std::string kAnchorAddr = Address(kAlice, kAnchorD);
const int64_t kAt = UnixUTC(2026, 3, 26, 18, 4, 5);

using Parsed = qvtest::JSONDoc;
using qvtest::JArr;
using qvtest::JAt;
using qvtest::JInt;
using qvtest::JIsNull;
using qvtest::JKeys;
using qvtest::JStr;

simdjson::dom::array replies(simdjson::dom::element e) { return JArr(e, "replies"); }

nostr::Event anchorEvent(std::string content = "welcome") {
  auto ev = MakeEvent(kAlice, kAt, {{"d", kAnchorD}, {"title", "Opening"}}, std::move(content));
  ev.ID = "a0";
  return ev;
}

// A single "a" tag marked "root" makes a topic. The empty third element is the relay hint and has
// to stay, because the marker is read from the fourth.
nostr::Event topicEvent(const std::string& slug, int64_t at) {
  auto ev = MakeEvent(kAlice, at, {{"d", "quorvell/26-03-26/" + slug}, {"title", slug}, {"a", kAnchorAddr, "", "root"}},
                      "on " + slug);
  ev.ID = "t-" + slug;
  return ev;
}

// Two "a" tags make a reply: "root" always names the anchor, "reply" the post being answered.
// There is no title tag.
nostr::Event replyEvent(const std::string& slug, const std::string& parentAddr, int64_t at) {
  auto ev = MakeEvent(kAlice, at,
                      {{"d", "quorvell/26-03-26/" + slug}, {"a", kAnchorAddr, "", "root"}, {"a", parentAddr, "", "reply"}},
                      "re " + slug);
  ev.ID = "r-" + slug;
  return ev;
}

// Compared as a vector, so the order of the keys is checked along with their names. The thread
// test appends "replies" to a copy.
const std::vector<std::string> kPostKeys = {"role",          "naddr",      "address",            "id",   "d_tag",
                                            "title",         "author_npub", "author_pubkey",     "created_at",
                                            "created_at_rfc3339", "root",  "parent",             "content"};

TEST(JSONOutput, HostileTextParsesBackToWhatWasStored) {
  struct Case {
    std::string name, in, want;
  };
  // Valid text must come back unchanged, while each byte that is not part of valid UTF-8 becomes
  // one U+FFFD: two for the truncated sequence, three for the lone surrogate. Strings with a NUL
  // inside need an explicit length, or they would end there. Literals are split after some hex
  // escapes because "\x01b" would be read as one escape.
  const std::vector<Case> cases = {
      {"quotes and backslashes", R"(say "hi" \ C:\path\n)", R"(say "hi" \ C:\path\n)"},
      {"control characters", std::string("a\x01" "b\x1f" "c\x7f" "d\te\r\nf\x08\x0c", 15),
       std::string("a\x01" "b\x1f" "c\x7f" "d\te\r\nf\x08\x0c", 15)},
      {"NUL inside", std::string("before\0after", 12), std::string("before\0after", 12)},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\u2028b\u2029c"},
      {"markup and non-ASCII", "<b>&amp;</b> caf\u00e9 \u2615 \U0001F600", "<b>&amp;</b> caf\u00e9 \u2615 \U0001F600"},
      {"invalid byte", "x\xffy", "x\uFFFDy"},
      {"truncated sequence", "x\xe2\x82", "x\uFFFD\uFFFD"},
      {"overlong NUL", "\xc0\x80", "\uFFFD\uFFFD"},
      {"lone surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text goes into the d tag, the title and the content, so the escaping of all three
    // fields is covered.
    auto ev = MakeEvent(kAlice, kAt, {{"d", "quorvell/26-03-26/" + c.in}, {"title", c.in}, {"a", kAnchorAddr, "", "root"}},
                        c.in);
    std::string line = WatchEventJSON(ev, kRelay);
    // One post, one line: a reader of JSON Lines splits at the newline.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    // Raw U+2028/U+2029 end a line in JavaScript.
    EXPECT_EQ(line.find("\u2028"), std::string::npos);
    EXPECT_EQ(line.find("\u2029"), std::string::npos);
    // Both separators must be escaped in the line, yet the parser has to turn them back into the
    // stored characters, which the comparisons below check.
    Parsed doc(line);
    ASSERT_EQ(doc.error, simdjson::SUCCESS) << line;
    EXPECT_EQ(JStr(doc.root, "content"), c.want);
    EXPECT_EQ(JStr(doc.root, "title"), c.want);
    EXPECT_EQ(JStr(doc.root, "d_tag"), "quorvell/26-03-26/" + c.want);
    EXPECT_EQ(JStr(doc.root, "root"), kAnchorAddr);
  }
}

TEST(JSONOutput, WatchEventIsAPostWithItsRoleAndReferences) {
  ScopedTZ tz(rt_test::kPlusOne);
  struct Case {
    std::string name;
    nostr::Event ev;
    std::string role;
    std::string root, parent;  // "" for null
  };
  const std::string topicAddr = Address(kAlice, "quorvell/26-03-26/t");
  // The three events carry no "a" tag, a root only, and a root with a reply marker. The role
  // follows from that alone.
  const std::vector<Case> cases = {
      {"anchor", anchorEvent(), "anchor", "", ""},
      {"topic", topicEvent("t", kAt), "topic", kAnchorAddr, ""},
      {"reply", replyEvent("re-t-1", topicAddr, kAt), "reply", kAnchorAddr, topicAddr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed doc(WatchEventJSON(c.ev, kRelay));
    ASSERT_EQ(doc.error, simdjson::SUCCESS);
    EXPECT_EQ(JKeys(doc.root), kPostKeys);
    EXPECT_EQ(JStr(doc.root, "role"), c.role);
    EXPECT_EQ(JStr(doc.root, "id"), c.ev.ID);
    // The address is rebuilt from the d_tag in the same output, so the two fields cannot drift
    // apart.
    EXPECT_EQ(JStr(doc.root, "address"), Address(kAlice, JStr(doc.root, "d_tag")));
    EXPECT_EQ(JStr(doc.root, "author_npub"), kAliceNpub);
    EXPECT_EQ(JStr(doc.root, "author_pubkey"), kAlice);
    EXPECT_EQ(JInt(doc.root, "created_at"), kAt);
    // UTC whatever the local zone.
    EXPECT_EQ(JStr(doc.root, "created_at_rfc3339"), "2026-03-26T18:04:05Z");
    EXPECT_EQ(JStr(doc.root, "content"), c.ev.Content);
    if (c.root.empty())
      EXPECT_TRUE(JIsNull(doc.root, "root"));
    else
      EXPECT_EQ(JStr(doc.root, "root"), c.root);
    if (c.parent.empty())
      EXPECT_TRUE(JIsNull(doc.root, "parent"));
    else
      EXPECT_EQ(JStr(doc.root, "parent"), c.parent);
    // Decoding shows that the naddr carries the author, the kind, the d tag and kRelay as its one
    // relay hint.
    auto decoded = nostr::nip19::Decode(JStr(doc.root, "naddr"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<nostr::nip19::EntityPointer>(decoded->Value),
              (nostr::nip19::EntityPointer{kAlice, 30023, JStr(doc.root, "d_tag"), {kRelay}}));
  }
}

TEST(JSONOutput, KeysThatCannotBeEncodedGiveNull) {
  // No npub and no naddr for a key that is not hex.
  Parsed doc(WatchEventJSON(MakeEvent("xyz", kAt, {{"d", "quorvell/26-03-26/x"}}), kRelay));
  ASSERT_EQ(doc.error, simdjson::SUCCESS);
  EXPECT_TRUE(JIsNull(doc.root, "author_npub"));
  EXPECT_TRUE(JIsNull(doc.root, "naddr"));
  EXPECT_EQ(JStr(doc.root, "author_pubkey"), "xyz");
}

TEST(JSONOutput, ThreadIsATreeOfPostsWithReplies) {
  const std::string tAddr = Address(kAlice, "quorvell/26-03-26/t");
  const std::string rAddr = Address(kAlice, "quorvell/26-03-26/re-t-1");
  // The expected tree has t, u and the orphan under the anchor, re-t-1 under t, and re-re-t-1-1
  // under re-t-1.
  std::vector<nostr::Event> events{
      anchorEvent(),
      topicEvent("t", kAt + 10),
      topicEvent("u", kAt + 20),
      replyEvent("re-t-1", tAddr, kAt + 30),
      replyEvent("re-re-t-1-1", rAddr, kAt + 40),
      // Its parent is not in the session: shown under the anchor, parent kept.
      replyEvent("orphan", Address(kAlice, "quorvell/26-03-26/ghost"), kAt + 50),
  };
  auto tree = AssembleThread(events);
  ASSERT_TRUE(tree);
  std::string json = ThreadJSON(&*tree, kRelay);
  ASSERT_EQ(json.back(), '\n');
  Parsed doc(json);
  ASSERT_EQ(doc.error, simdjson::SUCCESS) << json;

  auto postKeys = kPostKeys;
  postKeys.push_back("replies");
  EXPECT_EQ(JKeys(doc.root), postKeys);
  EXPECT_EQ(JStr(doc.root, "role"), "anchor");
  EXPECT_EQ(JStr(doc.root, "id"), "a0");
  EXPECT_TRUE(JIsNull(doc.root, "root"));

  auto top = replies(doc.root);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(JStr(JAt(top, 0), "id"), "t-t");
  EXPECT_EQ(JStr(JAt(top, 0), "role"), "topic");
  EXPECT_EQ(JStr(JAt(top, 1), "id"), "t-u");
  // A post without answers has an empty array, not null or a missing key, so a reader can loop
  // over it without a check.
  EXPECT_EQ(replies(JAt(top, 1)).size(), 0u);
  EXPECT_EQ(JStr(JAt(top, 2), "id"), "r-orphan");
  // The position in the tree and the parent field differ here: the post hangs under the anchor but
  // still names the parent it was written with.
  EXPECT_EQ(JStr(JAt(top, 2), "parent"), Address(kAlice, "quorvell/26-03-26/ghost"));

  auto underT = replies(JAt(top, 0));
  ASSERT_EQ(underT.size(), 1u);
  EXPECT_EQ(JStr(JAt(underT, 0), "role"), "reply");
  EXPECT_EQ(JStr(JAt(underT, 0), "parent"), JStr(JAt(top, 0), "address"));
  auto underR = replies(JAt(underT, 0));
  ASSERT_EQ(underR.size(), 1u);
  EXPECT_EQ(JStr(JAt(underR, 0), "id"), "r-re-re-t-1-1");
  EXPECT_EQ(JStr(JAt(underR, 0), "parent"), rAddr);
  EXPECT_EQ(replies(JAt(underR, 0)).size(), 0u);

  // An absent thread gives no text at all, not even a newline, unlike an empty session list, which
  // is "[]".
  EXPECT_EQ(ThreadJSON(nullptr, kRelay), "");
}

TEST(JSONOutput, DeepLongThreadComesInPiecesThatMakeOneDocument) {
  // A chain of replies far deeper than any call stack should follow, with
  // content enough to need several pieces.
  constexpr int kDepth = 3000;
  std::vector<nostr::Event> events{anchorEvent()};
  std::string parent = kAnchorAddr;
  for (int i = 0; i < kDepth; ++i) {
    std::string slug = "r" + std::to_string(i);
    // Each reply answers the one made in the round before, and the first answers the anchor
    // itself, so the tree is a single chain with one child per level.
    events.push_back(replyEvent(slug, parent, kAt + 1 + i));
    events.back().Content = std::string(100, 'x');
    parent = Address(kAlice, "quorvell/26-03-26/" + slug);
  }
  auto tree = AssembleThread(events);
  ASSERT_TRUE(tree);
  std::vector<std::string> pieces;
  WriteThreadJSON(&*tree, kRelay, [&](std::string_view p) { pieces.emplace_back(p); });
  ASSERT_GT(pieces.size(), 1u);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, ThreadJSON(&*tree, kRelay));

  Parsed doc(joined, 2 * kDepth + 10);
  // A post nests two levels, its object and its replies array, so 3001 posts reach 6002 levels.
  // The second argument, 6010, makes room for that; simdjson's default limit of 1024 would refuse
  // the document.
  ASSERT_EQ(doc.error, simdjson::SUCCESS) << simdjson::error_message(doc.error);
  simdjson::dom::element node = doc.root;
  int depth = 0;
  // Walks down in a loop instead of recursing, for the same reason the chain is so deep. The
  // assertion on the size stops the test if a reply was hung in the wrong place.
  for (auto r = replies(node); r.size() > 0; r = replies(node)) {
    ASSERT_EQ(r.size(), 1u);
    node = JAt(r, 0);
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(JStr(node, "id"), "r-r" + std::to_string(kDepth - 1));
}

TEST(JSONOutput, SessionListKeepsOrderAndGivesBothTimes) {
  ScopedTZ tz(rt_test::kMinusFive);
  // The later session comes first and must stay there. 02:30 UTC on 27 March is 21:30 on the 26th
  // in the zone set above, which would show up if the local date were used.
  std::vector<Session> sessions{
      {"quorvell/26-03-27/opening-remarks", "Later \"one\"", kAliceNpub, ZonedTime::Local(UnixUTC(2026, 3, 27, 2, 30)), "c",
       "naddr1later", kAlice, "id2"},
      {"quorvell/26-03-20/opening-remarks", "", "xyz", ZonedTime::Local(UnixUTC(2026, 3, 20, 10)), "c", "", "xyz", "id1"},
  };
  std::string json = SessionListJSON(sessions);
  Parsed doc(json);
  ASSERT_EQ(doc.error, simdjson::SUCCESS) << json;
  simdjson::dom::array list = JArr(doc.root);
  ASSERT_EQ(list.size(), 2u);
  auto first = JAt(list, 0);
  // A listing entry leaves out role, root, parent and content, although the sessions here do have
  // content.
  EXPECT_EQ(JKeys(first), (std::vector<std::string>{"naddr", "address", "id", "d_tag", "title", "author_npub",
                                                   "author_pubkey", "created_at", "created_at_rfc3339"}));
  EXPECT_EQ(JStr(first, "naddr"), "naddr1later");
  EXPECT_EQ(JStr(first, "address"), Address(kAlice, "quorvell/26-03-27/opening-remarks"));
  EXPECT_EQ(JStr(first, "id"), "id2");
  EXPECT_EQ(JStr(first, "title"), "Later \"one\"");
  EXPECT_EQ(JStr(first, "author_npub"), kAliceNpub);
  EXPECT_EQ(JStr(first, "author_pubkey"), kAlice);
  EXPECT_EQ(JInt(first, "created_at"), UnixUTC(2026, 3, 27, 2, 30));
  // The local date is the 26th; the listing says UTC.
  EXPECT_EQ(JStr(first, "created_at_rfc3339"), "2026-03-27T02:30:00Z");
  auto second = JAt(list, 1);
  // An empty naddr and a key without an npub become null, but an empty title stays an empty
  // string.
  EXPECT_TRUE(JIsNull(second, "naddr"));
  EXPECT_TRUE(JIsNull(second, "author_npub"));
  EXPECT_EQ(JStr(second, "title"), "");

  EXPECT_EQ(SessionListJSON({}), "[]\n");
}

TEST(JSONOutput, NewPostCarriesTheIdItIsSignedWith) {
  const std::string secret = "0000000000000000000000000000000000000000000000000000000000000003";
  auto pub = nostr::GetPublicKey(secret);
  ASSERT_TRUE(pub);
  const ZonedTime date = ZonedTime::UTCDate(2026, 3, 26);
  // Both addresses have to match what the New...Event functions derive from the same date and
  // slug, since the cases below expect them back as root and parent.
  const std::string session = Address(*pub, "quorvell/26-03-26/opening-remarks");
  const std::string topic = Address(*pub, "quorvell/26-03-26/t");
  struct Case {
    std::string name;
    nostr::Event ev;
    std::string role, root, parent;
  };
  const std::vector<Case> cases = {
      {"session", NewSessionEvent("S", "c", date, *pub), "anchor", "", ""},
      {"topic", NewTopicEvent(session, "T", "c", "t", date, *pub), "topic", session, ""},
      {"reply", NewReplyEvent(session, topic, "Re: T", "c", 2, date, "t", *pub), "reply", session, topic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signing is done on a copy, so NewPostJSON receives the event as it was before Sign. Equal
    // ids then show that the output already announces the id the signed event will have.
    nostr::Event signedEv = c.ev;
    ASSERT_TRUE(signedEv.Sign(secret));
    Parsed doc(NewPostJSON(c.ev, kRelay));
    ASSERT_EQ(doc.error, simdjson::SUCCESS);
    // Unlike a watched event, a new post reports its kind and leaves out its content.
    EXPECT_EQ(JKeys(doc.root),
              (std::vector<std::string>{"role", "naddr", "address", "id", "d_tag", "kind", "title", "author_npub",
                                        "author_pubkey", "created_at", "created_at_rfc3339", "root", "parent"}));
    EXPECT_EQ(JStr(doc.root, "id"), signedEv.ID);
    EXPECT_EQ(JStr(doc.root, "role"), c.role);
    EXPECT_EQ(JInt(doc.root, "kind"), 30023);
    EXPECT_EQ(JInt(doc.root, "created_at"), c.ev.CreatedAt);
    EXPECT_EQ(JStr(doc.root, "d_tag"), ExtractDTag(c.ev));
    // An empty expectation stands for null, so the string is only read when one is expected.
    EXPECT_EQ(c.root.empty() ? JIsNull(doc.root, "root") : JStr(doc.root, "root") == c.root, true);
    EXPECT_EQ(c.parent.empty() ? JIsNull(doc.root, "parent") : JStr(doc.root, "parent") == c.parent, true);
  }
}

}  // namespace
