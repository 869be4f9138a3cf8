#include "roundtable/watch.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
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

// Built outside the coroutines: g++ 12 mishandles braced lists inside them.
nostr::Filter sessionFilter(const std::string& sessionAddress, nostr::Timestamp since) {
  nostr::Filter f;
  f.Kinds = std::vector<int64_t>{kRoundtableKind};
  f.Tags["a"] = std::vector<std::string>{sessionAddress};
  f.Since = since;
  return f;
}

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

  asio::awaitable<Result<void>> run();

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

  // The log records, written outside the coroutines: g++ 12 mishandles
  // braced lists inside them.
  toolkit::Logger& log() const { return client_.Logger ? *client_.Logger : *toolkit::DefaultLogger(); }
  void logWatching() { log().Info("watching for new posts", {{"session", address_}}); }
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
  bool challenged_ = false;  // a connection got an AUTH challenge
  bool caughtUp_ = false;   // the round's stored posts were delivered
  // Since when no subscription could be made, after a drop.
  std::optional<Clock::time_point> outSince_;
};

void Watcher::deliver(const Event& ev) {
  if (delivered_.Add(ev, nostr::Now())) onEvent_(ev);
}

base::Error Watcher::unreachable(const base::Error& cause) const {
  return base::Error("relay unreachable for " + base::FormatDuration(opts_.GiveUpAfter) + ": " + cause.message());
}

asio::awaitable<Result<void>> Watcher::run() {
  RoundEnd end = co_await round(false);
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

}  // namespace

std::optional<nostr::Timestamp> nowTimestamp() { return nostr::Now(); }

asio::awaitable<Result<void>> Watch(base::Context ctx, Client& client, std::string sessionAddress,
                                    WatchCallback onEvent, WatchOptions options) {
  // Taken first, so that nothing posted while authenticating is missed.
  const nostr::Timestamp since = options.Since ? *options.Since : *nowTimestamp();
  if (!client.Session()) co_return base::Fail("subscribing to session events: not connected");
  Watcher w(std::move(ctx), client, std::move(sessionAddress), std::move(onEvent), options, since);
  co_return co_await w.run();
}

}  // namespace quorvell
