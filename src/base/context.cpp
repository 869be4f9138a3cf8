/*
 * Keeps a tree of cancellation states behind the Context handles. A child owns its parent through
 * a shared pointer, while the parent lists its children by raw pointer, so a registered child has
 * to leave that list before it dies. Cancel calls and expired deadline timers both end in fire,
 * which records the error once, wakes the coroutines suspended in wait and passes the error and
 * cause down to the children.
 */
#include "base/context.hpp"

#include <list>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace base {

const Error& Canceled() {
  static const Error e("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct Context::State {
  std::shared_ptr<State> parent;
  std::list<State*> children;
  // Valid only while registered is true; list iterators survive the removal of siblings.
  std::list<State*>::iterator inParent;
  bool registered = false;

  bool fired = false;
  Error err;
  std::optional<Error> cause;
  std::optional<Clock::time_point> deadline;
  std::unique_ptr<asio::steady_timer> timer;
  std::list<asio::steady_timer*> waiters;

  ~State() {
    unregister();
    // A still-registered child can only exist while it holds us, so none is left here.
  }

  void unregister() {
    if (registered && parent) parent->children.erase(inParent);
    registered = false;
  }

  void fire(const Error& e, const std::optional<Error>& c) {
    if (fired) return;
    fired = true;
    err = e;
    cause = c ? c : std::optional<Error>(e);
    unregister();
    if (timer) timer->cancel();
    for (auto* w : waiters) w->cancel();
    std::vector<State*> kids(children.begin(), children.end());
    // Clearing the list invalidates the iterators the children hold, so registered is reset before
    // each child fires; otherwise its unregister would erase through a dead iterator.
    children.clear();
    for (auto* k : kids) {
      k->registered = false;
      k->fire(err, cause);
    }
  }
};

namespace {

std::shared_ptr<Context::State> derive(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  if (!parent) return s;
  s->parent = parent;
  s->deadline = parent->deadline;
  if (parent->fired) {
    // A child of a fired context starts out fired and is never put on the parent's list.
    s->fire(parent->err, parent->cause);
  } else {
    s->inParent = parent->children.insert(parent->children.end(), s.get());
    s->registered = true;
  }
  return s;
}

}  // namespace

Context Context::WithCancel() const { return Context(derive(s_)); }

Context Context::WithDeadline(const asio::any_io_executor& ex, Clock::time_point when,
                              std::optional<Error> cause) const {
  auto s = derive(s_);
  if (s->fired) return Context(s);
  if (s->deadline && *s->deadline <= when) return Context(s);  // the parent's comes first
  s->deadline = when;
  if (when <= Clock::now()) {
    s->fire(DeadlineExceeded(), cause);
    return Context(s);
  }
  s->timer = std::make_unique<asio::steady_timer>(ex, when);
  // The state owns the timer, so a shared pointer in the handler would keep the state alive until
  // the deadline even after the last handle is gone.
  std::weak_ptr<State> weak = s;
  s->timer->async_wait([weak, cause = std::move(cause)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto st = weak.lock()) st->fire(DeadlineExceeded(), cause);
  });
  return Context(s);
}

Context Context::WithTimeout(const asio::any_io_executor& ex, Clock::duration d,
                             std::optional<Error> cause) const {
  return WithDeadline(ex, Clock::now() + d, std::move(cause));
}

void Context::cancel(std::optional<Error> cause) const {
  if (s_) s_->fire(Canceled(), cause);
}

bool Context::done() const { return s_ && s_->fired; }

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  return s_->err;
}

std::optional<Error> Context::cause() const {
  if (!done()) return std::nullopt;
  return s_->cause;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

asio::awaitable<void> Context::wait() const {
  auto s = s_;  // keeps the state alive while we wait
  auto ex = co_await asio::this_coro::executor;
  while (!s || !s->fired) {
    // This timer is not meant to expire; it only gives fire something to cancel.
    asio::steady_timer t(ex, Clock::time_point::max());
    std::list<asio::steady_timer*>::iterator it;
    if (s) it = s->waiters.insert(s->waiters.end(), &t);
    // as_tuple returns the cancellation error instead of throwing it, so the erase below still
    // runs before t is destroyed.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (s) s->waiters.erase(it);
    // Without this check, a cancelled wait on a context that has not fired would go round the loop
    // again.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace base
