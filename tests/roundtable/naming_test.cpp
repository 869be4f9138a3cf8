/*
 * Checks the names and addresses of posts and the functions that read them back. A date and a slug
 * become a d tag, the d tag with a public key becomes an address or an naddr, and the parsers take
 * these apart again, mostly with exact error messages. Most tests are tables of inputs with the
 * wanted result. Where a local time is involved, ScopedTZ fixes the zone, because a d tag carries
 * the date seen in the time value's own zone.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <variant>

#include "fixtures.hpp"
#include "nostr/nip19/nip19.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/naddr.hpp"
#include "roundtable/slug.hpp"
#include "roundtable/zoned_time.hpp"

namespace {

using namespace quorvell;
using rt_test::ScopedTZ;
using rt_test::UnixUTC;

TEST(DTags, NamesOfOneSessionDate) {
  ZonedTime date = ZonedTime::UTCDate(2026, 3, 26);
  EXPECT_EQ(SessionDTag(date), "quorvell/26-03-26/opening-remarks");
  EXPECT_EQ(TopicDTag(date, "agent-ethics"), "quorvell/26-03-26/agent-ethics");
  // A reply takes the slug of the post it answers, with "re-" in front and a number behind, so an
  // answer to a reply starts with "re-re-". The year is cut to two digits and padded, as 2005
  // becomes "05" below.
  EXPECT_EQ(ReplyDTag(date, "opening-remarks", 3), "quorvell/26-03-26/re-opening-remarks-3");
  EXPECT_EQ(ReplyDTag(date, "re-opening-remarks-2", 1), "quorvell/26-03-26/re-re-opening-remarks-2-1");
  EXPECT_EQ(SessionDateTag(date), "mirrowen-26-03-26");
  EXPECT_EQ(SessionDTag(ZonedTime::UTCDate(2005, 1, 9)), "quorvell/05-01-09/opening-remarks");
}

TEST(DTags, DateIsReadInTheTimeValuesOwnZone) {
  // 23:30 on 26 March at UTC-05:00 is already 27 March in UTC.
  ScopedTZ tz(rt_test::kMinusFive);
  int64_t instant = UnixUTC(2026, 3, 27, 4, 30);
  // One instant gives two different d tags depending on the zone of the value, so the zone must be
  // chosen before a name is made.
  EXPECT_EQ(SessionDTag(ZonedTime::Local(instant)), "quorvell/26-03-26/opening-remarks");
  EXPECT_EQ(SessionDateTag(ZonedTime::Local(instant)), "mirrowen-26-03-26");
  EXPECT_EQ(SessionDTag(ZonedTime::UTC(instant)), "quorvell/26-03-27/opening-remarks");

  // A parsed date is midnight UTC and must stay on its day in a zone west of UTC.
  auto parsed = ParseDTagDate("quorvell/26-03-26/x");
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Midnight UTC is 19:00 on 25 March at UTC-05:00. The parsed value therefore has to be a UTC
  // time, or this round trip would lose a day.
  EXPECT_EQ(SessionDTag(*parsed), "quorvell/26-03-26/opening-remarks");
}

TEST(ParseDTag, SplitsIntoThreeParts) {
  auto p = ParseDTag("quorvell/26-03-26/a/b");
  ASSERT_TRUE(p) << p.error().message();
  // Only the first two slashes split the text, so a slug may contain further ones.
  EXPECT_EQ(*p, (DTagParts{"quorvell", "26-03-26", "a/b"}));
  // The date text is not checked here.
  auto loose = ParseDTag("quorvell/someday/x");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->Date, "someday");
}

TEST(ParseDTag, Errors) {
  struct Case {
    // Checks run from left to right: three parts, then the namespace, which is case-sensitive,
    // then an empty date or slug. In the last case the message shows the newline as a backslash
    // and "n", which is what the raw string spells, so the error stays on one line.
    std::string in, want;
  } cases[] = {
      {"quorvell/26-03-26", R"(invalid d-tag format "quorvell/26-03-26": expected namespace/date/slug)"},
      {"", R"(invalid d-tag format "": expected namespace/date/slug)"},
      {"other/26-03-26/x", R"(invalid d-tag namespace "other": expected "quorvell")"},
      {"Quorvell/26-03-26/x", R"(invalid d-tag namespace "Quorvell": expected "quorvell")"},
      {"/26-03-26/x", R"(invalid d-tag namespace "": expected "quorvell")"},
      {"quorvell//x", R"(empty date in d-tag "quorvell//x")"},
      {"quorvell/26-03-26/", R"(empty slug in d-tag "quorvell/26-03-26/")"},
      {"quorvell/\n/", R"(empty slug in d-tag "quorvell/\n/")"},
  };
  for (const auto& c : cases) {
    auto p = ParseDTag(c.in);
    ASSERT_FALSE(p) << c.in;
    EXPECT_EQ(p.error().message(), c.want);
  }
}

TEST(ParseDTagDate, AcceptsRealDatesOnly) {
  struct Good {
    std::string in;
    // Two-digit years from 69 up mean the 1900s and lower ones the 2000s: 69 is 1969, 68 is 2068.
    // Both 2000 and 2024 are leap years, so 29 February is accepted.
    int year, month, day;
  } good[] = {
      {"quorvell/26-03-26/x", 2026, 3, 26}, {"quorvell/70-01-01/x", 1970, 1, 1},
      {"quorvell/69-12-31/x", 1969, 12, 31}, {"quorvell/68-01-01/x", 2068, 1, 1},
      {"quorvell/00-02-29/x", 2000, 2, 29}, {"quorvell/24-02-29/x", 2024, 2, 29},
  };
  for (const auto& c : good) {
    auto d = ParseDTagDate(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(*d, ZonedTime::UTC(UnixUTC(c.year, c.month, c.day))) << c.in;
  }

  struct Bad {
    // Text that is not exactly two digits, a hyphen, two digits, a hyphen and two digits fails on
    // its shape; after that the month and the day are checked. 2025 is no leap year, so its 29
    // February is out of range.
    std::string in, want;
  } bad[] = {
      {"quorvell/26-3-26/x", R"(parsing date "26-3-26" from d-tag: cannot parse "26-3-26" as YY-MM-DD)"},
      {"quorvell/2026-03-26/x", R"(parsing date "2026-03-26" from d-tag: cannot parse "2026-03-26" as YY-MM-DD)"},
      {"quorvell/26-03-26 /x", R"(parsing date "26-03-26 " from d-tag: cannot parse "26-03-26 " as YY-MM-DD)"},
      {"quorvell/+6-03-26/x", R"(parsing date "+6-03-26" from d-tag: cannot parse "+6-03-26" as YY-MM-DD)"},
      {"quorvell/26-02-30/x", R"(parsing date "26-02-30" from d-tag: day out of range in "26-02-30")"},
      {"quorvell/25-02-29/x", R"(parsing date "25-02-29" from d-tag: day out of range in "25-02-29")"},
      {"quorvell/26-04-00/x", R"(parsing date "26-04-00" from d-tag: day out of range in "26-04-00")"},
      {"quorvell/26-13-01/x", R"(parsing date "26-13-01" from d-tag: month out of range in "26-13-01")"},
      {"quorvell/26-00-01/x", R"(parsing date "26-00-01" from d-tag: month out of range in "26-00-01")"},
      // Errors of the d tag itself come through unchanged.
      {"quorvell/26-03-26", R"(invalid d-tag format "quorvell/26-03-26": expected namespace/date/slug)"},
      {"other/26-03-26/x", R"(invalid d-tag namespace "other": expected "quorvell")"},
  };
  for (const auto& c : bad) {
    auto d = ParseDTagDate(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

TEST(ParseSessionDate, UsesTheFirstDTagWithAValue) {
  // The first tag has a name but no value and is skipped, so an incomplete tag does not hide a
  // good one after it.
  auto ev = rt_test::MakeEvent(rt_test::kAlice, 0, {{"d"}, {"d", "quorvell/26-03-26/opening-remarks"}});
  auto d = ParseSessionDate(ev);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, ZonedTime::UTCDate(2026, 3, 26));

  // No tag, a tag without a value, an empty value and an upper-case "D" all end in the same error.
  for (nostr::Tags tags : {nostr::Tags{{"d"}}, nostr::Tags{}, nostr::Tags{{"d", ""}}, nostr::Tags{{"D", "quorvell/26-03-26/x"}}}) {
    auto none = ParseSessionDate(rt_test::MakeEvent(rt_test::kAlice, 0, tags));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "event has no d-tag");
  }
  auto bad = ParseSessionDate(rt_test::MakeEvent(rt_test::kAlice, 0, {{"d", "quorvell/26-02-30/x"}}));
  ASSERT_FALSE(bad);
  // A date that is present but wrong keeps its own message, so it can be told apart from a missing
  // d tag.
  EXPECT_TRUE(bad.error().hasPrefix("parsing date \"26-02-30\" from d-tag: "));
}

TEST(Slugify, Cases) {
  struct Case {
    // Letters are lowered, spaces become hyphens, other characters are dropped, and runs of
    // hyphens shrink to one. "Agents & Ethics" passes through "agents--ethics" once the "&" is
    // gone and ends as "agents-ethics". Hyphens at the ends go too, and if nothing is left the
    // slug is "untitled", so it is never empty.
    std::string in, want;
  } cases[] = {
      {"  Hello, World!  ", "hello-world"},
      {"Agents & Ethics -- Part 2", "agents-ethics-part-2"},
      {"a\tb", "ab"},
      {"line\nbreak", "linebreak"},
      {"Caf\xc3\xa9", "caf"},
      {"!!!", "untitled"},
      {"", "untitled"},
      {"   ", "untitled"},
      {"- - -", "untitled"},
      {"already-a-slug", "already-a-slug"},
      {"-leading and trailing-", "leading-and-trailing"},
      // Unicode white space is trimmed at the ends; inside, only U+0020 becomes "-".
      {"\xc2\xa0\xe3\x80\x80Hello\xe2\x80\x83", "hello"},
      {"a\xc2\xa0" "b", "ab"},
      // Letters outside ASCII are dropped, except those whose lower case is ASCII.
      {"\xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9 \xc3\x91" "ame", "ncd-ame"},
      {"\xc4\xb0stanbul", "istanbul"},           // U+0130
      {"\xe2\x84\xaa" "elvin", "kelvin"},        // KELVIN SIGN
      {"\xef\xbc\xa1\xef\xbc\xa2", "untitled"},  // fullwidth letters stay non-ASCII
      {"\xf0\x9f\x9a\x80 Launch day", "launch-day"},
      {"ab\xff" "c", "abc"},
      {"a \xc3\xa9 b", "a-b"},
      {"Version 2.0 / Draft_3", "version-20-draft3"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slugify(c.in), c.want) << c.in;
}

TEST(Slugify, CutsAtFiftyCharacters) {
  EXPECT_EQ(Slugify(std::string(60, 'a')), std::string(50, 'a'));
  EXPECT_EQ(Slugify(std::string(50, 'b')), std::string(50, 'b'));
  // The 50th character after cleaning is "-", so the cut slug loses it.
  std::string title = std::string(49, 'a') + " bcd";
  EXPECT_EQ(Slugify(title), std::string(49, 'a'));
  // Dropped characters do not count towards the limit.
  EXPECT_EQ(Slugify(std::string(30, '!') + std::string(50, 'c')), std::string(50, 'c'));
  // Cleaning leaves 48 letters, five hyphens and "z". The run shrinks to one hyphen before the
  // cut, giving exactly 50 characters; cutting first would have lost the "z".
  std::string hyphens = std::string(48, 'a') + " -- ! z";
  EXPECT_EQ(Slugify(hyphens), std::string(48, 'a') + "-z");
}

TEST(ShortNpub, ShortensPastSixteenBytes) {
  EXPECT_EQ(ShortNpub(""), "");
  EXPECT_EQ(ShortNpub("0123456789abcdef"), "0123456789abcdef");
  // At 17 bytes the text is shortened to its first 12 and last 4 with an ellipsis between them; 16
  // bytes stay whole.
  EXPECT_EQ(ShortNpub("0123456789abcdefg"), "0123456789ab\u2026defg");
  EXPECT_EQ(ShortNpub(rt_test::kAliceNpub), "npub180cvv07\u2026h6w6");
  // Text that is not ASCII is never cut inside a character.
  std::string wide = "aaaaaaaaaaa\xc3\xa9" "bbbbbb\xc3\xa9" "xyz";
  EXPECT_EQ(ShortNpub(wide), "aaaaaaaaaaa\u2026xyz");
}

TEST(Npub, FromHex) {
  auto npub = ShortNpubFromHex(rt_test::kAlice);
  ASSERT_TRUE(npub) << npub.error().message();
  // The result is the full npub; shortening is left to ShortNpub. "abc" below is made of hex
  // digits but is too short for a key.
  EXPECT_EQ(*npub, rt_test::kAliceNpub);
  EXPECT_FALSE(ShortNpubFromHex("not hex at all"));
  EXPECT_FALSE(ShortNpubFromHex("abc"));
}

TEST(Addresses, EventAddressAndNaddr) {
  EXPECT_EQ(EventAddress(rt_test::kAlice, "quorvell/26-03-26/opening-remarks"),
            "30023:" + rt_test::kAlice + ":quorvell/26-03-26/opening-remarks");
  // An empty d tag keeps the second colon, so the address still has three fields.
  EXPECT_EQ(EventAddress(rt_test::kAlice, ""), "30023:" + rt_test::kAlice + ":");

  struct Case {
    std::string relay;
    // An empty relay means no relay hint, not a hint that is an empty string.
    std::vector<std::string> wantRelays;
  } cases[] = {{"", {}}, {"wss://relay.example.org", {"wss://relay.example.org"}}};
  for (const auto& c : cases) {
    std::string naddr = MakeNaddr(rt_test::kAlice, "quorvell/26-03-26/topic", c.relay);
    ASSERT_EQ(naddr.rfind("naddr1", 0), 0u) << naddr;
    auto decoded = nostr::nip19::Decode(naddr);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->Prefix, "naddr");
    // get_if gives null when the variant holds another type, so a wrong kind of entity fails the
    // assertion instead of throwing.
    const auto* ptr = std::get_if<nostr::nip19::EntityPointer>(&decoded->Value);
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(*ptr, (nostr::nip19::EntityPointer{rt_test::kAlice, 30023, "quorvell/26-03-26/topic", c.wantRelays}));
  }
  EXPECT_EQ(MakeNaddr("not-hex", "quorvell/26-03-26/topic", ""), "");
}

// An naddr entry holds at most 255 bytes: a long slug or relay URL must fail
// with a reason, so a command can stop before it publishes.
TEST(Addresses, EncodeNaddrReportsWhatDoesNotFit) {
  const std::string prefix = "quorvell/26-03-26/";
  // The prefix is 18 bytes, so 237 times "s" fills the d tag to exactly 255, and one more byte in
  // the next case tips it over.
  const std::string fits = prefix + std::string(255 - prefix.size(), 's');
  const std::string longRelay = "ws://127.0.0.1:1/" + std::string(239, 'p');  // 256 bytes
  struct Case {
    const char* name;
    std::string pubkey, dtag, relay, wantError;
  } cases[] = {
      {"255-byte d tag", rt_test::kAlice, fits, "ws://127.0.0.1:1", ""},
      {"256-byte d tag", rt_test::kAlice, fits + "s", "",
       "identifier is too long for an naddr (256 bytes, at most 255)"},
      {"256-byte relay", rt_test::kAlice, prefix + "x", longRelay,
       "relay URL is too long for an naddr (256 bytes, at most 255)"},
  };
  for (const auto& c : cases) {
    // EncodeNaddr gives the reason of a failure, while MakeNaddr returns an empty string for the
    // same input. Both are called so that they stay in step.
    auto naddr = EncodeNaddr(c.pubkey, c.dtag, c.relay);
    if (c.wantError.empty()) {
      ASSERT_TRUE(naddr) << c.name << ": " << naddr.error().message();
      EXPECT_EQ(*naddr, MakeNaddr(c.pubkey, c.dtag, c.relay)) << c.name;
    } else {
      ASSERT_FALSE(naddr) << c.name;
      EXPECT_EQ(naddr.error().message(), c.wantError) << c.name;
      EXPECT_EQ(MakeNaddr(c.pubkey, c.dtag, c.relay), "") << c.name;
    }
  }
  EXPECT_FALSE(EncodeNaddr("not-hex", prefix + "x", ""));
}

TEST(TagReaders, FirstDAndTitle) {
  auto ev = rt_test::MakeEvent(rt_test::kAlice, 0,
                               {{"title"}, {"D", "upper"}, {"d", "first"}, {"title", "One"}, {"d", "second"},
                                {"title", "Two"}});
  // For both readers the first tag with a value wins, and names are case-sensitive. The second
  // event includes an empty tag, so a reader must check the length before it looks at the name.
  EXPECT_EQ(ExtractDTag(ev), "first");
  EXPECT_EQ(ExtractTitle(ev), "One");
  auto none = rt_test::MakeEvent(rt_test::kAlice, 0, {{}, {"d"}, {"title"}});
  EXPECT_EQ(ExtractDTag(none), "");
  EXPECT_EQ(ExtractTitle(none), "");
}

TEST(TagReaders, ATagsByMarker) {
  struct Case {
    const char* name;
    nostr::Tags tags;
    // An "a" tag counts only with at least four elements: name, address, relay hint, marker. With
    // three, "root" sits in the place of the relay hint and is ignored. Here the last tag of each
    // marker wins, unlike d and title, even if its address is empty and wipes out an earlier one.
    ATagRefs want;
  } cases[] = {
      {"last of each marker wins",
       {{"a", "X", "", "root"}, {"a", "Y", "", "reply"}, {"a", "Z", "", "reply"}},
       {"X", "Z"}},
      {"three elements are ignored", {{"a", "X", "root"}}, {}},
      {"markers are case-sensitive", {{"a", "X", "", "Root"}}, {}},
      {"no marker at all", {{"a", "X"}}, {}},
      {"relay hint is ignored", {{"a", "X", "wss://r", "root", "extra"}}, {"X", ""}},
      {"only a tags count", {{"e", "X", "", "root"}, {"A", "Y", "", "reply"}}, {}},
      {"reply without root", {{"a", "Y", "", "reply"}}, {"", "Y"}},
      {"empty value overwrites", {{"a", "X", "", "root"}, {"a", "", "", "root"}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractATagsByMarker(rt_test::MakeEvent(rt_test::kAlice, 0, c.tags)), c.want) << c.name;
  }
}

TEST(ZonedTime, RendersInItsZone) {
  // The blocks below each hold one ScopedTZ, so a zone is undone before the next is set. A UTC
  // value must ignore the zone, and a local one at offset zero prints "Z".
  int64_t t = UnixUTC(2026, 3, 26, 18, 4, 5);
  {
    ScopedTZ tz(rt_test::kPlusOne);
    EXPECT_EQ(RFC3339(ZonedTime::Local(t)), "2026-03-26T19:04:05+01:00");
    EXPECT_EQ(RFC3339(ZonedTime::UTC(t)), "2026-03-26T18:04:05Z");
    EXPECT_EQ(ClockTime(ZonedTime::Local(t)), "19:04:05");
    EXPECT_EQ(LongDate(ZonedTime::Local(UnixUTC(2026, 3, 26, 23, 30))), "2026-03-27");
  }
  {
    ScopedTZ tz(rt_test::kMinusThreeThirty);
    EXPECT_EQ(RFC3339(ZonedTime::Local(t)), "2026-03-26T14:34:05-03:30");
    // 01:00 UTC less three and a half hours is 21:30 on the day before, so the half hour and the
    // change of date are both covered.
    EXPECT_EQ(LongDate(ZonedTime::Local(UnixUTC(2026, 3, 27, 1, 0))), "2026-03-26");
  }
  {
    ScopedTZ tz(rt_test::kUTC);
    EXPECT_EQ(RFC3339(ZonedTime::Local(t)), "2026-03-26T18:04:05Z");
  }
  // One second before 1970 must count backwards properly, and a year past 9999 is printed with all
  // five digits.
  EXPECT_EQ(RFC3339(ZonedTime::UTC(-1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(LongDate(ZonedTime::UTC(UnixUTC(10000, 1, 1))), "10000-01-01");
  // Timestamps far outside the C library's range still render, as UTC.
  ScopedTZ tz(rt_test::kPlusOne);
  // Only some text is required here, as the exact rendering of such extremes is left open.
  EXPECT_FALSE(RFC3339(ZonedTime::Local(INT64_MAX)).empty());
  EXPECT_FALSE(RFC3339(ZonedTime::Local(INT64_MIN)).empty());
}

}  // namespace
