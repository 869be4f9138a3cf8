#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "nostr/event/event.hpp"
#include "roundtable/zoned_time.hpp"

namespace quorvell {

// d tags are namespace/date/slug, the date being the session's as YY-MM-DD,
// read in the session date's own zone.

// "quorvell/26-03-26/opening-remarks"
std::string SessionDTag(const ZonedTime& sessionDate);
// "quorvell/26-03-26/<slug>"
std::string TopicDTag(const ZonedTime& sessionDate, std::string_view slug);
// "quorvell/26-03-26/re-<parent slug>-<number>"
std::string ReplyDTag(const ZonedTime& sessionDate, std::string_view parentSlug, int64_t number);
// "mirrowen-26-03-26"
std::string SessionDateTag(const ZonedTime& sessionDate);

struct DTagParts {
  std::string Namespace;
  std::string Date;  // not validated
  std::string Slug;  // keeps any further "/"
  friend bool operator==(const DTagParts&, const DTagParts&) = default;
};

base::Result<DTagParts> ParseDTag(std::string_view dtag);
// Midnight UTC of the d tag's date (YY-MM-DD; 69-99 are 19yy, 00-68 20yy).
base::Result<ZonedTime> ParseDTagDate(std::string_view dtag);
// The date of the event's d tag.
base::Result<ZonedTime> ParseSessionDate(const nostr::Event& ev);

}  // namespace quorvell
