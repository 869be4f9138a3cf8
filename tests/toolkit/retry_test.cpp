#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/async_test.hpp"
#include "toolkit/relay/retry.hpp"

namespace {

namespace asio = boost::asio;
using base::Context;
using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(Backoff, DoublesAndSaturatesAtTheCap) {
  // A row expects base times 2 to the power i, limited to 60 s. For 2 s and i = 4 that is 2 * 16 =
  // 32 s; i = 5 would give 64 s and is cut to 60 s.
  struct Case {
    nanoseconds base;
    // Counts from 0 and may go far beyond 63, where a plain 64-bit shift is undefined. For 1 ns, i
    // = 35 gives 34359738368 ns, about 34 s and under the cap, while i = 36 gives about 69 s and
    // is cut.
    int64_t i;
    nanoseconds want;
  } cases[] = {
      {2s, 0, 2s},
      {2s, 1, 4s},
      {2s, 4, 32s},
      {2s, 5, 60s},
      {2s, 8, 60s},
      {90s, 0, 60s},
      // Doubling a tiny delay enough times overflows 64 bits unless it saturates.
      {1ns, 35, 34359738368ns},
      {1ns, 36, 60s},
      {1ns, 62, 60s},
      {1ns, 63, 60s},
      {1ns, 64, 60s},
      {2s, 1000, 60s},
      {2s, std::numeric_limits<int64_t>::max(), 60s},
      {nanoseconds(std::numeric_limits<int64_t>::max()), 0, 60s},
      {nanoseconds(std::numeric_limits<int64_t>::max()), 3, 60s},
      // A negative base delay counts as none, however far it is doubled.
      {-5s, 0, 0s},
      {-1ns, 63, 0s},
      {nanoseconds(std::numeric_limits<int64_t>::min()), 1, 0s},
      {0s, 40, 0s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(toolkit::Backoff(c.base, c.i), c.want) << "base " << c.base.count() << "ns, i " << c.i;
}

TEST(Backoff, TheScheduleOfTenAttempts) {
  std::vector<int64_t> waits;
  // Ten attempts have nine waits between them. The delay doubles from 2 s to 32 s, the next step
  // of 64 s is cut to 60 s, and it stays there: 302 s in all.
  for (int i = 0; i < 9; i++) waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(toolkit::Backoff(2s, i)).count());
  EXPECT_EQ(waits, (std::vector<int64_t>{2, 4, 8, 16, 32, 60, 60, 60, 60}));
}

// An operation that records when it was called and fails until its
// `succeedOn`-th call (never when 0).
struct Probe {
  int succeedOn = 0;
  std::vector<Clock::time_point> calls;

  toolkit::RetryOperation op() {
    // The lambda keeps a pointer to the Probe, so the Probe must outlive the calls. The captures
    // live in the lambda object and not in the coroutine frame, so the operation too has to stay
    // alive until an awaited call is done.
    return [this](Context ctx) -> asio::awaitable<Result<void>> {
      calls.push_back(Clock::now());
      // The call has been recorded already, so the size is its number counted from 1, and a
      // succeedOn of 0 matches no call.
      if (static_cast<int>(calls.size()) == succeedOn) co_return Result<void>();
      // The number in the text shows whose error Do reports: "boom 4" comes from the fourth call.
      co_return base::Fail("boom " + std::to_string(calls.size()));
    };
  }
};

// Outside the coroutines: g++ 12 mishandles braced initialisers inside them.
Error fatalError(Error inner, bool wrapped) {
  Error fatal = toolkit::FatalError{std::move(inner)};
  // When wrapped, the fatal error sits one level down, so it has to be looked for along the chain
  // and not just at the outermost error.
  return wrapped ? base::Wrap("dialling", fatal) : fatal;
}

TEST(Do, AttemptsAndResults) {
  // The rows without attempts set succeedOn to 1, so a single stray call would turn the expected
  // failure into a success.
  struct Case {
    const char* name;
    int attempts;
    int succeedOn;
    int wantCalls;
    std::string want;  // "" for success
  } cases[] = {
      {"success at once", 3, 1, 1, ""},
      {"success on the last attempt", 3, 3, 3, ""},
      {"one attempt, failing", 1, 0, 1, "failed after 1 attempts: boom 1"},
      {"all fail: the last error", 4, 0, 4, "failed after 4 attempts: boom 4"},
      {"zero attempts: no call, no empty cause", 0, 1, 0, "failed after 0 attempts"},
      {"negative attempts count as none", -3, 1, 0, "failed after 0 attempts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      Probe p;
      p.succeedOn = c.succeedOn;
      auto r = co_await toolkit::Do(Context(), c.attempts, 1ms, p.op());
      EXPECT_EQ(static_cast<int>(p.calls.size()), c.wantCalls);
      if (c.want.empty()) {
        EXPECT_TRUE(r) << r.error().message();
      } else {
        CO_ASSERT_TRUE(!r);
        EXPECT_EQ(r.error().message(), c.want);
      }
    });
  }
}

TEST(Do, WaitsTheBackoffBetweenAttemptsAndNotAfterTheLast) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    Probe p;
    // Four attempts have three gaps, at least 20 + 40 + 80 = 140 ms together. Just the lower
    // bounds are tested, because a busy machine can stretch a wait.
    const nanoseconds base = 20ms;
    auto r = co_await toolkit::Do(Context(), 4, base, p.op());
    CO_ASSERT_TRUE(!r);
    CO_ASSERT_TRUE(p.calls.size() == 4);
    // Timers never fire early, so each gap is at least its delay: 20, 40, 80 ms.
    for (size_t i = 1; i < p.calls.size(); i++)
      EXPECT_GE(p.calls[i] - p.calls[i - 1], toolkit::Backoff(base, static_cast<int64_t>(i - 1))) << "gap " << i;
  });
}

TEST(Do, NoWaitFollowsTheLastAttempt) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    Probe p;
    // An hour-long wait after the only attempt would outlast the test's limit.
    auto r = co_await toolkit::Do(Context(), 1, 1h, p.op());
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(), "failed after 1 attempts: boom 1");
  });
}

TEST(Do, NegativeBaseDelayRetriesWithoutWaiting) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    Probe p;
    p.succeedOn = 3;
    // Three attempts need two waits, and a negative base makes both of them zero.
    auto r = co_await toolkit::Do(Context(), 3, -1h, p.op());
    EXPECT_TRUE(r);
    EXPECT_EQ(p.calls.size(), 3u);
  });
}

TEST(Do, CancelledBeforeTheFirstAttempt) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    Probe p;
    Context ctx = Context().WithCancel();
    // Cancelling ahead of Do shows that the context is looked at before the first call; the
    // message then lacks "during backoff".
    ctx.cancel();
    auto r = co_await toolkit::Do(ctx, 3, 1ms, p.op());
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(), "retry cancelled: context canceled");
    EXPECT_TRUE(p.calls.empty());
  });
}

TEST(Do, CancelledDuringAWaitEndsAtOnce) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Probe p;
    // A deadline, then a plain cancel: either ends the hour-long wait.
    Context deadline = Context().WithTimeout(ex, 50ms);
    auto r = co_await toolkit::Do(deadline, 5, 1h, p.op());
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(), "retry cancelled during backoff: context deadline exceeded");
    // The deadline passes in the first wait, so none of the four remaining attempts starts.
    EXPECT_EQ(p.calls.size(), 1u);

    int calls = 0;
    // The posted handler holds a copy of this context, and cancelling that copy has to reach the
    // one given to Do.
    Context cancel = Context().WithCancel();
    toolkit::RetryOperation cancelsLater = [&](Context) -> asio::awaitable<Result<void>> {
      calls++;
      // Runs once Do is suspended in its wait.
      asio::post(ex, [cancel] { cancel.cancel(); });
      co_return base::Fail("boom");
    };
    r = co_await toolkit::Do(cancel, 5, 1h, cancelsLater);
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(), "retry cancelled during backoff: context canceled");
    EXPECT_EQ(calls, 1);
  });
}

TEST(Do, AFatalErrorStopsRetryingAndComesBackUnwrapped) {
  // Whether or not the operation adds its own layer, the caller gets the inner error: "dialling"
  // disappears together with the fatal marker.
  struct Case {
    const char* name;
    bool wrapped;
  } cases[] = {{"returned as it is", false}, {"wrapped by the operation", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      int calls = 0;
      // Two levels deep, to check that the inner error keeps its own chain once the marker has
      // been taken off.
      Error inner = base::Wrap("handshake", Error("401 unauthorized"));
      toolkit::RetryOperation op = [&](Context) -> asio::awaitable<Result<void>> {
        calls++;
        co_return base::Fail(fatalError(inner, c.wrapped));
      };
      // Five attempts with an hour between them are on offer, but the first fatal failure must end
      // the run without a wait.
      auto r = co_await toolkit::Do(Context(), 5, 1h, op);
      EXPECT_EQ(calls, 1);
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().message(), "handshake: 401 unauthorized");
      EXPECT_FALSE(toolkit::FindFatal(r.error())) << "the inner error, not the FatalError";
      CO_ASSERT_TRUE(r.error().unwrap() != nullptr);
      EXPECT_EQ(r.error().unwrap()->message(), "401 unauthorized");
    });
  }
}

// FatalError adds no words of its own: wrapped with "saving" it reads "saving: disk full", as a
// plain error would. FindFatal tells the two apart, looking through the wrapper and finding
// nothing in an unmarked Error with the same text.
TEST(FatalError, ReadsAndUnwrapsAsItsError) {
  Error inner("disk full");
  toolkit::FatalError f{inner};
  EXPECT_EQ(f.Error(), "disk full");
  EXPECT_EQ(f.Unwrap().message(), "disk full");
  Error asError = f;
  EXPECT_EQ(asError.message(), "disk full");
  EXPECT_EQ(base::Wrap("saving", asError).message(), "saving: disk full");
  auto found = toolkit::FindFatal(base::Wrap("saving", asError));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Err.message(), "disk full");
  EXPECT_FALSE(toolkit::FindFatal(Error("disk full")));
}

}  // namespace
