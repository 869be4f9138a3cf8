#pragma once

#include <cstddef>

#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

namespace nostr {

// asio's TLS stream reads at most 17 KB from the socket per operation and
// hands out one record per read, each through a chain of completions. Once
// the WebSocket handshake is done, records are read straight from the socket
// instead: OpenSSL reads through a socket reader, which takes as much from
// the socket as its buffer holds, and every record already there is
// decrypted in one go. asio's stream keeps writing, and reading again for
// the close handshake.

// Moves ssl's reading onto the non-blocking socket fd. False when it cannot:
// asio's stream then keeps reading. What asio already took from the socket
// must have been read first (its BIO holds nothing).
bool ReadTLSRecordsFrom(SSL* ssl, int fd);

// Decrypts every record OpenSSL can read without waiting into out, up to
// room bytes; the bytes written. A failure is set in `error` (the errors
// asio's stream reports for the same failures) after what came before it.
size_t PullTLSRecords(SSL* ssl, unsigned char* out, size_t room, boost::system::error_code& error);

// Hands reading back to asio's stream (for the close handshake, which asio
// reads itself), after what the socket reader still holds.
void StopReadingTLSRecords(SSL* ssl);

}  // namespace nostr
