#pragma once

#include <string>
#include <string_view>

namespace nostr {

// The canonical form of a relay address: a default scheme of wss (ws for
// localhost and 127.0.0.1), http(s) mapped to ws(s), the host lower-cased,
// trailing slashes of the path, the user information and the fragment
// dropped. Empty when the text is empty or does not parse.
std::string NormalizeURL(std::string_view text);

}  // namespace nostr
