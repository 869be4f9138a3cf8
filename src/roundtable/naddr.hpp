#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvell {

// "30023:<author hex>:<d tag>", the value of a tags and the key threads are
// assembled by. The kind is always the roundtable's.
std::string EventAddress(std::string_view pubkeyHex, std::string_view dtag);

// Relay hints an naddr of the program names at most, and the most it dials
// of an naddr it is given: enough to find a post again, few enough that an
// naddr from anyone cannot make it dial without bound.
inline constexpr size_t kMaxNaddrHints = 3;

// naddr of a roundtable post with the relay as its only hint (none when
// relay is ""); fails when the key is not hex or the d tag or the relay URL
// is longer than an naddr entry can hold (255 bytes).
base::Result<std::string> EncodeNaddr(std::string_view pubkeyHex, std::string_view dtag, std::string_view relay);
// The same with these relays as hints, in the order given (none when empty).
base::Result<std::string> EncodeNaddr(std::string_view pubkeyHex, std::string_view dtag,
                                      const std::vector<std::string>& relays);
// EncodeNaddr, with "" for any failure.
std::string MakeNaddr(std::string_view pubkeyHex, std::string_view dtag, std::string_view relay);

// The event address an naddr names (its key and identifier; the kind and
// the relay hints are not used, and nothing is looked up): "decoding session
// naddr: ..." when the text does not decode, and "session naddr does not
// decode to an entity pointer" for any other entity.
base::Result<std::string> SessionAddressFromNaddr(std::string_view naddr);

}  // namespace quorvell
