#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/quote.hpp"
#include "cli/command.hpp"
#include "cli/config.hpp"
#include "cli/connect.hpp"
#include "roundtable/pool.hpp"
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
Session sessionOf(nostr::Event& ev, const Pool& pool) {
  Session s;
  s.DTag = ExtractDTag(ev);
  s.Title = ExtractTitle(ev);
  auto npub = ShortNpubFromHex(ev.PubKey);
  s.Author = npub ? std::move(*npub) : ev.PubKey;
  s.CreatedAt = ZonedTime::Local(ev.CreatedAt);
  s.Content = std::move(ev.Content);
  auto naddr = pool.Relays().size() == 1 ? EncodeNaddr(ev.PubKey, s.DTag, pool.Relays().front())
                                         : EncodeNaddr(ev.PubKey, s.DTag, pool.HintsFor(ev.ID));
  if (naddr) s.Naddr = std::move(*naddr);
  s.PubKey = ev.PubKey;
  s.ID = ev.ID;
  return s;
}

// --days: a whole number of days, 0 or more.
Result<int64_t> parseDays(const std::string& text) {
  int64_t days = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || days < 0)
    return base::Fail("invalid --days " + base::Quote(text) + ": use a whole number of days, 0 or more");
  return days;
}

// The session dates to ask for by d tag: the last days up to tomorrow (UTC,
// so a session opened ahead of this zone is found), or with 0 every date
// a two-digit year names.
std::vector<ZonedTime> sessionDates(int64_t days) {
  constexpr int64_t kDay = 86400;
  std::vector<ZonedTime> dates;
  if (days == 0) {
    for (int64_t y = 1969; y <= 2068; y++)
      for (int m = 1; m <= 12; m++)
        for (int d = 1; d <= DaysInMonth(y, m); d++) dates.push_back(ZonedTime::UTCDate(y, m, d));
    return dates;
  }
  const int64_t today = nostr::Now() / kDay * kDay;
  for (int64_t t = today + kDay; t >= today - days * kDay; t -= kDay) dates.push_back(ZonedTime::UTC(t));
  return dates;
}

// Keeps one version of each address: the newest, and of equal ones the
// lowest id, as relays keep replaceable events.
void keepNewestPerAddress(std::vector<nostr::Event>& anchors) {
  std::map<std::pair<std::string, std::string>, size_t> best;
  std::vector<nostr::Event> kept;
  for (auto& ev : anchors) {
    auto key = std::make_pair(ev.PubKey, ExtractDTag(ev));
    auto [it, fresh] = best.emplace(std::move(key), kept.size());
    if (fresh) {
      kept.push_back(std::move(ev));
      continue;
    }
    auto& held = kept[it->second];
    if (ev.CreatedAt > held.CreatedAt || (ev.CreatedAt == held.CreatedAt && ev.ID < held.ID)) held = std::move(ev);
  }
  anchors = std::move(kept);
}

asio::awaitable<Result<void>> listSessions(const Invocation& inv, Pool& pool, int64_t days) {
  // The newest posts with the hashtag, as ever, and every anchor of the
  // date range by its d tag: paging the hashtag would download every post.
  auto events = co_await pool.FetchAllSessions(base::Context());
  if (!events) co_return tl::unexpected(events.error());
  auto dated = co_await pool.FetchSessionAnchors(base::Context(), sessionDates(days));
  if (!dated) co_return tl::unexpected(dated.error());
  std::vector<nostr::Event> anchors;
  for (auto& ev : *events)
    if (isAnchor(ev)) anchors.push_back(std::move(ev));
  for (auto& ev : *dated)
    if (isAnchor(ev)) anchors.push_back(std::move(ev));
  keepNewestPerAddress(anchors);
  std::vector<Session> sessions;
  for (auto& ev : anchors) sessions.push_back(sessionOf(ev, pool));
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
  c.flags = {
      {.name = "days",
       .help = "session dates to look up by d tag: the last N days up to tomorrow (UTC); 0 for every date",
       .defaultValue = "365"},
  };
  c.runAsync = [](Invocation& inv) -> asio::awaitable<Result<void>> {
    auto days = parseDays(inv.flag("days"));
    if (!days) co_return tl::unexpected(days.error());
    co_return co_await WithRelayPool(
        inv, [&inv, days = *days](Pool& pool) { return listSessions(inv, pool, days); });
  };
  return c;
}

}  // namespace quorvell::cli
