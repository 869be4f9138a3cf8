/*
 * Pins the exact text of the session list, the thread view and the watch notices. Events, posts
 * and sessions are built in memory, passed to a formatter, and the result is compared with strings
 * put together from sp, rule and kAliceShort, so one space more or less fails. Local times depend
 * on TZ, so a test that prints them creates its ScopedTZ before it makes the times. The later
 * tests feed the same formatters control characters and expect visible escapes, except where
 * FormatThread is asked for raw output. WriteThread has to deliver the same bytes as FormatThread,
 * only in pieces.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "roundtable/format.hpp"

namespace {

using namespace quorvell;
using rt_test::kAlice;
using rt_test::kAliceNpub;
using rt_test::MakeEvent;
using rt_test::ScopedTZ;
using rt_test::UnixUTC;

// The first 12 characters of kAliceNpub, an ellipsis and its last 4. That is 17 characters but 19
// bytes, since U+2026 takes three bytes in UTF-8.
const std::string kAliceShort = "npub180cvv07\u2026h6w6";
const int64_t kAt = UnixUTC(2026, 3, 26, 18, 4, 5);

std::string sp(size_t n) { return std::string(n, ' '); }
// n counts characters, not bytes. U+2500 is three bytes in UTF-8, so the constructor used in sp,
// which repeats a single char, cannot build this string.
std::string rule(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\u2500";
  return s;
}

TEST(FormatSessionList, HeaderOnly) {
  // Without rows the headings alone set the widths: each column is its heading plus two spaces,
  // and the last one gets no padding.
  EXPECT_EQ(FormatSessionList({}), "DATE  TITLE  AUTHOR  NADDR\n----  -----  ------  -----\n");
}

TEST(FormatSessionList, AlignsColumnsInCodePoints) {
  ScopedTZ tz(rt_test::kPlusOne);
  const std::string naddr = "naddr1qq9rzdesxgensdfhxqmnzv3exgmr2wfexqmnzdpsxvcnqvf5qyghwumn8gh";
  std::vector<Session> sessions{
      // 23:30 UTC is already the next day at +01:00.
      {"d1", "Agents and ethics", kAliceNpub, ZonedTime::Local(UnixUTC(2026, 3, 26, 23, 30)), "c", naddr},
      {"d2", "Caf\xc3\xa9 talk", "0123456789abcdef", ZonedTime::Local(UnixUTC(2026, 3, 20, 10)), "c", ""},
  };
  // A column is as wide as its widest cell plus two spaces: 10 + 2 for the date, 17 + 2 for the
  // title and 17 + 2 for the short npub. "Café talk" has 9 characters in 10 bytes and gets 10
  // spaces to reach 19; counting bytes would give it 9. The row without an naddr keeps the padding
  // after its author, so it ends in three spaces.
  std::string want = "DATE" + sp(8) + "TITLE" + sp(14) + "AUTHOR" + sp(13) + "NADDR\n" +
                     "----" + sp(8) + "-----" + sp(14) + "------" + sp(13) + "-----\n" +
                     "2026-03-27" + sp(2) + "Agents and ethics" + sp(2) + kAliceShort + sp(2) +
                     "naddr1qq9rzd\u2026n8gh" + "\n" +
                     "2026-03-20" + sp(2) + "Caf\xc3\xa9 talk" + sp(10) + "0123456789abcdef" + sp(3) + "\n";
  EXPECT_EQ(FormatSessionList(sessions), want);
}

TEST(FormatSessionList, DateUsesEachSessionsZone) {
  ScopedTZ tz(rt_test::kMinusFive);
  // Both rows hold the same instant, which is 23:30 on 26 March at UTC-05:00. The dates must
  // differ, so the listing may not convert its rows to one common zone.
  std::vector<Session> sessions{{"d", "T", "a", ZonedTime::Local(UnixUTC(2026, 3, 27, 4, 30)), "", "n"},
                                {"d", "U", "a", ZonedTime::UTC(UnixUTC(2026, 3, 27, 4, 30)), "", "n"}};
  std::string text = FormatSessionList(sessions);
  EXPECT_NE(text.find("\n2026-03-26  T"), std::string::npos) << text;
  EXPECT_NE(text.find("\n2026-03-27  U"), std::string::npos) << text;
}

TEST(FormatSessionList, NewlineInTitleStartsALine) {
  ScopedTZ tz(rt_test::kUTC);
  std::vector<Session> sessions{{"d", "One\nTwo", "author", ZonedTime::Local(UnixUTC(2026, 3, 26)), "", "naddr"}};
  EXPECT_EQ(FormatSessionList(sessions),
            "DATE        TITLE  AUTHOR  NADDR\n"
            "----        -----  ------  -----\n"
            "2026-03-26  One\n"
            "Two         author  naddr\n");
}

// CreatedAt is a local time, so callers need their ScopedTZ in place first.
Post post(const std::string& title, const std::string& author, const std::string& content) {
  Post p;
  p.Title = title;
  p.Author = author;
  p.Content = content;
  p.CreatedAt = ZonedTime::Local(kAt);
  return p;
}

// Anchor with a topic that has one reply, and a second topic.
Thread sampleThread() {
  Thread root(post("Opening", kAliceNpub, "Welcome.\nSecond line"));
  // The reference is used only before the next emplace_back on root.Children, so it does not
  // matter whether that call moves the elements.
  Thread& topic = root.Children.emplace_back(post("Ethics", "0123456789abcdef", ""));
  topic.Children.emplace_back(post("Re: Ethics", kAliceNpub, "a\r\nb\n"));
  root.Children.emplace_back(post("Memory", "short", "x"));
  return root;
}

// Indentation grows by two per level and content sits two deeper than its heading. The rule
// shrinks as the indentation grows, so a separator is 40 wide: 2 + 38, then 4 + 36. Empty content
// still gives one line of bare indentation, and the newline at the end of "a\r\nb\n" gives a
// third, empty line. The carriage return before a newline is kept as it is.
std::string sampleText(const std::string& time) {
  return "**Opening** by " + kAliceShort + " at " + time + "\n" +
         "  Welcome.\n"
         "  Second line\n"
         "\n" +
         sp(2) + rule(38) + "\n" +
         sp(2) + "**Ethics** by 0123456789abcdef at " + time + "\n" +
         sp(4) + "\n"
         "\n" +
         sp(4) + rule(36) + "\n" +
         sp(4) + "**Re: Ethics** by " + kAliceShort + " at " + time + "\n" +
         sp(6) + "a\r\n" +
         sp(6) + "b\n" +
         sp(6) + "\n"
         "\n" +
         sp(2) + rule(38) + "\n" +
         sp(2) + "**Memory** by short at " + time + "\n" +
         sp(4) + "x\n"
         "\n";
}

TEST(FormatThread, ByteForByteInAZoneWithOffset) {
  ScopedTZ tz(rt_test::kPlusOne);
  Thread t = sampleThread();
  EXPECT_EQ(FormatThread(&t, false), sampleText("2026-03-26T19:04:05+01:00"));
  // The sample holds nothing that needs escaping, a "\r" directly before "\n" included, so the raw
  // flag must make no difference.
  EXPECT_EQ(FormatThread(&t, true), FormatThread(&t, false));
}

TEST(FormatThread, ByteForByteAtUTC) {
  ScopedTZ tz(rt_test::kUTC);
  Thread t = sampleThread();
  EXPECT_EQ(FormatThread(&t, false), sampleText("2026-03-26T18:04:05Z"));
}

TEST(FormatThread, AbsentOrLoneRoot) {
  EXPECT_EQ(FormatThread(nullptr, false), "");
  ScopedTZ tz(rt_test::kMinusThreeThirty);
  Thread lone(post("Solo", "me", ""));
  EXPECT_EQ(FormatThread(&lone, false), "**Solo** by me at 2026-03-26T14:34:05-03:30\n  \n\n");
}

// Pieces written as they are made add up to the whole text; each ends where
// a post ends, so a reader of the stream never sees half a post.
TEST(WriteThread, PiecesAddUpToTheWholeText) {
  ScopedTZ tz(rt_test::kUTC);
  Thread small = sampleThread();
  Thread large(post("Opening", kAliceNpub, "x"));
  // Each round adds a little over 4,500 bytes, so 60 rounds come to about 270,000, well past the
  // 64 KiB compared with below, while the small sample stays far under it.
  for (int i = 0; i < 60; ++i) {
    Thread& topic = large.Children.emplace_back(post("Topic " + std::to_string(i), kAliceNpub, std::string(3000, 'a')));
    topic.Children.emplace_back(post("Reply", "short", std::string(1500, 'b') + "\n" + std::string(10, 'c')));
  }
  for (const Thread* t : {&small, &large}) {
    std::vector<std::string> pieces;
    // Each piece is copied into a string, because a string_view does not own its bytes and the
    // pieces are compared after the writer has returned.
    WriteThread(t, false, [&](std::string_view piece) { pieces.emplace_back(piece); });
    std::string joined;
    for (const auto& p : pieces) {
      EXPECT_TRUE(p.ends_with("\n\n")) << p.substr(p.size() > 40 ? p.size() - 40 : 0);
      joined += p;
    }
    EXPECT_EQ(joined, FormatThread(t, false));
    // Checks both directions: text within 64 KiB comes as one piece, and longer text is really
    // split.
    EXPECT_EQ(pieces.size() > 1, joined.size() > 64 * 1024) << joined.size();
  }
  bool called = false;
  // For a null root the callback is not run at all, not even with an empty piece.
  WriteThread(nullptr, false, [&](std::string_view) { called = true; });
  EXPECT_FALSE(called);
}

TEST(FormatPost, SeparatorByDepth) {
  ScopedTZ tz(rt_test::kUTC);
  struct Case {
    size_t depth;
    std::string separator;  // "" when the post has none
  } cases[] = {
      {0, ""},
      {1, sp(2) + rule(38)},
      {2, sp(4) + rule(36)},
      {19, sp(38) + rule(2)},
      {20, sp(40)},
      {21, sp(42)},
      {200, sp(400)},
  };
  // The rule is 40 minus twice the depth: 2 characters at depth 19 and none at 20. Beyond that the
  // separator is only indentation, and the subtraction must not go below zero, as an unsigned 40 -
  // 42 would wrap to a huge length.
  for (const auto& c : cases) {
    std::string out;
    formatPost(out, post("T", "me", "one\ntwo"), c.depth);
    std::string ind = sp(2 * c.depth);
    std::string want = (c.depth == 0 ? "" : c.separator + "\n") + ind + "**T** by me at 2026-03-26T18:04:05Z\n" +
                       ind + "  one\n" + ind + "  two\n\n";
    EXPECT_EQ(out, want) << "depth " << c.depth;
  }
}

TEST(FormatWatchEvent, Notices) {
  ScopedTZ tz(rt_test::kPlusOne);
  struct Case {
    const char* name;
    nostr::Event ev;
    // The limit on content is 200 bytes, and a cut moves back to the start of a character: 199 "x"
    // and a two-byte "é" are cut to 199, and 198 "x" and a four-byte character to 198. An empty
    // first title tag counts as untitled even when a later one has a value.
    std::string want;
  } cases[] = {
      {"titled", MakeEvent(kAlice, kAt, {{"title", "Ethics"}}, "Hello"),
       "[19:04:05] " + kAliceShort + " \u2014 Ethics\nHello\n"},
      {"no title tag", MakeEvent(kAlice, kAt, {{"d", "x"}}, ""),
       "[19:04:05] " + kAliceShort + " \u2014 (untitled)\n\n"},
      {"empty title", MakeEvent(kAlice, kAt, {{"title", ""}, {"title", "later"}}, "c"),
       "[19:04:05] " + kAliceShort + " \u2014 (untitled)\nc\n"},
      {"200 bytes shown whole", MakeEvent(kAlice, kAt, {}, std::string(200, 'x')),
       "[19:04:05] " + kAliceShort + " \u2014 (untitled)\n" + std::string(200, 'x') + "\n"},
      {"201 bytes cut", MakeEvent(kAlice, kAt, {}, std::string(201, 'x')),
       "[19:04:05] " + kAliceShort + " \u2014 (untitled)\n" + std::string(200, 'x') + "\u2026\n"},
      {"200 bytes ending in a two-byte character",
       MakeEvent(kAlice, kAt, {}, std::string(198, 'x') + "\xc3\xa9"),
       "[19:04:05] " + kAliceShort + " \u2014 (untitled)\n" + std::string(198, 'x') + "\xc3\xa9\n"},
      {"cut never splits a character",
       MakeEvent(kAlice, kAt, {}, std::string(199, 'x') + "\xc3\xa9y"),
       "[19:04:05] " + kAliceShort + " \u2014 (untitled)\n" + std::string(199, 'x') + "\u2026\n"},
      {"four-byte character across the limit",
       MakeEvent(kAlice, kAt, {}, std::string(198, 'x') + "\xf0\x9f\x9a\x80"),
       "[19:04:05] " + kAliceShort + " \u2014 (untitled)\n" + std::string(198, 'x') + "\u2026\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatWatchEvent(c.ev), c.want) << c.name;
}

TEST(FormatWatchEvent, AuthorWithoutNpub) {
  ScopedTZ tz(rt_test::kUTC);
  std::string e16;
  for (int i = 0; i < 16; ++i) e16 += "\xc3\xa9";
  struct Case {
    // These keys give no npub, so the notice shows their first 16 characters and an ellipsis,
    // which is added even when nothing was cut. The last case is 18 times "é", and 16 of them, 32
    // bytes, must remain: the limit counts characters.
    std::string key, author;
  } cases[] = {
      {"g", "g\u2026"},
      {"abc", "abc\u2026"},
      {std::string(65, 'a'), std::string(16, 'a') + "\u2026"},
      {"zzzzzzzzzzzzzzzzzzzzzzzz", "zzzzzzzzzzzzzzzz\u2026"},
      {e16 + "\xc3\xa9\xc3\xa9", e16 + "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatWatchEvent(MakeEvent(c.key, kAt, {{"title", "T"}}, "c")),
              "[18:04:05] " + c.author + " \u2014 T\nc\n")
        << c.key;
  }
}

}  // namespace

namespace {

// Titles and content anyone can write, each with a way to steer a terminal.
const struct HostileText {
  const char* name;
  std::string raw, shown;
} kHostile[] = {
    {"cursor up and erase line", "\x1b[1A\x1b[2KReply created: x", "\\x1b[1A\\x1b[2KReply created: x"},
    {"window title", "\x1b]2;pwned\x07", "\\x1b]2;pwned\\x07"},
    {"C1 CSI as UTF-8", "\xc2\x9b" "6n", "\\u009b6n"},
    {"bidi override", "npub1\u202eevil", "npub1<U+202E>evil"},
    {"lone carriage return", "ok\rfake", "ok\\x0dfake"},
};

}  // namespace

TEST(FormatThread, HostileTextIsShownEscapedUnlessRaw) {
  ScopedTZ tz(rt_test::kUTC);
  for (const auto& h : kHostile) {
    SCOPED_TRACE(h.name);
    // The newline between the two copies must still break the line, while the control characters
    // on either side of it are escaped.
    Thread t(post(h.raw, "me", h.raw + "\nline two " + h.raw));
    const std::string heading = " by me at 2026-03-26T18:04:05Z\n";
    EXPECT_EQ(FormatThread(&t, false),
              "**" + h.shown + "**" + heading + "  " + h.shown + "\n  line two " + h.shown + "\n\n");
    EXPECT_EQ(FormatThread(&t, true), "**" + h.raw + "**" + heading + "  " + h.raw + "\n  line two " + h.raw + "\n\n");
    std::string streamed;
    WriteThread(&t, false, [&](std::string_view piece) { streamed += piece; });
    EXPECT_EQ(streamed, FormatThread(&t, false));
  }
}

TEST(FormatWatchEvent, HostileTextIsShownEscaped) {
  ScopedTZ tz(rt_test::kUTC);
  for (const auto& h : kHostile) {
    SCOPED_TRACE(h.name);
    EXPECT_EQ(FormatWatchEvent(MakeEvent(kAlice, kAt, {{"title", h.raw}}, h.raw)),
              "[18:04:05] " + kAliceShort + " \u2014 " + h.shown + "\n" + h.shown + "\n");
  }
  // The cut at 200 bytes is made on the content as stored.
  std::string content = std::string(198, 'x') + "\x1b[2J";
  // The content is 202 bytes, so the cut keeps the escape byte and "[". Escaping first would have
  // left only half of the four-character \x1b.
  EXPECT_EQ(FormatWatchEvent(MakeEvent(kAlice, kAt, {{"title", "T"}}, content)),
            "[18:04:05] " + kAliceShort + " \u2014 T\n" + std::string(198, 'x') + "\\x1b[\u2026\n");
}

TEST(FormatSessionList, HostileTitleIsShownEscaped) {
  for (const auto& h : kHostile) {
    SCOPED_TRACE(h.name);
    Session s;
    s.Title = h.raw;
    s.Author = "author";
    s.Naddr = "naddr";
    s.CreatedAt = ZonedTime::UTC(kAt);
    std::string text = FormatSessionList(std::vector<Session>{s});
    // Two spaces on both sides show that the escaped title fills the whole cell.
    EXPECT_NE(text.find("  " + h.shown + "  "), std::string::npos) << text;
    EXPECT_EQ(text.find(h.raw), std::string::npos);
  }
}
