#include "roundtable/watch.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/duration.hpp"
#include "nostr/relay/relay.hpp"
#include "roundtable/records.hpp"
#include "roundtable/watch_state.hpp"
#include "roundtable/zoned_time.hpp"
#include "toolkit/log/logger.hpp"

namespace quorvell {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::Result;
using nostr::Event;
using Clock = std::chrono::steady_clock;

namespace {

using namespace std::chrono_literals;

// How long a relay that wants NIP-42 is given to send its challenge after
// connecting.
constexpr auto kChallengeWait = 500ms;
// How long a subscription's stored posts may take; a relay that sends no
// EOSE by then has sent what it will.
constexpr auto kStoredWait = 7s;
// Pages asked for at most when a relay caps what a subscription returns.
constexpr int kMaxPages = 100;
constexpr std::string_view kAuthRequired = "auth-required:";
// CLOSED reasons that say the subscription will not be served, however often
// it is asked for.
constexpr std::string_view kFinalReasons[] = {"blocked:", "restricted:", "invalid:", "unsupported:"};
// How a failed AUTH reads when the relay itself refused it.
constexpr std::string_view kAuthRefused = "NIP-42 auth: msg: ";

nostr::Filter sessionFilter(const std::string& sessionAddress, nostr::Timestamp since) {
  nostr::Filter f;
  f.Kinds = std::vector<int64_t>{kRoundtableKind};
  f.Tags["a"] = std::vector<std::string>{sessionAddress};
  f.Since = since;
  return f;
}

// g++ 12 does not compile a braced list as the argument of an awaited call,
// so the list is made here.
nostr::Filters oneFilter(nostr::Filter f) {
  nostr::Filters filters;
  filters.push_back(std::move(f));
  return filters;
}

bool isFinal(std::string_view reason) {
  return std::any_of(std::begin(kFinalReasons), std::end(kFinalReasons),
                     [&](std::string_view prefix) { return reason.starts_with(prefix); });
}

bool byTime(const Event& a, const Event& b) { return std::tie(a.CreatedAt, a.ID) < std::tie(b.CreatedAt, b.ID); }

// Whether the relay has sent a challenge, waiting for one at most
// kChallengeWait (less when ctx fires or the session ends).
asio::awaitable<bool> challengeSent(base::Context ctx, const nostr::Relay& relay) {
  if (relay.Challenge()) co_return true;
  auto ex = co_await asio::this_coro::executor;
  base::Context bounded = ctx.WithTimeout(ex, kChallengeWait);
  base::Context arrived = relay.ChallengeArrived();
  base::Context session = relay.Context();
  co_await (arrived.wait() || bounded.wait() || session.wait());
  co_return relay.Challenge().has_value();
}

// How one connection's part of the watch ended.
struct Canceled {};
struct Lost {  // worth another connection
  base::Error cause;
};
struct Ended {  // the watch is over
  base::Error err;
};
using RoundEnd = std::variant<Canceled, Lost, Ended>;

// How following one subscription ended.
struct StreamEnded {};
struct ClosedByRelay {
  std::string reason;
};
using FollowEnd = std::variant<Canceled, StreamEnded, ClosedByRelay>;

// One Watch call: the connection rounds, the waits between them, and what
// was delivered across all of them.
class Watcher {
 public:
  Watcher(base::Context ctx, Client& client, std::string sessionAddress, WatchCallback onEvent, WatchOptions opts,
          nostr::Timestamp firstSince)
      : ctx_(std::move(ctx)),
        client_(client),
        address_(std::move(sessionAddress)),
        onEvent_(std::move(onEvent)),
        opts_(opts),
        delivered_(firstSince),
        waits_(opts.FirstWait, opts.MaxWait) {}

  // A client that could not be connected starts with a wait and a dial, as
  // after a drop, but with no "lost relay" line: its failure was reported.
  asio::awaitable<Result<void>> run(std::optional<base::Error> unconnected);
  // The since of this relay's next subscription: what it could still bring.
  nostr::Timestamp resumeSince() const { return delivered_.ResumeSince(); }
  // Names the relay in the line that says the watch began, for a watch over
  // several relays.
  void nameRelay() { nameRelay_ = true; }

 private:
  asio::awaitable<RoundEnd> round(bool resuming);
  // Nothing when authenticated, otherwise how the round ends.
  asio::awaitable<std::optional<RoundEnd>> authenticate(const nostr::Relay& relay);
  asio::awaitable<FollowEnd> follow(nostr::Relay& relay, nostr::Subscription& sub, nostr::Timestamp since);
  // Adds to collected the stored posts older than its oldest, page by page;
  // the error of a page the relay did not answer.
  asio::awaitable<std::optional<base::Error>> pageOlder(base::Context pages, nostr::Timestamp since,
                                                         std::vector<Event>& collected);
  // Keeps taking the subscription's live posts into `into` while the older
  // ones are paged; when the stream ends, stops the paging.
  asio::awaitable<void> drainLive(nostr::Subscription& sub, std::vector<Event>& into, base::Context pages,
                                  bool& streamEnded);
  // What the end of a subscription's stream means. Posts gathered but not
  // yet delivered go out first when the relay will not serve them again;
  // otherwise the next subscription brings them, in order.
  FollowEnd endOfStream(const nostr::Subscription& sub, std::vector<Event>& gathered);
  // Waits until the relay can be reached again; nothing once it can,
  // otherwise how the watch ends.
  asio::awaitable<std::optional<Result<void>>> reconnect(base::Error cause);
  void deliver(const Event& ev);
  base::Error unreachable(const base::Error& cause) const;

  // The log records, one method each.
  toolkit::Logger& log() const { return client_.log(); }
  void logWatching() {
    if (nameRelay_)
      log().Info("watching for new posts", {{"session", address_}, {"relay", client_.RelayURL}});
    else
      log().Info("watching for new posts", {{"session", address_}});
  }
  void logResumed(nostr::Timestamp since) {
    log().Info("resumed watching " + client_.RelayURL + " since " + RFC3339(ZonedTime::UTC(since)));
  }
  void logLost(const base::Error& cause, std::chrono::nanoseconds wait) {
    log().Warn("lost relay " + client_.RelayURL + ": " + cause.message() + "; reconnecting in " +
               base::FormatDuration(wait));
  }
  void logStillOut(const base::Error& cause, std::chrono::nanoseconds wait) {
    log().Debug("relay still unreachable",
                {{"relay", client_.RelayURL}, {"error", cause}, {"retry_in", base::FormatDuration(wait)}});
  }
  void logPagingStopped(const base::Error& err) {
    log().Warn("catching up stopped early", {{"relay", client_.RelayURL}, {"error", err}});
  }

  base::Context ctx_;
  Client& client_;
  std::string address_;
  WatchCallback onEvent_;
  WatchOptions opts_;
  DeliveredPosts delivered_;
  ReconnectWaits waits_;
  bool announced_ = false;  // "watching for new posts" was logged
  bool nameRelay_ = false;
  bool challenged_ = false;  // a connection got an AUTH challenge
  bool caughtUp_ = false;   // the round's stored posts were delivered
  // Since when no subscription could be made, after a drop.
  std::optional<Clock::time_point> outSince_;
  const Clock::time_point created_ = Clock::now();
};

void Watcher::deliver(const Event& ev) {
  if (delivered_.Add(ev, nostr::Now())) onEvent_(ev);
}

base::Error Watcher::unreachable(const base::Error& cause) const {
  return base::Error("relay unreachable for " + base::FormatDuration(opts_.GiveUpAfter) + ": " + cause.message());
}

asio::awaitable<Result<void>> Watcher::run(std::optional<base::Error> unconnected) {
  RoundEnd end = Canceled{};
  if (unconnected) {
    outSince_ = created_;
    end = Lost{*unconnected};
  } else {
    end = co_await round(false);
  }
  while (true) {
    if (std::holds_alternative<Canceled>(end)) co_return Result<void>();
    if (auto* e = std::get_if<Ended>(&end)) co_return tl::unexpected(e->err);
    // A round that caught up was a resumption that held.
    if (caughtUp_) waits_.Reset();
    // Nothing more is wanted from that connection, if it is still open.
    co_await client_.Close();
    auto over = co_await reconnect(std::get<Lost>(end).cause);
    if (over) co_return std::move(*over);
    end = co_await round(true);
  }
}

asio::awaitable<std::optional<Result<void>>> Watcher::reconnect(base::Error cause) {
  auto ex = co_await asio::this_coro::executor;
  const bool newDrop = !outSince_;
  if (newDrop) outSince_ = Clock::now();
  std::optional<Clock::time_point> giveUpAt;
  if (opts_.GiveUpAfter > 0ns) giveUpAt = *outSince_ + opts_.GiveUpAfter;
  bool warned = !newDrop;
  while (true) {
    auto wait = waits_.Next();
    if (!warned)
      logLost(cause, wait);
    else
      logStillOut(cause, wait);
    warned = true;
    auto at = Clock::now() + wait;
    if (giveUpAt && *giveUpAt < at) at = *giveUpAt;
    asio::steady_timer timer(ex, at);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx_.wait());
    if (ctx_.done()) co_return Result<void>();
    if (giveUpAt && Clock::now() >= *giveUpAt) co_return tl::unexpected(unreachable(cause));

    base::Context dial = giveUpAt ? ctx_.WithDeadline(ex, *giveUpAt) : ctx_;
    auto dialled = co_await client_.Redial(dial);
    if (ctx_.done()) co_return Result<void>();
    if (dialled) co_return std::nullopt;
    cause = dialled.error();
    if (giveUpAt && Clock::now() >= *giveUpAt) co_return tl::unexpected(unreachable(cause));
  }
}

asio::awaitable<std::optional<RoundEnd>> Watcher::authenticate(const nostr::Relay& relay) {
  auto a = co_await client_.Authenticate(ctx_);
  if (a) {
    if (ctx_.done()) co_return Canceled{};
    co_return std::nullopt;
  }
  base::Error err = base::Wrap("authenticating with relay", a.error());
  // A refusal would only come again; a cancelled AUTH is reported as such.
  if (ctx_.done() || (relay.IsConnected() && a.error().hasPrefix(kAuthRefused))) co_return Ended{err};
  co_return Lost{err};
}

asio::awaitable<RoundEnd> Watcher::round(bool resuming) {
  caughtUp_ = false;
  auto relay = client_.Session();
  if (!relay || !relay->IsConnected()) co_return Lost{client_.SessionEnd()};

  bool authenticated = relay->Authenticated();
  if (!authenticated) {
    // A relay that never challenged before is not waited for again: it can
    // still ask through a CLOSED.
    bool asked = relay->Challenge().has_value();
    if (!asked && (!resuming || challenged_)) asked = co_await challengeSent(ctx_, *relay);
    if (ctx_.done()) co_return Canceled{};
    challenged_ = challenged_ || asked;
    if (asked) {
      auto failed = co_await authenticate(*relay);
      if (failed) co_return std::move(*failed);
      authenticated = true;
    }
  }

  const nostr::Timestamp since = delivered_.ResumeSince();
  bool logged = false;
  while (true) {
    // The subscription ends by Unsub below, not by ctx, so that its CLOSE
    // has gone out before the caller closes the connection.
    auto subscribed = co_await relay->Subscribe(base::Context(), oneFilter(sessionFilter(address_, since)));
    if (!subscribed) {
      if (ctx_.done()) co_return Canceled{};
      co_return Lost{base::Wrap("subscribing to session events", subscribed.error())};
    }
    auto sub = std::move(*subscribed);
    outSince_.reset();
    if (!logged) {
      if (!announced_)
        logWatching();
      else if (resuming)
        logResumed(since);
      announced_ = logged = true;
    }
    FollowEnd end = co_await follow(*relay, *sub, since);
    co_await sub->Unsub();

    if (std::holds_alternative<Canceled>(end)) co_return Canceled{};
    if (std::holds_alternative<StreamEnded>(end)) {
      if (relay->IsConnected()) co_return Lost{base::Error("subscription closed")};
      co_return Lost{client_.SessionEnd()};
    }
    const std::string& reason = std::get<ClosedByRelay>(end).reason;
    base::Error closed("subscription closed by relay: " + reason);
    if (reason.starts_with(kAuthRequired)) {
      // A relay that guards reads may ask only now; answer once and ask again.
      if (authenticated) co_return Ended{closed};
      auto failed = co_await authenticate(*relay);
      if (failed) co_return std::move(*failed);
      authenticated = true;
      continue;
    }
    if (isFinal(reason)) co_return Ended{closed};
    co_return Lost{closed};
  }
}

FollowEnd Watcher::endOfStream(const nostr::Subscription& sub, std::vector<Event>& gathered) {
  const auto& reason = sub.ClosedReason.peek();
  if (!reason) return StreamEnded{};
  if (isFinal(*reason) || reason->starts_with(kAuthRequired)) {
    std::sort(gathered.begin(), gathered.end(), byTime);
    for (const auto& ev : gathered) deliver(ev);
  }
  return ClosedByRelay{*reason};
}

asio::awaitable<FollowEnd> Watcher::follow(nostr::Relay& relay, nostr::Subscription& sub, nostr::Timestamp since) {
  auto ex = co_await asio::this_coro::executor;
  // The stored posts, up to the relay's EOSE.
  std::vector<Event> stored;
  base::Context storedBound = ctx_.WithTimeout(ex, kStoredWait);
  while (!sub.EndOfStoredEvents.fired()) {
    // Taking the last stored event fires the end mark, so events are taken
    // outside any race with the mark: a race would drop the one taken.
    if (sub.Events.pending() > 0 || sub.Events.closed()) {
      auto ev = co_await sub.Events.receive();
      if (!ev) co_return endOfStream(sub, stored);
      stored.push_back(std::move(*ev));
      continue;
    }
    co_await (storedBound.wait() || sub.Events.ready() || sub.EndOfStoredEvents.wait());
    if (ctx_.done()) co_return Canceled{};
    if (storedBound.done()) break;
  }

  // A relay may cap what one subscription returns: ask for what is older
  // than the oldest that came, while the live posts wait in a list.
  std::vector<Event> live;
  if (!stored.empty()) {
    base::Context pages = ctx_.WithCancel();
    bool streamEnded = false;
    std::optional<base::Error> pageErr;
    auto paged = co_await (pageOlder(pages, since, stored) || drainLive(sub, live, pages, streamEnded));
    if (paged.index() == 0) pageErr = std::get<0>(paged);
    if (ctx_.done()) co_return Canceled{};
    if (streamEnded) {
      stored.insert(stored.end(), live.begin(), live.end());
      co_return endOfStream(sub, stored);
    }
    // A page lost with the connection leaves a gap; the next connection fills it.
    if (!relay.IsConnected()) co_return StreamEnded{};
    if (pageErr) logPagingStopped(*pageErr);
  }

  std::sort(stored.begin(), stored.end(), byTime);
  for (const auto& ev : stored) {
    if (ctx_.done()) co_return Canceled{};
    deliver(ev);
  }
  for (const auto& ev : live) {
    if (ctx_.done()) co_return Canceled{};
    deliver(ev);
  }
  caughtUp_ = true;

  while (true) {
    auto next = co_await (ctx_.wait() || sub.Events.receive());
    if (ctx_.done()) co_return Canceled{};
    auto& ev = std::get<1>(next);
    if (!ev) {
      std::vector<Event> none;
      co_return endOfStream(sub, none);
    }
    deliver(*ev);
  }
}

asio::awaitable<std::optional<base::Error>> Watcher::pageOlder(base::Context pages, nostr::Timestamp since,
                                                                std::vector<Event>& collected) {
  auto paged = co_await client_.QueryOlder(pages, sessionFilter(address_, since), collected, kMaxPages);
  if (paged || pages.done()) co_return std::nullopt;
  co_return paged.error();
}

asio::awaitable<void> Watcher::drainLive(nostr::Subscription& sub, std::vector<Event>& into, base::Context pages,
                                         bool& streamEnded) {
  while (true) {
    auto ev = co_await sub.Events.receive();
    if (ev) {
      into.push_back(std::move(*ev));
      continue;
    }
    // Either the stream ended or this wait lost to the paging.
    if (sub.Events.closed() && sub.Events.pending() == 0) {
      streamEnded = true;
      pages.cancel();
    }
    co_return;
  }
}

// A watch over several relays: one Watcher each, all running at once on
// this thread, what they deliver shown once.
class Together : public std::enable_shared_from_this<Together> {
 public:
  Together(base::Context ctx, std::vector<Client*> clients, const std::string& address, WatchAllCallback onEvent,
           const WatchOptions& opts, nostr::Timestamp firstSince, std::function<void()> onConnected)
      : ctx_(std::move(ctx)),
        clients_(std::move(clients)),
        onEvent_(std::move(onEvent)),
        onConnected_(std::move(onConnected)),
        unreachable_(clients_.size()),
        errors_(clients_.size()),
        over_(clients_.size(), false),
        running_(clients_.size()) {
    for (size_t i = 0; i < clients_.size(); i++) {
      auto show = [this, i](const Event& ev) { this->show(i, ev); };
      watchers_.push_back(std::make_unique<Watcher>(inner_, *clients_[i], address, show, opts, firstSince));
      watchers_.back()->nameRelay();
    }
  }

  asio::awaitable<Result<void>> run();

 private:
  // One relay: connected when it is not, then watched.
  asio::awaitable<void> follow(size_t i);
  void show(size_t i, const Event& ev);
  // The first relay connected: the watch has begun.
  void reached();
  void warn(size_t i, const base::Error& err) {
    auto& c = *clients_[i];
    c.log().Warn(c.RelayURL + ": " + err.message());
  }

  base::Context ctx_;
  base::Context inner_ = ctx_.WithCancel();       // also fired when no relay can be reached
  base::Context reached_ = base::Context().WithCancel();  // fired once a relay is connected
  std::vector<Client*> clients_;
  WatchAllCallback onEvent_;
  std::function<void()> onConnected_;
  std::vector<std::unique_ptr<Watcher>> watchers_;
  std::vector<std::optional<base::Error>> unreachable_;  // first connections failed before any relay was reached
  std::vector<std::optional<base::Error>> errors_;       // how each relay's watch ended, when with an error
  std::vector<bool> over_;                               // each relay's watch has ended
  PostIds shown_;
  size_t running_;
  size_t unreached_ = 0;
  std::optional<size_t> lastEnded_;
  bool anyReached_ = false;
};

void Together::show(size_t i, const Event& ev) {
  if (shown_.Add(ev)) onEvent_(ev, clients_[i]->RelayURL);
  // An id is kept while some relay may still bring the post back.
  std::optional<nostr::Timestamp> window;
  for (size_t j = 0; j < watchers_.size(); j++)
    if (!over_[j]) window = std::min(window.value_or(watchers_[j]->resumeSince()), watchers_[j]->resumeSince());
  if (window) shown_.ForgetBefore(*window);
}

void Together::reached() {
  if (anyReached_) return;
  anyReached_ = true;
  if (onConnected_) onConnected_();
  for (size_t j = 0; j < unreachable_.size(); j++)
    if (unreachable_[j]) warn(j, *unreachable_[j]);
  reached_.cancel();
}

asio::awaitable<void> Together::follow(size_t i) {
  Client& client = *clients_[i];
  std::optional<base::Error> failed;
  auto session = client.Session();
  if (!session || !session->IsConnected()) {
    auto connected = co_await client.Connect(inner_);
    if (!connected) failed = connected.error();
  }
  if (!failed) {
    reached();
  } else if (!anyReached_) {
    unreachable_[i] = failed;
    if (++unreached_ == clients_.size()) {
      inner_.cancel();
      co_return;
    }
    // Reported, and tried again, once another relay is watched.
    co_await (reached_.wait() || inner_.wait());
    if (!anyReached_) co_return;
  } else if (!inner_.done()) {
    warn(i, *failed);
  }

  auto watched = co_await watchers_[i]->run(failed);
  over_[i] = true;
  running_--;
  lastEnded_ = i;
  if (watched) co_return;
  errors_[i] = watched.error();
  if (running_ > 0 && !inner_.done()) warn(i, watched.error());
}

asio::awaitable<Result<void>> Together::run() {
  auto ex = co_await asio::this_coro::executor;
  // Counted down as each relay's part ends; the first exception ends them all.
  struct Latch {
    size_t left;
    base::Context all = base::Context().WithCancel();
    std::exception_ptr thrown;
  };
  auto latch = std::make_shared<Latch>();
  latch->left = clients_.size();
  auto self = shared_from_this();
  for (size_t i = 0; i < clients_.size(); i++)
    asio::co_spawn(ex, follow(i), [self, latch](std::exception_ptr e) {
      if (e && !latch->thrown) {
        latch->thrown = e;
        self->inner_.cancel();
      }
      if (--latch->left == 0) latch->all.cancel();
    });
  co_await latch->all.wait();
  if (latch->thrown) std::rethrow_exception(latch->thrown);

  if (!anyReached_) {
    for (size_t j = 1; j < unreachable_.size(); j++) warn(j, *unreachable_[j]);
    co_return tl::unexpected(*unreachable_[0]);
  }
  for (const auto& err : errors_)
    if (!err) co_return Result<void>();
  if (*lastEnded_ != 0 && !ctx_.done()) warn(*lastEnded_, *errors_[*lastEnded_]);
  co_return tl::unexpected(*errors_[0]);
}

}  // namespace

std::optional<nostr::Timestamp> nowTimestamp() { return nostr::Now(); }

asio::awaitable<Result<void>> Watch(base::Context ctx, Client& client, std::string sessionAddress,
                                    WatchCallback onEvent, WatchOptions options) {
  // Taken first, so that nothing posted while authenticating is missed.
  const nostr::Timestamp since = options.Since ? *options.Since : *nowTimestamp();
  if (!client.Session()) co_return base::Fail("subscribing to session events: not connected");
  Watcher w(std::move(ctx), client, std::move(sessionAddress), std::move(onEvent), options, since);
  co_return co_await w.run(std::nullopt);
}

asio::awaitable<Result<void>> WatchAll(base::Context ctx, std::vector<Client*> clients, std::string sessionAddress,
                                       WatchAllCallback onEvent, WatchOptions options,
                                       std::function<void()> onConnected) {
  if (clients.empty()) co_return base::Fail("no relay to watch");
  if (clients.size() == 1) {
    Client& client = *clients.front();
    auto session = client.Session();
    if (!session || !session->IsConnected()) {
      auto connected = co_await client.Connect(ctx);
      if (!connected) co_return connected;
    }
    if (onConnected) onConnected();
    auto show = [&client, &onEvent](const Event& ev) { onEvent(ev, client.RelayURL); };
    co_return co_await Watch(std::move(ctx), client, std::move(sessionAddress), show, options);
  }
  // One first second for every relay, taken before any is dialled: a relay
  // reached late catches up from it.
  const nostr::Timestamp since = options.Since ? *options.Since : *nowTimestamp();
  auto together = std::make_shared<Together>(std::move(ctx), std::move(clients), sessionAddress, std::move(onEvent),
                                             options, since, std::move(onConnected));
  co_return co_await together->run();
}

}  // namespace quorvell
