#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event/event.hpp"

namespace quorvell {

// Value of the first tag named "d" that has a value, "" when none.
std::string ExtractDTag(const nostr::Event& ev);
// Value of the first tag named "title" that has a value, "" when none.
std::string ExtractTitle(const nostr::Event& ev);

// The event addresses that an event's a tags point at, by their marker.
struct ATagRefs {
  std::string Root;   // last a tag marked "root", "" when none
  std::string Reply;  // last a tag marked "reply", "" when none
  friend bool operator==(const ATagRefs&, const ATagRefs&) = default;
};
ATagRefs ExtractATagsByMarker(const nostr::Event& ev);
// How many of the events answer parentAddress directly (their "reply" a tag).
int64_t CountDirectReplies(const std::vector<nostr::Event>& events, std::string_view parentAddress);

}  // namespace quorvell
