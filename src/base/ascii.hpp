#pragma once

#include <string>
#include <string_view>

namespace base {

// Letter case of ASCII letters only, whatever the locale; other bytes,
// UTF-8 included, stay as they are.
constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string LowerASCII(std::string_view s);
std::string UpperASCII(std::string_view s);

// The ASCII white space: blank, tab, newline, carriage return, vertical tab,
// form feed.
inline constexpr std::string_view kASCIISpace = " \t\n\r\v\f";

// s without the leading and trailing bytes that are in blanks.
std::string_view TrimASCII(std::string_view s, std::string_view blanks = kASCIISpace);
// s without the trailing bytes that are in blanks.
std::string_view TrimRightASCII(std::string_view s, std::string_view blanks = kASCIISpace);

}  // namespace base
