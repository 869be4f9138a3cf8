#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace nostr {

// The authority of a URL ("user@host:port") taken apart; the views point into
// the given text.
struct Authority {
  std::string_view hostPort;  // without the user information
  std::string_view host;      // an IPv6 literal keeps its brackets
  std::string_view port;      // after the port's colon; empty when there is none
  // False when text other than ":port" follows "]", when a host without
  // brackets holds a colon, or when the port is not all digits. A dialer can
  // still make sense of such text; a normalizer must not pass it on.
  bool wellFormed = true;

  // The host without the brackets of an IPv6 literal.
  std::string_view bareHost() const;
};

// Nothing only for a "[" without its "]".
std::optional<Authority> SplitAuthority(std::string_view authority);

// Where a ws:// or wss:// URL is dialled.
struct DialTarget {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;  // the scheme's when the URL names none
  std::string hostHeader;
  std::string path;  // with the query, without the fragment
};

// Takes what a normalizer would refuse, such as a port that is no number;
// fails as the dial would ("failed to WebSocket dial: ...").
base::Result<DialTarget> SplitDialURL(std::string_view url);

}  // namespace nostr
