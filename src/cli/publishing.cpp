#include "cli/publishing.hpp"

#include <utility>
#include <vector>

#include "cli/config.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/naddr.hpp"

namespace quorvell::cli {

namespace asio = boost::asio;

namespace {

std::vector<std::string> oneDTag(const nostr::Event& ev) {
  std::vector<std::string> v;
  v.push_back(ExtractDTag(ev));
  return v;
}

}  // namespace

asio::awaitable<base::Result<void>> WithRelayClient(const Invocation& inv, ClientBody body) {
  auto nsec = loadNsec(inv.store());
  if (!nsec) co_return tl::unexpected(nsec.error());
  Client client(nullptr, inv.store().GetString("relay"), std::move(*nsec));
  // The command's own context is never cancelled.
  co_return co_await WithClient(base::Context(), client, std::move(body));
}

base::Result<std::string> NewPostNaddr(const Invocation& inv, std::string_view pubkeyHex, const nostr::Event& ev) {
  auto naddr = EncodeNaddr(pubkeyHex, ExtractDTag(ev), inv.store().GetString("relay"));
  if (!naddr) return base::FailWrap("encoding naddr", naddr.error());
  return naddr;
}

asio::awaitable<base::Result<void>> RefuseExisting(Client& client, std::string pubkeyHex, const nostr::Event& ev,
                                                   std::string naddr) {
  auto own = co_await client.FetchOwnByDTags(base::Context(), std::move(pubkeyHex), oneDTag(ev));
  if (!own) co_return tl::unexpected(own.error());
  if (!own->empty()) co_return base::Fail("post already exists: " + naddr);
  co_return base::Result<void>();
}

}  // namespace quorvell::cli
