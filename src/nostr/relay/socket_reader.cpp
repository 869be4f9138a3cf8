/*
 * Implements a read-only OpenSSL source BIO through its read, ctrl and destroy callbacks, which
 * share one Reader hung on the BIO's data pointer. A read is served from the Reader's buffer, and
 * recv is called only when that is empty. Once a fallback BIO is attached, the buffered remainder
 * still goes out first, and the socket is not read here again.
 */
#include "nostr/relay/socket_reader.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace nostr {
namespace {

constexpr size_t kSize = 1 << 17;

struct Reader {
  explicit Reader(int fd) : fd(fd), buf(new unsigned char[kSize]) {}

  int fd;
  std::unique_ptr<unsigned char[]> buf;
  // The unread bytes are buf[begin, end); a refill happens only when the two are equal, so it can
  // start at offset 0 and overwrite nothing.
  size_t begin = 0, end = 0;
  bool eof = false;
  BIO* then = nullptr;
};

Reader* of(BIO* b) { return static_cast<Reader*>(BIO_get_data(b)); }

int read(BIO* b, char* out, size_t len, size_t* got) {
  Reader* r = of(b);
  BIO_clear_retry_flags(b);
  *got = 0;
  if (r->begin == r->end) {
    if (r->then) {
      int rc = BIO_read_ex(r->then, out, len, got);
      // OpenSSL asks this BIO whether to retry, not the one behind it, so the flag has to be
      // carried over.
      if (rc <= 0 && BIO_should_retry(r->then)) BIO_set_retry_read(b);
      return rc;
    }
    ssize_t n;
    do {
      n = ::recv(r->fd, r->buf.get(), kSize, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // Only an empty socket sets the retry flag; other errors return 0 without it and so count as
      // failures.
      if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
      return 0;
    }
    if (n == 0) {
      r->eof = true;
      return 0;
    }
    r->begin = 0;
    r->end = static_cast<size_t>(n);
  }
  // With 1000 bytes held, a request for 5 gets 5, and a following one for 4000 gets the remaining
  // 995 rather than waiting for more.
  size_t n = std::min(len, r->end - r->begin);
  std::memcpy(out, r->buf.get() + r->begin, n);
  r->begin += n;
  *got = n;
  return 1;
}

long ctrl(BIO* b, int cmd, long num, void* ptr) {
  Reader* r = of(b);
  bool empty = r->begin == r->end;
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(r->end - r->begin) + (r->then ? static_cast<long>(BIO_ctrl_pending(r->then)) : 0);
    case BIO_CTRL_EOF:
      if (!empty) return 0;
      return r->then ? BIO_ctrl(r->then, cmd, num, ptr) : r->eof;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int destroy(BIO* b) {
  Reader* r = of(b);
  // Gives back the reference SocketReaderFallBackTo took. The descriptor is left open, as this BIO
  // does not own it.
  if (r && r->then) BIO_free(r->then);
  delete r;
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvell socket reader");
    BIO_meth_set_read_ex(made, &read);
    BIO_meth_set_ctrl(made, &ctrl);
    BIO_meth_set_destroy(made, &destroy);
    return made;
  }();
  return m;
}

}  // namespace

BIO* NewSocketReader(int fd) {
  BIO* b = BIO_new(method());
  if (!b) return nullptr;
  BIO_set_data(b, new Reader(fd));
  BIO_set_init(b, 1);
  return b;
}

void SocketReaderFallBackTo(BIO* reader, BIO* then) {
  Reader* r = of(reader);
  // The new reference is taken before the old one is dropped, so passing the same BIO twice cannot
  // free it in between.
  BIO_up_ref(then);
  if (r->then) BIO_free(r->then);
  r->then = then;
}

}  // namespace nostr
