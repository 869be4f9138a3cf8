#include "roundtable/client.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/quote.hpp"
#include "nostr/nip19/nip19.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/records.hpp"
#include "toolkit/relay/nsec.hpp"
#include "toolkit/relay/publish.hpp"
#include "toolkit/relay/connect.hpp"
#include "nostr/event/keys.hpp"
#include "roundtable/tags.hpp"

namespace quorvell {

namespace asio = boost::asio;
using base::Result;
using nostr::Event;
using nostr::Filter;

namespace {

using namespace std::chrono_literals;

// The most events one list query asks for.
constexpr int64_t kListLimit = 500;
// d tags asked for in one REQ: relays bound the values of a tag condition
// (256 on some).
constexpr size_t kDTagsPerQuery = 200;
constexpr std::chrono::milliseconds kAuthPause = 500ms;
// How a one-shot query reports the relay's CLOSED asking for NIP-42.
constexpr std::string_view kClosedForAuth = "query closed by relay: auth-required:";

std::vector<std::string> one(std::string value) {
  std::vector<std::string> v;
  v.push_back(std::move(value));
  return v;
}

// The roundtable's posts with one of these values of a tag.
Filter roundtableFilter(std::string tagName, std::vector<std::string> values, int64_t limit) {
  Filter f;
  f.Kinds = std::vector<int64_t>{kRoundtableKind};
  f.Tags[std::move(tagName)] = std::move(values);
  f.Limit = limit;
  return f;
}

// Anchors by d tag, with the hashtag that makes a post the roundtable's.
Filter anchorsFilter(std::vector<std::string> dtags) {
  Filter f = roundtableFilter("d", std::move(dtags), kListLimit);
  f.Tags["t"] = one(std::string(kProductHashtag));
  return f;
}

Filter addressFilter(const nostr::nip19::EntityPointer& p) {
  Filter f;
  f.Kinds = std::vector<int64_t>{p.Kind};
  f.Authors = std::vector<std::string>{p.PublicKey};
  f.Tags["d"] = std::vector<std::string>{p.Identifier};
  f.Limit = 1;
  return f;
}

Filter ownPostsFilter(std::string pubkeyHex, std::vector<std::string> dtags) {
  Filter f = roundtableFilter("d", std::move(dtags), kListLimit);
  f.Authors = std::vector<std::string>{std::move(pubkeyHex)};
  return f;
}

void logAuthenticated(toolkit::Logger& log, const std::string& url) {
  log.Info("authenticated with relay", {{"url", url}});
}

// Whether a page was cut short by the relay: it holds the limit asked for,
// or a later page still brought older posts, which an uncut page would have
// held. A page of a few posts that alone make up the answer is no cut.
bool pageCut(const std::vector<size_t>& sizes, size_t index, int64_t limit) {
  return (limit > 0 && sizes[index] >= static_cast<size_t>(limit)) || index + 1 < sizes.size();
}

void logOneSecondPage(toolkit::Logger& log, nostr::Timestamp second, const std::string& url) {
  log.Warn("relay returned a full page within one second (" + RFC3339(ZonedTime::UTC(second)) +
               "); posts of that second may be missing",
           {{"relay", url}});
}

void logCloseFailed(toolkit::Logger& log, const base::Error& err) {
  log.Warn("closing relay connection", {{"error", err}});
}

}  // namespace

Client::Client(std::shared_ptr<toolkit::Logger> logger, std::string relayURL, base::SecretText nsec)
    : Logger(std::move(logger)), RelayURL(std::move(relayURL)), nsec_(std::move(nsec)) {}

toolkit::Logger& Client::log() const { return *toolkit::LoggerOrDefault(Logger); }

// The keep-alive of one session: a session ended by unanswered pings only
// says "Close() called".
struct Client::Pings {
  int failures = 0;  // in a row
  std::optional<base::Error> last;
};

nostr::RelayOptions Client::watchedOptions(std::shared_ptr<Pings> pings) {
  nostr::RelayOptions opts = SessionOptions;
  opts.pingObserver = [pings, outer = SessionOptions.pingObserver](const Result<void>& r) {
    if (r) {
      pings->failures = 0;
    } else {
      pings->failures++;
      pings->last = r.error();
    }
    if (outer) outer(r);
  };
  return opts;
}

base::Error Client::SessionEnd() const {
  if (!relay_) return base::Error("not connected");
  if (relay_->IsConnected()) return base::Error("connection still open");
  if (pings_ && pings_->failures >= SessionOptions.maxPingFailures && pings_->last)
    return base::Wrap(std::to_string(pings_->failures) + " keep-alive pings unanswered", *pings_->last);
  return relay_->Context().cause().value_or(base::Error("connection closed"));
}

asio::awaitable<Result<void>> Client::Redial(base::Context ctx) {
  co_await Close();
  auto pings = std::make_shared<Pings>();
  auto [relay, r] = co_await nostr::RelayConnect(std::move(ctx), RelayURL, watchedOptions(pings));
  if (!r) co_return r;
  relay_ = std::move(relay);
  pings_ = std::move(pings);
  authSent_ = false;
  missedDeadline_ = false;
  co_return Result<void>();
}

asio::awaitable<Result<void>> Client::Connect(base::Context ctx) {
  auto pings = std::make_shared<Pings>();
  auto r = co_await toolkit::ConnectWithRetry(std::move(ctx), RelayURL, ConnectAttempts, ConnectBaseDelay, Logger,
                                              watchedOptions(pings));
  if (!r) co_return base::FailWrap("connecting to relay " + RelayURL, r.error());
  relay_ = std::move(*r);
  pings_ = std::move(pings);
  authSent_ = false;
  missedDeadline_ = false;
  co_return Result<void>();
}

asio::awaitable<void> Client::Close() {
  // A session the relay ended has nothing left to close; closing it again
  // would only report that it is closed.
  if (!relay_ || !relay_->IsConnected()) co_return;
  auto r = co_await relay_->Close();
  if (!r) logCloseFailed(log(), r.error());
}

nostr::Relay::Signer Client::signer() {
  return [this](Event& ev) -> Result<void> {
    auto key = toolkit::NsecToHex(nsec_.view());
    if (!key) return base::FailWrap("decoding nsec", key.error());
    auto r = ev.Sign(key->view());
    if (r) authSent_ = true;  // the only thing this signer signs is an AUTH about to go out
    return r;
  };
}

asio::awaitable<Result<void>> Client::Publish(base::Context ctx, Event ev) {
  {
    auto key = toolkit::NsecToHex(nsec_.view());
    if (!key) co_return base::FailWrap("decoding nsec", key.error());
    auto s = ev.Sign(key->view());
    if (!s) co_return base::FailWrap("signing event", s.error());
  }
  if (!relay_) co_return base::Fail("not connected");
  co_return co_await toolkit::PublishWithAuth(std::move(ctx), relay_, signer(), ev);
}

asio::awaitable<Result<void>> Client::Authenticate(base::Context ctx) {
  {
    auto key = toolkit::NsecToHex(nsec_.view());
    if (!key) co_return base::FailWrap("decoding nsec", key.error());
  }
  if (!relay_) co_return base::Fail("not connected");
  // Gives the relay's challenge time to arrive; a plain wait on purpose.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex, kAuthPause);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  auto r = co_await relay_->Auth(std::move(ctx), signer());
  if (!r) co_return base::FailWrap("NIP-42 auth", r.error());
  logAuthenticated(log(), RelayURL);
  co_return Result<void>();
}

Result<std::string> Client::PubkeyHex() const {
  auto key = toolkit::NsecToHex(nsec_.view());
  if (!key) return base::FailWrap("decoding nsec", key.error());
  auto pk = nostr::GetPublicKey(key->view());
  if (!pk) return base::FailWrap("deriving public key", pk.error());
  return *pk;
}

// The relay's own query deadline, set here so that its end can be told from
// the relay's end of stored events: the relay returns what arrived either way.
asio::awaitable<Result<std::vector<Event>>> Client::querySync(base::Context ctx, Filter filter) {
  auto ex = co_await asio::this_coro::executor;
  base::Context call = ctx.deadline() ? ctx.WithCancel() : ctx.WithTimeout(ex, SessionOptions.queryTimeout);
  auto r = co_await relay_->QuerySync(call, std::move(filter));
  if (r && call.done() && !ctx.done()) missedDeadline_ = true;
  co_return r;
}

asio::awaitable<Result<std::vector<Event>>> Client::query(base::Context ctx, Filter filter) {
  if (!relay_) co_return base::Fail("not connected");
  auto first = co_await querySync(ctx, filter);
  // A relay that guards reads ends the query asking for NIP-42: answer it
  // once per client and ask again. Whatever the second answer is stands.
  if (first || authSent_ || !first.error().hasPrefix(kClosedForAuth)) co_return std::move(first);
  auto auth = co_await Authenticate(ctx);
  if (!auth) co_return tl::unexpected(auth.error());
  co_return co_await querySync(std::move(ctx), std::move(filter));
}

namespace {

// Where paging backwards in time stands: the ids seen, the next page to ask
// for, and the pages that all shared one second, warned about at the end.
class Paging {
 public:
  explicit Paging(Filter filter) : limit_(filter.Limit), next_(std::move(filter)) {}

  const Filter& next() const { return next_; }

  // Counts a page held already: every event of it is new.
  bool held(const std::vector<Event>& page) {
    for (const auto& ev : page) seen_.insert(ev.ID);
    return !page.empty() && advance(page);
  }

  // Moves the page's new events to into; false when paging is over.
  bool add(std::vector<Event>& page, std::vector<Event>& into) {
    size_t fresh = 0;
    for (auto& ev : page) {
      if (!seen_.insert(ev.ID).second) continue;
      into.push_back(std::move(ev));
      fresh++;
    }
    return fresh > 0 && advance(page);
  }

  void warn(toolkit::Logger& log, const std::string& url) const {
    for (auto [second, index] : oneSecond_) {
      if (pageCut(sizes_, index, limit_)) logOneSecondPage(log, second, url);
    }
  }

 private:
  // Only CreatedAt is read from the page: its events may be moved from.
  bool advance(const std::vector<Event>& page) {
    const size_t size = page.size();
    nostr::Timestamp oldest = page.front().CreatedAt, newest = oldest;
    for (const auto& ev : page) {
      oldest = std::min(oldest, ev.CreatedAt);
      newest = std::max(newest, ev.CreatedAt);
    }
    sizes_.push_back(size);
    // The relay matches until inclusively, so that second would come back
    // as the same page: go on below it instead.
    if (oldest == newest && size > 1) {
      oneSecond_.emplace_back(oldest, sizes_.size() - 1);
      next_.Until = oldest - 1;
    } else {
      next_.Until = oldest;
    }
    return !(next_.Since && *next_.Until < *next_.Since);
  }

  int64_t limit_;
  Filter next_;
  std::unordered_set<std::string> seen_;
  std::vector<size_t> sizes_;
  // Pages whose events all share one second: (second, index in sizes_).
  std::vector<std::pair<nostr::Timestamp, size_t>> oneSecond_;
};

}  // namespace

asio::awaitable<Result<std::vector<Event>>> Client::QueryAll(base::Context ctx, Filter filter) {
  std::vector<Event> all;
  auto r = co_await QueryOlder(std::move(ctx), std::move(filter), all, 0);
  if (!r) co_return tl::unexpected(r.error());
  co_return all;
}

asio::awaitable<Result<void>> Client::QueryOlder(base::Context ctx, Filter filter, std::vector<Event>& into,
                                                  int maxPages) {
  Paging paging(std::move(filter));
  bool more = into.empty() || paging.held(into);
  for (int pages = 0; more && (maxPages == 0 || pages < maxPages); pages++) {
    auto events = co_await query(ctx, paging.next());
    if (!events) co_return tl::unexpected(events.error());
    more = paging.add(*events, into);
  }
  paging.warn(log(), RelayURL);
  co_return Result<void>();
}

asio::awaitable<Result<Event>> Client::FetchByNaddr(base::Context ctx, std::string naddr) {
  auto decoded = nostr::nip19::Decode(naddr);
  if (!decoded) co_return base::FailWrap("decoding naddr " + base::Quote(naddr), decoded.error());
  const auto* pointer = std::get_if<nostr::nip19::EntityPointer>(&decoded->Value);
  if (!pointer) co_return base::Fail("decoded value is not an entity pointer");
  auto events = co_await query(std::move(ctx), addressFilter(*pointer));
  if (!events) co_return base::FailWrap("querying relay", events.error());
  if (events->empty()) co_return base::Fail("event not found for naddr " + base::Quote(naddr));
  // A relay that keeps old versions may send a stale one first.
  size_t newest = 0;
  for (size_t i = 1; i < events->size(); i++)
    if ((*events)[i].CreatedAt > (*events)[newest].CreatedAt) newest = i;
  co_return std::move((*events)[newest]);
}

asio::awaitable<Result<std::vector<Event>>> Client::FetchSessionEvents(base::Context ctx,
                                                                        std::string sessionAddress) {
  auto events = co_await QueryAll(std::move(ctx), roundtableFilter("a", one(std::move(sessionAddress)), kListLimit));
  if (!events) co_return base::FailWrap("querying session events", events.error());
  co_return std::move(events);
}

asio::awaitable<Result<std::vector<Event>>> Client::FetchAllSessions(base::Context ctx) {
  auto events =
      co_await query(std::move(ctx), roundtableFilter("t", one(std::string(kProductHashtag)), kListLimit));
  if (!events) co_return base::FailWrap("querying sessions", events.error());
  co_return std::move(events);
}

asio::awaitable<Result<std::vector<Event>>> Client::FetchSessionAnchors(base::Context ctx,
                                                                         std::vector<ZonedTime> dates) {
  std::vector<Event> anchors;
  for (size_t first = 0; first < dates.size(); first += kDTagsPerQuery) {
    std::vector<std::string> dtags;
    for (size_t i = first; i < dates.size() && i < first + kDTagsPerQuery; i++) dtags.push_back(SessionDTag(dates[i]));
    auto events = co_await QueryAll(ctx, anchorsFilter(std::move(dtags)));
    if (!events) co_return base::FailWrap("querying sessions", events.error());
    for (auto& ev : *events) anchors.push_back(std::move(ev));
  }
  co_return anchors;
}

asio::awaitable<Result<int64_t>> Client::CountReplies(base::Context ctx, std::string parentAddress) {
  auto events = co_await QueryAll(std::move(ctx), roundtableFilter("a", one(parentAddress), kListLimit));
  if (!events) co_return base::FailWrap("counting replies", events.error());
  co_return CountDirectReplies(*events, parentAddress);
}

asio::awaitable<Result<std::vector<Event>>> Client::FetchOwnByDTags(base::Context ctx, std::string pubkeyHex,
                                                                     std::vector<std::string> dtags) {
  // An empty list would go out as no condition at all.
  if (dtags.empty()) co_return std::vector<Event>();
  auto events = co_await QueryAll(std::move(ctx), ownPostsFilter(std::move(pubkeyHex), std::move(dtags)));
  if (!events) co_return base::FailWrap("fetching own posts", events.error());
  co_return std::move(events);
}

}  // namespace quorvell
