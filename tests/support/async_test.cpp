/*
 * Drives a coroutine on the calling thread by stepping an io_context one handler at a time, so the
 * limit is checked between steps.
 */
#include "support/async_test.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace qvtest {

void RunAsync(std::function<asio::awaitable<void>()> body, std::chrono::steady_clock::duration limit) {
  asio::io_context ioc;
  bool done = false;
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    done = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ADD_FAILURE() << "exception escaped the test body: " << ex.what();
    }
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // A result of 0 means the deadline passed or no work is left. Only the latter stops the
    // context, and without the break the loop would then spin until the deadline.
    if (ioc.run_one_until(deadline) == 0 && ioc.stopped()) break;
  }
  if (!done) ADD_FAILURE() << "test body did not finish within its limit";
  // Let cancelled operations of finished objects complete before teardown.
  ioc.restart();
  ioc.poll();
}

asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple returns a cancelled wait as an error code, dropped here, instead of throwing.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace qvtest
