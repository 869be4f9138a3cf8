#pragma once

#include <cstdint>

namespace nostr {

// Event kinds this client writes.
inline constexpr int64_t KindLongForm = 30023;
inline constexpr int64_t KindClientAuthentication = 22242;

}  // namespace nostr
