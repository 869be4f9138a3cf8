#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret_text.hpp"
#include "nostr/event/event.hpp"
#include "nostr/relay/relay.hpp"
#include "nostr/wire/filter.hpp"
#include "roundtable/connected.hpp"
#include "roundtable/zoned_time.hpp"
#include "toolkit/log/logger.hpp"

namespace quorvell {

// The roundtable's handle on one relay. Commands make it with a logger, the
// relay's URL and the user's key, call Connect, do their work and call Close
// on every way out (see WithConnected). The key is the client's own: it stays in
// nsec form, is decoded anew, and wiped again, by each operation that signs,
// and is wiped with the client; it is never logged.
// One task uses a client at a time.
class Client {
 public:
  std::shared_ptr<toolkit::Logger> Logger;  // null: the process default logger
  std::string RelayURL;

  // How Connect retries and how the session is set up; the defaults are the
  // program's, tests shorten them.
  int ConnectAttempts = 3;
  std::chrono::nanoseconds ConnectBaseDelay = std::chrono::seconds(2);
  nostr::RelayOptions SessionOptions;

  Client(std::shared_ptr<toolkit::Logger> logger, std::string relayURL, base::SecretText nsec);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects with retries: "connecting to relay <url>: …" on failure, and
  // the client stays unconnected.
  boost::asio::awaitable<base::Result<void>> Connect(base::Context ctx);
  // Replaces the session by a new one, dialled once: no retries and no log
  // records, for a caller that keeps its own schedule. A session still
  // connected is closed first. On failure the dial's error comes back and
  // the client is left without a working session.
  boost::asio::awaitable<base::Result<void>> Redial(base::Context ctx);
  // Why the session ended (or "not connected" when there was none): the
  // session's own cause, or the keep-alive pings that went unanswered.
  base::Error SessionEnd() const;
  // Ends the session. Never fails: a close that goes wrong is logged as WARN
  // "closing relay connection"; a session the relay already ended, or none
  // at all, is left alone.
  boost::asio::awaitable<void> Close();

  // Signs a copy of ev with the user's key and publishes it, authenticating
  // when the relay asks for it.
  boost::asio::awaitable<base::Result<void>> Publish(base::Context ctx, nostr::Event ev);
  // Answers the relay's NIP-42 challenge after a pause of 500 ms that
  // cancellation does not shorten.
  boost::asio::awaitable<base::Result<void>> Authenticate(base::Context ctx);
  // The user's public key in hex; needs no connection.
  base::Result<std::string> PubkeyHex() const;
  // Whether a query of this session ended at its deadline rather than at the
  // relay's end of stored events, so that the relay answered only in part.
  bool MissedQueryDeadline() const { return missedDeadline_; }
  // The relay session from a successful Connect on, null before: for the
  // roundtable's live subscription, which the calls here do not cover.
  std::shared_ptr<nostr::Relay> Session() const { return relay_; }

  // The queries below run one filter each. When the relay ends one with
  // CLOSED "auth-required: …" and this client has not sent an AUTH yet, the
  // client authenticates and runs it once more.

  // The post an naddr points to, on this client's relay whatever the
  // naddr's hints; the newest version when several come back.
  boost::asio::awaitable<base::Result<nostr::Event>> FetchByNaddr(base::Context ctx, std::string naddr);
  // Every post that names the session anchor's address (not the anchor).
  boost::asio::awaitable<base::Result<std::vector<nostr::Event>>> FetchSessionEvents(base::Context ctx,
                                                                                     std::string sessionAddress);
  // The newest posts with the product hashtag (one page, not followed
  // further): anchors, topics and replies.
  boost::asio::awaitable<base::Result<std::vector<nostr::Event>>> FetchAllSessions(base::Context ctx);
  // The session anchors whose d tags name these dates, all of them, asked
  // for by d tag so that no topic or reply is downloaded.
  boost::asio::awaitable<base::Result<std::vector<nostr::Event>>> FetchSessionAnchors(
      base::Context ctx, std::vector<ZonedTime> dates);
  // Every event the filter matches, whatever the relay caps a REQ at: the
  // first page as asked, then pages backwards in time, each next REQ until
  // the oldest created_at seen (inclusive: a second can hold many posts),
  // until a page brings nothing new. One REQ at a time, each closed before
  // the next; a failure of any page fails the whole. Each id once, in the
  // order received. A full page within one second cannot be paged by time:
  // it is logged as WARN and the paging goes on below that second.
  boost::asio::awaitable<base::Result<std::vector<nostr::Event>>> QueryAll(base::Context ctx, nostr::Filter filter);
  // QueryAll's paging for a caller that already holds the first page of
  // filter's answer in into (a subscription's stored events, say): asks
  // only for what is older, at most maxPages REQs (0: no bound), and adds
  // each new event to into. On a failed page into keeps what came before.
  boost::asio::awaitable<base::Result<void>> QueryOlder(base::Context ctx, nostr::Filter filter,
                                                        std::vector<nostr::Event>& into, int maxPages);

  // How many posts answer the parent directly.
  boost::asio::awaitable<base::Result<int64_t>> CountReplies(base::Context ctx, std::string parentAddress);
  // The author's own roundtable posts whose d tag is one of dtags, so that a
  // command can refuse to overwrite a post or pick a free name.
  boost::asio::awaitable<base::Result<std::vector<nostr::Event>>> FetchOwnByDTags(base::Context ctx,
                                                                                  std::string pubkeyHex,
                                                                                  std::vector<std::string> dtags);

  // Logger, or the process default logger when it is null.
  toolkit::Logger& log() const;

 private:
  nostr::Relay::Signer signer();
  boost::asio::awaitable<base::Result<std::vector<nostr::Event>>> query(base::Context ctx, nostr::Filter filter);
  boost::asio::awaitable<base::Result<std::vector<nostr::Event>>> querySync(base::Context ctx, nostr::Filter filter);

  struct Pings;
  // The session options with the keep-alive counted into pings, for SessionEnd.
  nostr::RelayOptions watchedOptions(std::shared_ptr<Pings> pings);

  base::SecretText nsec_;
  std::shared_ptr<nostr::Relay> relay_;
  bool authSent_ = false;  // an AUTH went out on this client's session
  bool missedDeadline_ = false;
  std::shared_ptr<Pings> pings_;  // of the newest session dialled
};

using ClientBody = SessionBody<Client>;

}  // namespace quorvell
