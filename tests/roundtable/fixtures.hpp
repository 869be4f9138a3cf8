#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "nostr/event/event.hpp"
#include "roundtable/naddr.hpp"

namespace rt_test {

// Two keys with a known npub (BIP-173 style vector) and one without a listed one.
inline const std::string kAlice = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";
inline const std::string kAliceNpub = "npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6";
inline const std::string kBob = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";

// Zones given as POSIX rules, so no time zone database is needed.
inline constexpr const char* kPlusOne = "<+01>-1";        // UTC+01:00 all year
inline constexpr const char* kMinusFive = "<-05>5";       // UTC-05:00 all year
inline constexpr const char* kMinusThreeThirty = "<-0330>3:30";
inline constexpr const char* kUTC = "UTC0";

// Sets TZ for the lifetime of the object and restores the previous value.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

// Unix seconds of a UTC calendar time, computed by the C library.
inline int64_t UnixUTC(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(timegm(&tm));
}

inline nostr::Event MakeEvent(const std::string& pubkey, int64_t createdAt, nostr::Tags tags,
                              std::string content = "") {
  nostr::Event ev;
  ev.PubKey = pubkey;
  ev.CreatedAt = createdAt;
  ev.Kind = 30023;
  ev.Tags = std::move(tags);
  ev.Content = std::move(content);
  return ev;
}

inline std::string Address(const std::string& pubkey, const std::string& dtag) {
  return quorvell::EventAddress(pubkey, dtag);
}

}  // namespace rt_test
