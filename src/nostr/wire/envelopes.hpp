#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "nostr/event/event.hpp"
#include "nostr/wire/filter.hpp"

namespace nostr {

// The common face of the nine relay wire messages.
class Envelope {
 public:
  virtual ~Envelope() = default;
  // Fills the record from one whole message text.
  virtual base::Result<void> FromJSON(std::string_view message) = 0;
  virtual std::string_view Label() const = 0;
  virtual base::Result<std::string> MarshalJSON() const = 0;
  // A JSON text for log lines.
  virtual std::string String() const = 0;
};

struct EventEnvelope final : Envelope {
  std::optional<std::string> SubscriptionID;
  nostr::Event Event;
  // The id of Event as read by FromJSON, hashed while its text was at hand
  // when the content came in canonical form; it does not follow later
  // changes to Event.
  std::optional<std::array<uint8_t, 32>> ReadID;

  base::Result<void> FromJSON(std::string_view message) override;
  std::string_view Label() const override { return "EVENT"; }
  base::Result<std::string> MarshalJSON() const override;
  std::string String() const override;  // the event's JSON alone
};

struct ReqEnvelope final : Envelope {
  std::string SubscriptionID;
  nostr::Filters Filters;

  base::Result<void> FromJSON(std::string_view message) override;
  std::string_view Label() const override { return "REQ"; }
  base::Result<std::string> MarshalJSON() const override;
  std::string String() const override;  // the JSON array of the filters
};

// Request form (Count absent, one filter) or result form (Count present).
struct CountEnvelope final : Envelope {
  std::string SubscriptionID;
  nostr::Filter Filter;
  std::optional<int64_t> Count;
  std::optional<std::vector<uint8_t>> HyperLogLog;  // 256 bytes when present

  base::Result<void> FromJSON(std::string_view message) override;
  std::string_view Label() const override { return "COUNT"; }
  base::Result<std::string> MarshalJSON() const override;
  std::string String() const override;
};

struct NoticeEnvelope final : Envelope {
  std::string Message;

  base::Result<void> FromJSON(std::string_view message) override;
  std::string_view Label() const override { return "NOTICE"; }
  base::Result<std::string> MarshalJSON() const override;
  std::string String() const override;
};

struct EOSEEnvelope final : Envelope {
  std::string SubscriptionID;

  base::Result<void> FromJSON(std::string_view message) override;
  std::string_view Label() const override { return "EOSE"; }
  base::Result<std::string> MarshalJSON() const override;
  std::string String() const override;
};

struct CloseEnvelope final : Envelope {
  std::string SubscriptionID;

  base::Result<void> FromJSON(std::string_view message) override;
  std::string_view Label() const override { return "CLOSE"; }
  base::Result<std::string> MarshalJSON() const override;
  std::string String() const override;
};

struct ClosedEnvelope final : Envelope {
  std::string SubscriptionID;
  std::string Reason;

  base::Result<void> FromJSON(std::string_view message) override;
  std::string_view Label() const override { return "CLOSED"; }
  base::Result<std::string> MarshalJSON() const override;
  std::string String() const override;
};

struct OKEnvelope final : Envelope {
  std::string EventID;
  bool OK = false;
  std::string Reason;

  base::Result<void> FromJSON(std::string_view message) override;
  std::string_view Label() const override { return "OK"; }
  base::Result<std::string> MarshalJSON() const override;
  std::string String() const override;
};

// From a relay: a challenge. From a client: a signed kind 22242 event.
struct AuthEnvelope final : Envelope {
  std::optional<std::string> Challenge;
  nostr::Event Event;

  base::Result<void> FromJSON(std::string_view message) override;
  std::string_view Label() const override { return "AUTH"; }
  base::Result<std::string> MarshalJSON() const override;  // the challenge if present, else the event
  std::string String() const override;
};

// The one shared error for a label that is none of the nine; compare with
// err.is(ErrUnknownLabel()).
const base::Error& ErrUnknownLabel();

// Any one of the nine messages, held by value.
using AnyEnvelope = std::variant<EventEnvelope, ReqEnvelope, CountEnvelope, NoticeEnvelope, EOSEEnvelope,
                                 CloseEnvelope, ClosedEnvelope, OKEnvelope, AuthEnvelope>;

// Both pick the envelope by the message's first quoted text and read the whole
// message into it. ParseEnvelope allocates nothing for the envelope itself.
base::Result<AnyEnvelope> ParseEnvelope(std::string_view message);
base::Result<std::unique_ptr<Envelope>> ParseMessage(std::string_view message);

// Cheap substring extractors over raw message text, used to drop duplicates
// before parsing. None allocates or fails: a missing piece gives the empty
// result. Views point into the given text.

// The subscription id of an EVENT message, or empty.
std::string_view extractSubID(std::string_view message);
// The counter before the first colon of a subscription id; -1 without a
// colon, 0 when that text is no number, clamped to the 64-bit range.
int64_t subIdToSerial(std::string_view subID);
// The rest of an EVENT message after its `["EVENT","<subid>` prefix, where
// subID is what extractSubID found; empty when the message is shorter.
std::string_view afterSubID(std::string_view message, std::string_view subID);
// The 64 characters of the "id" value in what afterSubID leaves, or empty.
std::string_view extractEventID(std::string_view messageAfterSubID);
// The 64 characters of the "pubkey" value, or empty.
std::string_view extractEventPubKey(std::string_view message);
// The value of the first ["d",...] tag, or empty.
std::string_view extractDTag(std::string_view message);
// The digits after "created_at" (a minus sign is skipped), or 0.
int64_t extractTimestamp(std::string_view message);

}  // namespace nostr
