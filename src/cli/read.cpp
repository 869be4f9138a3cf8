#include <string>
#include <string_view>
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
// once: the anchor stays on top even when the relay sends it again. The
// query already keeps each ID once, so only the anchor can come twice; the
// list is made in place, the events are not moved into another.
void putAnchorFirst(nostr::Event anchor, std::vector<nostr::Event>& events) {
  std::erase_if(events, [&anchor](const nostr::Event& ev) { return ev.ID == anchor.ID; });
  events.insert(events.begin(), std::move(anchor));
}

asio::awaitable<Result<void>> readSession(const Invocation& inv, Pool& pool) {
  const std::string naddr = inv.flag("session");
  const bool raw = inv.boolFlag("raw");
  auto anchor = co_await pool.FetchByNaddr(base::Context(), naddr);
  if (!anchor) co_return base::FailWrap("fetching session", anchor.error());
  const std::string address = EventAddress(anchor->PubKey, ExtractDTag(*anchor));
  auto rest = co_await pool.FetchSessionEvents(base::Context(), address);
  if (!rest) co_return base::FailWrap("fetching session events", rest.error());
  putAnchorFirst(std::move(*anchor), *rest);
  // The events are handed over whole: the posts take what they show.
  auto tree = AssembleThread(std::move(*rest));
  if (!tree) co_return base::FailWrap("assembling thread", tree.error());
  // Text output is made safe for a terminal unless --raw; JSON is escaped anyway.
  auto sink = [&inv](std::string_view piece) { inv.printJSON(piece); };
  if (!inv.wantsJSON()) {
    WriteThread(&*tree, raw, [&inv](std::string_view piece) { inv.print(piece); });
  } else if (pool.Relays().size() == 1) {
    WriteThreadJSON(&*tree, pool.Relays().front(), sink);
  } else {
    auto naddrOf = [&pool](const Post& p) {
      auto naddr = EncodeNaddr(p.PubKey, p.DTag, pool.HintsFor(p.ID));
      return naddr ? std::move(*naddr) : std::string();
    };
    WriteThreadJSON(&*tree, naddrOf, sink);
  }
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
