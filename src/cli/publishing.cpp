#include "cli/publishing.hpp"

#include <utility>
#include <vector>

#include "roundtable/dtag.hpp"
#include "roundtable/json_output.hpp"
#include "roundtable/naddr.hpp"
#include "roundtable/tags.hpp"

namespace quorvell::cli {

namespace asio = boost::asio;

namespace {

std::vector<std::string> oneDTag(const nostr::Event& ev) {
  std::vector<std::string> v;
  v.push_back(ExtractDTag(ev));
  return v;
}

}  // namespace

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

asio::awaitable<base::Result<void>> PublishAndReport(Client& client, const Invocation& inv, const nostr::Event& ev,
                                                     std::string naddr, std::string what, std::string created) {
  auto published = co_await client.Publish(base::Context(), ev);
  if (!published) co_return base::FailWrap("publishing " + what, published.error());
  if (inv.wantsJSON())
    inv.printJSON(NewPostJSON(ev, inv.store().GetString("relay")));
  else
    inv.print(created + ": " + naddr + "\n");
  co_return base::Result<void>();
}

}  // namespace quorvell::cli
