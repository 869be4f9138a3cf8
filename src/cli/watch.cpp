#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <variant>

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

  Client client(nullptr, ConfiguredRelays(inv.store()).front(), std::move(*nsec));
  base::Context ctx = base::Context().WithCancel();
  auto ex = co_await asio::this_coro::executor;
  SignalCancel signals(ex, ctx);

  bool connected = false;
  // In JSON each post is one line on standard output; the lines about the
  // watch itself stay on standard error in both forms.
  const bool json = inv.wantsJSON();
  const std::string relay = ConfiguredRelays(inv.store()).front();
  auto onEvent = [&inv, json, &relay](const nostr::Event& ev) {
    if (json)
      inv.printJSON(WatchEventJSON(ev, relay));
    else
      inv.print(FormatWatchEvent(ev) + "\n");
  };
  // The client is closed on every way out of the body, before the signal
  // handling is released.
  auto watched = co_await WithClient(ctx, client, [&](Client& c) -> asio::awaitable<Result<void>> {
    connected = true;
    inv.print("Watching session " + ShortNpub(naddr) + "\n");
    inv.print("Press Ctrl+C to stop.\n");
    co_return co_await Watch(ctx, c, *address, onEvent, options);
  });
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
