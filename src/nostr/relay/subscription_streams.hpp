#pragma once

// Small single-thread queues between a relay session's reader and the
// consumers of a subscription. Everything runs on the session's io thread;
// nothing here is locked. Every wait supports per-operation cancellation, so
// it can be raced with the awaitable operators; a wait that loses such a race
// takes nothing.

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nostr/event/event.hpp"

namespace nostr {

class Subscription;

// Wakes every task waiting on it.
class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void notify() {
    for (auto* t : waiters_) t->cancel();
  }
  // Returns on notify(), at the deadline, or when the wait is cancelled; the
  // result is false only in the last case.
  boost::asio::awaitable<bool> wait() { return wait(std::chrono::steady_clock::time_point::max()); }
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::time_point deadline) {
    namespace asio = boost::asio;
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    auto it = waiters_.insert(waiters_.end(), &t);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    waiters_.erase(it);
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
  }

 private:
  std::list<boost::asio::steady_timer*> waiters_;
};

// Fires once and stays fired: the end-of-stored-events mark. Only its
// subscription fires it.
class Latch {
 public:
  bool fired() const { return fired_; }
  boost::asio::awaitable<void> wait() {
    while (!fired_) {
      bool woken = co_await waker_.wait();
      if (!woken) co_return;
    }
  }

 private:
  friend class Subscription;
  void fire() {
    if (fired_) return;
    fired_ = true;
    waker_.notify();
  }

  bool fired_ = false;
  Waker waker_;
};

// One slot of text: the reason of a relay's CLOSED. Only its subscription
// puts one in.
class ReasonSlot {
 public:
  const std::optional<std::string>& peek() const { return value_; }
  // Waits until a reason is there and returns it (it stays readable by peek).
  boost::asio::awaitable<std::optional<std::string>> receive() {
    while (!value_) {
      bool woken = co_await waker_.wait();
      if (!woken) co_return std::nullopt;
    }
    co_return value_;
  }

 private:
  friend class Subscription;
  // Keeps the first reason; a later one is dropped.
  void put(std::string reason) {
    if (value_) return;
    value_ = std::move(reason);
    waker_.notify();
  }

  std::optional<std::string> value_;
  Waker waker_;
};

// The delivered events of one subscription, in arrival order, for one
// consumer. The sender (the subscription) never waits; once kRoom events wait
// untaken, the session's reader waits for room before it reads on. Events
// that arrived before the end of stored events are counted until taken, so
// the end mark can wait for them.
class EventStream {
 public:
  static constexpr size_t kRoom = 256;

  // The next event, or nothing once the stream is closed and empty (or the
  // wait lost a race).
  boost::asio::awaitable<std::optional<Event>> receive() {
    while (true) {
      if (!queue_.empty()) {
        auto [ev, stored] = std::move(queue_.front());
        queue_.pop_front();
        if (queue_.size() + 1 == kRoom) room_.notify();
        if (stored && --storedPending_ == 0 && onStoredDrained_) onStoredDrained_(true);
        co_return std::move(ev);
      }
      if (closed_) co_return std::nullopt;
      bool woken = co_await waker_.wait();
      if (!woken) co_return std::nullopt;
    }
  }
  // Waits until receive() would return at once: an event is there or the
  // stream has ended. It takes nothing, so it can lose a race to a wait
  // that its own taking would end, such as the end mark's.
  boost::asio::awaitable<void> ready() {
    while (queue_.empty() && !closed_) {
      bool woken = co_await waker_.wait();
      if (!woken) co_return;
    }
  }
  bool closed() const { return closed_; }
  size_t pending() const { return queue_.size(); }
  bool full() const { return queue_.size() >= kRoom; }
  // Returns once the stream has room or is closed (or the wait lost a race).
  boost::asio::awaitable<void> waitForRoom() {
    while (full() && !closed_) {
      bool woken = co_await room_.wait();
      if (!woken) co_return;
    }
  }

 private:
  friend class Subscription;
  void push(Event ev, bool stored) {
    if (closed_) return;
    if (stored) storedPending_++;
    queue_.emplace_back(std::move(ev), stored);
    waker_.notify();
  }
  size_t storedPending() const { return storedPending_; }
  // Told when no stored event is left: true when the last one was taken,
  // false when the stream was closed over them.
  void onStoredDrained(std::function<void(bool taken)> f) { onStoredDrained_ = std::move(f); }
  // Abandons what was not taken and ends the stream.
  void close() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    bool hadStored = storedPending_ > 0;
    storedPending_ = 0;
    if (hadStored && onStoredDrained_) onStoredDrained_(false);
    waker_.notify();
    room_.notify();
  }
  // Ends the stream after what it holds: the consumer still takes every
  // event that arrived before the end, then sees the end.
  void finish() {
    if (closed_) return;
    closed_ = true;
    waker_.notify();
    room_.notify();
  }

  std::deque<std::pair<Event, bool>> queue_;
  size_t storedPending_ = 0;
  bool closed_ = false;
  std::function<void(bool)> onStoredDrained_;
  Waker waker_;
  Waker room_;
};

}  // namespace nostr
