#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "nostr/relay/relay.hpp"
#include "toolkit/log/logger.hpp"

namespace toolkit {

// Connects to the relay, retrying with Do's backoff. Every failed attempt is
// logged as WARN "relay connection failed, retrying" with "relay" and
// "error", the last one included. Failure: "connecting to <url>: <Do's error>".
// A null logger logs through the process default logger.
boost::asio::awaitable<base::Result<std::shared_ptr<nostr::Relay>>> ConnectWithRetry(
    base::Context ctx, std::string url, int attempts, std::chrono::nanoseconds baseDelay,
    std::shared_ptr<Logger> logger, nostr::RelayOptions options);
inline boost::asio::awaitable<base::Result<std::shared_ptr<nostr::Relay>>> ConnectWithRetry(
    base::Context ctx, std::string url, int attempts, std::chrono::nanoseconds baseDelay,
    std::shared_ptr<Logger> logger) {
  return ConnectWithRetry(std::move(ctx), std::move(url), attempts, baseDelay, std::move(logger),
                          nostr::RelayOptions());
}

}  // namespace toolkit
