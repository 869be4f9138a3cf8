// SHA256_Init and its kin are deprecated in OpenSSL 3 in favour of EVP, whose
// start-up cost is what this file avoids.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "nostr/event/event.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <openssl/sha.h>

#include "base/hex.hpp"
#include "nostr/event/serial.hpp"
#include "nostr/json/escapes.hpp"

namespace nostr {
namespace {

// A growable byte buffer written through a raw cursor. Escaping stores
// whole 16-byte blocks ahead of the cursor, so it keeps slack at the end.
class SerialBuffer {
 public:
  void reset(size_t want) {
    if (cap_ < want) {
      cap_ = std::max(want, cap_ * 2);
      buf_ = std::make_unique<char[]>(cap_);
    }
    cur_ = buf_.get();
    end_ = cur_ + cap_;
  }
  void ensure(size_t n) {
    if (static_cast<size_t>(end_ - cur_) >= n) return;
    size_t used = static_cast<size_t>(cur_ - buf_.get());
    size_t cap = std::max(cap_ * 2, used + n);
    auto next = std::make_unique<char[]>(cap);
    std::memcpy(next.get(), buf_.get(), used);
    buf_ = std::move(next);
    cap_ = cap;
    cur_ = buf_.get() + used;
    end_ = buf_.get() + cap_;
  }
  void put(char c) {
    ensure(1);
    *cur_++ = c;
  }
  void put(std::string_view s) {
    ensure(s.size());
    std::memcpy(cur_, s.data(), s.size());
    cur_ += s.size();
  }
  void putInt(int64_t v) {
    ensure(24);
    cur_ = std::to_chars(cur_, cur_ + 24, v).ptr;
  }
  // The canonical escaped string. The cursor lives in a local while the
  // loop runs: stores through char* would otherwise force a reload of the
  // member after every byte written.
  void putEscaped(std::string_view s) {
    const char* p = s.data();
    const char* const last = p + s.size();
    ensure(s.size() + 32);
    char* d = cur_;
    *d++ = '"';
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i ctl = _mm_set1_epi8(0x1f);
    // Blocks advance by a fixed stride, so the next load never waits on
    // this block's escapes. Within a dirty block each clean stretch is
    // copied by one 16-byte load and store from its start; stopping 32
    // bytes short of the end keeps those loads inside the text.
    while (last - p >= 32) {
      if (end_ - d < 16 * 8 + 16) {
        cur_ = d;
        ensure(16 * 8 + 16);
        d = cur_;
      }
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Unsigned x <= 0x1f is max(x, 0x1f) == 0x1f.
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)),
                                 _mm_cmpeq_epi8(_mm_max_epu8(x, ctl), ctl));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
        p += 16;
        d += 16;
        continue;
      }
      unsigned prev = 0;
      do {
        unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + prev)));
        d += k - prev;
        d = escapeByte(d, static_cast<uint8_t>(p[k]));
        prev = k + 1;
        mask &= mask - 1;
      } while (mask);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + prev)));
      d += 16 - prev;
      p += 16;
    }
#endif
    cur_ = d;
    ensure(static_cast<size_t>(last - p) * 8 + 1);
    d = cur_;
    for (; p < last; ++p) {
      auto c = static_cast<uint8_t>(*p);
      if (kSerialEscape[c]) {
        d = escapeByte(d, c);
      } else {
        *d++ = static_cast<char>(c);
      }
    }
    *d++ = '"';
    cur_ = d;
  }
  std::string_view view() const { return {buf_.get(), static_cast<size_t>(cur_ - buf_.get())}; }

 private:
  // Writes eight bytes (the caller ensured room) and advances by the
  // escape's length.
  static char* escapeByte(char* d, uint8_t c) {
    const SerialEscape& e = kSerialEscapes[c];
    std::memcpy(d, e.text, 8);
    return d + e.len;
  }

  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace

namespace {

SerialBuffer& scratch() {
  thread_local SerialBuffer b;
  return b;
}

// Everything before the content: [0,"pubkey",created_at,kind,[tags],
void putHead(SerialBuffer& b, const Event& ev) {
  b.put("[0,\"");
  b.put(ev.PubKey);
  b.put("\",");
  b.putInt(ev.CreatedAt);
  b.put(',');
  b.putInt(ev.Kind);
  b.put(",[");
  for (size_t t = 0; t < ev.Tags.size(); ++t) {
    if (t) b.put(',');
    b.put('[');
    const Tag& tag = ev.Tags[t];
    for (size_t i = 0; i < tag.size(); ++i) {
      if (i) b.put(',');
      b.putEscaped(tag[i]);
    }
    b.put(']');
  }
  b.put("],");
}

// The direct SHA-256 functions: OpenSSL 3's EVP interface first builds its
// table of every digest its providers offer (about a millisecond per
// process, more than hashing a whole session), and one-shot SHA256() looks
// the algorithm up on every call. Same assembly either way.
void sha256(std::initializer_list<std::string_view> parts, uint8_t digest[32]) {
  SHA256_CTX sha;
  SHA256_Init(&sha);
  for (auto p : parts) SHA256_Update(&sha, p.data(), p.size());
  SHA256_Final(digest, &sha);
}

}  // namespace

std::string_view SerializeScratch(const Event& ev) {
  SerialBuffer& b = scratch();
  // Sized in advance for the usual case; escapes grow it when they must.
  b.reset(100 + ev.Content.size() + 80 * ev.Tags.size());
  putHead(b, ev);
  b.putEscaped(ev.Content);
  b.put(']');
  return b.view();
}

void HashSerialized(const Event& ev, uint8_t digest[32]) { sha256({SerializeScratch(ev)}, digest); }

void HashSerializedWithContent(const Event& ev, std::string_view escapedContent, uint8_t digest[32]) {
  SerialBuffer& b = scratch();
  b.reset(100 + 80 * ev.Tags.size());
  putHead(b, ev);
  sha256({b.view(), "\"", escapedContent, "\"]"}, digest);
}

void Event::SerializeTo(std::string& out) const { out.append(SerializeScratch(*this)); }

std::string Event::Serialize() const { return std::string(SerializeScratch(*this)); }

std::string Event::GetID() const {
  std::array<uint8_t, 32> h;
  HashSerialized(*this, h.data());
  return base::HexEncode(h);
}

}  // namespace nostr
