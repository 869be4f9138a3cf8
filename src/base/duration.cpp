#include "base/duration.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/quote.hpp"

namespace base {

namespace {

constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digits at the front of s as a number; false when it does not fit.
bool leadingInt(std::string_view& s, uint64_t& out) {
  size_t i = 0;
  uint64_t v = 0;
  for (; i < s.size() && isDigit(s[i]); i++) {
    if (v > (kMax - (s[i] - '0')) / 10) return false;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(i);
  out = v;
  return true;
}

// The digits of a fraction at the front of s: their value and the power of
// ten they are over. Digits beyond what 64 bits hold are read and ignored.
void leadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  size_t i = 0;
  value = 0;
  scale = 1;
  bool full = false;
  for (; i < s.size() && isDigit(s[i]); i++) {
    if (full) continue;
    if (value > (kMax - (s[i] - '0')) / 10) {
      full = true;
      continue;
    }
    value = value * 10 + (s[i] - '0');
    scale *= 10;
  }
  s.remove_prefix(i);
}

Error invalid(std::string_view text) { return Error("invalid duration " + Quote(text)); }

// Writes the fraction of v / 10^prec in front of out (without trailing
// zeros, without the point when there is none) and returns the whole part.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool printing = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    printing = printing || digit != 0;
    if (printing) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (printing) out.insert(0, "." + frac);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return tl::unexpected(invalid(text));
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return tl::unexpected(invalid(text));
    size_t before = s.size();
    uint64_t whole = 0;
    if (!leadingInt(s, whole)) return tl::unexpected(invalid(text));
    bool hasWhole = s.size() != before;
    uint64_t frac = 0;
    double scale = 1;
    bool hasFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, frac, scale);
      hasFrac = s.size() != at;
    }
    if (!hasWhole && !hasFrac) return tl::unexpected(invalid(text));

    size_t len = 0;
    while (len < s.size() && s[len] != '.' && !isDigit(s[len])) len++;
    if (len == 0) return tl::unexpected(Error("missing unit in duration " + Quote(text)));
    std::string_view name = s.substr(0, len);
    s.remove_prefix(len);
    const auto* unit = std::find_if(std::begin(kUnits), std::end(kUnits), [&](const Unit& u) { return u.name == name; });
    if (unit == std::end(kUnits))
      return tl::unexpected(Error("unknown unit " + Quote(name) + " in duration " + Quote(text)));

    if (whole > kMax / unit->nanos) return tl::unexpected(invalid(text));
    uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale));
      if (v > kMax) return tl::unexpected(invalid(text));
    }
    if (v > kMax - total) return tl::unexpected(invalid(text));
    total += v;
  }
  auto n = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -n : n);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  // Through unsigned arithmetic, so that the most negative value has a magnitude.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    // Under a second: the largest unit that keeps a whole part.
    int prec = 0;
    if (u < 1'000) {
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    prependInt(out, prependFraction(out, u, prec));
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (n < 0) out.insert(0, "-");
  return out;
}

}  // namespace base
