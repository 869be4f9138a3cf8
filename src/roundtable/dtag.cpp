/*
 * Builds d tags from a session date and slug, and reads them back. The tag builders share joinDTag
 * and differ only in the slug they pass. Reading is layered: ParseSessionDate takes the tag from
 * an event, ParseDTagDate interprets its date, and ParseDTag below them splits it and checks the
 * namespace. The builders validate nothing, so an empty topic slug yields a tag that ParseDTag
 * refuses.
 */
#include "roundtable/dtag.hpp"

#include "base/quote.hpp"
#include "roundtable/records.hpp"
#include "roundtable/tags.hpp"

namespace quorvell {
namespace {

std::string joinDTag(const ZonedTime& date, std::string_view slug) {
  std::string out(kDTagNamespace);
  out += '/';
  out += ShortDate(date);
  out += '/';
  out += slug;
  return out;
}

// Sets value only on success, so callers must test the result before using it. Signs and spaces
// are refused: "07" gives 7, "+7" fails.
bool twoDigits(std::string_view s, size_t pos, int& value) {
  if (pos + 2 > s.size()) return false;
  char a = s[pos], b = s[pos + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  value = (a - '0') * 10 + (b - '0');
  return true;
}

// YY-MM-DD, each part exactly two digits.
base::Result<ZonedTime> parseShortDate(std::string_view text) {
  int yy, mm, dd;
  if (text.size() != 8 || !twoDigits(text, 0, yy) || text[2] != '-' || !twoDigits(text, 3, mm) ||
      text[5] != '-' || !twoDigits(text, 6, dd)) {
    return base::Fail("cannot parse " + base::Quote(text) + " as YY-MM-DD");
  }
  // The month must be in range before DaysInMonth is asked about it below.
  if (mm < 1 || mm > 12) return base::Fail("month out of range in " + base::Quote(text));
  // The full year is needed before the day check because February depends on it: "00-02-29" is
  // accepted as 29 February 2000, while "01-02-29" is refused.
  int64_t year = yy >= 69 ? 1900 + yy : 2000 + yy;
  if (dd < 1 || dd > DaysInMonth(year, mm)) return base::Fail("day out of range in " + base::Quote(text));
  return ZonedTime::UTCDate(year, mm, dd);
}

}  // namespace

std::string SessionDTag(const ZonedTime& sessionDate) { return joinDTag(sessionDate, kAnchorSlug); }

std::string TopicDTag(const ZonedTime& sessionDate, std::string_view slug) { return joinDTag(sessionDate, slug); }

// The number is written without padding, so parent "intro" and number 3 give the slug
// "re-intro-3". Answering that reply with number 1 nests the prefix: "re-re-intro-3-1".
std::string ReplyDTag(const ZonedTime& sessionDate, std::string_view parentSlug, int64_t number) {
  std::string slug = "re-";
  slug += parentSlug;
  slug += '-';
  slug += std::to_string(number);
  return joinDTag(sessionDate, slug);
}

std::string SessionDateTag(const ZonedTime& sessionDate) {
  std::string out(kProductHashtag);
  out += '-';
  out += ShortDate(sessionDate);
  return out;
}

base::Result<DTagParts> ParseDTag(std::string_view dtag) {
  size_t first = dtag.find('/');
  // With no slash at all, second becomes npos too, so the single test below covers both zero and
  // one slash.
  size_t second = first == std::string_view::npos ? first : dtag.find('/', first + 1);
  if (second == std::string_view::npos) {
    return base::Fail("invalid d-tag format " + base::Quote(dtag) + ": expected namespace/date/slug");
  }
  // For "a/b/c/d", first is 1 and second is 3, which gives "a", "b" and "c/d".
  DTagParts parts{std::string(dtag.substr(0, first)), std::string(dtag.substr(first + 1, second - first - 1)),
                  std::string(dtag.substr(second + 1))};
  if (parts.Namespace != kDTagNamespace) {
    return base::Fail("invalid d-tag namespace " + base::Quote(parts.Namespace) + ": expected " +
                      base::Quote(kDTagNamespace));
  }
  if (parts.Date.empty()) return base::Fail("empty date in d-tag " + base::Quote(dtag));
  if (parts.Slug.empty()) return base::Fail("empty slug in d-tag " + base::Quote(dtag));
  return parts;
}

base::Result<ZonedTime> ParseDTagDate(std::string_view dtag) {
  auto parts = ParseDTag(dtag);
  if (!parts) return base::Fail(parts.error());
  auto date = parseShortDate(parts->Date);
  if (!date) return base::FailWrap("parsing date " + base::Quote(parts->Date) + " from d-tag", date.error());
  return *date;
}

base::Result<ZonedTime> ParseSessionDate(const nostr::Event& ev) {
  std::string dtag = ExtractDTag(ev);
  if (dtag.empty()) return base::Fail("event has no d-tag");
  return ParseDTagDate(dtag);
}

}  // namespace quorvell
