#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "nostr/event/kinds.hpp"
#include "base/json_writer.hpp"

namespace nostr {

// Whole seconds since the Unix epoch.
using Timestamp = int64_t;
// Element 0 is the tag's name, element 1 its main value.
using Tag = std::vector<std::string>;
// Order matters: it is part of the id.
using Tags = std::vector<Tag>;

// The current time, rounded down to the second.
Timestamp Now();
// The instant of a timestamp; render it with the local zone when showing it.
std::chrono::system_clock::time_point Time(Timestamp t);

// True when some tag has at least two elements, element 0 == name and
// element 1 one of values (exact bytes). False for no values.
bool ContainsAny(const Tags& tags, std::string_view name, std::span<const std::string> values);
bool ContainsAny(const Tags& tags, std::string_view name, std::initializer_list<std::string_view> values);

struct Event {
  std::string ID;
  std::string PubKey;
  Timestamp CreatedAt = 0;
  int64_t Kind = 0;
  nostr::Tags Tags;
  std::string Content;
  std::string Sig;

  // The canonical serialization [0,pubkey,created_at,kind,tags,content] whose
  // SHA-256 is the id.
  std::string Serialize() const;
  // Appends the same bytes to out.
  void SerializeTo(std::string& out) const;
  // The id of the event as it stands now: 64 lower-case hex digits.
  std::string GetID() const;

  // Fills PubKey, ID and Sig from a secret key in hex.
  base::Result<void> Sign(std::string_view secretKeyHex);
  // Verifies Sig over the recomputed id (ID itself is not consulted); an
  // error only when the key or signature cannot be parsed.
  base::Result<bool> CheckSignature() const;
  // The same over an id already computed from this event's canonical
  // serialization.
  base::Result<bool> CheckSignatureOver(const std::array<uint8_t, 32>& id) const;

  // {"kind":..,"id":..,"pubkey":..,"created_at":..,"tags":..,"content":..,"sig":..}
  // with id, pubkey and sig left out while empty.
  base::Result<std::string> MarshalJSON() const;
  void AppendJSON(base::JSONWriter& w) const;
  // The JSON text, for logs.
  std::string String() const;
  // Reads one JSON value into the event; null leaves it unchanged.
  base::Result<void> UnmarshalJSON(std::string_view json);

  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace nostr
