#include "roundtable/pool.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/quote.hpp"
#include "nostr/nip19/nip19.hpp"
#include "nostr/relay/normalize.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/naddr.hpp"
#include "toolkit/relay/nsec.hpp"
#include "roundtable/tags.hpp"

namespace quorvell {

namespace asio = boost::asio;
using base::Result;
using nostr::Event;

namespace {

constexpr std::string_view kPastDeadline = "query ended at its deadline, before the relay's end of stored events";

std::string relayKey(const std::string& url) {
  std::string n = nostr::NormalizeURL(url);
  return n.empty() ? url : n;
}

bool isRelayURL(std::string_view url) { return url.starts_with("wss://") || url.starts_with("ws://"); }

// Runs task(i) for every i at once on the calling thread and returns when
// all have ended. An exception of one is rethrown after all ended.
asio::awaitable<void> allAtOnce(std::vector<size_t> which, std::function<asio::awaitable<void>(size_t)> task) {
  if (which.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  struct Join {
    size_t left;
    asio::steady_timer done;
    std::exception_ptr thrown;
  };
  auto join = std::make_shared<Join>(Join{which.size(), asio::steady_timer(ex, asio::steady_timer::time_point::max()),
                                          nullptr});
  for (size_t i : which)
    asio::co_spawn(ex, task(i), [join](std::exception_ptr e) {
      if (e && !join->thrown) join->thrown = e;
      if (--join->left == 0) join->done.cancel();
    });
  // A cancel with no wait pending is lost: tasks that ended before the wait
  // have counted down, and with none left there is nothing to wait for.
  if (join->left > 0) co_await join->done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (join->thrown) std::rethrow_exception(join->thrown);
}

// Whether a is the version of an address to keep over b: the newest, and of
// equal ones the lowest id, as relays keep replaceable events.
bool supersedes(const Event& a, const Event& b) {
  return a.CreatedAt > b.CreatedAt || (a.CreatedAt == b.CreatedAt && a.ID < b.ID);
}

// Each id once, and of one address the version that supersedes the others,
// at the place the address was first seen.
std::vector<Event> merge(std::vector<std::vector<Event>> answers) {
  std::vector<Event> out;
  std::unordered_set<std::string> ids;
  std::map<std::pair<std::string, std::string>, size_t> byAddress;
  for (auto& answer : answers) {
    for (auto& ev : answer) {
      if (!ids.insert(ev.ID).second) continue;
      auto [it, fresh] = byAddress.emplace(std::make_pair(ev.PubKey, ExtractDTag(ev)), out.size());
      if (fresh) {
        out.push_back(std::move(ev));
      } else if (supersedes(ev, out[it->second])) {
        out[it->second] = std::move(ev);
      }
    }
  }
  return out;
}

std::string notFound(const std::string& naddr) { return "event not found for naddr " + base::Quote(naddr); }

void logLeftOut(toolkit::Logger& log, const std::string& url, const base::Error& err) {
  log.Warn(url + ": " + err.message());
}
void logAccepted(toolkit::Logger& log, const std::string& url) { log.Info(url + ": accepted"); }

}  // namespace

std::vector<std::string> DistinctRelays(std::vector<std::string> urls) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& url : urls)
    if (seen.insert(relayKey(url)).second) out.push_back(std::move(url));
  return out;
}

struct Pool::Member {
  std::unique_ptr<Client> client;
  bool configured = true;  // publishes; a hint relay only reads
  bool dialled = false;
  bool connected = false;  // its Connect succeeded
  bool taking = false;  // connected, and no query found its session ended since
  std::optional<base::Error> error;  // why it does not take part
  bool accepted = false;  // by the last Publish
};

Pool::Pool(std::shared_ptr<toolkit::Logger> logger, std::vector<std::string> relayURLs, base::SecretText nsec)
    : logger_(std::move(logger)), urls_(DistinctRelays(std::move(relayURLs))), nsec_(std::move(nsec)) {
  if (urls_.empty()) urls_.emplace_back();
  for (const auto& url : urls_) {
    auto m = std::make_unique<Member>();
    m->client = newClient(url);
    members_.push_back(std::move(m));
  }
}

Pool::~Pool() = default;

toolkit::Logger& Pool::log() const { return *toolkit::LoggerOrDefault(logger_); }

std::unique_ptr<Client> Pool::newClient(const std::string& url) const {
  return std::make_unique<Client>(logger_, url, nsec_.Copy());
}

Client& Pool::ClientAt(size_t index) { return *members_.at(index)->client; }

bool Pool::Connected(size_t index) const { return members_.at(index)->taking; }

std::vector<Client*> Pool::Clients() {
  std::vector<Client*> out;
  for (auto& m : members_)
    if (m->configured && m->taking) out.push_back(m->client.get());
  return out;
}

bool Pool::single() const { return members_.size() == 1; }

std::vector<size_t> Pool::readers() const {
  std::vector<size_t> out;
  for (size_t i = 0; i < members_.size(); i++)
    if (members_[i]->taking || (!members_[i]->configured && !members_[i]->dialled)) out.push_back(i);
  return out;
}

asio::awaitable<Result<void>> Pool::Connect(base::Context ctx) {
  std::vector<size_t> all;
  for (size_t i = 0; i < members_.size(); i++) {
    Client& c = *members_[i]->client;
    c.ConnectAttempts = ConnectAttempts;
    c.ConnectBaseDelay = ConnectBaseDelay;
    c.SessionOptions = SessionOptions;
    all.push_back(i);
  }
  co_await allAtOnce(all, [this, ctx](size_t i) -> asio::awaitable<void> {
    Member& m = *members_[i];
    m.dialled = true;
    auto r = co_await m.client->Connect(ctx);
    m.connected = m.taking = r.has_value();
    if (!r) m.error = r.error();
  });
  size_t connected = 0;
  for (auto& m : members_) connected += m->taking ? 1 : 0;
  if (connected == 0) {
    for (size_t i = 1; i < members_.size(); i++) logLeftOut(log(), urls_[i], *members_[i]->error);
    co_return tl::unexpected(*members_.front()->error);
  }
  for (size_t i = 0; i < members_.size(); i++)
    if (!members_[i]->taking) logLeftOut(log(), urls_[i], *members_[i]->error);
  co_return Result<void>();
}

asio::awaitable<void> Pool::Close() {
  // A client that holds no session closes nothing.
  std::vector<size_t> all;
  for (size_t i = 0; i < members_.size(); i++) all.push_back(i);
  co_await allAtOnce(all, [this](size_t i) -> asio::awaitable<void> { co_await members_[i]->client->Close(); });
}

Result<std::string> Pool::PubkeyHex() const { return members_.front()->client->PubkeyHex(); }

void Pool::addHints(const std::string& naddr) {
  auto decoded = nostr::nip19::Decode(naddr);
  if (!decoded) return;
  const auto* pointer = std::get_if<nostr::nip19::EntityPointer>(&decoded->Value);
  if (!pointer) return;
  std::unordered_set<std::string> known;
  for (const auto& m : members_) known.insert(relayKey(m->client->RelayURL));
  size_t added = 0;
  for (const auto& hint : pointer->Relays) {
    if (added == kMaxNaddrHints) break;
    if (!isRelayURL(hint) || !known.insert(relayKey(hint)).second) continue;
    auto m = std::make_unique<Member>();
    m->client = newClient(hint);
    m->client->ConnectAttempts = 1;  // a stale hint is common: one dial
    m->client->ConnectBaseDelay = ConnectBaseDelay;
    m->client->SessionOptions = SessionOptions;
    m->configured = false;
    members_.push_back(std::move(m));
    added++;
  }
}

asio::awaitable<Result<std::vector<Event>>> Pool::gather(std::vector<size_t> which, PerRelay query) {
  if (which.empty()) {
    // Every relay has dropped out: the first one's reason stands.
    co_return tl::unexpected(members_.front()->error.value_or(base::Error("not connected")));
  }
  std::vector<std::optional<Result<Events>>> answers(members_.size());
  co_await allAtOnce(which, [this, ctx = base::Context(), &answers, &query](size_t i) -> asio::awaitable<void> {
    Member& m = *members_[i];
    if (!m.dialled) {
      m.dialled = true;
      auto c = co_await m.client->Connect(ctx);
      m.connected = m.taking = c.has_value();
      if (!c) {
        m.error = c.error();
        answers[i] = tl::unexpected(c.error());
        co_return;
      }
    }
    answers[i] = co_await query(*m.client);
  });
  std::vector<Events> got;
  std::vector<size_t> failed;
  for (size_t i : which) {
    auto& a = *answers[i];
    Member& late = *members_[i];
    if (a && late.taking && late.client->MissedQueryDeadline() && which.size() > 1) {
      // What it sent in time is kept; it is asked nothing more, so it holds
      // the command up once at most.
      late.taking = false;
      late.error = base::Error(std::string(kPastDeadline));
      logLeftOut(log(), late.client->RelayURL, *late.error);
    }
    if (a) {
      for (const auto& ev : *a) {
        auto& on = seenOn_[ev.ID];
        if (std::find(on.begin(), on.end(), i) == on.end()) on.push_back(i);
      }
      got.push_back(std::move(*a));
      continue;
    }
    failed.push_back(i);
    Member& m = *members_[i];
    // A session that ended takes no part in what follows.
    if (auto s = m.client->Session(); m.taking && (!s || !s->IsConnected())) {
      m.taking = false;
      m.error = a.error();
    }
  }
  // With no answer at all the first relay's error is the operation's, the
  // others are told.
  for (size_t k = got.empty() ? 1 : 0; k < failed.size(); k++)
    logLeftOut(log(), members_[failed[k]]->client->RelayURL, answers[failed[k]]->error());
  if (got.empty()) co_return tl::unexpected(answers[failed.front()]->error());
  if (got.size() == 1) co_return std::move(got.front());
  co_return merge(std::move(got));
}

asio::awaitable<Result<Event>> Pool::FetchByNaddr(base::Context ctx, std::string naddr) {
  // A text that names no post fails alike everywhere: the first relay's
  // client says so without asking.
  auto decoded = nostr::nip19::Decode(naddr);
  if (!decoded || !std::holds_alternative<nostr::nip19::EntityPointer>(decoded->Value))
    co_return co_await members_.front()->client->FetchByNaddr(std::move(ctx), naddr);
  addHints(naddr);
  if (single()) co_return co_await members_.front()->client->FetchByNaddr(std::move(ctx), naddr);
  const std::string missing = notFound(naddr);
  auto found = co_await gather(readers(), [&](Client& c) -> asio::awaitable<Result<Events>> {
    auto ev = co_await c.FetchByNaddr(ctx, naddr);
    Events out;
    if (ev) {
      out.push_back(std::move(*ev));
    } else if (ev.error().message() != missing) {
      co_return tl::unexpected(ev.error());
    }
    co_return out;
  });
  if (!found) co_return tl::unexpected(found.error());
  if (found->empty()) co_return base::Fail(missing);
  size_t newest = 0;
  for (size_t i = 1; i < found->size(); i++)
    if (supersedes((*found)[i], (*found)[newest])) newest = i;
  co_return std::move((*found)[newest]);
}

asio::awaitable<Result<std::vector<Event>>> Pool::FetchSessionEvents(base::Context ctx, std::string sessionAddress) {
  if (single()) co_return co_await members_.front()->client->FetchSessionEvents(std::move(ctx), sessionAddress);
  co_return co_await gather(readers(), [&](Client& c) { return c.FetchSessionEvents(ctx, sessionAddress); });
}

asio::awaitable<Result<std::vector<Event>>> Pool::FetchAllSessions(base::Context ctx) {
  if (single()) co_return co_await members_.front()->client->FetchAllSessions(std::move(ctx));
  co_return co_await gather(readers(), [&](Client& c) { return c.FetchAllSessions(ctx); });
}

asio::awaitable<Result<std::vector<Event>>> Pool::FetchSessionAnchors(base::Context ctx,
                                                                       std::vector<ZonedTime> dates) {
  if (single()) co_return co_await members_.front()->client->FetchSessionAnchors(std::move(ctx), dates);
  co_return co_await gather(readers(), [&](Client& c) { return c.FetchSessionAnchors(ctx, dates); });
}

asio::awaitable<Result<int64_t>> Pool::CountReplies(base::Context ctx, std::string parentAddress) {
  if (single()) co_return co_await members_.front()->client->CountReplies(std::move(ctx), parentAddress);
  // The posts naming the parent, as CountReplies asks for them, merged
  // before counting: a reply on two relays is one reply.
  auto events = co_await gather(readers(), [&](Client& c) -> asio::awaitable<Result<Events>> {
    auto r = co_await c.FetchSessionEvents(ctx, parentAddress);
    if (!r) co_return base::FailWrap("counting replies", r.error().unwrap() ? *r.error().unwrap() : r.error());
    co_return r;
  });
  if (!events) co_return tl::unexpected(events.error());
  co_return CountDirectReplies(*events, parentAddress);
}

asio::awaitable<Result<std::vector<Event>>> Pool::FetchOwnByDTags(base::Context ctx, std::string pubkeyHex,
                                                                   std::vector<std::string> dtags) {
  if (single()) co_return co_await members_.front()->client->FetchOwnByDTags(std::move(ctx), pubkeyHex, dtags);
  co_return co_await gather(readers(), [&](Client& c) { return c.FetchOwnByDTags(ctx, pubkeyHex, dtags); });
}

asio::awaitable<Result<std::vector<Event>>> Pool::ReadBackOwn(base::Context ctx, std::string pubkeyHex,
                                                               std::vector<std::string> dtags) {
  std::vector<size_t> accepting;
  for (size_t i = 0; i < members_.size(); i++)
    if (members_[i]->configured && members_[i]->accepted) accepting.push_back(i);
  if (accepting.size() == 1)
    co_return co_await members_[accepting.front()]->client->FetchOwnByDTags(std::move(ctx), pubkeyHex, dtags);
  co_return co_await gather(accepting, [&](Client& c) { return c.FetchOwnByDTags(ctx, pubkeyHex, dtags); });
}

asio::awaitable<Result<void>> Pool::Publish(base::Context ctx, Event ev) {
  // Every relay that connected is sent the post, also one a query found
  // ended: its own error then says so, and nothing is left untried.
  std::vector<size_t> sending;
  for (size_t i = 0; i < members_.size(); i++) {
    members_[i]->accepted = false;
    if (members_[i]->configured && members_[i]->connected) sending.push_back(i);
  }
  std::vector<std::optional<Result<void>>> results(members_.size());
  co_await allAtOnce(sending, [this, ctx, &ev, &results](size_t i) -> asio::awaitable<void> {
    results[i] = co_await members_[i]->client->Publish(ctx, ev);
  });
  outcomes_.clear();
  std::optional<base::Error> first;
  bool any = false;
  for (size_t i = 0; i < urls_.size(); i++) {
    Member& m = *members_[i];
    RelayOutcome o{urls_[i], m.error};
    if (results[i]) {
      o.error.reset();
      if (*results[i]) {
        m.accepted = true;
        any = true;
      } else {
        o.error = results[i]->error();
        if (!first) first = o.error;
      }
    }
    outcomes_.push_back(std::move(o));
  }
  if (urls_.size() == 1) {
    if (!any) co_return tl::unexpected(first.value_or(base::Error("not connected")));
    co_return Result<void>();
  }
  bool firstShown = false;
  for (size_t i : sending) {
    if (members_[i]->accepted) {
      logAccepted(log(), urls_[i]);
    } else if (any || firstShown) {
      logLeftOut(log(), urls_[i], results[i]->error());
    } else {
      firstShown = true;  // it is the command's error
    }
  }
  if (!any) co_return tl::unexpected(first.value_or(base::Error("not connected")));
  co_return Result<void>();
}

std::vector<std::string> Pool::SeenOn(const std::string& id) const {
  std::vector<std::string> out;
  auto it = seenOn_.find(id);
  if (it == seenOn_.end()) return out;
  std::vector<size_t> members = it->second;
  std::sort(members.begin(), members.end());
  for (size_t i : members) out.push_back(members_[i]->client->RelayURL);
  return out;
}

std::vector<std::string> Pool::HintsFor(const std::string& id) const {
  std::vector<std::string> hints = SeenOn(id);
  if (hints.empty()) hints.push_back(urls_.front());
  if (hints.size() > kMaxNaddrHints) hints.resize(kMaxNaddrHints);
  return hints;
}

std::vector<std::string> Pool::Accepted() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < urls_.size(); i++)
    if (members_[i]->accepted) out.push_back(urls_[i]);
  return out;
}

}  // namespace quorvell
