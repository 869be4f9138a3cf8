#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "roundtable/client.hpp"

namespace quorvell::cli {

// How every command that talks to the relay gets there: the key file's text,
// a client on the configured relay logging through the process default
// logger, Connect under a context that is never cancelled, then body; the
// client is closed on every way out once connected. Failures of the key file
// and of Connect come back unchanged.
boost::asio::awaitable<base::Result<void>> WithRelayClient(const Invocation& inv, ClientBody body);

}  // namespace quorvell::cli
