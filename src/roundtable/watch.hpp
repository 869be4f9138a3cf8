#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "nostr/event/event.hpp"
#include "roundtable/client.hpp"

namespace quorvell {

using WatchCallback = std::function<void(const nostr::Event&)>;

// Follows a session live on a connected client: every post naming the
// session's address (the anchor's "30023:<hex>:<d>") created at or after the
// second Watch started is handed to onEvent, one at a time in arrival order,
// on the caller's task.
//
// It authenticates only when the relay asked: when a challenge arrives
// within a short moment of starting, or when the relay closes the
// subscription with "auth-required:" (then once, subscribing again from the
// same second). Returns nothing once ctx fires, otherwise the error that
// ended it: "authenticating with relay: …", "subscribing to session
// events: …", "subscription closed by relay: <reason>" or "subscription
// closed" (the stream ended without a reason, e.g. the connection dropped).
// The subscription is ended on every way out; the client stays connected.
boost::asio::awaitable<base::Result<void>> Watch(base::Context ctx, Client& client, std::string sessionAddress,
                                                 WatchCallback onEvent);

// The current Unix time in whole seconds, as a filter's Since takes it.
std::optional<nostr::Timestamp> nowTimestamp();

}  // namespace quorvell
