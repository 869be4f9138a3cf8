#pragma once

#include <secp256k1.h>

namespace nostr {

// One libsecp256k1 context for the process, created on first use and only
// read afterwards, so every thread may share it.
const secp256k1_context* Secp256k1();

}  // namespace nostr
