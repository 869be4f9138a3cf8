#include "roundtable/watch.hpp"

#include <chrono>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "nostr/relay/relay.hpp"
#include "roundtable/records.hpp"
#include "toolkit/logger.hpp"

namespace quorvell {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::Result;

namespace {

using namespace std::chrono_literals;

// How long a relay that wants NIP-42 is given to send its challenge after
// connecting.
constexpr auto kChallengeWait = 500ms;
constexpr std::string_view kAuthRequired = "auth-required:";

// Built outside the coroutines: g++ 12 mishandles braced lists inside them.
nostr::Filters sessionFilters(const std::string& sessionAddress, std::optional<nostr::Timestamp> since) {
  nostr::Filter f;
  f.Kinds = std::vector<int64_t>{kRoundtableKind};
  f.Tags["a"] = std::vector<std::string>{sessionAddress};
  f.Since = since;
  nostr::Filters filters;
  filters.push_back(std::move(f));
  return filters;
}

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

// How following one subscription ended.
struct Canceled {};
struct StreamEnded {};
struct ClosedByRelay {
  std::string reason;
};
using FollowEnd = std::variant<Canceled, StreamEnded, ClosedByRelay>;

// Hands the subscription's events to onEvent until ctx fires or the
// subscription ends.
asio::awaitable<FollowEnd> follow(base::Context ctx, nostr::Subscription& sub, const WatchCallback& onEvent) {
  while (true) {
    auto next = co_await (ctx.wait() || sub.Events.receive() || sub.ClosedReason.receive());
    if (ctx.done()) co_return Canceled{};
    if (auto* ev = std::get_if<1>(&next); ev && *ev) {
      onEvent(**ev);
      continue;
    }
    // The relay's CLOSED also ends the event stream, and either may be seen
    // first: its reason says more than the end of the stream.
    if (const auto& reason = sub.ClosedReason.peek()) co_return ClosedByRelay{*reason};
    co_return StreamEnded{};
  }
}

toolkit::Logger& loggerOf(const Client& client) { return client.Logger ? *client.Logger : *toolkit::DefaultLogger(); }

}  // namespace

std::optional<nostr::Timestamp> nowTimestamp() { return nostr::Now(); }

asio::awaitable<Result<void>> Watch(base::Context ctx, Client& client, std::string sessionAddress,
                                    WatchCallback onEvent) {
  // Taken first, so that nothing posted while authenticating is missed.
  const auto since = nowTimestamp();
  auto relay = client.Session();
  if (!relay) co_return base::Fail("subscribing to session events: not connected");

  bool authenticated = relay->Authenticated();
  if (!authenticated) {
    bool asked = co_await challengeSent(ctx, *relay);
    if (ctx.done()) co_return Result<void>();
    if (asked) {
      auto a = co_await client.Authenticate(ctx);
      if (!a) co_return base::FailWrap("authenticating with relay", a.error());
      authenticated = true;
    }
  }

  bool logged = false;
  while (true) {
    // The subscription ends by Unsub below, not by ctx, so that its CLOSE
    // has gone out before the caller closes the connection.
    auto subscribed = co_await relay->Subscribe(base::Context(), sessionFilters(sessionAddress, since));
    if (!subscribed) co_return base::FailWrap("subscribing to session events", subscribed.error());
    auto sub = std::move(*subscribed);
    if (!logged) {
      loggerOf(client).Info("watching for new posts", {{"session", sessionAddress}});
      logged = true;
    }
    FollowEnd end = co_await follow(ctx, *sub, onEvent);
    co_await sub->Unsub();

    if (std::holds_alternative<Canceled>(end)) co_return Result<void>();
    if (std::holds_alternative<StreamEnded>(end)) co_return base::Fail("subscription closed");
    const std::string& reason = std::get<ClosedByRelay>(end).reason;
    // A relay that guards reads may ask only now; answer once and ask again.
    if (!reason.starts_with(kAuthRequired) || authenticated)
      co_return base::Fail("subscription closed by relay: " + reason);
    auto a = co_await client.Authenticate(ctx);
    if (!a) co_return base::FailWrap("authenticating with relay", a.error());
    authenticated = true;
    if (ctx.done()) co_return Result<void>();
  }
}

}  // namespace quorvell
