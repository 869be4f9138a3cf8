#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "nostr/event/event.hpp"
#include "nostr/relay/relay.hpp"
#include "roundtable/client.hpp"
#include "roundtable/zoned_time.hpp"
#include "toolkit/log/logger.hpp"

namespace quorvell {

// The relays of urls, each once: a URL that normalizes like an earlier one
// is left out (the earlier one is kept as written), the order stays.
std::vector<std::string> DistinctRelays(std::vector<std::string> urls);

// How one configured relay fared in the pool's last publication.
struct RelayOutcome {
  std::string url;
  std::optional<base::Error> error;  // none: the relay accepted the post
};

// The roundtable on several relays at once: one Client per configured relay,
// all of the same key. What a relay cannot do (connect, answer a query in
// time, accept a post) is one WARN "<url>: <cause>" and leaves that relay out
// of the answer; an operation fails only when no relay did its part, with the
// error of the first relay in the configured order. With one relay
// configured it behaves as that relay's Client does, texts included, and logs
// nothing of its own.
//
// Every relay's part of an operation runs at once on the calling thread, each
// under its own deadlines: a slow relay holds an operation no longer than
// those. Queries also go to the relays named as hints in the naddr given to
// FetchByNaddr, which are dialled for reading only and never receive a post.
// One task uses a pool at a time.
class Pool {
 public:
  // relayURLs in configured order, each once (see DistinctRelays); at least one.
  Pool(std::shared_ptr<toolkit::Logger> logger, std::vector<std::string> relayURLs, base::SecretText nsec);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Given to every client before it connects; the defaults are the
  // program's, tests shorten them.
  int ConnectAttempts = 3;
  std::chrono::nanoseconds ConnectBaseDelay = std::chrono::seconds(2);
  nostr::RelayOptions SessionOptions;

  // The configured relays, in configured order.
  const std::vector<std::string>& Relays() const { return urls_; }
  // The client of the configured relay Relays()[index], connected or not.
  Client& ClientAt(size_t index);
  // Whether that relay connected and still takes part (no query of it
  // missed its deadline or found its session ended since).
  bool Connected(size_t index) const;
  // The clients of the configured relays that take part, in configured order.
  std::vector<Client*> Clients();

  // Connects every configured relay at once, each as Client::Connect does
  // (with its retries). Succeeds when at least one connected; each relay that
  // did not is a WARN. When none did, the first relay's error.
  boost::asio::awaitable<base::Result<void>> Connect(base::Context ctx);
  // Closes every session its clients hold, hint relays included, also those
  // a caller connected through ClientAt.
  boost::asio::awaitable<void> Close();
  // The user's public key in hex; needs no connection.
  base::Result<std::string> PubkeyHex() const;

  // The queries of Client, run on every relay taking part and merged: each
  // id once, and of the versions of one address only the newest (equal
  // created_at: the lowest id), in the order the relays answered in,
  // configured relays first. Paging runs per relay.

  // Also asks the naddr's hint relays, and keeps them for the later queries.
  boost::asio::awaitable<base::Result<nostr::Event>> FetchByNaddr(base::Context ctx, std::string naddr);
  boost::asio::awaitable<base::Result<std::vector<nostr::Event>>> FetchSessionEvents(base::Context ctx,
                                                                                     std::string sessionAddress);
  boost::asio::awaitable<base::Result<std::vector<nostr::Event>>> FetchAllSessions(base::Context ctx);
  boost::asio::awaitable<base::Result<std::vector<nostr::Event>>> FetchSessionAnchors(
      base::Context ctx, std::vector<ZonedTime> dates);
  // Counts the merged posts that answer the parent directly.
  boost::asio::awaitable<base::Result<int64_t>> CountReplies(base::Context ctx, std::string parentAddress);
  boost::asio::awaitable<base::Result<std::vector<nostr::Event>>> FetchOwnByDTags(base::Context ctx,
                                                                                  std::string pubkeyHex,
                                                                                  std::vector<std::string> dtags);
  // FetchOwnByDTags on the relays that accepted the last Publish only.
  boost::asio::awaitable<base::Result<std::vector<nostr::Event>>> ReadBackOwn(base::Context ctx,
                                                                              std::string pubkeyHex,
                                                                              std::vector<std::string> dtags);

  // Publishes ev to every configured relay taking part at once, each with
  // its own deadline and its own NIP-42 answer. Succeeds when at least one
  // accepted: one INFO "<url>: accepted" per accepting relay and a WARN per
  // failing one. When none accepted, the first relay's error, and a WARN for
  // each of the others.
  boost::asio::awaitable<base::Result<void>> Publish(base::Context ctx, nostr::Event ev);
  // The relays whose answers to this pool's merged queries held the event
  // of this id: configured ones in configured order, then hints. Empty for
  // a query a single relay answered alone.
  std::vector<std::string> SeenOn(const std::string& id) const;
  // The relay hints for an naddr of that event: those it was seen on, at
  // most kMaxNaddrHints, else the first configured relay.
  std::vector<std::string> HintsFor(const std::string& id) const;

  // The relays that accepted the last Publish, in configured order.
  std::vector<std::string> Accepted() const;
  // Every configured relay's outcome of the last Publish, in configured
  // order; a relay that did not connect carries that error.
  const std::vector<RelayOutcome>& Outcomes() const { return outcomes_; }

  struct Member;

 private:
  using Events = std::vector<nostr::Event>;
  using PerRelay = std::function<boost::asio::awaitable<base::Result<Events>>(Client&)>;

  toolkit::Logger& log() const;
  std::unique_ptr<Client> newClient(const std::string& url) const;
  // The members a query goes to: configured ones taking part, then hints.
  std::vector<size_t> readers() const;
  // Runs query on each of the members at once and merges the answers.
  boost::asio::awaitable<base::Result<Events>> gather(std::vector<size_t> members, PerRelay query);
  // Adds the naddr's hint relays that are not members yet.
  void addHints(const std::string& naddr);
  bool single() const;

  std::shared_ptr<toolkit::Logger> logger_;
  std::vector<std::string> urls_;
  base::SecretText nsec_;  // each client is given a copy of its own
  std::vector<std::unique_ptr<Member>> members_;  // configured relays first, then hints
  std::vector<RelayOutcome> outcomes_;
  std::unordered_map<std::string, std::vector<size_t>> seenOn_;  // id: the members that sent it
};

using PoolBody = SessionBody<Pool>;

}  // namespace quorvell
