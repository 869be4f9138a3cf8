#pragma once

#include <cstdint>
#include <string_view>

#include "nostr/event/event.hpp"

namespace nostr {

// The canonical serialization in a per-thread buffer, valid until the next
// call of any function here on the same thread. Hashing reads it without a
// copy.
std::string_view SerializeScratch(const Event& ev);
// SHA-256 of the canonical serialization.
void HashSerialized(const Event& ev, uint8_t digest[32]);
// The same when the content's escaped form is at hand: escapedContent must be
// exactly what the serialization writes between the content's quotes (as
// received, when it was canonical), which is then hashed without a copy.
void HashSerializedWithContent(const Event& ev, std::string_view escapedContent, uint8_t digest[32]);

}  // namespace nostr
