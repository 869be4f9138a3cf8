#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nostr {

// Extra request header fields for the opening handshake, in order.
using RequestHeader = std::vector<std::pair<std::string, std::string>>;

// TLS settings of one dial. The peer is always verified; these only change
// what it is verified against.
struct TLSConfig {
  // PEM file whose certificates are the only trust anchors; empty: the system
  // trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR).
  std::string caFile;
  // Name used for SNI and the host-name check; empty: the URL's host.
  std::string serverName;
};

// How a connection reads. Buffered reads the socket in large chunks, follows
// the frame boundaries, reads whole buffered messages without waiting and
// inflates permessage-deflate with ISA-L. Plain leaves all of that
// to the WebSocket library; it is the simple reference the buffered path is
// tested against.
enum class FramePath { Buffered, Plain };

// "quorvell/" and the version: the User-Agent of every default dial.
const std::string& UserAgent();

}  // namespace nostr
