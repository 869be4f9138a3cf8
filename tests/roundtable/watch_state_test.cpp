/*
 * Tests the state that a watch keeps across dropped connections: which posts were already
 * delivered, from what time to resume, and how long to wait before connecting again. Time and
 * randomness are passed in, so nearly all results are exact and nothing sleeps. Delivered ids are
 * kept just for the window that a resumption can reach back to, which bounds the memory used.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "roundtable/watch_state.hpp"

namespace {

using namespace std::chrono_literals;
using quorvell::DeliveredPosts;
using quorvell::ReconnectWaits;

// Only the id and the time are set, as these are what the tests vary.
nostr::Event Post(const std::string& id, nostr::Timestamp createdAt) {
  nostr::Event ev;
  ev.ID = id;
  ev.CreatedAt = createdAt;
  return ev;
}

constexpr nostr::Timestamp kStart = 1'800'000'000;

// The second argument of Add is the local clock. With the newest post at +60, a slack of 120 s
// would give -60, so the start is used; at +500 it gives +380.
TEST(DeliveredPosts, ResumesFromTheNewestMinusTheSlackNeverBeforeTheStart) {
  DeliveredPosts d(kStart);
  EXPECT_EQ(d.ResumeSince(), kStart) << "nothing delivered yet";
  EXPECT_TRUE(d.Add(Post("a", kStart + 60), kStart + 60));
  EXPECT_EQ(d.ResumeSince(), kStart) << "the slack would reach back before the start";
  EXPECT_TRUE(d.Add(Post("b", kStart + 500), kStart + 500));
  EXPECT_EQ(d.ResumeSince(), kStart + 500 - 120);
  EXPECT_TRUE(d.Add(Post("late", kStart + 400), kStart + 600)) << "an older post arriving late is new";
  EXPECT_EQ(d.ResumeSince(), kStart + 380) << "and does not move the window back";
}

TEST(DeliveredPosts, EachIdOnceAndOnlyTheWindowIsRemembered) {
  DeliveredPosts d(kStart);
  EXPECT_TRUE(d.Add(Post("a", kStart), kStart));
  EXPECT_TRUE(d.Add(Post("b", kStart + 100), kStart + 100));
  EXPECT_FALSE(d.Add(Post("a", kStart), kStart + 100)) << "delivered before";
  EXPECT_TRUE(d.Delivered("a"));
  EXPECT_EQ(d.Remembered(), 2u);

  // A post 300 s later moves the window to +180: both earlier ids drop out.
  EXPECT_TRUE(d.Add(Post("c", kStart + 300), kStart + 300));
  EXPECT_FALSE(d.Delivered("a"));
  EXPECT_FALSE(d.Delivered("b"));
  EXPECT_TRUE(d.Delivered("c"));
  EXPECT_EQ(d.Remembered(), 1u);

  // A long watch keeps only the posts of the last two minutes.
  for (int i = 1; i <= 10'000; i++) d.Add(Post("p" + std::to_string(i), kStart + 300 + i), kStart + 300 + i);
  // The newest post is at +10300, so the window starts at +10180. Both ends count, and one post
  // per second makes 121.
  EXPECT_EQ(d.Remembered(), 121u);
}

TEST(DeliveredPosts, AClockAheadDoesNotMoveTheWindowPastWhatFollows) {
  DeliveredPosts d(kStart);
  EXPECT_TRUE(d.Add(Post("future", kStart + 3600), kStart + 10));
  EXPECT_EQ(d.ResumeSince(), kStart) << "counted at the local time it was delivered";
  EXPECT_TRUE(d.Delivered("future"));
  EXPECT_TRUE(d.Add(Post("now", kStart + 200), kStart + 200));
  EXPECT_EQ(d.ResumeSince(), kStart + 80);
  // For the window the post counted as +10, but its own time of +3600 decides how long its id is
  // kept; +10 would already lie before +80.
  EXPECT_TRUE(d.Delivered("future")) << "kept while it is inside the window";
}

// The factor is 0.8 + 0.4 * random. The cap applies before the spread, as 30 s * 0.8 gives 24 s,
// and again after it, as 30 s * 1.2 is cut back to 30 s.
TEST(ReconnectWaits, DoubleFromTheFirstUpToTheCapWithAFifthOfSpread) {
  struct Case {
    const char* name;
    double random;
    std::vector<std::chrono::milliseconds> want;
  } cases[] = {
      {"middle", 0.5, {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}},
      {"low end", 0.0, {800ms, 1600ms, 3200ms, 6400ms, 12800ms, 24s, 24s}},
      {"high end, cut at the cap", 0.999999, {1200ms, 2400ms, 4800ms, 9600ms, 19200ms, 30s, 30s}},
  };
  for (const auto& c : cases) {
    ReconnectWaits w(1s, 30s, [&] { return c.random; });
    std::vector<std::chrono::milliseconds> got;
    for (size_t i = 0; i < c.want.size(); i++) got.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(w.Next()));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ReconnectWaits, RoundedToATenthAndBackToTheFirstAfterReset) {
  double r = 0.3;  // 0.92 of each wait
  ReconnectWaits w(1s, 30s, [&] { return r; });
  EXPECT_EQ(w.Next(), 900ms);
  EXPECT_EQ(w.Next(), 1800ms);
  // Rounding touches only the result, not the doubling: 4 s * 0.92 is 3.68 s and gives 3.7 s,
  // whereas doubling the rounded 1.8 s would give 3.6 s.
  EXPECT_EQ(w.Next(), 3700ms);
  w.Reset();
  EXPECT_EQ(w.Next(), 900ms);

  // Waits far too short to show still take a tenth of a second.
  ReconnectWaits tiny(1ms, 30s, [] { return 0.0; });
  EXPECT_EQ(tiny.Next(), 100ms);

  // The system's random source stays within the spread.
  ReconnectWaits real(1s, 30s);
  for (int i = 0; i < 100; i++) {
    // Without the reset the wait would double and leave the range checked below.
    real.Reset();
    auto first = real.Next();
    EXPECT_GE(first, 800ms);
    EXPECT_LE(first, 1200ms);
  }
}

}  // namespace
