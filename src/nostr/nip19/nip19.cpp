/*
 * Converts NIP-19 texts to and from hex keys and pointers, with bech32 handling the outer text
 * layer. Decoding runs from characters to 5-bit groups to whole bytes, then the prefix decides
 * whether those bytes are one 32-byte value or a run of type-length-value entries. The entry
 * readers share one cursor-style parser and fill a pointer as they go, and a separate check then
 * looks for required fields. Encoding an address goes the other way, laying out the payload in a
 * single buffer before handing it to bech32.
 */
#include "nostr/nip19/nip19.hpp"

#include <array>
#include <cstring>

#include "base/hex.hpp"
#include "base/quote.hpp"
#include "nostr/nip19/bech32.hpp"

namespace nostr::nip19 {
namespace {

std::string asText(std::span<const uint8_t> v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

// Needs at least four bytes, which callers check first; later bytes are ignored. Each byte is
// widened before the shift because a promoted int could overflow at 24 bits. Example: 00 00 75 47
// gives 30023.
uint32_t bigEndian32(std::span<const uint8_t> v) {
  return (uint32_t(v[0]) << 24) | (uint32_t(v[1]) << 16) | (uint32_t(v[2]) << 8) | uint32_t(v[3]);
}

base::Error badInt(std::span<const uint8_t> v) {
  return base::Error("invalid uint32 value for integer (" + base::FormatBytes(v) + ")");
}

base::Error badLength(const char* what, size_t n) {
  return base::Error(std::string(what) + " should be 32 bytes (" + std::to_string(n) + ")");
}

// Applies the entries of a TLV payload to p; an error stops decoding.
std::optional<base::Error> readProfile(std::span<const uint8_t> data, ProfilePointer& p) {
  size_t pos = 0;
  // A truncated last entry ends the loop just like the end of the payload, so it raises no error
  // here and the fields already read stay. Entries of other types are skipped.
  while (auto e = readTLVEntry(data, pos)) {
    if (e->Type == 0) {
      if (e->Value.size() != 32) return badLength("pubkey", e->Value.size());
      p.PublicKey = base::HexEncode(e->Value);
    } else if (e->Type == 1) {
      p.Relays.push_back(asText(e->Value));
    }
  }
  return std::nullopt;
}

// Repeated relay entries accumulate in order, while a repeated id, author or kind overwrites the
// earlier one.
std::optional<base::Error> readEvent(std::span<const uint8_t> data, EventPointer& p) {
  size_t pos = 0;
  while (auto e = readTLVEntry(data, pos)) {
    switch (e->Type) {
      case 0:
        if (e->Value.size() != 32) return badLength("id", e->Value.size());
        p.ID = base::HexEncode(e->Value);
        break;
      case 1:
        p.Relays.push_back(asText(e->Value));
        break;
      case 2:
        if (e->Value.size() != 32) return badLength("author", e->Value.size());
        p.Author = base::HexEncode(e->Value);
        break;
      case 3:
        if (e->Value.size() != 4) return badInt(e->Value);
        p.Kind = bigEndian32(e->Value);
        break;
    }
  }
  return std::nullopt;
}

std::optional<base::Error> readEntity(std::span<const uint8_t> data, EntityPointer& p) {
  size_t pos = 0;
  while (auto e = readTLVEntry(data, pos)) {
    switch (e->Type) {
      case 0:
        p.Identifier = asText(e->Value);
        break;
      case 1:
        p.Relays.push_back(asText(e->Value));
        break;
      case 2:
        if (e->Value.size() != 32) return badLength("author", e->Value.size());
        p.PublicKey = base::HexEncode(e->Value);
        break;
      case 3:
        // Unlike an event's kind, a value longer than four bytes is accepted here, and its first
        // four bytes are used.
        if (e->Value.size() < 4) return badInt(e->Value);
        p.Kind = bigEndian32(e->Value);
        break;
    }
  }
  return std::nullopt;
}

// A TLV pointer into out: a read error leaves no value; a pointer that
// lacks a required field is kept, with the error beside it.
template <class Pointer>
void readPointer(std::span<const uint8_t> data, DecodeOutcome& out,
                 std::optional<base::Error> (*read)(std::span<const uint8_t>, Pointer&),
                 bool (*complete)(const Pointer&), const char* missing) {
  Pointer p;
  if (auto err = read(data, p)) {
    out.Err = std::move(err);
    return;
  }
  if (!complete(p)) out.Err = base::Error(missing);
  out.Data.Value = std::move(p);
}

}  // namespace

void writeTLVEntry(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> value) {
  out.push_back(type);
  out.push_back(static_cast<uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

// The returned value is a view into payload, so payload must outlive it. On nullopt pos stays put;
// on success it moves by at least 2, even for an empty value, so reading loops always finish.
std::optional<TLVEntry> readTLVEntry(std::span<const uint8_t> payload, size_t& pos) {
  // Testing pos first keeps the unsigned subtraction from wrapping.
  if (pos > payload.size() || payload.size() - pos < 2) return std::nullopt;
  uint8_t type = payload[pos];
  size_t len = payload[pos + 1];
  // With 6 bytes left and a length byte of 32, 34 are needed, so the entry is refused.
  if (payload.size() - pos < len + 2) return std::nullopt;
  TLVEntry e{type, payload.subspan(pos + 2, len)};
  pos += len + 2;
  return e;
}

DecodeOutcome DecodeFull(std::string_view text) {
  DecodeOutcome out;
  auto b = bech32::Decode(text);
  if (!b) {
    out.Err = b.error();
    return out;
  }
  // Stored before the later steps so that their failures still report the prefix.
  out.Data.Prefix = b->Prefix;
  auto data = bech32::ConvertBits(b->Data, 5, 8, false);
  if (!data) {
    out.Err = base::Error("failed to translate data into 8 bits: " + data.error().message());
    return out;
  }
  const std::string& prefix = out.Data.Prefix;
  if (prefix == "npub" || prefix == "nsec" || prefix == "note") {
    if (data->size() != 32) {
      out.Err = base::Error("data should be 32 bytes (" + std::to_string(data->size()) + ")");
      return out;
    }
    out.Data.Value = base::HexEncode(*data);
  } else if (prefix == "nprofile") {
    // The pointer type is spelled out because a lambda cannot be deduced against a function
    // pointer parameter; once the type is fixed, it converts.
    readPointer<ProfilePointer>(
        *data, out, readProfile, [](const ProfilePointer& p) { return !p.PublicKey.empty(); },
        "no pubkey found for nprofile");
  } else if (prefix == "nevent") {
    readPointer<EventPointer>(
        *data, out, readEvent, [](const EventPointer& p) { return !p.ID.empty(); }, "no id found for nevent");
  } else if (prefix == "naddr") {
    // Zero and empty are the fields' defaults, so an entry carrying such a value counts as absent.
    readPointer<EntityPointer>(
        *data, out, readEntity,
        [](const EntityPointer& p) { return p.Kind != 0 && !p.Identifier.empty() && !p.PublicKey.empty(); },
        "incomplete naddr");
  } else {
    out.Err = base::Error("unknown tag " + prefix);
    out.Data.Value = std::move(*data);
  }
  return out;
}

base::Result<Decoded> Decode(std::string_view text) {
  auto out = DecodeFull(text);
  if (out.Err) return base::Fail(std::move(*out.Err));
  return std::move(out.Data);
}

base::Result<std::string> EncodePublicKey(std::string_view publicKeyHex) {
  std::array<uint8_t, 32> key;
  // A 32-byte key is decoded on the stack. Whatever that declines goes through the general
  // decoder, which supplies either the error or bytes to encode at their own length.
  if (base::HexDecodeTo(publicKeyHex, key)) return bech32::EncodeBytes("npub", key);
  auto pk = base::HexDecode(publicKeyHex);
  if (!pk) return base::FailWrap("failed to decode public key hex", pk.error());
  return bech32::EncodeBytes("npub", *pk);
}

base::Result<std::string> EncodeEntity(std::string_view publicKeyHex, int64_t kind, std::string_view identifier,
                                       const std::vector<std::string>& relays) {
  auto tooLong = [](const char* what, size_t n) {
    return base::Fail(std::string(what) + " is too long for an naddr (" + std::to_string(n) + " bytes, at most 255)");
  };
  if (identifier.size() > 255) return tooLong("identifier", identifier.size());
  // Each entry costs two bytes plus its value, and the final 6 is the kind entry. A 5-byte
  // identifier and 64 hex digits make 2 + 5 + 2 + 32 + 6 = 47; a 20-byte relay adds 22.
  size_t size = 2 + identifier.size() + 2 + publicKeyHex.size() / 2 + 6;
  for (const auto& r : relays) {
    if (r.size() > 255) return tooLong("relay URL", r.size());
    size += 2 + r.size();
  }
  // Most addresses fit on the stack: a short identifier, a key, no relays.
  std::array<uint8_t, 512> small;
  // Sized once, before tlv is taken from it, so the pointer stays valid throughout.
  std::vector<uint8_t> large;
  uint8_t* tlv = small.data();
  if (size > small.size()) {
    large.resize(size);
    tlv = large.data();
  }
  size_t at = 0;
  auto entry = [&](uint8_t type, const void* value, size_t len) {
    tlv[at++] = type;
    tlv[at++] = static_cast<uint8_t>(len);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (len) std::memcpy(tlv + at, value, len);
    at += len;
  };
  entry(0, identifier.data(), identifier.size());
  for (const auto& r : relays) entry(1, r.data(), r.size());
  // Decodes straight into the value's final place, leaving two bytes for the type and length
  // written below. Odd lengths are refused first because the halving would round 65 digits down to
  // 32 bytes.
  if (publicKeyHex.size() % 2 != 0 ||
      !base::HexDecodeTo(publicKeyHex, std::span<uint8_t>(tlv + at + 2, publicKeyHex.size() / 2))) {
    auto pk = base::HexDecode(publicKeyHex);
    return base::FailWrap("invalid pubkey '" + std::string(publicKeyHex) + "'",
                          pk ? base::Error("invalid hex") : pk.error());
  }
  // The length must fit its single byte. Checking after the decode is fine for the buffer, whose
  // size already counted the whole key.
  if (publicKeyHex.size() / 2 > 255) return tooLong("public key", publicKeyHex.size() / 2);
  tlv[at++] = 2;
  tlv[at++] = static_cast<uint8_t>(publicKeyHex.size() / 2);
  at += publicKeyHex.size() / 2;
  // Keeps the low 32 bits of kind, written most significant byte first as the readers expect.
  auto k = static_cast<uint32_t>(kind);
  const uint8_t kb[4] = {uint8_t(k >> 24), uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)};
  entry(3, kb, 4);
  return bech32::EncodeBytes("naddr", std::span<const uint8_t>(tlv, at));
}

}  // namespace nostr::nip19
