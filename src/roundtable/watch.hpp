#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "nostr/event/event.hpp"
#include "roundtable/client.hpp"

namespace quorvell {

using WatchCallback = std::function<void(const nostr::Event&)>;

struct WatchOptions {
  // The waits between attempts to reach the relay again: about FirstWait
  // after a drop, doubling up to MaxWait (see ReconnectWaits).
  std::chrono::nanoseconds FirstWait = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxWait = std::chrono::seconds(30);
  // How long the relay may stay out of reach before Watch gives up; zero
  // waits for ever.
  std::chrono::nanoseconds GiveUpAfter{0};
  // The first second watched; the second Watch starts when unset.
  std::optional<nostr::Timestamp> Since;
};

// Follows a session live on a connected client: every post naming the
// session's address (the anchor's "30023:<hex>:<d>") created at or after the
// second Watch started (or options.Since) is handed to onEvent once, one at a time, on the
// caller's task.
//
// It authenticates only when the relay asked: when a challenge arrives
// within a short moment of a connection, or when the relay closes the
// subscription with "auth-required:" (then once per connection, subscribing
// again from the same second).
//
// Each subscription first gathers the posts the relay has stored (paging back
// when the relay caps them) and delivers them in created_at order, then the
// live ones as they come. When the connection drops or its keep-alive fails,
// the stream ends, or the relay closes the subscription with "error:",
// "rate-limited:" or a reason of no known kind, Watch logs one WARN, dials
// again after a growing wait and resumes from shortly before the newest post
// delivered (one INFO), so that nothing is missed and nothing delivered twice.
//
// Returns nothing once ctx fires, otherwise the error that ended it:
// "authenticating with relay: …" (the relay refused the AUTH, or ctx fired
// during it), "subscription closed by relay: <reason>" for "blocked:",
// "restricted:", "invalid:", "unsupported:", or "auth-required:" once
// authenticated, and "relay unreachable for <GiveUpAfter>: <last cause>".
// Every subscription is ended on the way out; the client stays connected
// when it was.
boost::asio::awaitable<base::Result<void>> Watch(base::Context ctx, Client& client, std::string sessionAddress,
                                                 WatchCallback onEvent, WatchOptions options);
inline boost::asio::awaitable<base::Result<void>> Watch(base::Context ctx, Client& client,
                                                        std::string sessionAddress, WatchCallback onEvent) {
  return Watch(std::move(ctx), client, std::move(sessionAddress), std::move(onEvent), WatchOptions());
}

// A post and the URL of the relay that brought it first.
using WatchAllCallback = std::function<void(const nostr::Event&, const std::string& relayURL)>;

// Follows a session on several relays at once, all on the caller's thread:
// Watch on each, independently (its own subscription, catch-up, reconnecting
// and giving up), from one first second, with each post handed to onEvent
// once, from whichever relay brings it first, in the order first seen.
//
// Clients not yet connected are connected here, all at once, each with its
// retries. With one client this is Connect (its error comes back as it is),
// onConnected, then Watch. With several, onConnected is called once the first
// relay is reached; a relay that cannot be reached is a WARN "<url>: <cause>"
// and is dialled again in the background, as after a drop. When none can be
// reached, the first relay's error comes back, the others' in WARN lines.
//
// A relay whose watch ends for good while others still go on is a WARN
// "<url>: <cause>". Returns nothing once ctx fires; when every relay has
// ended for good, the first relay's error (in the order given), the last
// relay to end in a WARN line when it is another. Must be awaited to its
// end; the caller closes the clients.
boost::asio::awaitable<base::Result<void>> WatchAll(base::Context ctx, std::vector<Client*> clients,
                                                    std::string sessionAddress, WatchAllCallback onEvent,
                                                    WatchOptions options, std::function<void()> onConnected);

// The current Unix time in whole seconds, as a filter's Since takes it.
std::optional<nostr::Timestamp> nowTimestamp();

}  // namespace quorvell
