/*
 * Checks the events made by NewSessionEvent, NewTopicEvent and NewReplyEvent before signing. The
 * build helper runs a builder between two clock readings, expectCommonFields checks what the three
 * kinds share, and each test then compares the tags. Whole tag lists are compared, so the order of
 * the tags matters as well as their content.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "nostr/event/event.hpp"
#include "roundtable/events.hpp"

namespace {

using namespace quorvell;
using rt_test::kAlice;

// The clock is read once inside a builder; bracket it and check that
// created_at and published_at agree with each other and with that window.
struct Built {
  nostr::Event ev;
  nostr::Timestamp before, after;
};

template <typename F>
Built build(F&& f) {
  Built b;
  b.before = nostr::Now();
  b.ev = f();
  b.after = nostr::Now();
  return b;
}

void expectCommonFields(const Built& b, const std::string& content) {
  // Builders leave ID and Sig empty; these are filled in when the event is signed.
  EXPECT_EQ(b.ev.ID, "");
  EXPECT_EQ(b.ev.Sig, "");
  EXPECT_EQ(b.ev.PubKey, kAlice);
  EXPECT_EQ(b.ev.Kind, 30023);
  EXPECT_EQ(b.ev.Content, content);
  // Both ends are inclusive, since the clock may not advance between the readings.
  EXPECT_GE(b.ev.CreatedAt, b.before);
  EXPECT_LE(b.ev.CreatedAt, b.after);
}

TEST(Builders, SessionAnchor) {
  ZonedTime date = ZonedTime::UTCDate(2026, 3, 26);
  auto b = build([&] { return NewSessionEvent("Agents and ethics", "# Welcome\n", date, kAlice); });
  expectCommonFields(b, "# Welcome\n");
  // The date 2026-03-26 is written as 26-03-26 in both the d tag and the second t tag. Expecting
  // published_at to equal the event's own CreatedAt shows that both come from one clock reading.
  nostr::Tags want{{"d", "quorvell/26-03-26/opening-remarks"},
                   {"title", "Agents and ethics"},
                   {"t", "mirrowen"},
                   {"t", "mirrowen-26-03-26"},
                   {"published_at", std::to_string(b.ev.CreatedAt)}};
  EXPECT_EQ(b.ev.Tags, want);
}

TEST(Builders, Topic) {
  ZonedTime date = ZonedTime::UTCDate(2026, 3, 26);
  std::string session = rt_test::Address(kAlice, "quorvell/26-03-26/opening-remarks");
  auto b = build([&] { return NewTopicEvent(session, "Agent ethics", "body", "agent-ethics", date, kAlice); });
  expectCommonFields(b, "body");
  // The slug argument becomes the last part of the d tag. The a tag keeps an empty third field so
  // that the "root" marker stays in fourth place.
  nostr::Tags want{{"d", "quorvell/26-03-26/agent-ethics"},
                   {"title", "Agent ethics"},
                   {"a", session, "", "root"},
                   {"t", "mirrowen"},
                   {"t", "mirrowen-26-03-26"},
                   {"published_at", std::to_string(b.ev.CreatedAt)}};
  EXPECT_EQ(b.ev.Tags, want);
}

TEST(Builders, Reply) {
  ZonedTime date = ZonedTime::UTCDate(2026, 3, 26);
  std::string root = rt_test::Address(kAlice, "quorvell/26-03-26/opening-remarks");
  std::string parent = rt_test::Address(rt_test::kBob, "quorvell/26-03-26/re-opening-remarks-2");
  auto b = build([&] {
    return NewReplyEvent(root, parent, "Re: Opening", "I disagree.", 1, date, "re-opening-remarks-2", kAlice);
  });
  expectCommonFields(b, "I disagree.");
  // The last part of d is "re-", the parent's slug, "-" and the number: "re-opening-remarks-2"
  // with 1 gives "re-re-opening-remarks-2-1". The root's a tag comes before the parent's.
  nostr::Tags want{{"d", "quorvell/26-03-26/re-re-opening-remarks-2-1"},
                   {"title", "Re: Opening"},
                   {"a", root, "", "root"},
                   {"a", parent, "", "reply"},
                   {"t", "mirrowen"},
                   {"t", "mirrowen-26-03-26"},
                   {"published_at", std::to_string(b.ev.CreatedAt)}};
  EXPECT_EQ(b.ev.Tags, want);
}

TEST(Builders, InputsAreWrittenAsGiven) {
  ZonedTime date = ZonedTime::UTCDate(2026, 3, 26);
  // Empty arguments still produce their tags, and the slug's spaces and slash are neither escaped
  // nor replaced.
  auto ev = NewTopicEvent("", "", "", "Free Slug/with slash", date, kAlice);
  EXPECT_EQ(ev.Tags[0], (nostr::Tag{"d", "quorvell/26-03-26/Free Slug/with slash"}));
  EXPECT_EQ(ev.Tags[1], (nostr::Tag{"title", ""}));
  EXPECT_EQ(ev.Tags[2], (nostr::Tag{"a", "", "", "root"}));
  EXPECT_EQ(ev.Content, "");
}

TEST(Builders, SessionDateNamesThePostButDoesNotDateIt) {
  // A session of 1 January 2001 built now: created_at is now, the names carry
  // the session's day read in its own zone.
  rt_test::ScopedTZ tz(rt_test::kMinusFive);
  ZonedTime lateEvening = ZonedTime::Local(rt_test::UnixUTC(2001, 1, 2, 4, 30));  // 23:30 on 1 January locally
  auto b = build([&] { return NewSessionEvent("t", "c", lateEvening, kAlice); });
  expectCommonFields(b, "c");
  // A created_at taken from the session date would fall in 2001 and fail here.
  EXPECT_GT(b.ev.CreatedAt, rt_test::UnixUTC(2020, 1, 1));
  EXPECT_EQ(b.ev.Tags[0][1], "quorvell/01-01-01/opening-remarks");
  EXPECT_EQ(b.ev.Tags[3][1], "mirrowen-01-01-01");
  EXPECT_EQ(b.ev.Tags[4][1], std::to_string(b.ev.CreatedAt));

  // The same instant is 04:30 on 2 January in UTC, so the names move on a day although the moment
  // is unchanged.
  ZonedTime sameInstantUTC = lateEvening.In(ZonedTime::Zone::UTC);
  auto reply = NewReplyEvent("r", "p", "t", "c", 12, sameInstantUTC, "x", kAlice);
  EXPECT_EQ(reply.Tags[0][1], "quorvell/01-01-02/re-x-12");
  // The dated t tag is at index 5 here and 3 in a session event, because a reply has two a tags
  // ahead of it.
  EXPECT_EQ(reply.Tags[5][1], "mirrowen-01-01-02");
}

}  // namespace
