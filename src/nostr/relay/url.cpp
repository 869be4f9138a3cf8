#include "nostr/relay/url.hpp"

#include <algorithm>

namespace nostr {

std::string_view Authority::bareHost() const {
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
    a.host = auth.substr(0, colon);
    a.port = auth.substr(colon + 1);
    if (a.host.find(':') != std::string_view::npos) a.wellFormed = false;
  } else {
    a.host = auth;
  }
  if (!std::all_of(a.port.begin(), a.port.end(), [](char c) { return c >= '0' && c <= '9'; })) a.wellFormed = false;
  return a;
}

}  // namespace nostr
