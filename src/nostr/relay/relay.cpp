#include "nostr/relay/relay.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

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

// Ends a query's subscription at the first of: the relay's CLOSED, the end of
// stored events, the caller's context, the session's end.
asio::awaitable<void> watchQuery(std::shared_ptr<Subscription> sub, base::Context ctx, base::Context session) {
  co_await (sub->ClosedReason.receive() || sub->EndOfStoredEvents.wait() || ctx.wait() || session.wait() ||
            sub->Context.wait());
  co_await sub->unsub(Error("QueryEvents() ended"));
}

}  // namespace

struct Relay::WriteRequest {
  std::string msg;
  base::Context done = base::Context().WithCancel();
  Result<void> result;
};

Relay::Relay(asio::any_io_executor ex, base::Context parent, std::string_view url, RelayOptions opts)
    : URL(NormalizeURL(url)),
      options(std::move(opts)),
      AssumeValid(options.assumeValid),
      ex_(std::move(ex)),
      session_(parent.WithCancel()),
      authDone_(base::Context().WithCancel()) {}

Relay::~Relay() = default;

std::shared_ptr<Relay> NewRelay(asio::any_io_executor ex, base::Context ctx, std::string_view url, RelayOptions opts) {
  return std::make_shared<Relay>(std::move(ex), std::move(ctx), url, std::move(opts));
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
  if (URL.empty()) co_return base::Fail("invalid relay URL '" + URL + "'");
  if (session_.done()) co_return base::Fail("relay already closed");
  if (Connection) co_return base::Fail("relay already connected");
  base::Context dial = ctx.deadline() ? ctx : ctx.WithTimeout(ex_, options.connectTimeout, Error("connection took too long"));
  const RequestHeader* header = options.requestHeader ? &*options.requestHeader : nullptr;
  auto conn = co_await NewConnection(dial, URL, header, tls);
  if (!conn) co_return base::FailWrap("error opening websocket to '" + URL + "'", conn.error());
  if (session_.done()) {  // closed while dialling
    co_await (*conn)->Close();
    co_return base::Fail("relay already closed");
  }
  Connection = std::shared_ptr<nostr::Connection>(std::move(*conn));
  writerRunning_ = true;
  spawn(ex_, writer(Connection));
  spawn(ex_, reader(Connection));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Relay::Write(std::string message) {
  auto self = shared_from_this();
  if (session_.done() || !writerRunning_) co_return base::Fail("connection closed");
  auto req = std::make_shared<WriteRequest>();
  req->msg = std::move(message);
  writeQueue_.push_back(req);
  writerWake_.notify();
  co_await req->done.wait();
  co_return req->result;
}

asio::awaitable<void> Relay::writer(std::shared_ptr<nostr::Connection> conn) {
  auto self = shared_from_this();
  int failures = 0;
  auto nextTick = Clock::now() + options.pingInterval;
  while (!session_.done()) {
    if (!writeQueue_.empty()) {
      auto req = writeQueue_.front();
      writeQueue_.pop_front();
      req->result = co_await conn->WriteMessage(session_, req->msg);
      req->done.cancel();
      continue;
    }
    if (Clock::now() >= nextTick) {
      // Like a ticker: ticks missed during a long ping are dropped.
      while (nextTick <= Clock::now()) nextTick += options.pingInterval;
      auto r = co_await conn->Ping(session_, options.pingTimeout);
      if (options.pingObserver) options.pingObserver(r);
      if (r) {
        failures = 0;
      } else if (++failures >= options.maxPingFailures) {
        co_await close(closeCalled());
        break;
      }
      continue;
    }
    co_await (writerWake_.wait(nextTick) || session_.wait());
  }

  writerRunning_ = false;
  Connection.reset();
  for (auto& req : writeQueue_) {
    req->result = base::Fail("connection closed");
    req->done.cancel();
  }
  writeQueue_.clear();
  std::string text = "relay connection closed: " + session_.cause().value_or(closeCalled()).message() + " / " +
                     (ConnectionError ? ConnectionError->message() : std::string("<nil>"));
  Error cause(text);
  auto subs = std::move(Subscriptions);
  Subscriptions.clear();
  for (auto& [serial, sub] : subs) sub->end(cause);
  // A session ended by its parent context still says goodbye to the relay.
  if (cancelAvailable_) {
    cancelAvailable_ = false;
    co_await conn->Close(options.closeTimeout);
  }
}

asio::awaitable<void> Relay::reader(std::shared_ptr<nostr::Connection> conn) {
  auto self = shared_from_this();
  std::string buf;
  while (true) {
    buf.clear();
    // Not bound to the session signal: aborting a read midway would break
    // the stream before the close handshake. Closing ends the read instead.
    auto r = co_await conn->ReadMessage(base::Context(), buf);
    if (!r) {
      ConnectionError = r.error();
      co_await close(r.error());
      co_return;
    }
    handleMessage(buf);
  }
}

std::shared_ptr<Subscription> Relay::findSubscription(std::string_view subID) {
  auto it = Subscriptions.find(subIdToSerial(subID));
  return it == Subscriptions.end() ? nullptr : it->second;
}

void Relay::handleMessage(std::string_view message) {
  // Route EVENT messages by their raw text first, so duplicates cost no parsing.
  std::shared_ptr<Subscription> sub;
  if (auto subID = extractSubID(message); !subID.empty()) {
    sub = findSubscription(subID);
    if (sub && sub->checkDuplicate) {
      size_t start = 10 + subID.size();
      auto rest = start <= message.size() ? message.substr(start) : std::string_view();
      if (sub->checkDuplicate(extractEventID(rest), URL)) return;
    } else if (sub && sub->checkDuplicateReplaceable) {
      ReplaceableKey key{std::string(extractEventPubKey(message)), std::string(extractDTag(message))};
      if (sub->checkDuplicateReplaceable(key, extractTimestamp(message))) return;
    }
  }

  auto parsed = ParseMessage(message);
  if (!parsed) {
    if (options.customHandler && parsed.error().is(ErrUnknownLabel())) options.customHandler(message);
    return;
  }
  Envelope* env = parsed->get();
  std::string_view label = env->Label();

  if (label == "NOTICE") {
    auto& n = static_cast<NoticeEnvelope&>(*env);
    if (options.noticeHandler)
      options.noticeHandler(n.Message);
    else
      StandardLog("NOTICE from " + URL + ": '" + n.Message + "'\n");
  } else if (label == "CLOSED") {
    auto& c = static_cast<ClosedEnvelope&>(*env);
    if (auto s = findSubscription(c.SubscriptionID)) s->handleClosed(c.Reason);
  } else if (label == "AUTH") {
    auto& a = static_cast<AuthEnvelope&>(*env);
    if (a.Challenge) {
      challenge = *a.Challenge;
      challengeCh_ = *a.Challenge;  // the slot holds the newest unread challenge
    }
  } else if (label == "EOSE") {
    auto& e = static_cast<EOSEEnvelope&>(*env);
    if (auto s = findSubscription(e.SubscriptionID)) s->dispatchEose();
  } else if (label == "EVENT") {
    auto& e = static_cast<EventEnvelope&>(*env);
    if (!sub) return;
    if (!sub->match(e.Event)) {
      InfoLog("{" + URL + "} filter does not match: " + sub->Filters.String() + " ~ " + e.Event.String() + "\n");
      return;
    }
    if (!AssumeValid) {
      auto ok = e.Event.CheckSignature();
      if (!ok || !*ok) {
        InfoLog("{" + URL + "} bad signature on " + e.Event.ID + "\n");
        return;
      }
    }
    sub->dispatchEvent(std::move(e.Event));
  } else if (label == "COUNT") {
    // No subscription here asks for counts; results are dropped.
  } else if (label == "OK") {
    auto& o = static_cast<OKEnvelope&>(*env);
    auto it = okCallbacks.find(o.EventID);
    if (it != okCallbacks.end()) {
      auto cb = it->second;  // the callback may unregister itself
      cb(o.OK, o.Reason);
    } else {
      InfoLog("{" + URL + "} got an unexpected OK message for event " + o.EventID);
    }
  }
}

asio::awaitable<Result<void>> Relay::Close() { co_return co_await close(closeCalled()); }

asio::awaitable<Result<void>> Relay::close(Error cause) {
  auto self = shared_from_this();
  if (!cancelAvailable_) co_return base::Fail("relay already closed");
  cancelAvailable_ = false;
  auto conn = Connection;
  session_.cancel(std::move(cause));
  if (!conn) co_return base::Fail("relay not connected");
  co_return co_await conn->Close(options.closeTimeout);
}

std::optional<std::string> Relay::takeChallenge() {
  auto c = std::move(challengeCh_);
  challengeCh_.reset();
  return c;
}

// Publishing.

asio::awaitable<Result<void>> Relay::Publish(base::Context ctx, const Event& ev) {
  EventEnvelope env;
  env.Event = ev;
  auto msg = env.MarshalJSON();
  if (!msg) co_return tl::unexpected(msg.error());
  co_return co_await publish(std::move(ctx), ev.ID, std::move(*msg));
}

asio::awaitable<Result<void>> Relay::publish(base::Context ctx, std::string eventID, std::string message) {
  auto self = shared_from_this();
  base::Context call = ctx.deadline() ? ctx.WithCancel()
                                      : ctx.WithTimeout(ex_, options.okTimeout, Error("given up waiting for an OK"));
  struct Verdict {
    bool received = false;
    std::optional<Error> refusal;
  };
  auto verdict = std::make_shared<Verdict>();
  okCallbacks[eventID] = [verdict, call](bool ok, const std::string& reason) {
    verdict->received = true;
    if (!ok) verdict->refusal = Error("msg: " + reason);
    call.cancel();
  };
  struct Unregister {
    Relay* r;
    std::string id;
    ~Unregister() { r->okCallbacks.erase(id); }
  } unregister{this, eventID};

  auto written = co_await Write(std::move(message));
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
  ev.Tags = {{"relay", URL}, {"challenge", challenge}};
  if (auto s = sign(ev); !s) co_return base::FailWrap("error signing auth event", s.error());
  AuthEnvelope env;
  env.Event = ev;
  auto msg = env.MarshalJSON();
  if (!msg) co_return tl::unexpected(msg.error());
  auto r = co_await publish(std::move(ctx), ev.ID, std::move(*msg));
  if (!r) co_return r;
  authDone_.cancel();
  co_return Result<void>{};
}

// Subscriptions and queries.

int64_t NextSubscriptionSerial() {
  static std::atomic<int64_t> serial{0};
  return ++serial;
}

std::shared_ptr<Subscription> Relay::PrepareSubscription(base::Context ctx, Filters filters, SubscriptionOptions opts) {
  auto sub = std::make_shared<Subscription>();
  sub->counter = NextSubscriptionSerial();
  sub->Context = ctx.WithCancel();
  sub->Relay = shared_from_this();
  sub->Filters = std::move(filters);
  sub->checkDuplicate = std::move(opts.CheckDuplicate);
  sub->checkDuplicateReplaceable = std::move(opts.CheckDuplicateReplaceable);
  sub->id = std::to_string(sub->counter) + ":" + opts.Label;
  std::weak_ptr<Subscription> weak = sub;
  sub->Events.onStoredDrained([weak] {
    auto s = weak.lock();
    if (!s || !s->eosed) return;
    s->storedComplete = !s->Events.closed();
    s->EndOfStoredEvents.fire();
  });
  Subscriptions[sub->counter] = sub;
  spawn(ex_, sub->start());
  // Nothing would ever end it on a session that is over: end it now.
  if (session_.done()) sub->end(Error("relay connection closed: " + session_.cause()->message()));
  return sub;
}

asio::awaitable<Result<std::shared_ptr<Subscription>>> Relay::Subscribe(base::Context ctx, Filters filters,
                                                                       SubscriptionOptions opts) {
  auto self = shared_from_this();
  auto sub = PrepareSubscription(std::move(ctx), std::move(filters), std::move(opts));
  if (!Connection || session_.done()) {
    // Left registered, it would live as long as the caller's context, and a
    // context that never ends would keep it, and the session, forever.
    Error err("not connected to " + URL);
    sub->end(err);
    co_return tl::unexpected(err);
  }
  auto fired = co_await sub->Fire();
  if (!fired)
    co_return base::FailWrap("couldn't subscribe to " + sub->Filters.String() + " at " + URL, fired.error());
  co_return sub;
}

asio::awaitable<Result<std::shared_ptr<Subscription>>> Relay::QueryEvents(base::Context ctx, Filter filter) {
  auto self = shared_from_this();
  Filters filters;  // no braced list here: g++ 12 miscompiles it inside a coroutine
  filters.push_back(std::move(filter));
  auto r = co_await Subscribe(ctx, std::move(filters));
  if (!r) co_return r;
  auto sub = *r;
  spawn(ex_, watchQuery(sub, ctx, session_));
  co_return sub;
}

asio::awaitable<Result<std::vector<Event>>> Relay::QuerySync(base::Context ctx, Filter filter) {
  auto self = shared_from_this();
  base::Context qctx = ctx.deadline() ? ctx.WithCancel()
                                      : ctx.WithTimeout(ex_, options.queryTimeout, Error("QuerySync() took too long"));
  std::vector<Event> events;
  // Room for the limit, but a limit is only the caller's wish: past 10,000
  // the list grows as events come.
  events.reserve(static_cast<size_t>(std::clamp<int64_t>(filter.Limit, 250, 10000)));
  auto r = co_await QueryEvents(qctx, std::move(filter));
  if (!r) co_return tl::unexpected(r.error());
  auto sub = *r;
  while (true) {
    auto ev = co_await sub->Events.receive();
    if (!ev) break;
    events.push_back(std::move(*ev));
  }
  if (!sub->storedComplete) {
    // Some relays never send EOSE: the deadline returns what arrived. A relay
    // that refused the query, or a session that ended, is no complete answer.
    if (auto reason = sub->ClosedReason.peek()) co_return base::Fail("query closed by relay: " + *reason);
    if (session_.done())
      co_return base::FailWrap("query cut short", session_.cause().value_or(Error("relay connection closed")));
  }
  co_return events;
}

}  // namespace nostr
