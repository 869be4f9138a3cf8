#pragma once

#include <cstdint>
#include <string_view>

namespace quorvell {

// Unicode White_Space: the ASCII blanks and controls \t \n \v \f \r, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(int32_t r);

// Drops leading and trailing Unicode white space. Bytes that are not valid
// UTF-8 are not white space and stop the trimming.
std::string_view TrimUnicodeSpace(std::string_view s);

// The longest prefix of s that is at most maxBytes long and does not end
// inside a UTF-8 sequence. An invalid byte counts as a character of its own.
std::string_view PrefixOfWholeCharacters(std::string_view s, size_t maxBytes);

}  // namespace quorvell
