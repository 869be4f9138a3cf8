#pragma once

#include <cstdint>
#include <string_view>

#include "nostr/event/event.hpp"
#include "roundtable/zoned_time.hpp"

namespace quorvell {

// Unsigned roundtable events (kind 30023, created now, ID and Sig empty).
// The tags and their order are the wire form other clients rely on; the
// inputs are written as given, unchecked. The session date only names the
// post: created_at and published_at are the time of building.

// d, title, t "mirrowen", t date tag, published_at. No a tag: that absence
// is what makes an event the anchor.
nostr::Event NewSessionEvent(std::string_view title, std::string_view content, const ZonedTime& sessionDate,
                             std::string_view pubkeyHex);

// d, title, a root, t "mirrowen", t date tag, published_at.
nostr::Event NewTopicEvent(std::string_view sessionAddress, std::string_view title, std::string_view content,
                           std::string_view slug, const ZonedTime& sessionDate, std::string_view pubkeyHex);

// d, title, a root, a reply, t "mirrowen", t date tag, published_at.
nostr::Event NewReplyEvent(std::string_view rootRef, std::string_view parentRef, std::string_view title,
                           std::string_view content, int64_t replyNumber, const ZonedTime& sessionDate,
                           std::string_view parentSlug, std::string_view pubkeyHex);

}  // namespace quorvell
