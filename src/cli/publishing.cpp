#include "cli/publishing.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "cli/config.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/json_output.hpp"
#include "roundtable/naddr.hpp"
#include "roundtable/tags.hpp"
#include "toolkit/log/logger.hpp"

namespace quorvell::cli {

namespace asio = boost::asio;

namespace {

// Filled by push_back in a plain function, which keeps a braced list out of the coroutines.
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
  const std::vector<std::string> relays = ConfiguredRelays(inv.store());
  std::optional<std::string> first;
  for (const auto& relay : relays) {
    auto naddr = EncodeNaddr(pubkeyHex, ExtractDTag(ev), relay);
    if (!naddr) return base::FailWrap("encoding naddr", naddr.error());
    if (!first) first = std::move(*naddr);
  }
  return *first;
}

asio::awaitable<base::Result<void>> RefuseExisting(Pool& pool, std::string pubkeyHex, const nostr::Event& ev,
                                                   std::string naddr) {
  auto own = co_await pool.FetchOwnByDTags(base::Context(), std::move(pubkeyHex), oneDTag(ev));
  if (!own) co_return tl::unexpected(own.error());
  if (!own->empty()) co_return base::Fail("post already exists: " + naddr);
  co_return base::Result<void>();
}

asio::awaitable<base::Result<Landed>> PublishAndReadBack(Pool& pool, const nostr::Event& ev, std::string what) {
  auto published = co_await pool.Publish(base::Context(), ev);
  if (!published) co_return base::FailWrap("publishing " + what, published.error());
  // The builders set the author and the time, so the id is known unsigned.
  const std::string sent = ev.GetID();
  auto stored = co_await pool.ReadBackOwn(base::Context(), ev.PubKey, oneDTag(ev));
  if (!stored) co_return base::FailWrap("reading back " + what, stored.error());
  if (stored->empty()) co_return base::Fail("reading back " + what + ": the relay holds nothing at its address");
  // A relay that keeps old versions may send several; the one in force is
  // the newest, the lowest id among equals.
  const nostr::Event* current = &stored->front();
  for (const auto& e : *stored)
    if (e.CreatedAt > current->CreatedAt || (e.CreatedAt == current->CreatedAt && e.ID < current->ID)) current = &e;
  co_return current->ID == sent ? Landed::Stored : Landed::Replaced;
}

void ReportCreated(const Invocation& inv, const Pool& pool, const nostr::Event& ev, const std::string& naddr,
                   const std::string& created) {
  if (pool.Relays().size() == 1) {
    if (inv.wantsJSON())
      inv.printJSON(NewPostJSON(ev, pool.Relays().front()));
    else
      inv.print(created + ": " + naddr + "\n");
    return;
  }
  std::vector<std::string> hints = pool.Accepted();
  if (hints.size() > kMaxNaddrHints) hints.resize(kMaxNaddrHints);
  // Each hint was encoded alone before publishing; three fit together.
  auto encoded = EncodeNaddr(ev.PubKey, ExtractDTag(ev), hints);
  const std::string shared = encoded ? *encoded : naddr;
  if (inv.wantsJSON())
    inv.printJSON(NewPostJSON(ev, shared, pool.Outcomes()));
  else
    inv.print(created + ": " + shared + "\n");
}

asio::awaitable<base::Result<void>> PublishNewPost(Pool& pool, const Invocation& inv, const nostr::Event& ev,
                                                   std::string naddr, std::string what, std::string created) {
  auto landed = co_await PublishAndReadBack(pool, ev, what);
  if (!landed) co_return tl::unexpected(landed.error());
  if (*landed == Landed::Replaced) {
    logReplaced(naddr);
    co_return base::Fail("post already exists: " + naddr);
  }
  ReportCreated(inv, pool, ev, naddr, created);
  co_return base::Result<void>();
}

}  // namespace quorvell::cli
