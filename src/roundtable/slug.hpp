#pragma once

#include <string>
#include <string_view>

namespace quorvell {

// A d-tag slug made from a title: ASCII lower-case letters, digits and single
// hyphens, at most 50 characters, never empty ("untitled" when nothing is
// left). Letters outside ASCII are dropped, not transliterated.
std::string Slugify(std::string_view title);

}  // namespace quorvell
