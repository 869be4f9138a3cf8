/*
 * Converts between bytes and hex text. The forms that return a container size it and leave the
 * conversion to the "To" forms, which write into the caller's memory.
 */
#include "base/hex.hpp"

namespace base {

// out needs room for two characters a byte; no terminator is written.
void HexEncodeTo(std::span<const uint8_t> bytes, char* out) {
  for (uint8_t b : bytes) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 0x0f];
  }
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  HexEncodeTo(bytes, out.data());
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

bool HexDecodeTo(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(text[2 * i]);
    int lo = HexDigitValue(text[2 * i + 1]);
    // Or-ing keeps the sign bit of a -1 from either digit. Pairs before the bad one are already in
    // out.
    if ((hi | lo) < 0) return false;
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return true;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 2);
  if (text.size() % 2 == 0 && HexDecodeTo(text, out)) return out;
  // Bad digits are reported ahead of odd length: "abz" gives offset 2.
  for (size_t i = 0; i < text.size(); ++i) {
    if (HexDigitValue(text[i]) < 0) return Fail("invalid hex digit at offset " + std::to_string(i));
  }
  return Fail("odd length hex string");
}

}  // namespace base
