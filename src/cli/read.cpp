#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "cli/command.hpp"
#include "cli/config.hpp"
#include "cli/connect.hpp"
#include "roundtable/pool.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/format.hpp"
#include "roundtable/json_output.hpp"
#include "roundtable/naddr.hpp"
#include "roundtable/thread.hpp"
#include "roundtable/tags.hpp"

namespace quorvell::cli {
namespace {

namespace asio = boost::asio;
using base::Result;

// The anchor first, then the session's events in the relay's order, each ID
// once: the anchor stays on top even when the relay sends it again.
std::vector<nostr::Event> anchorFirst(nostr::Event anchor, std::vector<nostr::Event> rest) {
  std::vector<nostr::Event> list;
  // Reserved, so the IDs seen below stay where they are.
  list.reserve(rest.size() + 1);
  std::unordered_set<std::string_view> seen;
  seen.reserve(rest.size() + 1);
  list.push_back(std::move(anchor));
  seen.insert(list.back().ID);
  for (auto& ev : rest) {
    if (seen.contains(ev.ID)) continue;
    list.push_back(std::move(ev));
    seen.insert(list.back().ID);
  }
  return list;
}

asio::awaitable<Result<void>> readSession(const Invocation& inv, Pool& pool) {
  const std::string naddr = inv.flag("session");
  const bool raw = inv.boolFlag("raw");
  auto anchor = co_await pool.FetchByNaddr(base::Context(), naddr);
  if (!anchor) co_return base::FailWrap("fetching session", anchor.error());
  const std::string address = EventAddress(anchor->PubKey, ExtractDTag(*anchor));
  auto rest = co_await pool.FetchSessionEvents(base::Context(), address);
  if (!rest) co_return base::FailWrap("fetching session events", rest.error());
  // The events are handed over whole: the posts take their content.
  auto tree = AssembleThread(anchorFirst(std::move(*anchor), std::move(*rest)));
  if (!tree) co_return base::FailWrap("assembling thread", tree.error());
  // Text output is made safe for a terminal unless --raw; JSON is escaped anyway.
  if (inv.wantsJSON())
    WriteThreadJSON(&*tree, ConfiguredRelays(inv.store()).front(), [&inv](std::string_view piece) { inv.printJSON(piece); });
  else
    WriteThread(&*tree, raw, [&inv](std::string_view piece) { inv.print(piece); });
  co_return Result<void>();
}

}  // namespace

Command ReadCommand() {
  Command c;
  c.name = "read";
  c.shortHelp = "Read a Mirrowen session thread";
  c.longHelp = "Fetch and display a full threaded session from the relay.";
  c.flags = {
      {.name = "session", .help = "naddr of the session anchor (required)", .required = true},
      {.name = "raw", .help = "show raw markdown content", .kind = FlagKind::Bool, .defaultValue = "false"},
  };
  c.runAsync = [](Invocation& inv) -> asio::awaitable<Result<void>> {
    return WithRelayPool(inv, [&inv](Pool& pool) { return readSession(inv, pool); });
  };
  return c;
}

}  // namespace quorvell::cli
