#include "client_fixtures.hpp"

#include <stdexcept>

#include "base/hex.hpp"
#include "nostr/nip19/bech32.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/events.hpp"
#include "roundtable/naddr.hpp"
#include "nostr/event/keys.hpp"

namespace rt_test {

using namespace std::chrono_literals;

std::string TestNsec() { return nostr::bech32::EncodeBytes("nsec", *base::HexDecode(qvtest::kTestSecret)); }

std::string TestPubkey() { return *nostr::GetPublicKey(qvtest::kTestSecret); }

namespace {

// Throws instead of returning a failure, so a post that could not be signed stops the fixture
// before a test uses it.
nostr::Event signedBy(nostr::Event ev, std::string_view secret) {
  if (!ev.Sign(secret)) throw std::runtime_error("signing a test post failed");
  return ev;
}

}  // namespace

SessionPosts BuildSession() {
  using namespace quorvell;
  const auto day = ZonedTime::UTCDate(2026, 3, 26);
  const std::string pk = TestPubkey();
  const std::string_view sk = qvtest::kTestSecret;
  SessionPosts s;
  s.anchor = signedBy(NewSessionEvent("Opening", "Welcome.", day, pk), sk);
  s.anchorAddr = EventAddress(pk, SessionDTag(day));
  s.topic1 = signedBy(NewTopicEvent(s.anchorAddr, "First topic", "One.", "first-topic", day, pk), sk);
  s.topic1Addr = EventAddress(pk, TopicDTag(day, "first-topic"));
  s.topic2 = signedBy(NewTopicEvent(s.anchorAddr, "Second topic", "Two.", "second-topic", day, pk), sk);
  s.replyToAnchor =
      signedBy(NewReplyEvent(s.anchorAddr, s.anchorAddr, "Re: Opening", "Hi.", 1, day, "opening-remarks", pk), sk);
  // The reply number, 1 here and 2 for the next one, is also part of the d tag, which gives two
  // replies to one topic separate addresses.
  s.reply1 = signedBy(NewReplyEvent(s.anchorAddr, s.topic1Addr, "Re: First", "Yes.", 1, day, "first-topic", pk), sk);
  s.reply1Addr = EventAddress(pk, ReplyDTag(day, "first-topic", 1));
  s.reply2 = signedBy(NewReplyEvent(s.anchorAddr, s.topic1Addr, "Re: First", "No.", 2, day, "first-topic", pk), sk);
  s.reply2Addr = EventAddress(pk, ReplyDTag(day, "first-topic", 2));
  s.replyToReply =
      signedBy(NewReplyEvent(s.anchorAddr, s.reply1Addr, "Re: Yes", "Why?", 1, day, "re-first-topic-1", pk), sk);
  // The session d tag is built from the date alone, so the second session needs another day to
  // have an address of its own.
  const auto otherDay = ZonedTime::UTCDate(2026, 3, 27);
  s.lonelyAnchor = signedBy(NewSessionEvent("Quiet", "Anyone?", otherDay, pk), sk);
  s.lonelyAddr = EventAddress(pk, SessionDTag(otherDay));
  return s;
}

std::vector<nostr::Event> SessionPosts::all() const {
  return {anchor, topic1, topic2, replyToAnchor, reply1, reply2, replyToReply, lonelyAnchor};
}

ClientRig::ClientRig(std::string url) : ClientRig(std::move(url), TestNsec()) {}

ClientRig::ClientRig(std::string url, std::string nsec) : client(logger, std::move(url), base::SecretText(std::move(nsec))) {
  client.ConnectAttempts = 1;
  client.ConnectBaseDelay = 1ms;
  client.SessionOptions = probe.options();
}

}  // namespace rt_test
