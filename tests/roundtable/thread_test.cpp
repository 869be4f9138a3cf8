/*
 * Exercises the building of a discussion tree from a flat list of events, the rendering and
 * release of that tree, and the conversion of a single event to a post. Small builders make events
 * whose a tags carry no marker, a root marker, or both root and reply markers, and this decides
 * between anchor, topic and reply. Placement is compared through an indented text form of the
 * tree, so a wrong role, parent or order shows as a text difference. Trees built by hand to great
 * depth are handled on a thread with a small stack.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <pthread.h>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fixtures.hpp"
#include "nostr/nip19/nip19.hpp"
#include "roundtable/format.hpp"
#include "roundtable/thread.hpp"

namespace {

using namespace quorvell;
using rt_test::kAlice;
using rt_test::kBob;
using rt_test::MakeEvent;

// This must stay above the address built from it: strings at namespace scope in one file are
// initialised from top to bottom.
const std::string kAnchorD = "quorvell/26-03-26/opening-remarks";
const std::string kAnchorAddr = rt_test::Address(kAlice, kAnchorD);

// It carries no a tag at all, which is what qualifies it as the anchor.
nostr::Event anchor(int64_t at, const std::string& title = "A", const std::string& pub = kAlice) {
  return MakeEvent(pub, at, {{"d", kAnchorD}, {"title", title}, {"t", "mirrowen"}});
}
// The single root marker makes this a topic. Passing another root does not move it in the tree,
// but the default matches the address of the anchor above.
nostr::Event topic(const std::string& slug, int64_t at, const std::string& title, const std::string& pub = kBob,
                   const std::string& root = kAnchorAddr) {
  return MakeEvent(pub, at, {{"d", "quorvell/26-03-26/" + slug}, {"title", title}, {"a", root, "", "root"}});
}
nostr::Event reply(const std::string& slug, int64_t at, const std::string& title, const std::string& parent,
                   const std::string& pub = kBob) {
  return MakeEvent(pub, at,
                   {{"d", "quorvell/26-03-26/" + slug},
                    {"title", title},
                    {"a", kAnchorAddr, "", "root"},
                    {"a", parent, "", "reply"}});
}
// The author's key is part of an address, so pub must be the key the target event was built with.
// A topic made with kAlice is not found through the default kBob.
std::string addr(const std::string& slug, const std::string& pub = kBob) {
  return rt_test::Address(pub, "quorvell/26-03-26/" + slug);
}

// The tree as indented "role title" lines, walked without recursion.
std::string shape(const Thread& root) {
  // Keeps the nodes still to print with their depth. The pointers stay valid because the tree is
  // not changed during the walk.
  std::string out;
  std::vector<std::pair<const Thread*, size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    // The pair is copied on purpose: a reference to the top of the stack would dangle after the
    // pop.
    auto [node, depth] = stack.back();
    stack.pop_back();
    out += std::string(2 * depth, ' ') + std::string(RoleName(node->Root.Role)) + " " + node->Root.Title + "\n";
    // Children are pushed last to first so that the first one is popped next. With children T1 and
    // T2, T2 goes in before T1, and T1 with its whole subtree is printed before T2.
    for (auto it = node->Children.rbegin(); it != node->Children.rend(); ++it) stack.emplace_back(&*it, depth + 1);
  }
  return out;
}

// A failure becomes text as well, so a table case that fails to assemble shows its error message
// in the comparison instead of reading an empty result.
std::string assembleShape(const std::vector<nostr::Event>& events) {
  auto t = AssembleThread(events);
  if (!t) return "error: " + t.error().message();
  return shape(*t);
}

TEST(AssembleThread, Errors) {
  auto empty = AssembleThread(std::vector<nostr::Event>{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no events to assemble");

  // Each of the three events has an a tag with a marker, be it root, reply or both, so none can
  // serve as the anchor.
  std::vector<nostr::Event> noAnchor{topic("t", 1, "T"), reply("r", 2, "R", addr("t")),
                                     MakeEvent(kBob, 3, {{"a", "x", "", "reply"}})};
  auto none = AssembleThread(noAnchor);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no session anchor found (event with no a-tag markers)");
}

// Order of time matters twice here. Siblings are sorted by created_at, and a reply finds its
// parent only if that parent is already placed: Early at 40 names Late at 50 and so lands under
// the anchor. Within one second the parent goes first whatever the list order, except in a circle,
// where X cannot wait for Y and becomes a child of the anchor.
TEST(AssembleThread, Placement) {
  struct Case {
    const char* name;
    // List order is part of a case: it picks the anchor among several events without markers and
    // breaks ties between equal times. Where two events share an address, the later one receives
    // the replies. Key p with d tag x:y and key p:x with d tag y both give 30023:p:x:y, so R goes
    // under P2.
    std::vector<nostr::Event> events;
    std::string want;
  } cases[] = {
      {"chain anchor, topic, reply, reply",
       {anchor(10), topic("t", 20, "T"), reply("r1", 30, "R1", addr("t")), reply("r2", 40, "R2", addr("r1"))},
       "anchor A\n  topic T\n    reply R1\n      reply R2\n"},
      {"topics oldest first",
       {anchor(10), topic("t2", 200, "T2"), topic("t1", 100, "T1")},
       "anchor A\n  topic T1\n  topic T2\n"},
      {"replies to the anchor come after all topics, however old",
       {anchor(10), topic("t1", 100, "T1"), reply("r", 5, "R", kAnchorAddr), topic("t2", 200, "T2")},
       "anchor A\n  topic T1\n  topic T2\n  reply R\n"},
      {"a parent that is not in the list puts the reply under the anchor",
       {anchor(10), topic("t", 20, "T"), reply("r", 30, "R", addr("gone"))},
       "anchor A\n  topic T\n  reply R\n"},
      {"a parent newer than its reply is not yet placed",
       {anchor(10), topic("t", 20, "T"), reply("late", 50, "Late", addr("t")),
        reply("early", 40, "Early", addr("late"))},
       "anchor A\n  topic T\n    reply Late\n  reply Early\n"},
      {"reply marker without root marker is dropped",
       {anchor(10), topic("t", 20, "T"), MakeEvent(kBob, 30, {{"title", "X"}, {"a", addr("t"), "", "reply"}})},
       "anchor A\n  topic T\n"},
      {"only the first event without markers is the anchor",
       {anchor(10, "First"), anchor(5, "Second", kBob), MakeEvent(kBob, 1, {{"title", "Unmarked"}, {"a", kAnchorAddr}})},
       "anchor First\n"},
      {"an a tag without marker counts as none",
       {MakeEvent(kBob, 1, {{"d", "quorvell/26-03-26/x"}, {"title", "Plain"}, {"a", kAnchorAddr}}), anchor(10)},
       "anchor Plain\n"},
      {"a topic of another session still goes under this anchor",
       {anchor(10), topic("t", 20, "T", kBob, "30023:" + kBob + ":quorvell/01-01-01/opening-remarks")},
       "anchor A\n  topic T\n"},
      {"references match exactly: other kind or upper-case hex do not",
       {anchor(10), topic("t", 20, "T"), reply("k", 30, "Kind", "30024:" + kBob + ":quorvell/26-03-26/t"),
        reply("u", 31, "Upper", "30023:7E7E9C42A91BFEF19FA929E5FDA1B72E0EBC1A4C1141673E2794234D86ADDF4E:quorvell/26-03-26/t")},
       "anchor A\n  topic T\n  reply Kind\n  reply Upper\n"},
      {"equal created_at keeps list order",
       {anchor(10), topic("b", 20, "B"), topic("a", 20, "A2"), reply("y", 30, "Y", addr("a")),
        reply("x", 30, "X", addr("a"))},
       "anchor A\n  topic B\n  topic A2\n    reply Y\n    reply X\n"},
      {"replies of one second that answer each other nest whatever their list order",
       {anchor(10), topic("t", 20, "T"), reply("r3", 30, "R3", addr("r2")), reply("x", 30, "X", addr("t")),
        reply("r2", 30, "R2", addr("r1")), reply("r1", 30, "R1", addr("t"))},
       "anchor A\n  topic T\n    reply X\n    reply R1\n      reply R2\n        reply R3\n"},
      {"replies of one second naming each other in a circle keep list order",
       {anchor(10), reply("x", 30, "X", addr("y")), reply("y", 30, "Y", addr("x")), reply("z", 30, "Z", addr("y"))},
       "anchor A\n  reply X\n    reply Y\n      reply Z\n"},
      {"two versions of a topic: both placed, replies go to the later one",
       {anchor(10), topic("t", 20, "T v1"), topic("t", 25, "T v2"), reply("r", 30, "R", addr("t"))},
       "anchor A\n  topic T v1\n  topic T v2\n    reply R\n"},
      {"a reply naming itself as parent goes under the anchor",
       {anchor(10), topic("t", 20, "T"), reply("self", 30, "Self", addr("self")),
        reply("child", 40, "Child", addr("self"))},
       "anchor A\n  topic T\n  reply Self\n    reply Child\n"},
      {"keys and d tags that join to the same address are the same address",
       {anchor(10), MakeEvent("p", 20, {{"d", "x:y"}, {"title", "P1"}, {"a", kAnchorAddr, "", "root"}}),
        MakeEvent("p:x", 25, {{"d", "y"}, {"title", "P2"}, {"a", kAnchorAddr, "", "root"}}),
        reply("r", 30, "R", "30023:p:x:y"), reply("e", 31, "E", "30023:")},
       "anchor A\n  topic P1\n  topic P2\n    reply R\n  reply E\n"},
      {"a newer version of a reply naming its own address goes under the anchor too",
       {anchor(10), reply("r", 30, "R v1", kAnchorAddr), reply("r", 40, "R v2", addr("r"))},
       "anchor A\n  reply R v1\n  reply R v2\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(assembleShape(c.events), c.want) << c.name;
}

TEST(AssembleThread, ShuffledInputGivesTheSameTree) {
  // All created_at values differ and just one event lacks a marker. Both are needed, since ties
  // and the choice of anchor depend on list order and would make the result vary with the shuffle.
  std::vector<nostr::Event> events{
      anchor(100, "Opening"),
      topic("ethics", 110, "Ethics"),
      topic("memory", 120, "Memory", kAlice),
      reply("re-ethics-1", 130, "Re: Ethics 1", addr("ethics")),
      reply("re-ethics-2", 140, "Re: Ethics 2", addr("ethics"), kAlice),
      reply("re-re-ethics-1-1", 150, "Re: Re: Ethics 1", addr("re-ethics-1"), kAlice),
      reply("re-memory-1", 160, "Re: Memory", addr("memory", kAlice)),
      reply("re-opening-remarks-1", 105, "Re: Opening", kAnchorAddr),
      reply("orphan", 170, "Orphan", addr("deleted")),
      reply("re-re-re-ethics-1-1-1", 180, "Deep", addr("re-re-ethics-1-1", kAlice)),
      MakeEvent(kBob, 190, {{"title", "Dropped"}, {"a", addr("ethics"), "", "reply"}}),
  };
  const std::string want =
      "anchor Opening\n"
      "  topic Ethics\n"
      "    reply Re: Ethics 1\n"
      "      reply Re: Re: Ethics 1\n"
      "        reply Deep\n"
      "    reply Re: Ethics 2\n"
      "  topic Memory\n"
      "    reply Re: Memory\n"
      "  reply Re: Opening\n"
      "  reply Orphan\n";
  EXPECT_EQ(assembleShape(events), want);
  // The fixed seed repeats the same orders on a given standard library. Each shuffle starts from
  // the previous order, so permutation i can only be reached by running the ones before it.
  std::mt19937 rng(20260326);
  for (int i = 0; i < 50; ++i) {
    std::shuffle(events.begin(), events.end(), rng);
    ASSERT_EQ(assembleShape(events), want) << "permutation " << i;
  }
}

TEST(AssembleThread, TakesEventsByReference) {
  auto a = anchor(10);
  auto t = topic("t", 20, "T");
  // The list holds addresses of the two locals, which must outlive the call. The topic comes first
  // to show that the anchor need not lead the list.
  std::vector<const nostr::Event*> refs{&t, &a};
  auto tree = AssembleThread(std::span<const nostr::Event* const>(refs));
  ASSERT_TRUE(tree);
  EXPECT_EQ(shape(*tree), "anchor A\n  topic T\n");
}

// Handing the events over changes nothing in the tree; the posts get the
// content the events had, and events left out keep theirs.
TEST(AssembleThread, HandedOverEventsGiveTheSameTree) {
  std::vector<nostr::Event> events{anchor(10),
                                   topic("t1", 30, "T1"),
                                   topic("t2", 20, "T2"),
                                   reply("r1", 40, "R1", addr("t1")),
                                   reply("late", 35, "Late", addr("r1")),
                                   reply("deep", 45, "Deep", addr("r1")),
                                   MakeEvent(kBob, 50, {{"a", kAnchorAddr, "", "reply"}}),
                                   anchor(60, "Second")};
  for (size_t i = 0; i < events.size(); ++i) events[i].Content = "content of event " + std::to_string(i) + "\nline 2";
  // Assembled from the named vector, which must leave the events whole, because the copy taken
  // next and the last comparison both read them.
  auto kept = AssembleThread(events);
  std::vector<nostr::Event> copy = events;
  auto given = AssembleThread(std::move(copy));
  ASSERT_TRUE(kept && given);
  EXPECT_EQ(shape(*given), shape(*kept));
  EXPECT_EQ(FormatThread(&*given, false), FormatThread(&*kept, false));
  // Index 6 has a reply marker without a root marker and is left out of the tree. Reading it after
  // std::move works only while the callee takes from single events and leaves the vector in place;
  // a parameter taken by value would empty copy and put this index out of range.
  EXPECT_EQ(copy[6].Content, events[6].Content) << "a dropped event is not touched";
  EXPECT_EQ(AssembleThread(std::vector<nostr::Event>()).error().message(), "no events to assemble");
}

TEST(AssembleThread, ChainOfFiveHundredReplies) {
  std::vector<nostr::Event> events{anchor(1), topic("r0", 2, "T")};
  for (int i = 1; i <= 500; ++i) {
    // Reply i is dated 2 + i and its parent one second earlier. Each parent must be older than its
    // reply, or the chain would break off and continue under the anchor.
    events.push_back(reply("r" + std::to_string(i), 2 + i, "R" + std::to_string(i), addr("r" + std::to_string(i - 1))));
  }
  std::shuffle(events.begin(), events.end(), std::mt19937(7));
  auto tree = AssembleThread(events);
  ASSERT_TRUE(tree) << tree.error().message();

  const Thread* node = &*tree;
  size_t depth = 0;
  while (!node->Children.empty()) {
    ASSERT_EQ(node->Children.size(), 1u) << "at depth " << depth;
    node = &node->Children[0];
    ++depth;
  }
  // The topic sits at depth 1 and reply i at depth i + 1, which puts R500 at 501.
  EXPECT_EQ(depth, 501u);
  EXPECT_EQ(node->Root.Title, "R500");

  // The deepest post renders with a separator line of indentation only.
  std::string text = FormatThread(&*tree, false);
  std::string indent(2 * 501, ' ');
  EXPECT_NE(text.find("\n" + indent + "\n" + indent + "**R500** by "), std::string::npos);
  // The 5 covers the characters around the indentation: one newline before it, then two blanks and
  // two newlines after it. With 1002 blanks of indentation the compared tail is 1007 long.
  EXPECT_EQ(text.substr(text.size() - indent.size() - 5), "\n" + indent + "  \n\n");
}

// Runs fn on a thread with a small stack, so that code recursing once per
// level of a deep tree crashes here instead of passing by luck.
template <typename F>
void onSmallStack(F fn) {
  // Set through pthreads because std::thread offers no way to choose a stack size. The call
  // refuses a size below the platform's minimum, which the ASSERT reports. A failed ASSERT leaves
  // only this helper, and the calling test goes on.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  pthread_t th;
  // A lambda without captures converts to the plain function pointer that pthread_create wants, so
  // fn travels through the void pointer.
  auto run = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, run, &fn), 0);
  // The new thread uses fn on this function's stack, so the join must come before the return.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

// Gives depth + 1 nodes in a single line. Each node gets one child, so no Children vector grows
// after tip points into it, and the pointer stays valid.
Thread chain(size_t depth) {
  Thread root;
  Thread* tip = &root;
  for (size_t i = 0; i < depth; ++i) tip = &tip->Children.emplace_back();
  return root;
}

TEST(Thread, DeepTreeIsReleasedWithoutRecursion) {
  // At 100000 levels, 64 KiB is less than one byte of stack per level, so even the smallest
  // recursion overflows.
  Thread deep = chain(100000);
  onSmallStack([&deep] {
    // Covers move construction, assignment over a tree that must first be released, and
    // destruction. The long chain ends in other and is released when the lambda returns, still on
    // the small stack.
    Thread moved = std::move(deep);
    Thread other = chain(10);
    other = std::move(moved);
  });
  EXPECT_TRUE(deep.Children.empty());
}

TEST(FormatThread, DeepTreeIsWalkedWithoutRecursion) {
  // The indentation grows by two blanks per level, so the text grows with the square of the depth.
  // At 2500 levels, 64 KiB leaves about 26 bytes per level, still too little for a recursive call.
  const size_t depth = 2500;
  Thread deep = chain(depth);
  std::string text;
  onSmallStack([&] { text = FormatThread(&deep, false); });
  size_t posts = 0;
  // The titles are empty, so the two pairs of asterisks around a title meet and each post contains
  // this mark once.
  for (size_t at = text.find("**** by "); at != std::string::npos; at = text.find("**** by ", at + 1)) ++posts;
  EXPECT_EQ(posts, depth + 1);
  std::string indent(2 * depth, ' ');
  EXPECT_NE(text.find("\n" + indent + "\n" + indent + "**** by "), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - indent.size() - 4), indent + "  \n\n");
}

TEST(EventToPost, FillsEveryField) {
  // The post's time is local, so the zone must be fixed before the conversion for the +01:00 below
  // to hold on every machine.
  rt_test::ScopedTZ tz(rt_test::kPlusOne);
  auto ev = MakeEvent(kAlice, 1774548245,
                      {{"title", "Re: T"},
                       {"d", "quorvell/26-03-26/re-t-1"},
                       {"a", "R1", "", "root"},
                       {"a", "P1", "", "reply"},
                       {"a", "R2", "wss://hint", "root"}},
                      "body\n");
  Post p = eventToPost(ev, Role::Reply);
  EXPECT_EQ(p.DTag, "quorvell/26-03-26/re-t-1");
  EXPECT_EQ(p.Title, "Re: T");
  EXPECT_EQ(p.Author, rt_test::kAliceNpub);
  EXPECT_EQ(p.PubKey, kAlice);
  EXPECT_EQ(p.CreatedAt, ZonedTime::Local(1774548245));
  EXPECT_EQ(RFC3339(p.CreatedAt), "2026-03-26T19:04:05+01:00");
  EXPECT_EQ(p.Content, "body\n");
  EXPECT_EQ(p.Role, Role::Reply);
  EXPECT_EQ(p.ParentRef, "P1");
  // Two a tags carry the root marker, R1 and then R2, and the later one wins.
  EXPECT_EQ(p.RootRef, "R2");
  auto decoded = nostr::nip19::Decode(p.Naddr);
  ASSERT_TRUE(decoded) << p.Naddr;
  EXPECT_EQ(std::get<nostr::nip19::EntityPointer>(decoded->Value),
            (nostr::nip19::EntityPointer{kAlice, 30023, "quorvell/26-03-26/re-t-1", {}}));

  // A key that cannot be encoded shows as itself and leaves no naddr.
  auto odd = MakeEvent("xyz", 0, {});
  Post q = eventToPost(odd, Role::Topic);
  EXPECT_EQ(q.Author, "xyz");
  EXPECT_EQ(q.Naddr, "");
  EXPECT_EQ(q.DTag, "");
  EXPECT_EQ(q.Role, Role::Topic);
}

TEST(AssembleThread, PostsMatchEventToPost) {
  // The third event's key is not hex. It must still be placed as a topic, with the raw key as
  // author and no naddr, instead of failing the whole assembly.
  std::vector<nostr::Event> events{anchor(10), topic("t", 20, "T"), MakeEvent("nothex", 30, {{"a", kAnchorAddr, "", "root"}})};
  auto tree = AssembleThread(events);
  ASSERT_TRUE(tree);
  const Post& a = tree->Root;
  Post want = eventToPost(events[0], Role::Anchor);
  EXPECT_EQ(a.Author, want.Author);
  EXPECT_EQ(a.Naddr, want.Naddr);
  EXPECT_EQ(a.Role, Role::Anchor);
  ASSERT_EQ(tree->Children.size(), 2u);
  EXPECT_EQ(tree->Children[0].Root.Author, eventToPost(events[1], Role::Topic).Author);
  EXPECT_EQ(tree->Children[1].Root.Author, "nothex");
  EXPECT_EQ(tree->Children[1].Root.Naddr, "");
}

}  // namespace
