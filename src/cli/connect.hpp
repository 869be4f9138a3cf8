#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "roundtable/pool.hpp"

namespace quorvell::cli {

// How every command that talks to relays gets there: the key file's text,
// a pool of the configured relays logging through the process default
// logger, Connect under a context that is never cancelled, then body; the
// pool is closed on every way out once connected. Failures of the key file
// and of Connect come back unchanged.
boost::asio::awaitable<base::Result<void>> WithRelayPool(const Invocation& inv, PoolBody body);

}  // namespace quorvell::cli
