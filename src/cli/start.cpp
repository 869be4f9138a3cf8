#include <chrono>
#include <string>
#include <string_view>

#include "base/quote.hpp"
#include "cli/command.hpp"
#include "cli/publish_lock.hpp"
#include "cli/publishing.hpp"
#include "roundtable/content.hpp"
#include "roundtable/events.hpp"
#include "roundtable/zoned_time.hpp"

namespace quorvell::cli {

namespace asio = boost::asio;

namespace {

// YYYY-MM-DD, zero-padded and a real date, as midnight UTC.
base::Result<ZonedTime> parseSessionDate(std::string_view text) {
  auto bad = [&] { return base::Fail("invalid date " + base::Quote(text) + ": use YYYY-MM-DD format"); };
  // Fixes the shape first, so the loop below meets exactly eight other characters and cannot
  // overrun digits. 2024-1-05 has nine characters and stops here.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return bad();
  int digits[8];
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (text[i] < '0' || text[i] > '9') return bad();
    digits[n++] = text[i] - '0';
  }
  int64_t year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  int month = digits[4] * 10 + digits[5];
  int day = digits[6] * 10 + digits[7];
  // The month is tested before DaysInMonth sees it: 2024-13-01 gives month 13 and is refused
  // without the call.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return bad();
  return ZonedTime::UTCDate(year, month, day);
}

// Today is the UTC date.
ZonedTime today() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Unlike a date read from the flag, this passes the time of day along, down to the second.
  return ZonedTime::UTC(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

struct SessionInput {
  std::string title;
  std::string content;
  ZonedTime date;
};

asio::awaitable<base::Result<void>> publishSession(Pool& pool, const Invocation& inv, const SessionInput& in) {
  auto pubkey = pool.PubkeyHex();
  if (!pubkey) co_return tl::unexpected(pubkey.error());
  nostr::Event ev = NewSessionEvent(in.title, in.content, in.date, *pubkey);
  auto naddr = NewPostNaddr(inv, *pubkey, ev);
  if (!naddr) co_return tl::unexpected(naddr.error());
  auto fresh = co_await RefuseExisting(pool, *pubkey, ev, *naddr);
  if (!fresh) co_return fresh;
  co_return co_await PublishNewPost(pool, inv, ev, std::move(*naddr), "session", "Session created");
}

asio::awaitable<base::Result<void>> start(Invocation& inv) {
  auto content = ResolveContent(inv.flag("content"), inv.flag("file"));
  if (!content) co_return tl::unexpected(content.error());
  SessionInput in;
  in.title = inv.flag("title");
  in.content = std::move(*content);
  in.date = today();
  if (std::string text = inv.flag("date"); !text.empty()) {
    auto parsed = parseSessionDate(text);
    if (!parsed) co_return tl::unexpected(parsed.error());
    in.date = *parsed;
  }
  PoolBody body = UnderPublishLock([&inv, &in](Pool& pool) { return publishSession(pool, inv, in); });
  co_return co_await WithRelayPool(inv, std::move(body));
}

}  // namespace

Command StartCommand() {
  Command c;
  c.name = "start";
  c.shortHelp = "Start a new Mirrowen session";
  c.longHelp = "Create a session anchor event (kind 30023) on the relay.";
  c.flags = {
      {.name = "title", .help = "session title (required)", .required = true},
      {.name = "content", .help = "session content (inline markdown)"},
      {.name = "file", .help = "path to markdown file for content", .takesPath = true},
      {.name = "date", .help = "session date (YYYY-MM-DD, defaults to today)"},
  };
  c.runAsync = start;
  return c;
}

}  // namespace quorvell::cli
