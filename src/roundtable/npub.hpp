#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvell {

// Texts longer than 16 bytes become their first 12 bytes, "…" and their last
// 4 bytes. The inputs are ASCII (npub, hex, naddr); on other text the cut
// moves to the nearest character boundary so no character is split.
std::string ShortNpub(std::string_view text);
void AppendShortNpub(std::string& out, std::string_view text);

// npub of a hex public key, not shortened; an error when the key is not hex.
base::Result<std::string> ShortNpubFromHex(std::string_view pubkeyHex);

}  // namespace quorvell
