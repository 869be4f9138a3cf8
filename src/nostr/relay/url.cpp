/*
 * Cuts a relay URL into the pieces a dial needs by searching the text, with no decoding.
 * SplitDialURL takes off the scheme and the path and leaves the part between to SplitAuthority.
 * The Authority holds views into the caller's text, while the DialTarget gets copies and so may
 * outlive it.
 */
#include "nostr/relay/url.hpp"

#include <algorithm>
#include <string>

namespace nostr {

std::string_view Authority::bareHost() const {
  // SplitAuthority ends a host that starts with a bracket at its "]", so testing the front is
  // enough; "[]" gives an empty host.
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<Authority> SplitAuthority(std::string_view auth) {
  Authority a;
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  a.hostPort = auth;
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = auth.substr(0, close + 1);
    auto rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() == ':')
        a.port = rest.substr(1);
      else
        a.wellFormed = false;
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    // The last colon splits, so a bare "::1" becomes host ":" and port "1" and is marked as not
    // well formed.
    a.host = auth.substr(0, colon);
    a.port = auth.substr(colon + 1);
    if (a.host.find(':') != std::string_view::npos) a.wellFormed = false;
  } else {
    a.host = auth;
  }
  // An empty port passes: "host:" stays well formed.
  if (!std::all_of(a.port.begin(), a.port.end(), [](char c) { return c >= '0' && c <= '9'; })) a.wellFormed = false;
  return a;
}

base::Result<DialTarget> SplitDialURL(std::string_view url) {
  DialTarget t;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return base::Fail("failed to WebSocket dial: missing scheme in " + std::string(url));
  auto scheme = url.substr(0, sep);
  if (scheme == "wss")
    t.tls = true;
  else if (scheme != "ws")
    return base::Fail("failed to WebSocket dial: unsupported scheme \"" + std::string(scheme) + "\"");
  auto rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  auto auth = rest.substr(0, end);
  t.path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (auto hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  // Dialling takes what a normalizer would refuse, such as a port that is no number.
  auto authority = SplitAuthority(auth);
  if (!authority) return base::Fail("failed to WebSocket dial: bad host in " + std::string(url));
  std::string_view host = authority->bareHost();
  if (host.empty()) return base::Fail("failed to WebSocket dial: missing host in " + std::string(url));
  t.host = std::string(host);
  // The default port goes into port alone; hostHeader keeps what the URL wrote.
  t.port = authority->port.empty() ? (t.tls ? "443" : "80") : std::string(authority->port);
  t.hostHeader = std::string(authority->hostPort);
  return t;
}

}  // namespace nostr
