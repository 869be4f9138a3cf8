#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "nostr/relay/relay.hpp"
#include "nostr/relay/subscription.hpp"

namespace nostr {

// The one test-only window on what a session and its subscriptions keep
// private, for facts a test cannot see through their public face.
struct RelayProbe {
  // Subscriptions still registered with the session.
  static size_t subscriptions(const Relay& r) { return r.subscriptions_.size(); }
  static bool registered(const Relay& r, int64_t serial) { return r.subscriptions_.count(serial) == 1; }
  // Publish calls still waiting for an OK.
  static size_t okWaiters(const Relay& r) { return r.okCallbacks_.size(); }
  // Why the reader's read failed, if it did.
  static std::optional<base::Error> connectionError(const Relay& r) { return r.connectionError_; }

  static bool eosed(const Subscription& s) { return s.eosed_; }
  // The end mark fired because every stored event was taken.
  static bool storedComplete(const Subscription& s) { return s.storedComplete_; }
};

}  // namespace nostr
