#include "nostr/json/read.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <memory>
#include <vector>

#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "nostr/json/escapes.hpp"

namespace nostr::jsonread {
namespace {

// Bounds the recursion of Skip, and with it the stack. The root has depth 0, so a value at depth
// 1001 is refused.
constexpr int kMaxDepth = 1000;

// JSON's white space.
std::string_view trimRight(std::string_view s) { return base::TrimRightASCII(s, " \t\n\r"); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The number grammar of RFC 8259.
bool validNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  // A leading zero must stand alone: for "01" the scan stops at the 1, and the final test fails
  // because i is 1 and n is 2.
  if (s[i] == '0') {
    ++i;
  } else if (isDigit(s[i])) {
    while (i < n && isDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) ++i;
  }
  // Anything left after the grammar has matched, as in "1.5x", makes the token invalid.
  return i == n;
}

}  // namespace

// The parser and the text it iterates are kept together, so that both are reused by later leases
// at the same nesting depth.
struct Lease::Slot {
  od::parser parser;
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
};

namespace {
// Slots are held by pointer because a live lease keeps the address of its slot while a nested
// lease may make this vector grow.
thread_local std::vector<std::unique_ptr<Lease::Slot>> tSlots;
// The number of live leases on this thread, which is also the index of the next free slot.
thread_local size_t tDepth = 0;
}  // namespace

Lease::Lease() {
  if (tSlots.size() <= tDepth) tSlots.push_back(std::make_unique<Slot>());
  slot_ = tSlots[tDepth++].get();
}

// Only the depth goes down, so leases must end on their own thread and in reverse order of
// creation, as local variables do. The slot keeps its memory for the next lease.
Lease::~Lease() { --tDepth; }

simdjson::simdjson_result<od::document> Lease::Iterate(std::string_view text) {
  size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (slot_->cap < need) {
    // Growing at least twofold keeps reallocations rare: a slot of 1000 bytes asked for 1100
    // becomes 2000. The old text need not be kept, since the copy below rewrites it.
    size_t cap = std::max(need, slot_->cap * 2);
    slot_->buf = std::make_unique<char[]>(cap);
    slot_->cap = cap;
  }
  // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(slot_->buf.get(), text.data(), text.size());
  // Clears what an earlier, longer text left behind the end, so the parser's reads past the text
  // see zeros.
  std::memset(slot_->buf.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return slot_->parser.iterate(simdjson::padded_string_view(slot_->buf.get(), text.size(), slot_->cap));
}

base::Error Err(simdjson::error_code code) {
  return base::Error(std::string("invalid JSON: ") + simdjson::error_message(code));
}

base::Error Err(std::string_view where, simdjson::error_code code) {
  // A type mismatch is well-formed JSON of the wrong shape, so it gets its own wording.
  if (code == simdjson::INCORRECT_TYPE) {
    return base::Error("wrong JSON type for " + std::string(where));
  }
  return base::Error("invalid JSON in " + std::string(where) + ": " + simdjson::error_message(code));
}

// On-demand parsing checks a value only when it is read, so this walks down to every scalar and
// reads it. The first error ends the walk.
simdjson::error_code Skip(od::value v, int depth) {
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::array: {
      od::array a;
      if (auto e = v.get_array().get(a)) return e;
      for (auto el : a) {
        od::value x;
        if (auto e = el.get(x)) return e;
        if (auto e = Skip(x, depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::object: {
      od::object o;
      if (auto e = v.get_object().get(o)) return e;
      for (auto fld : o) {
        od::field f;
        if (auto e = std::move(fld).get(f)) return e;
        std::string_view k;
        // The key is not used, but unescaping it is what checks its escapes.
        if (auto e = f.unescaped_key().get(k)) return e;
        if (auto e = Skip(f.value(), depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::number: {
      // The raw token can include blanks up to the next structural character, which the grammar
      // check would refuse.
      std::string_view tok = trimRight(v.raw_json_token());
      if (!validNumber(tok)) return simdjson::NUMBER_ERROR;
      double d;
      // Consumes the token; out-of-range magnitudes are still valid syntax.
      auto e = v.get_double().get(d);
      return e == simdjson::NUMBER_OUT_OF_RANGE ? simdjson::SUCCESS : e;
    }
    case od::json_type::string: {
      std::string_view s;
      return v.get_string().get(s);
    }
    case od::json_type::boolean: {
      bool b;
      return v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool n;
      if (auto e = v.is_null().get(n)) return e;
      // The type is told from the first character, so a word such as "nul" can get this far and is
      // refused here.
      return n ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// Call this once the root has been read completely. A position still inside the text counts as
// trailing data, while OUT_OF_BOUNDS means that no token is left.
base::Result<void> AtEnd(od::document& doc) {
  const char* loc = nullptr;
  auto e = doc.current_location().get(loc);
  if (e == simdjson::OUT_OF_BOUNDS) return {};
  if (e) return base::Fail(Err(e));
  return base::Fail("invalid JSON: data after the top-level value");
}

simdjson::simdjson_result<std::string_view> RawText(od::value v) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == od::json_type::object) {
    od::object o;
    if (auto e = v.get_object().get(o)) return e;
    std::string_view s;
    if (auto e = o.raw_json().get(s)) return e;
    return trimRight(s);
  }
  if (t == od::json_type::array) {
    od::array a;
    if (auto e = v.get_array().get(a)) return e;
    std::string_view s;
    if (auto e = a.raw_json().get(s)) return e;
    return trimRight(s);
  }
  // The text is noted before Skip consumes and checks the scalar. The view stays good because it
  // points into the input buffer.
  std::string_view tok = trimRight(v.raw_json_token());
  if (auto e = Skip(v)) return e;
  return tok;
}

namespace {

int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = base::HexDigitValue(p[i]);
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  return v;
}

// Writes one to four bytes and returns the cursor after them. For U+00E9, 0xE9 >> 6 is 3 and 0xE9
// & 0x3F is 0x29, which gives the bytes C3 A9.
char* putUTF8(char* d, uint32_t cp) {
  if (cp < 0x80) {
    *d++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *d++ = static_cast<char>(0xC0 | (cp >> 6));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (cp >> 12));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (cp >> 18));
    *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return d;
}

// Decodes the escape at p (just after its backslash) into d. Returns the
// escape's length in the input, or 0 when it is not valid.
size_t unescapeOne(const char* p, char*& d) {
  switch (p[0]) {
    case '"': *d++ = '"'; return 1;
    case '\\': *d++ = '\\'; return 1;
    case '/': *d++ = '/'; return 1;
    case 'b': *d++ = '\b'; return 1;
    case 'f': *d++ = '\f'; return 1;
    case 'n': *d++ = '\n'; return 1;
    case 'r': *d++ = '\r'; return 1;
    case 't': *d++ = '\t'; return 1;
    case 'u': {
      int cp = hex4(p + 1);
      if (cp < 0) return 0;
      // The letter u and four digits. A full pair adds a backslash, another u and four more
      // digits, hence 11.
      size_t used = 5;
      if (cp >= 0xD800 && cp < 0xDC00) {
        int lo = p[5] == '\\' && p[6] == 'u' ? hex4(p + 7) : -1;
        if (lo >= 0xDC00 && lo < 0xE000) {
          // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          used = 11;
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        cp = 0xFFFD;
      }
      d = putUTF8(d, static_cast<uint32_t>(cp));
      return used;
    }
    default:
      return 0;
  }
}

// Whether the escape at p (its backslash), `used` bytes long after it and
// decoded into the bytes from `from` to `to`, is the one the canonical
// serialization of events writes for what it stands for.
bool canonicalEscape(const char* p, size_t used, const char* from, const char* to) {
  return to - from == 1 && std::string_view(p, used + 1) == CanonicalEscape(static_cast<uint8_t>(*from));
}

// Unescapes a JSON string value into first, which has room for bound + 16
// bytes, and sets size to the length written. A surrogate escape without its
// partner becomes U+FFFD. Unescaping never lengthens text, so the room is
// known from the token and written through a cursor. With raw, also tells
// the raw text and whether it is canonical (the parser has already refused
// raw control bytes, so only escapes can make it not so).
simdjson::error_code unescapeTo(od::raw_json_string rawString, char* const first, size_t& size, RawString* raw) {
  // The input is padded and its strings are known to be closed before its
  // end, so 16-byte loads from anywhere up to the closing quote, and the
  // escape reads, stay inside the buffer.
  const char* const from = rawString.raw();
  const char* b = from;
  bool canonical = true;
  auto finish = [&](const char* closing) {
    if (raw) *raw = RawString{std::string_view(from, static_cast<size_t>(closing - from)), canonical};
  };
  char* d = first;
#if defined(__SSE2__)
  // Blocks advance by a fixed stride; escapes inside a block are taken from
  // its mask, and each clean stretch is copied by one 16-byte load and store.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  unsigned pos = 0;  // where this block's unread input starts
  while (true) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash))));
    mask &= ~0u << pos;
    while (mask) {
      unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + pos)));
      d += k - pos;
      if (b[k] == '"') {
        size = static_cast<size_t>(d - first);
        finish(b + k);
        return simdjson::SUCCESS;
      }
      char* decoded = d;
      size_t used = unescapeOne(b + k + 1, d);
      if (!used) return simdjson::STRING_ERROR;
      if (raw) canonical = canonical && canonicalEscape(b + k, used, decoded, d);
      pos = k + 1 + static_cast<unsigned>(used);
      if (pos >= 16) break;
      mask &= ~0u << pos;
    }
    if (pos < 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + pos)));
      d += 16 - pos;
      pos = 0;
    } else {
      pos -= 16;
    }
    b += 16;
  }
#else
  while (true) {
    while (*b != '"' && *b != '\\') *d++ = *b++;
    if (*b == '"') break;
    char* decoded = d;
    size_t used = unescapeOne(b + 1, d);
    if (!used) return simdjson::STRING_ERROR;
    if (raw) canonical = canonical && canonicalEscape(b, used, decoded, d);
    b += 1 + used;
  }
  size = static_cast<size_t>(d - first);
  finish(b);
  return simdjson::SUCCESS;
#endif
}

// Room on the stack for the short values (tag names, keys, ids).
constexpr size_t kShortRoom = 256;

// Unescapes a JSON string value into out. Short values are decoded on the
// stack first, so that the string holds just their bytes (most fit its own
// small-string room) rather than a heap block sized for the token.
simdjson::error_code unescapeInto(od::value v, std::string& out, RawString* raw = nullptr) {
  // The token runs from the opening quote to the next structural character.
  const size_t bound = v.raw_json_token().size();
  od::raw_json_string rawString;
  if (auto e = v.get_raw_json_string().get(rawString)) return e;
  size_t size = 0;
  if (bound + 16 <= kShortRoom) {
    char room[kShortRoom];
    if (auto e = unescapeTo(rawString, room, size, raw)) return e;
    out.assign(room, size);
    return simdjson::SUCCESS;
  }
  out.resize(bound + 16);
  if (auto e = unescapeTo(rawString, out.data(), size, raw)) return e;
  out.resize(size);
  return simdjson::SUCCESS;
}

}  // namespace

base::Result<void> ReadString(od::value v, std::string_view key, std::string& out, RawString* raw) {
  if (auto e = unescapeInto(v, out, raw)) return base::Fail(Err(key, e));
  return {};
}

base::Result<void> ReadInt(od::value v, std::string_view key, int64_t& out) {
  if (auto e = v.get_int64().get(out)) return base::Fail(Err(key, e));
  return {};
}

base::Result<void> ReadStrings(od::value v, std::string_view key, std::vector<std::string>& out) {
  od::array a;
  if (auto e = v.get_array().get(a)) return base::Fail(Err(key, e));
  // Cleared only once v is known to be an array, so a wrong type leaves out as it was. A bad
  // element leaves those before it in place.
  out.clear();
  for (auto el : a) {
    od::value item;
    if (auto e = el.get(item)) return base::Fail(Err(key, e));
    if (auto e = unescapeInto(item, out.emplace_back())) return base::Fail(Err(key, e));
  }
  return {};
}

// On false the value has not been consumed, and the caller goes on to read it.
base::Result<bool> TakeNull(od::value& v, std::string_view key) {
  bool isNull;
  if (auto e = v.is_null().get(isNull)) return base::Fail(Err(key, e));
  return isNull;
}

base::Result<bool> OpenObject(od::value& v, const char* what, od::object& obj) {
  od::json_type t;
  if (auto e = v.type().get(t)) return base::Fail(Err(e));
  if (t == od::json_type::null) {
    bool n;
    if (auto e = v.is_null().get(n)) return base::Fail(Err(e));
    return false;
  }
  if (t != od::json_type::object) return base::Fail(std::string("wrong JSON type for ") + what + ": want an object");
  if (auto e = v.get_object().get(obj)) return base::Fail(Err(e));
  return true;
}

base::Result<void> StringValue(od::value v, std::string& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return base::Fail(Err(e));
  if (t == od::json_type::string) {
    if (auto e = unescapeInto(v, out)) return base::Fail(Err(e));
    return {};
  }
  // Emptied before skipping, so out is empty even when the skipped value turns out malformed.
  out.clear();
  if (auto e = Skip(v)) return base::Fail(Err(e));
  return {};
}

base::Result<void> ReadDocument(std::string_view json, base::Result<void> (*read)(od::value, void*), void* target) {
  // The buffer goes back to the pool on return, so read must copy whatever target is to keep.
  Lease lease;
  od::document doc;
  if (auto e = lease.Iterate(json).get(doc)) return base::Fail(Err(e));
  od::json_type t;
  if (auto e = doc.type().get(t)) return base::Fail(Err(e));
  // simdjson hands out a root as a value only when it is an object or array, so null is tested on
  // the document itself. Root arrays are passed on too; refusing them is up to read.
  if (t == od::json_type::object || t == od::json_type::array) {
    od::value v;
    if (auto e = doc.get_value().get(v)) return base::Fail(Err(e));
    if (auto r = read(v, target); !r) return r;
  } else if (t == od::json_type::null) {
    bool n;
    if (auto e = doc.is_null().get(n)) return base::Fail(Err(e));
    if (!n) return base::Fail(Err(simdjson::N_ATOM_ERROR));
  } else {
    return base::Fail("wrong JSON type: want an object");
  }
  return AtEnd(doc);
}

}  // namespace nostr::jsonread
