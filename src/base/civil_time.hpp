#pragma once

#include <cstdint>
#include <string>

namespace base {

// Calendar fields of a point in time as read in some zone.
struct CivilTime {
  int64_t Year = 1970;
  int Month = 1;  // 1-12
  int Day = 1;    // 1-31
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Offset = 0;  // seconds east of UTC
};

// The proleptic Gregorian calendar of a Unix time in UTC, exact for every
// second an int64 can count.
CivilTime CivilUTC(int64_t unix);
// The same in the local zone; outside the C library's range, as UTC.
CivilTime CivilLocal(int64_t unix);
// Days since 1970-01-01 of a date; month and day are not checked.
int64_t DaysFromCivil(int64_t year, int month, int day);

// v zero-padded to width digits; a negative number keeps its sign in front.
void AppendPadded(std::string& out, int64_t v, int width);

// "2026-03-26", the year zero-padded to yearDigits.
void AppendDate(std::string& out, int64_t year, int month, int day, int yearDigits);
// "19:04:05".
void AppendClock(std::string& out, int hour, int minute, int second);

// "2026/03/26 19:04:05", as the standard log writes its times.
void AppendLogTime(std::string& out, const CivilTime& t);

// "2026-03-26T19:04:05+01:00", or "...Z" when the offset is zero; the
// offset in whole minutes.
void AppendRFC3339(std::string& out, const CivilTime& t);
// The same with milliseconds (0-999): "2026-03-26T19:04:05.250Z".
void AppendRFC3339Millis(std::string& out, const CivilTime& t, int millis);

}  // namespace base
