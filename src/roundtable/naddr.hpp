#pragma once

#include <string>
#include <string_view>

namespace quorvell {

// "30023:<author hex>:<d tag>", the value of a tags and the key threads are
// assembled by. The kind is always the roundtable's.
std::string EventAddress(std::string_view pubkeyHex, std::string_view dtag);

// naddr of a roundtable post with the relay as its only hint (none when
// relay is ""); "" when the key cannot be encoded.
std::string MakeNaddr(std::string_view pubkeyHex, std::string_view dtag, std::string_view relay);

}  // namespace quorvell
