#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "cli/command.hpp"
#include "cli/config.hpp"
#include "cli/signal_cancel.hpp"
#include "roundtable/client.hpp"
#include "roundtable/format.hpp"
#include "roundtable/json_output.hpp"
#include "roundtable/naddr.hpp"
#include "roundtable/npub.hpp"
#include "roundtable/pool.hpp"
#include "roundtable/watch.hpp"

namespace quorvell::cli {
namespace {

namespace asio = boost::asio;
using base::Result;

asio::awaitable<Result<void>> watch(Invocation& inv) {
  auto giveUp = inv.duration("give-up-after");
  if (!giveUp) co_return tl::unexpected(giveUp.error());
  WatchOptions options;
  options.GiveUpAfter = *giveUp;
  auto nsec = loadNsec(inv.store());
  if (!nsec) co_return tl::unexpected(nsec.error());
  const std::string naddr = inv.flag("session");
  auto address = SessionAddressFromNaddr(naddr);
  if (!address) co_return tl::unexpected(address.error());

  // The pool holds a client per relay, each relay once, in configured order;
  // WatchAll connects them itself, each on its own schedule.
  Pool pool(nullptr, ConfiguredRelays(inv.store()), std::move(*nsec));
  std::vector<Client*> clients;
  for (size_t i = 0; i < pool.Relays().size(); i++) clients.push_back(&pool.ClientAt(i));
  base::Context ctx = base::Context().WithCancel();
  auto ex = co_await asio::this_coro::executor;
  SignalCancel signals(ex, ctx);

  bool connected = false;
  // In JSON each post is one line on standard output, naming the relay that
  // brought it; the lines about the watch itself stay on standard error in
  // both forms.
  const bool json = inv.wantsJSON();
  auto onEvent = [&inv, json](const nostr::Event& ev, const std::string& relay) {
    if (json)
      inv.printJSON(WatchEventJSON(ev, relay));
    else
      inv.print(FormatWatchEvent(ev) + "\n");
  };
  auto begun = [&] {
    connected = true;
    inv.print("Watching session " + ShortNpub(naddr) + "\n");
    inv.print("Press Ctrl+C to stop.\n");
  };
  // The clients are closed on every way out, before the signal handling is
  // released.
  Result<void> watched;
  std::exception_ptr thrown;
  try {
    watched = co_await WatchAll(ctx, clients, *address, onEvent, options, begun);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await pool.Close();
  if (thrown) std::rethrow_exception(thrown);
  signals.release();

  // A failed connection is reported as it is, signal or not.
  if (watched || !connected || !ctx.done()) co_return watched;
  inv.print("\nDisconnected.\n");
  co_return Result<void>();
}

}  // namespace

Command WatchCommand() {
  Command c;
  c.name = "watch";
  c.shortHelp = "Watch a session for new posts";
  c.longHelp =
      "Subscribe to live updates for a Mirrowen session. Prints new posts as they arrive. Runs until interrupted "
      "(Ctrl+C).";
  c.flags = {
      {.name = "session", .help = "naddr of the session to watch (required)", .required = true},
      {.name = "give-up-after",
       .help = "end with an error when the relay stays unreachable this long (e.g. 90s, 5m); 0 never",
       .kind = FlagKind::Duration,
       .defaultValue = "0"},
  };
  c.runAsync = watch;
  return c;
}

}  // namespace quorvell::cli
