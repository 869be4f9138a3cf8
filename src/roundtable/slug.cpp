#include "roundtable/slug.hpp"

#include "base/ascii.hpp"
#include "base/quote.hpp"
#include "roundtable/text.hpp"

namespace quorvell {
namespace {

constexpr size_t kMaxSlug = 50;

// Lower-cases one code point and keeps it only when the result is one of
// [a-z0-9-]; a space becomes "-". Only two letters outside ASCII have an
// ASCII lower case.
char slugChar(int32_t r) {
  if (r >= 'A' && r <= 'Z') return base::LowerASCII(static_cast<char>(r));
  if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-') return static_cast<char>(r);
  if (r == ' ') return '-';
  if (r == 0x0130) return 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  return 0;
}

void trimHyphensRight(std::string& s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
}

}  // namespace

std::string Slugify(std::string_view title) {
  std::string_view t = TrimUnicodeSpace(title);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    size_t len;
    char c = slugChar(base::DecodeRune(t, i, len));
    i += len;
    if (c == 0) continue;
    // Runs of hyphens collapse only after the dropped characters are gone,
    // and hyphens at the start are removed anyway.
    if (c == '-' && (out.empty() || out.back() == '-')) continue;
    out += c;
  }
  trimHyphensRight(out);
  if (out.size() > kMaxSlug) {
    out.resize(kMaxSlug);
    trimHyphensRight(out);
  }
  if (out.empty()) return "untitled";
  return out;
}

}  // namespace quorvell
