#include "nostr/relay/relay.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/terminal_text.hpp"
#include "nostr/wire/envelopes.hpp"
#include "nostr/relay/log.hpp"
#include "nostr/relay/normalize.hpp"

namespace nostr {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Messages the reader routes in a row before it lets the io thread's other
// work run: a relay can keep the read buffer full for ever, and timers,
// signals and writes must still get their turn. Each message may cost a
// signature check (some 30 us), so this is about a millisecond.
constexpr int kRoutedInARow = 32;

// The stored-event pause starts only once this many messages came while
// stored events were awaited: a query of a few events (a post read back, a
// check for an earlier post) is answered without any.
constexpr int kStoredBeforeGather = 16;

Error closeCalled() { return Error("Close() called"); }

// Runs a task on the session's executor; nothing escapes it.
void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      DebugLog(std::string("relay task failed: ") + ex.what());
    }
  });
}

}  // namespace

struct Relay::WriteRequest {
  std::string msg;
  std::optional<Clock::time_point> deadline;
  base::Context done = base::Context().WithCancel();
  Result<void> result;
};

Relay::Relay(Token, asio::any_io_executor ex, base::Context parent, std::string_view url, RelayOptions opts)
    : ex_(std::move(ex)),
      url_(NormalizeURL(url)),
      options_(std::move(opts)),
      session_(parent.WithCancel()),
      challengeArrived_(base::Context().WithCancel()) {}

Relay::~Relay() = default;

std::shared_ptr<Relay> NewRelay(asio::any_io_executor ex, base::Context ctx, std::string_view url, RelayOptions opts) {
  return std::make_shared<Relay>(Relay::Token(), std::move(ex), std::move(ctx), url, std::move(opts));
}

asio::awaitable<std::pair<std::shared_ptr<Relay>, Result<void>>> RelayConnect(base::Context ctx, std::string url,
                                                                               RelayOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  auto relay = NewRelay(ex, base::Context(), url, std::move(opts));
  auto r = co_await relay->Connect(std::move(ctx));
  co_return std::make_pair(relay, r);
}

asio::awaitable<Result<void>> Relay::Connect(base::Context ctx) { co_return co_await ConnectWithTLS(std::move(ctx), nullptr); }

asio::awaitable<Result<void>> Relay::ConnectWithTLS(base::Context ctx, const TLSConfig* tls) {
  auto self = shared_from_this();
  if (url_.empty()) co_return base::Fail("invalid relay URL '" + url_ + "'");
  if (session_.done()) co_return base::Fail("relay already closed");
  if (connection_) co_return base::Fail("relay already connected");
  base::Context dial =
      ctx.deadline() ? ctx : ctx.WithTimeout(ex_, options_.connectTimeout, Error("connection took too long"));
  const RequestHeader* header = options_.requestHeader ? &*options_.requestHeader : nullptr;
  auto conn = co_await NewConnection(dial, url_, header, tls);
  if (!conn) co_return base::FailWrap("error opening websocket to '" + url_ + "'", conn.error());
  if (session_.done()) {  // closed while dialling
    co_await (*conn)->Close();
    co_return base::Fail("relay already closed");
  }
  connection_ = std::shared_ptr<nostr::Connection>(std::move(*conn));
  writerRunning_ = true;
  spawn(ex_, writer(connection_));
  spawn(ex_, reader(connection_));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Relay::Write(std::string message) {
  co_return co_await writeBy(std::nullopt, std::move(message));
}

asio::awaitable<Result<void>> Relay::writeBy(std::optional<Clock::time_point> deadline, std::string message) {
  auto self = shared_from_this();
  if (session_.done() || !writerRunning_) co_return base::Fail("connection closed");
  auto req = std::make_shared<WriteRequest>();
  req->msg = std::move(message);
  req->deadline = deadline;
  writeQueue_.push_back(req);
  writerWake_.notify();
  co_await req->done.wait();
  co_return req->result;
}

asio::awaitable<void> Relay::writer(std::shared_ptr<nostr::Connection> conn) {
  auto self = shared_from_this();
  int failures = 0;
  auto nextTick = Clock::now() + options_.pingInterval;
  while (!session_.done()) {
    if (!writeQueue_.empty()) {
      auto req = writeQueue_.front();
      writeQueue_.pop_front();
      base::Context wctx = req->deadline ? session_.WithDeadline(ex_, *req->deadline) : session_;
      req->result = co_await conn->WriteMessage(wctx, req->msg);
      req->done.cancel();
      if (!req->result && wctx.done() && !session_.done()) {
        // A write cut off at its deadline leaves a frame half sent: the
        // session cannot go on, and a relay that stopped reading would not
        // read a close frame either.
        cancelAvailable_ = false;
        session_.cancel(req->result.error());
        co_await conn->Close(Clock::duration::zero());
        break;
      }
      continue;
    }
    const auto now = Clock::now();
    if (now >= nextTick) {
      // Like a ticker: ticks missed during a long ping are dropped.
      while (nextTick <= now) nextTick += options_.pingInterval;
      auto r = co_await conn->Ping(session_, options_.pingTimeout);
      if (options_.pingObserver) options_.pingObserver(r);
      if (r) {
        failures = 0;
      } else if (++failures >= options_.maxPingFailures) {
        co_await closeWith(closeCalled());
        break;
      }
      continue;
    }
    co_await (writerWake_.wait(nextTick) || session_.wait());
  }

  writerRunning_ = false;
  connection_.reset();
  for (auto& req : writeQueue_) {
    req->result = base::Fail("connection closed");
    req->done.cancel();
  }
  writeQueue_.clear();
  std::string text = "relay connection closed: " + session_.cause().value_or(closeCalled()).message() + " / " +
                     (connectionError_ ? connectionError_->message() : std::string("<nil>"));
  Error cause(text);
  auto subs = std::move(subscriptions_);
  subscriptions_.clear();
  // What each subscription received before the end stays its consumer's.
  for (auto& [serial, sub] : subs) sub->endLocally(cause, Subscription::Received::Keep);
  // A session ended by its parent context still says goodbye to the relay.
  if (cancelAvailable_) {
    cancelAvailable_ = false;
    co_await conn->Close(options_.closeTimeout);
  }
}

asio::awaitable<void> Relay::reader(std::shared_ptr<nostr::Connection> conn) {
  auto self = shared_from_this();
  std::string buf;
  int storedInARow = 0;  // messages read while stored events were awaited
  for (int routed = 1;; routed++) {
    buf.clear();
    // Not bound to the session signal: aborting a read midway would break
    // the stream before the close handshake. Closing ends the read instead.
    const bool stored = awaitingStored();
    if (!stored) storedInARow = 0;
    auto gather = stored && storedInARow >= kStoredBeforeGather ? options_.storedGather : Clock::duration::zero();
    auto r = co_await conn->ReadMessage(base::Context(), buf, gather);
    if (stored) storedInARow++;
    if (!r) {
      connectionError_ = r.error();
      co_await closeWith(r.error());
      co_return;
    }
    auto sub = route(buf);
    // Back-pressure: while a consumer lags, nothing more is read for it.
    if (sub && sub->Events.full()) co_await (sub->Events.waitForRoom() || session_.wait());
    if (routed % kRoutedInARow == 0) co_await asio::post(ex_, asio::use_awaitable);
  }
}

bool Relay::awaitingStored() const {
  return std::any_of(subscriptions_.begin(), subscriptions_.end(), [](const auto& s) { return !s.second->eosed_; });
}

std::shared_ptr<Subscription> Relay::findSubscription(std::string_view subID) {
  auto it = subscriptions_.find(subIdToSerial(subID));
  return it == subscriptions_.end() ? nullptr : it->second;
}

void Relay::forget(const Subscription& sub) {
  auto it = subscriptions_.find(sub.serial_);
  if (it != subscriptions_.end() && it->second.get() == &sub) subscriptions_.erase(it);
}

// Acts on one parsed message from the relay. `sub` is the subscription an
// EVENT message was routed to by its raw text, if any.
struct Relay::Router {
  Relay& relay;
  Subscription* sub;

  void operator()(NoticeEnvelope& n) const {
    if (relay.options_.noticeHandler)
      relay.options_.noticeHandler(n.Message);
    else
      StandardLog("NOTICE from " + relay.url_ + ": '" + base::TerminalSafe(n.Message) + "'\n");
  }

  void operator()(ClosedEnvelope& c) const {
    if (auto s = relay.findSubscription(c.SubscriptionID)) s->handleClosed(std::move(c.Reason));
  }

  void operator()(AuthEnvelope& a) const {
    if (!a.Challenge) return;
    relay.challenge_ = std::move(*a.Challenge);
    relay.challengeArrived_.cancel();
  }

  void operator()(EOSEEnvelope& e) const {
    if (auto s = relay.findSubscription(e.SubscriptionID)) s->dispatchEose();
  }

  void operator()(EventEnvelope& e) const {
    if (!sub) return;
    if (!sub->match(e.Event)) {
      InfoLog("{" + relay.url_ + "} filter does not match: " + sub->filters_.String() + " ~ " + e.Event.String() +
              "\n");
      return;
    }
    if (!relay.options_.assumeValid) {
      auto ok = e.ReadID ? e.Event.CheckSignatureOver(*e.ReadID) : e.Event.CheckSignature();
      if (!ok || !*ok) {
        InfoLog("{" + relay.url_ + "} bad signature on " + e.Event.ID + "\n");
        return;
      }
    }
    sub->dispatchEvent(std::move(e.Event));
  }

  void operator()(OKEnvelope& o) const {
    auto it = relay.okCallbacks_.find(o.EventID);
    if (it == relay.okCallbacks_.end()) {
      InfoLog("{" + relay.url_ + "} got an unexpected OK message for event " + o.EventID);
      return;
    }
    auto cb = it->second;  // the callback may unregister itself
    cb(o.OK, o.Reason);
  }

  // COUNT: no subscription here asks for counts. REQ and CLOSE are a client's
  // words, with no meaning coming from a relay.
  void operator()(const Envelope&) const {}
};

std::shared_ptr<Subscription> Relay::route(std::string_view message) {
  // Route EVENT messages by their raw text first, so duplicates cost no parsing.
  std::shared_ptr<Subscription> sub;
  if (auto subID = extractSubID(message); !subID.empty()) {
    sub = findSubscription(subID);
    if (sub && sub->checkDuplicate_) {
      if (sub->checkDuplicate_(extractEventID(afterSubID(message, subID)), url_)) return nullptr;
    } else if (sub && sub->checkDuplicateReplaceable_) {
      ReplaceableKey key{std::string(extractEventPubKey(message)), std::string(extractDTag(message))};
      if (sub->checkDuplicateReplaceable_(key, extractTimestamp(message))) return nullptr;
    }
  }

  auto parsed = ParseEnvelope(message);
  if (!parsed) {
    if (options_.customHandler && parsed.error().is(ErrUnknownLabel())) options_.customHandler(message);
    return nullptr;
  }
  std::visit(Router{*this, sub.get()}, *parsed);
  return sub;
}

asio::awaitable<Result<void>> Relay::Close() { co_return co_await closeWith(closeCalled()); }

asio::awaitable<Result<void>> Relay::closeWith(Error cause) {
  auto self = shared_from_this();
  if (!cancelAvailable_) co_return base::Fail("relay already closed");
  cancelAvailable_ = false;
  auto conn = connection_;
  session_.cancel(std::move(cause));
  if (!conn) co_return base::Fail("relay not connected");
  co_return co_await conn->Close(options_.closeTimeout);
}

// Publishing.

asio::awaitable<Result<void>> Relay::Publish(base::Context ctx, const Event& ev) {
  EventEnvelope env;
  env.Event = ev;
  auto msg = env.MarshalJSON();
  if (!msg) co_return tl::unexpected(msg.error());
  co_return co_await sendAndAwaitOK(std::move(ctx), ev.ID, std::move(*msg));
}

asio::awaitable<Result<void>> Relay::sendAndAwaitOK(base::Context ctx, std::string eventID, std::string message) {
  auto self = shared_from_this();
  base::Context call = ctx.deadline() ? ctx.WithCancel()
                                      : ctx.WithTimeout(ex_, options_.okTimeout, Error("given up waiting for an OK"));
  struct Verdict {
    bool received = false;
    std::optional<Error> refusal;
  };
  auto verdict = std::make_shared<Verdict>();
  okCallbacks_[eventID] = [verdict, call](bool ok, const std::string& reason) {
    verdict->received = true;
    if (!ok) verdict->refusal = Error("msg: " + reason);
    call.cancel();
  };
  struct Unregister {
    Relay* r;
    std::string id;
    ~Unregister() { r->okCallbacks_.erase(id); }
  } unregister{this, eventID};

  // The write counts against the same deadline: a relay that stops reading
  // cannot hold the call past it.
  auto written = co_await writeBy(call.deadline(), std::move(message));
  if (!written) co_return written;
  if (!verdict->received && !call.done() && !session_.done()) co_await (call.wait() || session_.wait());
  if (verdict->received) {
    if (verdict->refusal) co_return tl::unexpected(*verdict->refusal);
    co_return Result<void>{};
  }
  if (call.done() && !session_.done()) co_return tl::unexpected(*call.err());
  // The session ended with no verdict: the event may or may not be stored.
  co_return base::Fail("connection closed before the relay answered");
}

asio::awaitable<Result<void>> Relay::Auth(base::Context ctx, Signer sign) {
  auto self = shared_from_this();
  Event ev;
  ev.CreatedAt = Now();
  ev.Kind = KindClientAuthentication;
  ev.Tags = {{"relay", url_}, {"challenge", challenge_.value_or("")}};
  if (auto s = sign(ev); !s) co_return base::FailWrap("error signing auth event", s.error());
  AuthEnvelope env;
  env.Event = ev;
  auto msg = env.MarshalJSON();
  if (!msg) co_return tl::unexpected(msg.error());
  auto r = co_await sendAndAwaitOK(std::move(ctx), ev.ID, std::move(*msg));
  if (!r) co_return r;
  authenticated_ = true;
  co_return Result<void>{};
}

// Subscriptions and queries.

int64_t NextSubscriptionSerial() {
  static std::atomic<int64_t> serial{0};
  return ++serial;
}

std::shared_ptr<Subscription> Relay::PrepareSubscription(base::Context ctx, Filters filters, SubscriptionOptions opts) {
  auto sub = std::make_shared<Subscription>(Subscription::Token(), shared_from_this(), NextSubscriptionSerial(),
                                            std::move(filters), std::move(ctx), std::move(opts));
  subscriptions_[sub->serial_] = sub;
  spawn(ex_, sub->endWhenContextDone());
  // Nothing would ever end it on a session that is over: end it now.
  if (session_.done()) sub->endLocally(Error("relay connection closed: " + session_.cause()->message()));
  return sub;
}

asio::awaitable<Result<std::shared_ptr<Subscription>>> Relay::Subscribe(base::Context ctx, Filters filters,
                                                                       SubscriptionOptions opts) {
  auto self = shared_from_this();
  auto sub = PrepareSubscription(std::move(ctx), std::move(filters), std::move(opts));
  if (!connection_ || session_.done()) {
    // Left registered, it would live as long as the caller's context, and a
    // context that never ends would keep it, and the session, forever.
    Error err("not connected to " + url_);
    sub->endLocally(err);
    co_return tl::unexpected(err);
  }
  auto fired = co_await sub->Fire();
  if (!fired)
    co_return base::FailWrap("couldn't subscribe to " + sub->filters_.String() + " at " + url_, fired.error());
  co_return sub;
}

asio::awaitable<Result<std::shared_ptr<Subscription>>> Relay::QueryEvents(base::Context ctx, Filter filter) {
  auto self = shared_from_this();
  Filters filters;
  filters.push_back(std::move(filter));
  auto r = co_await Subscribe(ctx, std::move(filters));
  if (!r) co_return r;
  auto sub = *r;
  spawn(ex_, endQueryWhenDone(sub, ctx));
  co_return sub;
}

// The first of: the relay's CLOSED, the end of stored events, the caller's
// context, the session's end, the subscription's own end.
asio::awaitable<void> Relay::endQueryWhenDone(std::shared_ptr<Subscription> sub, base::Context ctx) {
  auto self = shared_from_this();
  co_await (sub->ClosedReason.receive() || sub->EndOfStoredEvents.wait() || ctx.wait() || session_.wait() ||
            sub->context_.wait());
  co_await sub->endWith(Error("QueryEvents() ended"));
}

asio::awaitable<Result<std::vector<Event>>> Relay::QuerySync(base::Context ctx, Filter filter) {
  auto self = shared_from_this();
  base::Context qctx = ctx.deadline() ? ctx.WithCancel()
                                      : ctx.WithTimeout(ex_, options_.queryTimeout, Error("QuerySync() took too long"));
  std::vector<Event> events;
  // Room for the limit, but a limit is only the caller's wish: past 10,000
  // the list grows as events come.
  events.reserve(static_cast<size_t>(std::clamp<int64_t>(filter.Limit, 250, 10000)));
  // Each event once, whatever a relay repeats.
  std::unordered_set<std::string> ids;
  auto r = co_await QueryEvents(qctx, std::move(filter));
  if (!r) co_return tl::unexpected(r.error());
  auto sub = *r;
  while (true) {
    auto ev = co_await sub->Events.receive();
    if (!ev) break;
    if (!ids.insert(ev->ID).second) continue;
    events.push_back(std::move(*ev));
  }
  if (!sub->storedComplete_) {
    // Some relays never send EOSE: the deadline returns what arrived. A relay
    // that refused the query, or a session that ended, is no complete answer.
    if (auto reason = sub->ClosedReason.peek()) co_return base::Fail("query closed by relay: " + *reason);
    if (session_.done())
      co_return base::FailWrap("query cut short", session_.cause().value_or(Error("relay connection closed")));
  }
  co_return events;
}

}  // namespace nostr
