#pragma once

#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace nostr {

// What the opening handshake agreed about permessage-deflate.
struct DeflateTerms {
  bool freshEachMessage = false;  // server_no_context_takeover
};

// The offer every buffered dial makes. The client compresses nothing, so it
// leaves the server free to pick the client's window.
inline constexpr const char* kDeflateOffer = "permessage-deflate; client_max_window_bits";

// The server's Sec-WebSocket-Extensions answer to kDeflateOffer: the terms
// when it accepted permessage-deflate, nothing when it did not, an error for
// anything the offer did not allow (another extension, a parameter twice, an
// unknown parameter, a bad window size).
base::Result<std::optional<DeflateTerms>> ReadDeflateAnswer(std::string_view answer);

}  // namespace nostr
