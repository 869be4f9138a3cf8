#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "nostr/event/event.hpp"
#include "nostr/relay/relay.hpp"

namespace toolkit {

// Publishes an already signed event. When the relay refuses it with a reason
// starting "auth-required:" (exactly so, at the start), answers the relay's
// NIP-42 challenge with `sign` and publishes the same event once more:
// "NIP-42 auth: …" or "publish after auth: …" when that fails. Any other
// failure is returned unchanged.
boost::asio::awaitable<base::Result<void>> PublishWithAuth(base::Context ctx, std::shared_ptr<nostr::Relay> relay,
                                                           nostr::Relay::Signer sign, const nostr::Event& ev);

}  // namespace toolkit
