#pragma once

#include <string>
#include <string_view>

namespace base {

// Lexical clean-up of a slash-separated path: repeated separators and "."
// elements are removed, and each ".." removes the name before it ("/.." is
// "/"; a relative path keeps the ".." that climb above its start); "" becomes
// ".". No file system access, no "~".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);

bool IsAbsPath(std::string_view path);

}  // namespace base
