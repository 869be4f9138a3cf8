#pragma once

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

// The value of one hex digit, or -1.
int HexDigitValue(char c);

}  // namespace base
