#pragma once

#include <openssl/bio.h>

namespace nostr {

// OpenSSL's read side once TLS records are read directly: the socket read
// in large chunks into a buffer of its own, handed out as OpenSSL asks for
// each record header and body. OpenSSL's own read-ahead would do the reading
// the same way, but it moves everything still unread to the front of its
// buffer before each record: with 128 KB read at once, some 64 KB a record.
//
// Reads never wait: with nothing on a non-blocking socket the BIO asks to be
// retried, as OpenSSL's socket BIO does, and a clean end of the stream shows
// in BIO_eof.

// A BIO reading fd, or nullptr. Whoever installs it (SSL_set0_rbio) owns it.
BIO* NewSocketReader(int fd);

// From now on the BIO hands out what it still holds and then reads `then`
// (asio's BIO pair, for the close handshake, which asio reads itself). Takes
// a reference to `then`.
void SocketReaderFallBackTo(BIO* reader, BIO* then);

}  // namespace nostr
