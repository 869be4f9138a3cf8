#pragma once

#include <chrono>
#include <functional>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qvtest {

// Wakes every task waiting for a condition on the same io thread.
class Notifier {
 public:
  void notify() {
    for (auto* t : waiters_) t->cancel();
  }

  // Waits until pred() holds or the timeout passes; returns pred().
  boost::asio::awaitable<bool> until(std::function<bool()> pred, std::chrono::steady_clock::duration timeout) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      asio::steady_timer t(ex, deadline);
      auto it = waiters_.insert(waiters_.end(), &t);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      waiters_.erase(it);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return pred();
    }
    co_return true;
  }

 private:
  std::list<boost::asio::steady_timer*> waiters_;
};

}  // namespace qvtest
