#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Lower-case hex, two digits a byte.
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);
void HexEncodeTo(std::span<const uint8_t> bytes, char* out);

// Accepts either case; nullopt on odd length or a non-hex digit.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);
// Decodes exactly out.size() bytes; false unless text is 2*out.size() hex digits.
bool HexDecodeTo(std::string_view text, std::span<uint8_t> out);

namespace detail {
inline constexpr auto kHexValues = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<int8_t>(10 + i);
    t['A' + i] = static_cast<int8_t>(10 + i);
  }
  return t;
}();
}  // namespace detail

// The value of one hex digit, or -1.
inline int HexDigitValue(char c) { return detail::kHexValues[static_cast<uint8_t>(c)]; }

}  // namespace base
