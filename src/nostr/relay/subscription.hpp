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

// One REQ on a relay session. Its events arrive on Events in arrival order;
// EndOfStoredEvents fires once every event received before the relay's EOSE
// was taken (or abandoned because the subscription ended); ClosedReason holds
// the reason of a CLOSED from the relay. All of it lives on the session's io
// thread.
class Subscription : public std::enable_shared_from_this<Subscription> {
 public:
  int64_t counter = 0;
  std::string id;
  std::shared_ptr<nostr::Relay> Relay;
  nostr::Filters Filters;
  EventStream Events;
  Latch EndOfStoredEvents;
  ReasonSlot ClosedReason;
  base::Context Context;
  std::function<bool(std::string_view, std::string_view)> checkDuplicate;
  std::function<bool(const ReplaceableKey&, Timestamp)> checkDuplicateReplaceable;
  bool live = false;
  bool eosed = false;
  // True when the end mark fired because every stored event was taken, not
  // because the subscription ended first.
  bool storedComplete = false;

  // The current filter test: with timestamps until the first EOSE, without after.
  bool match(const Event& ev) const;

  // Sends the REQ.
  boost::asio::awaitable<base::Result<void>> Fire();
  // Ends the subscription with the cause "Unsub() called".
  boost::asio::awaitable<void> Unsub();
  // Ends it with the cause; a CLOSE goes out only if the REQ was live.
  boost::asio::awaitable<void> unsub(base::Error cause);
  // Sends CLOSE if the session is connected.
  boost::asio::awaitable<void> Close();

  // Called by the session's reader; none of them waits.
  void dispatchEvent(Event ev);
  void dispatchEose();
  void handleClosed(std::string reason);

  // The state change of unsub, without the CLOSE; true when a CLOSE is due.
  bool end(const base::Error& cause);
  // Runs until Context fires, then ends the subscription.
  boost::asio::awaitable<void> start();
};

}  // namespace nostr
