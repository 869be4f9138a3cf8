#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "nostr/relay/connection.hpp"
#include "nostr/relay/connection_options.hpp"
#include "nostr/event/event.hpp"
#include "nostr/wire/filter.hpp"
#include "nostr/relay/subscription.hpp"
#include "nostr/relay/subscription_streams.hpp"

namespace nostr {

using namespace std::chrono_literals;

// Settings of one relay session. The timing fields default to the protocol's
// constants; tests shorten them.
struct RelayOptions {
  std::optional<RequestHeader> requestHeader;
  std::function<void(std::string_view)> noticeHandler;  // instead of the standard log
  std::function<void(std::string_view)> customHandler;  // messages with an unknown label
  bool assumeValid = false;                             // skip signature checks

  std::chrono::steady_clock::duration connectTimeout = 7s;
  std::chrono::steady_clock::duration okTimeout = 7s;
  std::chrono::steady_clock::duration queryTimeout = 7s;
  std::chrono::steady_clock::duration pingInterval = 29s;
  std::chrono::steady_clock::duration pingTimeout = kPingTimeout;
  int maxPingFailures = 3;
  // How long closing waits for the relay to answer the close frame.
  std::chrono::steady_clock::duration closeTimeout = kCloseTimeout;
  // While a subscription still awaits stored events and the socket runs dry,
  // the reader pauses this long before it reads on (zero: it reads at once).
  // Relays send stored events one small message at a time; taking several
  // per wake saves about a sixth of a large read's CPU, at up to this much
  // more wait at the end of each page. Once every subscription has its
  // stored events, nothing is held back.
  std::chrono::steady_clock::duration storedGather = 2ms;
  // Told the outcome of every keep-alive ping.
  std::function<void(const base::Result<void>&)> pingObserver;
};

// One client session with one relay: a writer task (the only writer, which
// also pings) and a reader task (the only reader, which routes every message).
// Everything of a session runs on the executor it was made with; its tables
// are confined to that thread and need no lock.
class Relay : public std::enable_shared_from_this<Relay> {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Made by NewRelay only: a session lives in a shared_ptr, its tasks hold it.
  Relay(Token, boost::asio::any_io_executor ex, base::Context parent, std::string_view url, RelayOptions opts);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  boost::asio::awaitable<base::Result<void>> Connect(base::Context ctx);
  boost::asio::awaitable<base::Result<void>> ConnectWithTLS(base::Context ctx, const TLSConfig* tls);
  // Hands one message to the writer task and waits for the outcome.
  boost::asio::awaitable<base::Result<void>> Write(std::string message);
  bool IsConnected() const { return !session_.done(); }
  // Fires when the session ends; its cause tells why.
  base::Context Context() const { return session_; }
  boost::asio::awaitable<base::Result<void>> Close();

  // The relay URL in its normalized form: the session's name everywhere.
  const std::string& URL() const { return url_; }
  // The newest AUTH challenge received, if any.
  std::optional<std::string> Challenge() const { return challenge_; }
  // Fires when the first AUTH challenge arrives (and never otherwise).
  base::Context ChallengeArrived() const { return challengeArrived_; }
  // True once an Auth has succeeded.
  bool Authenticated() const { return authenticated_; }

  // Publishing and authentication.
  boost::asio::awaitable<base::Result<void>> Publish(base::Context ctx, const Event& ev);
  using Signer = std::function<base::Result<void>(Event&)>;
  // Answers the newest challenge (the empty text before any arrived).
  boost::asio::awaitable<base::Result<void>> Auth(base::Context ctx, Signer sign);

  // Subscriptions and queries.
  std::shared_ptr<Subscription> PrepareSubscription(base::Context ctx, Filters filters, SubscriptionOptions opts);
  std::shared_ptr<Subscription> PrepareSubscription(base::Context ctx, Filters filters) {
    return PrepareSubscription(std::move(ctx), std::move(filters), SubscriptionOptions());
  }
  boost::asio::awaitable<base::Result<std::shared_ptr<Subscription>>> Subscribe(base::Context ctx, Filters filters,
                                                                                SubscriptionOptions opts);
  boost::asio::awaitable<base::Result<std::shared_ptr<Subscription>>> Subscribe(base::Context ctx, Filters filters) {
    return Subscribe(std::move(ctx), std::move(filters), SubscriptionOptions{});
  }
  boost::asio::awaitable<base::Result<std::shared_ptr<Subscription>>> QueryEvents(base::Context ctx, Filter filter);
  boost::asio::awaitable<base::Result<std::vector<Event>>> QuerySync(base::Context ctx, Filter filter);

 private:
  friend std::shared_ptr<Relay> NewRelay(boost::asio::any_io_executor ex, base::Context ctx, std::string_view url,
                                         RelayOptions opts);
  friend class Subscription;
  friend struct RelayProbe;
  struct WriteRequest;
  struct Router;
  using OKCallback = std::function<void(bool ok, const std::string& reason)>;

  boost::asio::awaitable<base::Result<void>> closeWith(base::Error cause);
  // Sends a message that carries an event and waits for the relay's OK on its id.
  boost::asio::awaitable<base::Result<void>> sendAndAwaitOK(base::Context ctx, std::string eventID,
                                                            std::string message);
  boost::asio::awaitable<void> writer(std::shared_ptr<nostr::Connection> conn);
  boost::asio::awaitable<void> reader(std::shared_ptr<nostr::Connection> conn);
  // Some subscription has not had all its stored events yet.
  bool awaitingStored() const;
  // Acts on one message; the subscription an event went to, if any.
  std::shared_ptr<Subscription> route(std::string_view message);
  // Write, with the write itself bounded by the deadline, if any.
  boost::asio::awaitable<base::Result<void>> writeBy(std::optional<std::chrono::steady_clock::time_point> deadline,
                                                     std::string message);
  std::shared_ptr<Subscription> findSubscription(std::string_view subID);
  // Takes an ended subscription out of the table.
  void forget(const Subscription& sub);
  // Ends a query's subscription once it has nothing more to give.
  boost::asio::awaitable<void> endQueryWhenDone(std::shared_ptr<Subscription> sub, base::Context ctx);
  const boost::asio::any_io_executor& executor() const { return ex_; }

  boost::asio::any_io_executor ex_;
  std::string url_;
  RelayOptions options_;
  base::Context session_;
  bool cancelAvailable_ = true;  // the session can still be closed
  std::shared_ptr<nostr::Connection> connection_;
  std::optional<base::Error> connectionError_;  // why the reader's read failed
  bool writerRunning_ = false;
  std::deque<std::shared_ptr<WriteRequest>> writeQueue_;
  Waker writerWake_;
  std::map<int64_t, std::shared_ptr<Subscription>> subscriptions_;  // by serial
  std::map<std::string, OKCallback, std::less<>> okCallbacks_;      // by event id
  std::optional<std::string> challenge_;
  base::Context challengeArrived_;
  bool authenticated_ = false;
};

// A session derived from ctx: ending ctx ends the session. It is not connected yet.
std::shared_ptr<Relay> NewRelay(boost::asio::any_io_executor ex, base::Context ctx, std::string_view url,
                                RelayOptions opts);
inline std::shared_ptr<Relay> NewRelay(boost::asio::any_io_executor ex, base::Context ctx, std::string_view url) {
  return NewRelay(std::move(ex), std::move(ctx), url, RelayOptions());
}

// A session whose own life does not depend on ctx: only the dial is bound to it.
// The session comes back even when connecting failed.
boost::asio::awaitable<std::pair<std::shared_ptr<Relay>, base::Result<void>>> RelayConnect(
    base::Context ctx, std::string url, RelayOptions opts);
inline boost::asio::awaitable<std::pair<std::shared_ptr<Relay>, base::Result<void>>> RelayConnect(base::Context ctx,
                                                                                                  std::string url) {
  return RelayConnect(std::move(ctx), std::move(url), RelayOptions{});
}

// The process-wide subscription serial: the next value, starting at 1.
int64_t NextSubscriptionSerial();

}  // namespace nostr
