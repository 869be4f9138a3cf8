/*
 * Loads the key first, so a failure there ends the command before a client exists, then lends body
 * a client that lives in this coroutine's frame.
 */
#include "cli/connect.hpp"

#include <utility>

#include "base/context.hpp"
#include "cli/config.hpp"

namespace quorvell::cli {

boost::asio::awaitable<base::Result<void>> WithRelayClient(const Invocation& inv, ClientBody body) {
  auto nsec = loadNsec(inv.store());
  if (!nsec) co_return tl::unexpected(nsec.error());
  Client client(nullptr, inv.store().GetString("relay"), std::move(*nsec));
  co_return co_await WithClient(base::Context(), client, std::move(body));
}

}  // namespace quorvell::cli
