#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "nostr/event/event.hpp"
#include "nostr/wire/filter.hpp"
#include "nostr/relay/subscription_streams.hpp"

namespace nostr {

class Relay;
struct RelayProbe;

struct ReplaceableKey {
  std::string PubKey;
  std::string D;
};

struct SubscriptionOptions {
  std::string Label;  // appended to the id after the colon
  // Asked before parsing an incoming event; true drops it as already seen.
  std::function<bool(std::string_view eventID, std::string_view relayURL)> CheckDuplicate;
  std::function<bool(const ReplaceableKey&, Timestamp)> CheckDuplicateReplaceable;
};

// One REQ on a relay session, made by the session's PrepareSubscription or
// Subscribe. Its events arrive on Events in arrival order; EndOfStoredEvents
// fires once every event received before the relay's EOSE was taken (or
// abandoned because the subscription ended); ClosedReason holds the reason of
// a CLOSED from the relay. All of it lives on the session's io thread; only
// the session feeds it.
class Subscription : public std::enable_shared_from_this<Subscription> {
  struct Token {
    explicit Token() = default;
  };

 public:
  Subscription(Token, std::shared_ptr<nostr::Relay> relay, int64_t serial, nostr::Filters filters, base::Context ctx,
               SubscriptionOptions opts);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  EventStream Events;
  Latch EndOfStoredEvents;
  ReasonSlot ClosedReason;

  // The id sent to the relay: the serial, a colon, the label.
  const std::string& id() const { return id_; }
  // Fires when the subscription ends; its cause tells why.
  base::Context Context() const { return context_; }

  // Sends the REQ.
  boost::asio::awaitable<base::Result<void>> Fire();
  // Ends the subscription with the cause "Unsub() called".
  boost::asio::awaitable<void> Unsub();
  // Sends CLOSE if the session is connected.
  boost::asio::awaitable<void> Close();

 private:
  friend class Relay;
  friend struct RelayProbe;

  // The current filter test: with timestamps until the first EOSE, without after.
  bool match(const Event& ev) const;

  // Called by the session's reader; none of them waits.
  void dispatchEvent(Event ev);
  void dispatchEose();
  void handleClosed(std::string reason);

  // Ends it with the cause; a CLOSE goes out only if the REQ was live.
  boost::asio::awaitable<void> endWith(base::Error cause);
  // Whether an end leaves the consumer the events already received: an end
  // the consumer asked for drops them, one that comes from the relay's side
  // (its CLOSED, the session's end) keeps them ahead of the end of the stream.
  enum class Received { Drop, Keep };
  // Ends it on this side only; true when the relay is still owed a CLOSE.
  bool endLocally(const base::Error& cause, Received received = Received::Drop);
  // The watcher: runs until the context fires, then ends the subscription.
  boost::asio::awaitable<void> endWhenContextDone();

  int64_t serial_;
  std::string id_;
  std::shared_ptr<nostr::Relay> relay_;
  nostr::Filters filters_;
  base::Context context_;
  std::function<bool(std::string_view, std::string_view)> checkDuplicate_;
  std::function<bool(const ReplaceableKey&, Timestamp)> checkDuplicateReplaceable_;
  bool live_ = false;
  bool eosed_ = false;
  // True when the end mark fired because every stored event was taken, not
  // because the subscription ended first.
  bool storedComplete_ = false;
};

}  // namespace nostr
