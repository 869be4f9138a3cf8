#include "cli/connect.hpp"

#include <utility>

#include "base/context.hpp"
#include "cli/config.hpp"

namespace quorvell::cli {

boost::asio::awaitable<base::Result<void>> WithRelayPool(const Invocation& inv, PoolBody body) {
  auto nsec = loadNsec(inv.store());
  if (!nsec) co_return tl::unexpected(nsec.error());
  Pool pool(nullptr, ConfiguredRelays(inv.store()), std::move(*nsec));
  co_return co_await WithConnected(base::Context(), pool, std::move(body));
}

}  // namespace quorvell::cli
