#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/io_context.hpp>

#include "base/context.hpp"
#include "cli/signal_cancel.hpp"

namespace {

using quorvell::cli::SignalCancel;

bool defaultAction(int sig) {
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return now.sa_handler == SIG_DFL;
}

// A signal is taken in by the io_context in one step and handed to its
// handler in a later one; a second Ctrl+C while the watch closes can fall
// between the two just when the watch releases its signals. Running the loop
// one handler at a time puts release() at each point of that path in turn.
// Whatever the point, nothing may be left waiting afterwards, or run() never
// returns and the process hangs after its work is done.
TEST(SignalCancel, ReleaseLeavesNothingWaitingWhereverASignalIsOnItsWay) {
  for (int steps = 0;; steps++) {
    ASSERT_LT(steps, 50) << "the signal never reached its handler";
    boost::asio::io_context io;
    base::Context ctx = base::Context().WithCancel();
    SignalCancel signals(io.get_executor(), ctx);
    ASSERT_FALSE(defaultAction(SIGTERM));
    ASSERT_EQ(raise(SIGTERM), 0);
    for (int i = 0; i < steps; i++) io.poll_one();
    const bool handled = ctx.done();

    signals.release();
    EXPECT_TRUE(defaultAction(SIGINT));
    EXPECT_TRUE(defaultAction(SIGTERM));
    io.poll();
    EXPECT_TRUE(io.stopped()) << "still waiting after release, " << steps << " steps after the signal";
    if (handled) break;
  }
}

// Signals that come while it is armed only cancel the context, however many.
TEST(SignalCancel, EverySignalWhileArmedOnlyCancels) {
  boost::asio::io_context io;
  base::Context ctx = base::Context().WithCancel();
  SignalCancel signals(io.get_executor(), ctx);
  for (int sig : {SIGINT, SIGTERM, SIGINT}) {
    ASSERT_EQ(raise(sig), 0);
    io.poll();
    EXPECT_TRUE(ctx.done());
    EXPECT_FALSE(io.stopped()) << "no longer waiting for the next signal";
  }
  signals.release();
  io.poll();
  EXPECT_TRUE(io.stopped());
}

}  // namespace
