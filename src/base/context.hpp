#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace base {

// The two errors a fired context reports through err().
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// A cancellation signal with a cause and an optional deadline. A Context is a
// cheap handle; copies share one signal. Derived contexts fire when their
// parent fires, and unregister from it when their last handle is released.
// All contexts of a tree live on one io thread: nothing here is locked.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never fires, has no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // A child that fires when cancel() is called on it or when this fires.
  Context WithCancel() const;
  // A child that also fires at `when` with DeadlineExceeded and the given
  // cause. A parent deadline that comes earlier stays in force.
  Context WithDeadline(const boost::asio::any_io_executor& ex, Clock::time_point when, std::optional<Error> cause) const;
  Context WithDeadline(const boost::asio::any_io_executor& ex, Clock::time_point when) const {
    return WithDeadline(ex, when, std::optional<Error>());
  }
  Context WithTimeout(const boost::asio::any_io_executor& ex, Clock::duration d, std::optional<Error> cause) const;
  Context WithTimeout(const boost::asio::any_io_executor& ex, Clock::duration d) const {
    return WithTimeout(ex, d, std::optional<Error>());
  }

  // Fires this context (and its children) with Canceled; the cause defaults to
  // that error. A second call, or a call on the background context, does nothing.
  void cancel(std::optional<Error> cause) const;
  void cancel() const { cancel(std::optional<Error>()); }

  bool done() const;
  // True for the background context itself, which can never fire.
  bool IsBackground() const { return !s_; }
  // Canceled or DeadlineExceeded once fired, otherwise nothing.
  std::optional<Error> err() const;
  // The cause given when it fired (falls back to err()), otherwise nothing.
  std::optional<Error> cause() const;
  // The earliest deadline on the path to the root, if any.
  std::optional<Clock::time_point> deadline() const;

  // Completes once the context has fired. Supports per-operation cancellation,
  // so it can be raced with other operations through the awaitable operators.
  boost::asio::awaitable<void> wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace base
