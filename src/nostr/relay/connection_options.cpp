/*
 * Builds the User-Agent text once, on the first call, and returns references to it.
 */
#include "nostr/relay/connection_options.hpp"

#ifndef QUORVELL_NOSTR_VERSION
#define QUORVELL_NOSTR_VERSION "dev"
#endif

namespace nostr {

const std::string& UserAgent() {
  static const std::string ua = std::string("quorvell/") + QUORVELL_NOSTR_VERSION;
  return ua;
}

}  // namespace nostr
