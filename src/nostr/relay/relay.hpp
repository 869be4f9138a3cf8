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
  // Told the outcome of every keep-alive ping.
  std::function<void(const base::Result<void>&)> pingObserver;
};

// One client session with one relay: a writer task (the only writer, which
// also pings) and a reader task (the only reader, which routes every message).
// Everything of a session runs on the executor it was made with; the tables
// below are confined to that thread and need no lock.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // Use NewRelay: a session lives in a shared_ptr, its tasks hold it.
  Relay(boost::asio::any_io_executor ex, base::Context parent, std::string_view url, RelayOptions opts);
  ~Relay();

  std::string URL;
  RelayOptions options;
  std::shared_ptr<nostr::Connection> Connection;
  std::map<int64_t, std::shared_ptr<Subscription>> Subscriptions;
  std::optional<base::Error> ConnectionError;
  std::string challenge;
  bool AssumeValid = false;

  boost::asio::awaitable<base::Result<void>> Connect(base::Context ctx);
  boost::asio::awaitable<base::Result<void>> ConnectWithTLS(base::Context ctx, const TLSConfig* tls);
  // Hands one message to the writer task and waits for the outcome.
  boost::asio::awaitable<base::Result<void>> Write(std::string message);
  bool IsConnected() const { return !session_.done(); }
  base::Context Context() const { return session_; }
  boost::asio::awaitable<base::Result<void>> Close();
  boost::asio::awaitable<base::Result<void>> close(base::Error cause);
  const std::string& String() const { return URL; }
  const boost::asio::any_io_executor& executor() const { return ex_; }

  // Publishing and authentication.
  boost::asio::awaitable<base::Result<void>> Publish(base::Context ctx, const Event& ev);
  boost::asio::awaitable<base::Result<void>> publish(base::Context ctx, std::string eventID, std::string message);
  using Signer = std::function<base::Result<void>(Event&)>;
  boost::asio::awaitable<base::Result<void>> Auth(base::Context ctx, Signer sign);
  // Fired once, by the first successful Auth.
  base::Context authDone() const { return authDone_; }
  // The newest challenge nobody took yet.
  std::optional<std::string> takeChallenge();

  // Subscriptions and queries.
  std::shared_ptr<Subscription> PrepareSubscription(base::Context ctx, Filters filters, SubscriptionOptions opts);
  std::shared_ptr<Subscription> PrepareSubscription(base::Context ctx, Filters filters) {
    return PrepareSubscription(std::move(ctx), std::move(filters), SubscriptionOptions());
  }
  // (No defaulted class-type arguments on coroutines: g++ 12 destroys them twice.)
  boost::asio::awaitable<base::Result<std::shared_ptr<Subscription>>> Subscribe(base::Context ctx, Filters filters,
                                                                                SubscriptionOptions opts);
  boost::asio::awaitable<base::Result<std::shared_ptr<Subscription>>> Subscribe(base::Context ctx, Filters filters) {
    return Subscribe(std::move(ctx), std::move(filters), SubscriptionOptions{});
  }
  boost::asio::awaitable<base::Result<std::shared_ptr<Subscription>>> QueryEvents(base::Context ctx, Filter filter);
  boost::asio::awaitable<base::Result<std::vector<Event>>> QuerySync(base::Context ctx, Filter filter);

  using OKCallback = std::function<void(bool ok, const std::string& reason)>;
  std::map<std::string, OKCallback, std::less<>> okCallbacks;

 private:
  struct WriteRequest;
  boost::asio::awaitable<void> writer(std::shared_ptr<nostr::Connection> conn);
  boost::asio::awaitable<void> reader(std::shared_ptr<nostr::Connection> conn);
  void handleMessage(std::string_view message);
  std::shared_ptr<Subscription> findSubscription(std::string_view subID);

  boost::asio::any_io_executor ex_;
  base::Context session_;
  bool cancelAvailable_ = true;  // the session can still be closed
  bool writerRunning_ = false;
  std::deque<std::shared_ptr<WriteRequest>> writeQueue_;
  Waker writerWake_;
  std::optional<std::string> challengeCh_;
  base::Context authDone_;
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
