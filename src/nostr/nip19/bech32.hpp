#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

// Bech32 (BIP-173). Decoding also accepts the bech32m checksum and has no
// length cap; encoding always writes the bech32 checksum in lower case.
namespace nostr::bech32 {

struct Decoded {
  std::string Prefix;          // lower case
  std::vector<uint8_t> Data;   // 5-bit groups, checksum removed
};

base::Result<Decoded> Decode(std::string_view text);
base::Result<std::string> Encode(std::string_view prefix, std::span<const uint8_t> data5);

// Encodes whole bytes under a lower-case prefix: regrouping into five bits,
// the characters and the checksum in one pass and one allocation.
std::string EncodeBytes(std::string_view lowerPrefix, std::span<const uint8_t> bytes);

// Regroups bits between widths (8 -> 5 with padding, 5 -> 8 without).
base::Result<std::vector<uint8_t>> ConvertBits(std::span<const uint8_t> data, int from, int to, bool pad);

}  // namespace nostr::bech32
