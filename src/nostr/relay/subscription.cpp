/*
 * Carries one REQ from sending to its end. Fire writes it, the dispatch methods feed Events and
 * decide when the end-of-stored mark fires, and Unsub, the context watcher and a CLOSED from the
 * relay all finish in endLocally. Its result tells endWith whether a CLOSE must still be written.
 */
#include "nostr/relay/subscription.hpp"

#include "nostr/wire/envelopes.hpp"
#include "nostr/relay/relay.hpp"

namespace nostr {

namespace asio = boost::asio;
using base::Error;
using base::Result;

// The id joins serial and label: serial 7 with label "feed" gives "7:feed", and an empty label
// gives "7:".
Subscription::Subscription(Token, std::shared_ptr<nostr::Relay> relay, int64_t serial, nostr::Filters filters,
                           base::Context ctx, SubscriptionOptions opts)
    : serial_(serial),
      id_(std::to_string(serial) + ":" + opts.Label),
      relay_(std::move(relay)),
      filters_(std::move(filters)),
      context_(ctx.WithCancel()),
      checkDuplicate_(std::move(opts.CheckDuplicate)),
      checkDuplicateReplaceable_(std::move(opts.CheckDuplicateReplaceable)) {
  // The stream belongs to this subscription, so the callback cannot outlive it.
  Events.onStoredDrained([this](bool taken) {
    // A consumer that keeps up brings the stored count to zero after each event, so before the
    // EOSE a zero does not mean the end.
    if (!eosed_) return;
    storedComplete_ = taken;
    EndOfStoredEvents.fire();
  });
}

bool Subscription::match(const Event& ev) const {
  return eosed_ ? filters_.MatchIgnoringTimestampConstraints(ev) : filters_.Match(ev);
}

asio::awaitable<Result<void>> Subscription::Fire() {
  auto self = shared_from_this();
  ReqEnvelope req;
  req.SubscriptionID = id_;
  req.Filters = filters_;
  auto msg = req.MarshalJSON();
  if (!msg) co_return tl::unexpected(msg.error());
  // Set before the write is awaited: the reader can run while this is suspended, and dispatchEvent
  // drops events of a subscription that is not live.
  live_ = true;
  auto r = co_await relay_->Write(std::move(*msg));
  if (!r) {
    // The relay never saw the REQ, so no CLOSE is due for it.
    live_ = false;
    Error err = base::Wrap("failed to write", r.error());
    context_.cancel(err);
    co_return tl::unexpected(err);
  }
  co_return Result<void>{};
}

asio::awaitable<void> Subscription::Unsub() { co_await endWith(Error("Unsub() called")); }

bool Subscription::endLocally(const Error& cause, Received received) {
  context_.cancel(cause);
  bool wasLive = live_;
  // Clearing the flag lets only the first end report true, so a second one, such as the watcher's
  // after the cancel above, sends no further CLOSE.
  live_ = false;
  relay_->forget(*this);
  // Events kept by finish() survive a later end with Drop, because close() returns at once on a
  // stream already closed.
  if (received == Received::Keep)
    Events.finish();
  else
    Events.close();
  return wasLive;
}

asio::awaitable<void> Subscription::endWith(Error cause) {
  // endLocally takes the subscription out of the session's table, so this reference keeps it alive
  // until the CLOSE is written.
  auto self = shared_from_this();
  if (endLocally(cause)) co_await Close();
}

asio::awaitable<void> Subscription::Close() {
  auto self = shared_from_this();
  if (!relay_->IsConnected()) co_return;
  CloseEnvelope c;
  c.SubscriptionID = id_;
  auto msg = c.MarshalJSON();
  if (!msg) co_return;
  co_await relay_->Write(std::move(*msg));
}

asio::awaitable<void> Subscription::endWhenContextDone() {
  auto self = shared_from_this();
  co_await context_.wait();
  co_await endWith(Error("context done on start()"));
}

void Subscription::dispatchEvent(Event ev) {
  if (!live_) return;
  Events.push(std::move(ev), !eosed_);
}

void Subscription::dispatchEose() {
  if (eosed_) return;
  eosed_ = true;
  // If 2 stored events are still untaken, the mark is left to the constructor's callback, which
  // fires it when the second is taken. With none left that callback would not come, so it fires
  // here.
  if (Events.storedPending() == 0) {
    // On a closed stream a zero count may come from abandoned events, so it does not count as
    // complete.
    storedComplete_ = !Events.closed();
    EndOfStoredEvents.fire();
  }
}

void Subscription::handleClosed(std::string reason) {
  ClosedReason.put(reason);
  // The relay closed it, so no CLOSE goes back; what it sent before the
  // CLOSED is still the consumer's, ahead of the end.
  endLocally(Error("CLOSED received: " + reason), Received::Keep);
}

}  // namespace nostr
