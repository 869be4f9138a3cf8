#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nostr {

// Hex decoding with an error that says what is wrong (either case accepted).
base::Result<std::vector<uint8_t>> DecodeHex(std::string_view text);

}  // namespace nostr
