#include "nostr/nip19/bech32.hpp"

#include <array>

#include "base/ascii.hpp"
#include "base/secret_text.hpp"

namespace nostr::bech32 {
namespace {

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr uint32_t kBech32Const = 1;
constexpr uint32_t kBech32mConst = 0x2bc830a3;

// The value of each character, or -1 outside the charset. Upper-case letters are not in it, so
// text is lower-cased before the lookup.
constexpr auto kRev = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 32; ++i) t[static_cast<uint8_t>(kCharset[i])] = static_cast<int8_t>(i);
  return t;
}();

// The generator terms for every value of the five bits shifted out.
constexpr auto kGenTable = [] {
  constexpr uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::array<uint32_t, 32> t{};
  for (uint32_t top = 0; top < 32; ++top) {
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) t[top] ^= gen[i];
    }
  }
  return t;
}();

// The state must stay below 2^30, because its top five bits index a table of 32. They are shifted
// out and replaced by their table entry while v enters at the bottom.
inline uint32_t polymodStep(uint32_t chk, uint8_t v) {
  return (((chk & 0x1ffffff) << 5) ^ v) ^ kGenTable[chk >> 25];
}

// Two steps at once: what the top ten bits contribute over both steps. This
// halves the chain of dependent lookups that bounds encoding speed.
constexpr auto kGenTable2 = [] {
  std::array<uint32_t, 1024> t{};
  for (uint32_t top = 0; top < 1024; ++top) {
    uint32_t g1 = kGenTable[top >> 5];
    // The second step's index is the state's next five bits, altered by what the first step put at
    // the top, which is g1 >> 25.
    t[top] = ((g1 & 0x1ffffff) << 5) ^ kGenTable[(top & 31) ^ (g1 >> 25)];
  }
  return t;
}();

inline uint32_t polymodStep2(uint32_t chk, uint32_t v1, uint32_t v2) {
  return ((chk & 0xfffff) << 10) ^ (v1 << 5) ^ v2 ^ kGenTable2[chk >> 20];
}

// The checksum is linear in its state, so a long input can run as two
// independent chains: the tail from a zero state, and the head, whose state
// is then carried over the tail's length of zero symbols in four lookups.
// The processor overlaps the two chains.
constexpr size_t kTailSteps = 64;

// Each basis entry is one state bit carried through kTailSteps zero symbols. By linearity any
// state is the XOR of its bits' entries, precomputed here for each byte of the state.
constexpr auto kCarryTables = [] {
  std::array<uint32_t, 30> basis{};
  for (int bit = 0; bit < 30; ++bit) {
    uint32_t c = 1u << bit;
    for (size_t i = 0; i < kTailSteps; ++i) c = ((c & 0x1ffffff) << 5) ^ kGenTable[c >> 25];
    basis[bit] = c;
  }
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int part = 0; part < 4; ++part) {
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t c = 0;
      // The state has 30 bits, so the fourth table has only six to combine.
      for (int b = 0; b < 8 && part * 8 + b < 30; ++b) {
        if ((v >> b) & 1) c ^= basis[part * 8 + b];
      }
      t[part][v] = c;
    }
  }
  return t;
}();

inline uint32_t carryOverTail(uint32_t c) {
  return kCarryTables[0][c & 255] ^ kCarryTables[1][(c >> 8) & 255] ^ kCarryTables[2][(c >> 16) & 255] ^
         kCarryTables[3][c >> 24];
}

// Checksum state after prefix state `chk`, the symbols and six zeros.
uint32_t polymodData(uint32_t chk, const char* data, size_t n) {
  auto sym = [data](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
  // Two chains are used from 66 symbols on. With n = 66 the head has 8 symbols, and the tail has
  // the other 58 plus six zeros, exactly the 64 steps the carry tables stand for.
  if (n + 6 >= kTailSteps + 8) {
    size_t head = n + 6 - kTailSteps;  // symbols of the head chain; the tail is the rest plus the zeros
    uint32_t a = chk, b = 0;
    size_t i = 0, j = head;
    // Both chains advance together while each has a pair left.
    while (i + 1 < head && j + 1 < n) {
      a = polymodStep2(a, sym(i), sym(i + 1));
      b = polymodStep2(b, sym(j), sym(j + 1));
      i += 2;
      j += 2;
    }
    // The paired loop stops when either chain runs short, so each chain finishes its own
    // remainder.
    for (; i < head; ++i) a = polymodStep(a, static_cast<uint8_t>(sym(i)));
    for (; j < n; ++j) b = polymodStep(b, static_cast<uint8_t>(sym(j)));
    for (int z = 0; z < 6; ++z) b = polymodStep(b, 0);
    return carryOverTail(a) ^ b;
  }
  size_t i = 0;
  for (; i + 1 < n; i += 2) chk = polymodStep2(chk, sym(i), sym(i + 1));
  if (i < n) chk = polymodStep(chk, static_cast<uint8_t>(sym(i)));
  chk = polymodStep2(chk, 0, 0);
  chk = polymodStep2(chk, 0, 0);
  return polymodStep2(chk, 0, 0);
}

// Feeds the high bits of each character, a zero, then the low five bits. The prefix must be lower
// case already, since case changes the high bits: 'a' >> 5 is 3, 'A' >> 5 is 2.
uint32_t polymodPrefix(std::string_view hrp) {
  uint32_t chk = 1;
  for (char c : hrp) chk = polymodStep(chk, static_cast<uint8_t>(c) >> 5);
  chk = polymodStep(chk, 0);
  for (char c : hrp) chk = polymodStep(chk, static_cast<uint8_t>(c) & 31);
  return chk;
}

std::string checksum(std::string_view hrp, std::span<const uint8_t> data, uint32_t constant) {
  uint32_t chk = polymodPrefix(hrp);
  for (uint8_t v : data) chk = polymodStep(chk, v);
  // Six zeros stand where the checksum will go. Writing the state XOR constant there makes a full
  // run over the text end at that constant, which is what Decode tests.
  for (int i = 0; i < 6; ++i) chk = polymodStep(chk, 0);
  chk ^= constant;
  std::string out(6, 'q');
  for (int i = 0; i < 6; ++i) out[i] = kCharset[(chk >> (5 * (5 - i))) & 31];
  return out;
}

// %c of a byte: the byte taken as a code point, written as UTF-8.
std::string charText(uint8_t b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  return {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
}

}  // namespace

base::Result<Decoded> Decode(std::string_view text) {
  if (text.size() < 8) return base::Fail("invalid bech32 string length " + std::to_string(text.size()));
  bool lower = false, upper = false;
  for (char ch : text) {
    auto c = static_cast<uint8_t>(ch);
    if (c < 0x21 || c > 0x7E) return base::Fail("invalid character in string: '" + charText(c) + "'");
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  if (lower && upper) return base::Fail("string not all lowercase or all uppercase");
  std::string s = base::LowerASCII(text);
  std::vector<uint8_t> all;
  // The text may be a secret key: the copies made of it here are wiped on
  // every way out (a successful one hands all over, empty after the move).
  struct Wipe {
    std::string& s;
    std::vector<uint8_t>& all;
    ~Wipe() {
      base::WipeSecret(s);
      base::WipeSecret(std::span<uint8_t>(all));
    }
  } wipe{s, all};
  size_t one = s.rfind('1');
  if (one == std::string::npos || one < 1 || one + 7 > s.size()) {
    long idx = one == std::string::npos ? -1 : static_cast<long>(one);
    return base::Fail("invalid separator index " + std::to_string(idx));
  }
  Decoded out;
  out.Prefix = s.substr(0, one);
  all.reserve(s.size() - one - 1);
  for (size_t i = one + 1; i < s.size(); ++i) {
    int8_t v = kRev[static_cast<uint8_t>(s[i])];
    if (v < 0) return base::Fail("invalid character not part of charset: " + std::to_string(static_cast<uint8_t>(s[i])));
    all.push_back(static_cast<uint8_t>(v));
  }
  uint32_t chk = polymodPrefix(out.Prefix);
  for (uint8_t v : all) chk = polymodStep(chk, v);
  if (chk != kBech32Const && chk != kBech32mConst) {
    std::span<const uint8_t> payload(all.data(), all.size() - 6);
    return base::Fail("invalid checksum (expected (bech32=" + checksum(out.Prefix, payload, kBech32Const) +
                      ", bech32m=" + checksum(out.Prefix, payload, kBech32mConst) + "), got " + s.substr(s.size() - 6) +
                      ")");
  }
  all.resize(all.size() - 6);
  out.Data = std::move(all);
  return out;
}

base::Result<std::string> Encode(std::string_view prefix, std::span<const uint8_t> data5) {
  std::string hrp = base::LowerASCII(prefix);
  std::string out;
  out.reserve(hrp.size() + 1 + data5.size() + 6);
  out += hrp;
  out += '1';
  for (uint8_t v : data5) {
    // A larger value would index past the charset.
    if (v > 31) return base::Fail("invalid data byte: " + std::to_string(v));
    out += kCharset[v];
  }
  out += checksum(hrp, data5, kBech32Const);
  return out;
}

// The prefix is copied and checksummed as given, so the caller must pass it in lower case.
std::string EncodeBytes(std::string_view lowerPrefix, std::span<const uint8_t> bytes) {
  // Rounds up to whole groups: 32 bytes are 256 bits, and (256 + 4) / 5 = 52.
  size_t groups = (bytes.size() * 8 + 4) / 5;
  std::string out(lowerPrefix.size() + 1 + groups + 6, '\0');
  char* w = out.data();
  for (char c : lowerPrefix) *w++ = c;
  *w++ = '1';
  char* data = w;
  // Regroup into five-bit values, written as their characters for now.
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    // Twelve bits are enough: at most four left from before plus eight new ones.
    acc = (acc << 8 | b) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      *w++ = static_cast<char>((acc >> bits) & 31);
    }
  }
  // The last bits are padded with zeros on the right. After 32 bytes one bit is left over and
  // moves up by four.
  if (bits > 0) *w++ = static_cast<char>((acc << (5 - bits)) & 31);
  // The checksum needs the numeric values, so it runs before they are turned into characters in
  // place.
  uint32_t chk = polymodData(polymodPrefix(lowerPrefix), data, groups) ^ kBech32Const;
  for (size_t j = 0; j < groups; ++j) data[j] = kCharset[static_cast<uint8_t>(data[j])];
  for (int k = 0; k < 6; ++k) *w++ = kCharset[(chk >> (5 * (5 - k))) & 31];
  return out;
}

base::Result<std::vector<uint8_t>> ConvertBits(std::span<const uint8_t> data, int from, int to, bool pad) {
  if (from < 1 || from > 8 || to < 1 || to > 8) return base::Fail("only bit groups between 1 and 8 allowed");
  std::vector<uint8_t> out;
  out.reserve(data.size() * from / to + 1);
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxv = (1u << to) - 1;
  for (uint8_t v : data) {
    if (v >> from) return base::Fail("invalid data range: " + std::to_string(v));
    acc = ((acc << from) | v) & 0xffff;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    // What was regrouped may be most of a mistyped secret key.
    base::WipeSecret(std::span<uint8_t>(out));
    return base::Fail("invalid incomplete group");
  }
  return out;
}

}  // namespace nostr::bech32
