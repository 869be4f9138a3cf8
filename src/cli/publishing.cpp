#include "cli/publishing.hpp"

#include <utility>
#include <vector>

#include "roundtable/dtag.hpp"
#include "roundtable/json_output.hpp"
#include "roundtable/naddr.hpp"
#include "roundtable/tags.hpp"
#include "toolkit/log/logger.hpp"

namespace quorvell::cli {

namespace asio = boost::asio;

namespace {

std::vector<std::string> oneDTag(const nostr::Event& ev) {
  std::vector<std::string> v;
  v.push_back(ExtractDTag(ev));
  return v;
}

}  // namespace

// Logging lives outside the coroutines: g++ 12 mishandles braced lists inside them.
void logReplaced(const std::string& naddr) {
  toolkit::DefaultLogger()->Warn("published post was replaced by another post of this key", {{"naddr", naddr}});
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

asio::awaitable<base::Result<Landed>> PublishAndReadBack(Client& client, const nostr::Event& ev, std::string what) {
  auto published = co_await client.Publish(base::Context(), ev);
  if (!published) co_return base::FailWrap("publishing " + what, published.error());
  // The builders set the author and the time, so the id is known unsigned.
  const std::string sent = ev.GetID();
  auto stored = co_await client.FetchOwnByDTags(base::Context(), ev.PubKey, oneDTag(ev));
  if (!stored) co_return base::FailWrap("reading back " + what, stored.error());
  if (stored->empty()) co_return base::Fail("reading back " + what + ": the relay holds nothing at its address");
  // A relay that keeps old versions may send several; the one in force is
  // the newest, the lowest id among equals.
  const nostr::Event* current = &stored->front();
  for (const auto& e : *stored)
    if (e.CreatedAt > current->CreatedAt || (e.CreatedAt == current->CreatedAt && e.ID < current->ID)) current = &e;
  co_return current->ID == sent ? Landed::Stored : Landed::Replaced;
}

void ReportCreated(const Invocation& inv, const nostr::Event& ev, const std::string& naddr,
                   const std::string& created) {
  if (inv.wantsJSON())
    inv.printJSON(NewPostJSON(ev, inv.store().GetString("relay")));
  else
    inv.print(created + ": " + naddr + "\n");
}

asio::awaitable<base::Result<void>> PublishNewPost(Client& client, const Invocation& inv, const nostr::Event& ev,
                                                   std::string naddr, std::string what, std::string created) {
  auto landed = co_await PublishAndReadBack(client, ev, what);
  if (!landed) co_return tl::unexpected(landed.error());
  if (*landed == Landed::Replaced) {
    logReplaced(naddr);
    co_return base::Fail("post already exists: " + naddr);
  }
  ReportCreated(inv, ev, naddr, created);
  co_return base::Result<void>();
}

}  // namespace quorvell::cli
