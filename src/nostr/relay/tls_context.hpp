#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "base/error.hpp"
#include "nostr/relay/connection_options.hpp"

namespace nostr {

// The TLS client context of a dial: the peer verified against the system
// trust store, or against cfg's CA file when it names one. The system trust
// store is loaded on the first wss:// dial, not at start-up, and again only
// if SSL_CERT_FILE or SSL_CERT_DIR changed since.
base::Result<std::shared_ptr<boost::asio::ssl::context>> TLSContextFor(const TLSConfig* cfg);

// Names the peer that ssl must find in the certificate: an IP address as
// such, a host name for SNI and the host-name check.
void ExpectPeer(SSL* ssl, const std::string& name);

// Why the TLS handshake with `name` failed: the certificate's rejection when
// verification failed, otherwise the handshake's own error.
base::Error TLSHandshakeError(SSL* ssl, const std::string& name, const std::string& failure);

}  // namespace nostr
