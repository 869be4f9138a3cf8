/*
 * Changes case and trims for whole strings: the case functions return a new string, the trims a
 * view into the caller's bytes.
 */
#include "base/ascii.hpp"

namespace base {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = LowerASCII(c);
  return out;
}

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = UpperASCII(c);
  return out;
}

std::string_view TrimASCII(std::string_view s, std::string_view blanks) {
  size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // For "  ab " first is 2 and the last kept index is 3, so the length is 3 - 2 + 1 = 2.
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string_view TrimRightASCII(std::string_view s, std::string_view blanks) {
  size_t last = s.find_last_not_of(blanks);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

}  // namespace base
