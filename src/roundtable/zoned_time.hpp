#pragma once

#include <cstdint>
#include <string>

#include "base/civil_time.hpp"

namespace quorvell {

using base::CivilTime;

// A point in time in whole seconds, together with the zone in which its
// calendar is read: the local zone for times taken from events, UTC for dates
// parsed from text. Dates and times printed from it use that zone.
class ZonedTime {
 public:
  enum class Zone { Local, UTC };

  constexpr ZonedTime() = default;
  static constexpr ZonedTime Local(int64_t unix) { return ZonedTime(unix, Zone::Local); }
  static constexpr ZonedTime UTC(int64_t unix) { return ZonedTime(unix, Zone::UTC); }
  // Midnight UTC of a calendar date; month and day are not checked.
  static ZonedTime UTCDate(int64_t year, int month, int day);

  constexpr int64_t Unix() const { return unix_; }
  constexpr Zone zone() const { return zone_; }
  // The same instant read in the other zone.
  constexpr ZonedTime In(Zone z) const { return ZonedTime(unix_, z); }

  CivilTime Civil() const;

  friend constexpr bool operator==(const ZonedTime&, const ZonedTime&) = default;

 private:
  constexpr ZonedTime(int64_t unix, Zone zone) : unix_(unix), zone_(zone) {}

  int64_t unix_ = 0;
  Zone zone_ = Zone::UTC;
};

// "26-03-26": two-digit year, month and day.
std::string ShortDate(const ZonedTime& t);
// "2026-03-26".
std::string LongDate(const ZonedTime& t);
// "19:04:05".
std::string ClockTime(const ZonedTime& t);
// "2026-03-26T19:04:05+01:00", or "...Z" when the zone's offset is zero.
std::string RFC3339(const ZonedTime& t);
void AppendRFC3339(std::string& out, const ZonedTime& t);

bool IsLeapYear(int64_t year);
int DaysInMonth(int64_t year, int month);

}  // namespace quorvell
