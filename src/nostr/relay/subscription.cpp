#include "nostr/relay/subscription.hpp"

#include "nostr/wire/envelopes.hpp"
#include "nostr/relay/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace nostr {

namespace asio = boost::asio;
using base::Error;
using base::Result;

bool Subscription::match(const Event& ev) const {
  return eosed ? Filters.MatchIgnoringTimestampConstraints(ev) : Filters.Match(ev);
}

asio::awaitable<Result<void>> Subscription::Fire() {
  auto self = shared_from_this();
  ReqEnvelope req;
  req.SubscriptionID = id;
  req.Filters = Filters;
  auto msg = req.MarshalJSON();
  if (!msg) co_return tl::unexpected(msg.error());
  live = true;
  auto r = co_await Relay->Write(std::move(*msg));
  if (!r) {
    // The relay never saw the REQ, so no CLOSE is due for it.
    live = false;
    Error err = base::Wrap("failed to write", r.error());
    Context.cancel(err);
    co_return tl::unexpected(err);
  }
  co_return Result<void>{};
}

asio::awaitable<void> Subscription::Unsub() { co_await unsub(Error("Unsub() called")); }

bool Subscription::end(const Error& cause) {
  Context.cancel(cause);
  bool wasLive = live;
  live = false;
  if (auto it = Relay->Subscriptions.find(counter); it != Relay->Subscriptions.end() && it->second.get() == this)
    Relay->Subscriptions.erase(it);
  Events.close();
  return wasLive;
}

asio::awaitable<void> Subscription::unsub(Error cause) {
  auto self = shared_from_this();
  if (end(cause)) co_await Close();
}

asio::awaitable<void> Subscription::Close() {
  auto self = shared_from_this();
  if (!Relay->IsConnected()) co_return;
  CloseEnvelope c;
  c.SubscriptionID = id;
  auto msg = c.MarshalJSON();
  if (!msg) co_return;
  co_await Relay->Write(std::move(*msg));
}

asio::awaitable<void> Subscription::start() {
  auto self = shared_from_this();
  co_await Context.wait();
  co_await unsub(Error("context done on start()"));
}

void Subscription::dispatchEvent(Event ev) {
  if (!live) return;
  Events.push(std::move(ev), !eosed);
}

void Subscription::dispatchEose() {
  if (eosed) return;
  eosed = true;
  if (Events.storedPending() == 0) {
    storedComplete = !Events.closed();
    EndOfStoredEvents.fire();
  }
}

void Subscription::handleClosed(std::string reason) {
  ClosedReason.put(reason);
  live = false;  // the relay closed it: no CLOSE goes back
  asio::co_spawn(Relay->executor(), unsub(Error("CLOSED received: " + reason)), asio::detached);
}

}  // namespace nostr
