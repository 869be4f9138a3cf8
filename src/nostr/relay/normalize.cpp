#include "nostr/relay/normalize.hpp"

#include <optional>

#include "base/ascii.hpp"
#include "nostr/relay/url.hpp"

namespace nostr {
namespace {

// The parts point into the caller's text and own nothing, so they must not outlive it.
struct Parts {
  std::string_view scheme, host, port, path, query;
  bool hasPort = false;
};

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Splits an authority (after any user information) into host and port.
bool splitHostPort(std::string_view auth, Parts& p) {
  auto a = SplitAuthority(auth);
  if (!a || !a->wellFormed) return false;
  p.host = a->host;
  p.port = a->port;
  p.hasPort = !p.port.empty();
  return true;
}

// Splits "authority[/path]" into its parts.
bool splitAuthorityPath(std::string_view rest, Parts& p) {
  auto slash = rest.find('/');
  auto auth = rest.substr(0, slash);
  if (slash != std::string_view::npos) p.path = rest.substr(slash);
  return splitHostPort(auth, p);
}

std::optional<Parts> parse(std::string_view s) {
  // Blanks, control characters and DEL inside the address refuse it as a whole.
  for (char c : s)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  Parts p;
  // The fragment goes first, so a question mark behind the hash does not start a query.
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (auto sep = s.find("://"); sep != std::string_view::npos) {
    p.scheme = s.substr(0, sep);
    if (p.scheme.empty()) return std::nullopt;
    for (size_t i = 0; i < p.scheme.size(); i++)
      if (!isSchemeChar(p.scheme[i], i == 0)) return std::nullopt;
    if (!splitAuthorityPath(s.substr(sep + 3), p)) return std::nullopt;
    return p;
  }
  if (s.substr(0, 2) == "//") {
    if (!splitAuthorityPath(s.substr(2), p)) return std::nullopt;
    return p;
  }
  // name:rest with a scheme-like name reads as scheme and host.
  if (!s.empty() && isSchemeChar(s.front(), true)) {
    size_t i = 1;
    while (i < s.size() && isSchemeChar(s[i], false)) i++;
    // For "example.com:8080/x" this yields scheme "example.com", host "8080" and path "/x";
    // NormalizeURL puts them right afterwards.
    if (i < s.size() && s[i] == ':') {
      p.scheme = s.substr(0, i);
      auto rest = s.substr(i + 1);
      auto slash = rest.find('/');
      p.host = rest.substr(0, slash);
      if (slash != std::string_view::npos) p.path = rest.substr(slash);
      return p;
    }
  }
  if (!s.empty() && s.front() == ':') return std::nullopt;
  if (!splitAuthorityPath(s, p)) return std::nullopt;
  return p;
}

}  // namespace

std::string NormalizeURL(std::string_view text) {
  if (text.empty()) return {};
  auto b = text.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(" \t\n\r\f\v");
  auto parsed = parse(text.substr(b, e - b + 1));
  if (!parsed) return {};
  Parts p = *parsed;

  // "host:port" without a scheme parses as scheme "host" and host "port"; only
  // short names stay schemes.
  if (!p.hasPort && p.scheme.size() > 5) {
    p.port = p.host;
    p.hasPort = !p.port.empty();
    p.host = p.scheme;
    p.scheme = {};
  }

  std::string_view scheme = p.scheme;
  if (scheme.empty())
    scheme = (p.host == "localhost" || p.host == "127.0.0.1") ? "ws" : "wss";
  else if (scheme == "https")
    scheme = "wss";
  else if (scheme == "http")
    scheme = "ws";

  std::string_view path = p.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  std::string out;
  out.reserve(scheme.size() + 3 + p.host.size() + 1 + p.port.size() + path.size() + 1 + p.query.size());
  out += scheme;
  out += "://";
  out += base::LowerASCII(p.host);
  if (p.hasPort) {
    out += ':';
    out += p.port;
  }
  out += path;
  if (!p.query.empty()) {
    out += '?';
    out += p.query;
  }
  return out;
}

}  // namespace nostr
