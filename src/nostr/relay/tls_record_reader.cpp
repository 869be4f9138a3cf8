#include "nostr/relay/tls_record_reader.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>

#include "nostr/relay/socket_reader.hpp"

namespace nostr {
namespace {

boost::system::error_code tlsReadError(int e) {
  namespace asio = boost::asio;
  namespace sslerr = asio::ssl::error;
  if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (e == SSL_ERROR_SYSCALL && errno != 0) return {errno, boost::system::system_category()};
  unsigned long code = ERR_get_error();
  if (e == SSL_ERROR_SYSCALL || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return sslerr::stream_truncated;
  if (e == SSL_ERROR_SSL) return {static_cast<int>(code), asio::error::get_ssl_category()};
  return sslerr::unexpected_result;
}

}  // namespace

bool ReadTLSRecordsFrom(SSL* ssl, int fd) {
  if (BIO_ctrl_pending(SSL_get_rbio(ssl)) != 0) return false;
  BIO* direct = NewSocketReader(fd);
  if (!direct) return false;
  SSL_set0_rbio(ssl, direct);
  // asio has OpenSSL free its read buffer whenever it is drained, which
  // without read-ahead is after every record: freed and allocated again
  // each time.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  // A renegotiation would need asio's reads while writing.
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  return true;
}

size_t PullTLSRecords(SSL* ssl, unsigned char* out, size_t room, boost::system::error_code& error) {
  size_t total = 0;
  while (total < room) {
    size_t n = 0;
    ERR_clear_error();
    errno = 0;
    if (SSL_read_ex(ssl, out + total, room - total, &n) == 1) {
      total += n;
      continue;
    }
    int e = SSL_get_error(ssl, 0);
    if (e != SSL_ERROR_WANT_READ) error = tlsReadError(e);
    break;
  }
  return total;
}

void StopReadingTLSRecords(SSL* ssl) { SocketReaderFallBackTo(SSL_get_rbio(ssl), SSL_get_wbio(ssl)); }

}  // namespace nostr
