#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qvtest {

// Runs body on a fresh io_context (one thread, like the program) until it
// completes. A body still running after `limit` fails the test instead of
// hanging it; an exception escaping the body fails it too.
void RunAsync(std::function<boost::asio::awaitable<void>()> body,
              std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

// Sleeps on the io thread; only for deliberately letting time pass in tests
// of deadlines, never to wait for something to happen.
boost::asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d);

}  // namespace qvtest

// ASSERT_* for coroutines: record the failure and leave the coroutine.
#define CO_ASSERT_TRUE(cond)                          \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "assertion failed: " #cond;    \
      co_return;                                      \
    }                                                 \
  } while (0)
