#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Double-quoted text with backslash escapes, as Go's %q writes it: printable
// characters stay, control and other non-printable characters become \xNN,
// \uNNNN or \UNNNNNNNN, and bytes that are not valid UTF-8 become \xNN.
std::string Quote(std::string_view text);

// Bytes as decimal numbers between square brackets: "[0 0 117]".
std::string FormatBytes(std::span<const uint8_t> bytes);

// Decodes one UTF-8 code point at text[pos]. Returns the code point and sets
// len to its length; on an invalid or truncated sequence returns -1 with len 1.
int32_t DecodeRune(std::string_view text, size_t pos, size_t& len);

bool ValidUTF8(std::string_view text);

// Appends text as a JSON string: quotes, backslash and control characters
// escaped, U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, and
// nothing else (no HTML escaping). DEL stays as it is.
void AppendJSONString(std::string& out, std::string_view text);
// The same, with each ASCII character of alsoEscape also written as \u00XX
// (for instance "<>&" for text that may end up inside HTML).
void AppendJSONString(std::string& out, std::string_view text, std::string_view alsoEscape);

// A word as a POSIX shell reads it back: in single quotes, each quote inside
// written as '\''.
std::string ShellQuote(std::string_view text);
// The same, but bare when every character is a letter, a digit or one of
// "/._-+,:@%", which no shell treats specially.
std::string ShellWord(std::string_view text);

// Go's unicode.IsPrint, without the tables of unassigned code points.
bool IsPrintRune(int32_t r);

}  // namespace base
