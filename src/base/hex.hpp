#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base {

// The sixteen lower-case hex digits, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// Lower-case hex, two digits a byte.
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);
void HexEncodeTo(std::span<const uint8_t> bytes, char* out);

// Accepts either case. The error names the offset of the first non-hex digit
// (never the digit: the text may be a secret key), else "odd length hex string".
Result<std::vector<uint8_t>> HexDecode(std::string_view text);
// Decodes exactly out.size() bytes; false unless text is 2*out.size() hex digits.
bool HexDecodeTo(std::string_view text, std::span<uint8_t> out);

namespace detail {
inline constexpr auto kHexValues = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 16; ++i) t[static_cast<uint8_t>(kHexDigits[i])] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) t['A' + i] = static_cast<int8_t>(10 + i);
  return t;
}();
}  // namespace detail

// The value of one hex digit, or -1.
inline int HexDigitValue(char c) { return detail::kHexValues[static_cast<uint8_t>(c)]; }

}  // namespace base
