#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nostr/event/event.hpp"
#include "nostr/relay/relay.hpp"
#include "support/notifier.hpp"

namespace qvtest {

// A fixed test key (never a real one).
inline constexpr std::string_view kTestSecret = "0000000000000000000000000000000000000000000000000000000000000003";

// A signed event of the given kind, time and content.
nostr::Event SignedEvent(nostr::Timestamp createdAt, std::string content, int64_t kind, nostr::Tags tags);
inline nostr::Event SignedEvent(nostr::Timestamp createdAt, std::string content, int64_t kind = 30023) {
  return SignedEvent(createdAt, std::move(content), kind, nostr::Tags());
}
// A one-filter list, for an awaited call's argument: g++ 12 does not compile
// a braced list there.
nostr::Filters OneFilter(nostr::Filter f);
inline nostr::Filters OneFilter() { return OneFilter(nostr::Filter()); }
// ["EVENT","<subID>",<event JSON>]
std::string EventMessage(std::string_view subID, const nostr::Event& ev);
// The n-th double-quoted text of a raw message, without unescaping
// (1 is the subscription id of REQ, CLOSE, EOSE and relay EVENT messages).
std::string Quoted(std::string_view message, int n);

// A loopback port nothing listens on, for as long as the test process runs.
uint16_t UnusedPort();
// A loopback port kept for the test process: only a server that binds it by
// number with SO_REUSEADDR (a relay peer started on it, again and again)
// listens there; between two of them a dial is refused.
uint16_t ReservedPort();

// Options for a test's own session with a relay (publishing or reading what
// the command under test did): deadlines roomy enough for a loaded machine,
// no keep-alive pings.
nostr::RelayOptions RoomyOptions();

// Session options for tests: no keep-alive pings unless asked for, short
// deadlines for OKs and queries (the dial gets a roomy one), and notices
// collected so a test can wait for a marker the relay sends after the
// messages it wants processed.
struct SessionProbe {
  std::vector<std::string> notices;
  Notifier changed;
  nostr::RelayOptions options(std::chrono::milliseconds deadline = std::chrono::milliseconds(1500));
  // Waits (bounded) until a NOTICE with this text arrived.
  boost::asio::awaitable<bool> waitNotice(std::string text);
};

}  // namespace qvtest
