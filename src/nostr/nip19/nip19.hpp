#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace nostr::nip19 {

struct ProfilePointer {
  std::string PublicKey;
  std::vector<std::string> Relays;
  friend bool operator==(const ProfilePointer&, const ProfilePointer&) = default;
};

struct EventPointer {
  std::string ID;
  std::vector<std::string> Relays;
  std::string Author;
  int64_t Kind = 0;
  friend bool operator==(const EventPointer&, const EventPointer&) = default;
};

// The address of an addressable event (naddr).
struct EntityPointer {
  std::string PublicKey;
  int64_t Kind = 0;
  std::string Identifier;
  std::vector<std::string> Relays;
  friend bool operator==(const EntityPointer&, const EntityPointer&) = default;
};

// What a NIP-19 text decodes to: hex text for npub/nsec/note, a pointer for
// nprofile/nevent/naddr, raw bytes for an unknown prefix, nothing when
// decoding failed early.
using Value = std::variant<std::monostate, std::string, ProfilePointer, EventPointer, EntityPointer,
                           std::vector<uint8_t>>;

struct Decoded {
  std::string Prefix;  // lower case
  nip19::Value Value;
};

// Decodes a bech32 NIP-19 text. On failure only the error is kept; use
// DecodeFull to also see the prefix and partial value that came with it.
base::Result<Decoded> Decode(std::string_view text);

struct DecodeOutcome {
  Decoded Data;
  std::optional<base::Error> Err;
};
DecodeOutcome DecodeFull(std::string_view text);

// npub of a hex public key.
base::Result<std::string> EncodePublicKey(std::string_view publicKeyHex);
// naddr of an addressable event; relays may be empty.
base::Result<std::string> EncodeEntity(std::string_view publicKeyHex, int64_t kind, std::string_view identifier,
                                       const std::vector<std::string>& relays);

// One type-length-value entry of an nprofile/nevent/naddr payload.
struct TLVEntry {
  uint8_t Type = 0;
  std::span<const uint8_t> Value;
};
// Appends type, length byte and value; the value must be at most 255 bytes.
void writeTLVEntry(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> value);
// The entry at pos (advancing pos), or nullopt at the end or on a truncated entry.
std::optional<TLVEntry> readTLVEntry(std::span<const uint8_t> payload, size_t& pos);

}  // namespace nostr::nip19
