#include "nostr/relay/deflate_negotiation.hpp"

#include <cstring>
#include <iterator>
#include <string>

#include "base/ascii.hpp"

namespace nostr {
namespace {

bool tokenChar(char c) {
  // strchr also finds the terminating NUL, so without the explicit test a zero byte would pass as
  // a token character.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (base::LowerASCII(a[i]) != base::LowerASCII(b[i])) return false;
  return true;
}

}  // namespace

base::Result<std::optional<DeflateTerms>> ReadDeflateAnswer(std::string_view s) {
  std::optional<DeflateTerms> terms;
  size_t i = 0;
  auto blank = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  };
  auto token = [&] {
    blank();
    size_t from = i;
    while (i < s.size() && tokenChar(s[i])) i++;
    return s.substr(from, i - from);
  };
  auto bad = [&](const std::string& why) {
    return base::Fail("bad permessage-deflate answer \"" + std::string(s) + "\": " + why);
  };
  static constexpr std::string_view kParams[] = {"server_no_context_takeover", "client_no_context_takeover",
                                                 "server_max_window_bits", "client_max_window_bits"};
  while (true) {
    blank();
    if (i == s.size()) break;
    if (s[i] == ',') {
      i++;
      continue;
    }
    auto name = token();
    if (name.empty()) return bad("malformed list");
    if (!sameLetters(name, "permessage-deflate")) return bad("extension " + std::string(name) + " was not offered");
    // A set value doubles as the mark that the extension was already seen.
    if (terms) return bad("accepted twice");
    terms.emplace();
    bool seen[std::size(kParams)] = {};
    while (true) {
      blank();
      if (i == s.size() || s[i] == ',') break;
      if (s[i] != ';') return bad("malformed list");
      i++;
      auto param = token();
      std::optional<std::string> value;
      blank();
      if (i < s.size() && s[i] == '=') {
        i++;
        blank();
        if (i < s.size() && s[i] == '"') {
          value.emplace();
          for (i++; i < s.size() && s[i] != '"'; i++) {
            // A backslash makes the next character literal, so an escaped quote does not end the
            // value.
            if (s[i] == '\\' && i + 1 < s.size()) i++;
            *value += s[i];
          }
          if (i == s.size()) return bad("unterminated quoted value");
          i++;
        } else {
          value = std::string(token());
        }
      }
      size_t which = 0;
      while (which < std::size(kParams) && !sameLetters(param, kParams[which])) which++;
      if (which == std::size(kParams)) return bad("unknown parameter " + std::string(param));
      if (seen[which]) return bad(std::string(param) + " given twice");
      seen[which] = true;
      // The order of kParams matters here: indexes 0 and 1 are flags without a value, 2 and 3
      // carry a window size.
      if (which < 2) {
        if (value) return bad(std::string(param) + " takes no value");
        if (which == 0) terms->freshEachMessage = true;
      } else {
        // A missing value becomes empty text and is refused like "7", "16" or "08". The size is
        // checked but not kept in the terms.
        const std::string& v = value.value_or("");
        bool bits = v == "8" || v == "9" || (v.size() == 2 && v[0] == '1' && v[1] >= '0' && v[1] <= '5');
        if (!bits) return bad(std::string(param) + " needs a window size from 8 to 15");
      }
    }
  }
  return terms;
}

}  // namespace nostr
