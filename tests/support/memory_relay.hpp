#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nostr/event/event.hpp"
#include "support/test_relay.hpp"

namespace qvtest {

// What a memory relay holds and how it behaves; shared by every connection
// of the relay and read by the test afterwards (all on the test's io thread).
struct MemoryStore {
  std::vector<nostr::Event> events;
  // Until a connection has authenticated, REQs are answered with CLOSED and
  // EVENTs with OK false, both "auth-required: sign in first".
  bool guardReads = false;
  bool guardWrites = false;
  // Sent as an AUTH challenge when a connection opens; "" sends none.
  std::string challenge = "memory-challenge";
  // A valid AUTH (kind 22242, this relay's URL and the challenge, good
  // signature) is accepted unless this is set.
  bool refuseAuth = false;

  // At most this many events answer one REQ, whatever its limit (0: no cap),
  // as most relays cap a query.
  size_t cap = 0;
  // The REQ with this number (1 for the first of the relay) is answered by
  // CLOSED with failReason instead (0: none).
  int failReq = 0;
  std::string failReason = "error: database busy";
  // Sent before the matching events in every answer, matching or not.
  std::vector<nostr::Event> alwaysSent;

  int reqs = 0;
  int auths = 0;  // AUTH messages received
  std::vector<nostr::Event> authEvents;
  std::string url;  // the URL AUTH events must name; set by the test
  std::vector<RelayPeer> peers;  // every connection, in order
};

// A relay that keeps events in memory: EVENT is stored (an addressable event
// replaces an older one of the same author, kind and d tag) and answered by
// OK true; REQ is answered by the matching events, newest first and cut at
// each filter's limit (and the store's cap), then EOSE.
TestRelay::Script MemoryScript(std::shared_ptr<MemoryStore> store);

}  // namespace qvtest
