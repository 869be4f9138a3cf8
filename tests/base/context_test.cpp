/*
 * Checks how cancellation, deadlines and causes travel through a tree of contexts, and how
 * coroutines wait on them. The first tests are synchronous and look at state right after a cancel.
 * Those with timers or waiters run inside RunAsync, because a deadline or a wake-up needs a
 * running executor.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.hpp"
#include "support/async_test.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::Context;
using base::Error;
using namespace std::chrono_literals;

TEST(Context, BackgroundNeverFires) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.cause());
  EXPECT_FALSE(bg.deadline());
  // Cancelling the background context has no effect; otherwise one caller could fire a context
  // that everyone shares.
  bg.cancel(Error("ignored"));
  EXPECT_FALSE(bg.done());
  EXPECT_TRUE(bg.IsBackground());
  EXPECT_TRUE(Context::Background().IsBackground());
}

TEST(Context, OnlyTheBackgroundItselfIsBackground) {
  // Callers skip waiting on a background context, so a child that can fire
  // must never claim to be one.
  boost::asio::io_context io;
  Context bg;
  for (const Context& c : {bg.WithCancel(), bg.WithTimeout(io.get_executor(), 1h),
                           bg.WithDeadline(io.get_executor(), Context::Clock::now() + 1h)}) {
    EXPECT_FALSE(c.IsBackground());
  }
}

TEST(Context, CancelCarriesCauseDownwardOnly) {
  Context parent = Context().WithCancel();
  Context child = parent.WithCancel();
  Context sibling = parent.WithCancel();

  sibling.cancel();
  EXPECT_TRUE(sibling.done());
  // Without an explicit cause, the cause reads the same as the generic error.
  EXPECT_EQ(sibling.cause()->message(), "context canceled");
  EXPECT_FALSE(parent.done()) << "a child must not fire its parent";

  // The first cancel fixes the cause for the whole subtree. The error stays the generic "context
  // canceled", so callers can test the kind with err and report the reason with cause.
  parent.cancel(Error("Close() called"));
  parent.cancel(Error("second cause is ignored"));
  ASSERT_TRUE(child.done());
  EXPECT_EQ(child.err()->message(), "context canceled");
  EXPECT_EQ(child.cause()->message(), "Close() called");
  EXPECT_EQ(parent.cause()->message(), "Close() called");

  Context late = parent.WithCancel();
  EXPECT_TRUE(late.done()) << "a child of a fired context starts fired";
  EXPECT_EQ(late.cause()->message(), "Close() called");
}

TEST(Context, ReleasedChildrenDoNotOutliveTheirRegistration) {
  // Under ASan, a parent touching a released child on firing is a use after free.
  Context parent = Context().WithCancel();
  for (int i = 0; i < 1000; i++) {
    Context child = parent.WithCancel();
    // Half the children are cancelled before they go out of scope and half are simply dropped, so
    // both ways of leaving the parent are covered.
    if (i % 2) child.cancel();
  }
  // One child is still registered after all those removals, which shows that the parent kept the
  // right entry.
  Context kept = parent.WithCancel();
  parent.cancel();
  EXPECT_TRUE(kept.done());
}

TEST(Context, DeadlineFiresWithItsCause) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Context parent = Context().WithCancel();
    Context ctx = parent.WithTimeout(ex, 20ms, Error("QuerySync() took too long"));
    EXPECT_TRUE(ctx.deadline().has_value());
    // Returns only once the 20 ms timer has fired, so the checks after it need no sleep of their
    // own.
    co_await ctx.wait();
    EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
    EXPECT_EQ(ctx.cause()->message(), "QuerySync() took too long");
    EXPECT_FALSE(parent.done());
  });
}

TEST(Context, EarlierParentDeadlineStays) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Context parent = Context().WithTimeout(ex, 20ms, Error("parent"));
    // The child asks for an hour but takes the parent's 20 ms deadline. It also ends with the
    // parent's cause, since its own limit never comes into play.
    Context child = parent.WithTimeout(ex, 1h, Error("child"));
    EXPECT_EQ(child.deadline(), parent.deadline());
    co_await child.wait();
    EXPECT_EQ(child.err()->message(), "context deadline exceeded");
    EXPECT_EQ(child.cause()->message(), "parent");

    // A negative timeout is already over, so the context is fired on creation, before the executor
    // gets a turn.
    Context past = Context().WithTimeout(ex, -1s, Error("already late"));
    EXPECT_TRUE(past.done());
    EXPECT_EQ(past.cause()->message(), "already late");
  });
}

TEST(Context, WaitWakesEveryWaiterOnCancel) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Context ctx = Context().WithCancel();
    int woken = 0;
    for (int i = 0; i < 3; i++)
      asio::co_spawn(ex, [ctx, &woken]() -> asio::awaitable<void> {
        // The context is captured by value, so each waiter holds its own handle. The counter is
        // captured by reference and has to outlive the waiters, which the loop below sees to by
        // waiting for them.
        co_await ctx.wait();
        woken++;
      }, asio::detached);
    // Gives the three coroutines time to start and suspend; cancelling earlier would only test
    // waiting on a context that has already fired.
    asio::steady_timer t(ex, 1ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(woken, 0);
    ctx.cancel();
    co_await ctx.wait();  // returns at once once fired
    // Gives the waiters up to ten turns of the executor to resume. The bound turns a lost wake-up
    // into a failed check instead of a hang.
    for (int i = 0; i < 10 && woken < 3; i++) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(woken, 3);
  });
}

TEST(Context, WaitCanLoseARace) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Context ctx = Context().WithCancel();
    asio::steady_timer t(ex, 1ms);
    // The operator cancels the losing side and waits for it to finish, so wait has to end when
    // cancelled or this line would hang. as_tuple hands the timer's error code back as a value
    // instead of throwing it. Index 0 is the timer, and losing the race must not fire the context.
    auto r = co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.wait());
    EXPECT_EQ(r.index(), 0u);
    EXPECT_FALSE(ctx.done());
    // The background context can be raced too, and never wins.
    asio::steady_timer t2(ex, 1ms);
    // Nothing can fire the background context, so cancellation by the operator is the only way
    // this wait ends.
    auto r2 = co_await (t2.async_wait(asio::as_tuple(asio::use_awaitable)) || Context().wait());
    EXPECT_EQ(r2.index(), 0u);
  });
}

}  // namespace
