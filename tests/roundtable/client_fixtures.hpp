#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nostr/event/event.hpp"
#include "roundtable/client.hpp"
#include "support/log_capture.hpp"
#include "support/relay_fixtures.hpp"

namespace rt_test {

// The nsec of qvtest::kTestSecret, and its public key.
std::string TestNsec();
std::string TestPubkey();
// A second author.
inline constexpr std::string_view kOtherSecret = "0000000000000000000000000000000000000000000000000000000000000005";

// One session and its posts, signed by the test key:
//   anchor ── topic1 ── reply1 ── replyToReply
//          │         └─ reply2
//          ├─ topic2
//          └─ replyToAnchor
// and a second session with nothing but its anchor.
struct SessionPosts {
  nostr::Event anchor, topic1, topic2, replyToAnchor, reply1, reply2, replyToReply, lonelyAnchor;
  std::string anchorAddr, topic1Addr, reply1Addr, reply2Addr, lonelyAddr;

  std::vector<nostr::Event> all() const;
};
SessionPosts BuildSession();

// A client for tests: capturing logger, one connect attempt with a short
// wait, short session deadlines.
struct ClientRig {
  std::shared_ptr<qvtest::CaptureLogger> logger = std::make_shared<qvtest::CaptureLogger>();
  qvtest::SessionProbe probe;
  quorvell::Client client;

  // Of the test key, or of the text given as the key.
  explicit ClientRig(std::string url);
  ClientRig(std::string url, std::string nsec);
};

}  // namespace rt_test
