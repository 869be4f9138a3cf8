#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "cli/command.hpp"
#include "cli/connect.hpp"
#include "roundtable/client.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/tags.hpp"
#include "roundtable/format.hpp"
#include "roundtable/json_output.hpp"
#include "roundtable/naddr.hpp"
#include "roundtable/npub.hpp"
#include "roundtable/records.hpp"

namespace quorvell::cli {
namespace {

namespace asio = boost::asio;
using base::Result;

// Anchors carry neither marker and a d tag in the program's namespace;
// topics, replies and other programs' posts share the hashtag but not that.
bool isAnchor(const nostr::Event& ev) {
  auto refs = ExtractATagsByMarker(ev);
  if (!refs.Root.empty() || !refs.Reply.empty()) return false;
  auto parts = ParseDTag(ExtractDTag(ev));
  return parts && parts->Namespace == kDTagNamespace;
}

// Takes the event's content: the events are not needed afterwards.
Session sessionOf(nostr::Event& ev, const std::string& relay) {
  Session s;
  s.DTag = ExtractDTag(ev);
  s.Title = ExtractTitle(ev);
  auto npub = ShortNpubFromHex(ev.PubKey);
  s.Author = npub ? std::move(*npub) : ev.PubKey;
  s.CreatedAt = ZonedTime::Local(ev.CreatedAt);
  s.Content = std::move(ev.Content);
  s.Naddr = MakeNaddr(ev.PubKey, s.DTag, relay);
  s.PubKey = ev.PubKey;
  s.ID = ev.ID;
  return s;
}

asio::awaitable<Result<void>> listSessions(const Invocation& inv, Client& client) {
  auto events = co_await client.FetchAllSessions(base::Context());
  if (!events) co_return tl::unexpected(events.error());
  const std::string relay = inv.store().GetString("relay");
  std::vector<Session> sessions;
  for (auto& ev : *events)
    if (isAnchor(ev)) sessions.push_back(sessionOf(ev, relay));
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const Session& a, const Session& b) { return a.CreatedAt.Unix() > b.CreatedAt.Unix(); });
  if (inv.wantsJSON()) {
    inv.printJSON(SessionListJSON(sessions));
    co_return Result<void>();
  }
  if (sessions.empty()) {
    inv.print("No sessions found.\n");
    co_return Result<void>();
  }
  inv.print(FormatSessionList(sessions));
  co_return Result<void>();
}

}  // namespace

Command SessionsCommand() {
  Command c;
  c.name = "sessions";
  c.shortHelp = "List Mirrowen sessions";
  c.longHelp = "Query the relay for all Mirrowen session anchors.";
  c.runAsync = [](Invocation& inv) -> asio::awaitable<Result<void>> {
    return WithRelayClient(inv, [&inv](Client& client) { return listSessions(inv, client); });
  };
  return c;
}

}  // namespace quorvell::cli
