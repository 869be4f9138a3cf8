/*
 * Checks which events a filter selects and how it is written to and read from JSON. The matching
 * tests run tables of filters against one fixed event, with the time bounds applied and again
 * without them. The JSON tests compare written text exactly and read text back into filters
 * compared by value. Both halves depend on the difference between an absent list, which places no
 * condition, and a present but empty one, which matches nothing.
 */
#include "nostr/wire/filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nostr {
namespace {

using Strings = std::vector<std::string>;

// The tags are there to catch loose matching: a "d" tag with no value, a "d" that is the value of
// another tag, and a "d" tag with an extra field after its value. CreatedAt is 1000, so the time
// cases sit at 999, 1000 and 1001.
Event fixture() {
  Event ev;
  ev.ID = "id1";
  ev.PubKey = "pk1";
  ev.Kind = 30023;
  ev.CreatedAt = 1000;
  ev.Tags = {{"d"}, {"x", "d"}, {"d", "value", "extra"}, {"t", "quorvell"}};
  return ev;
}

Filter withTags(TagMap tags) {
  Filter f;
  f.Tags = std::move(tags);
  return f;
}

TEST(FilterMatch, Conditions) {
  struct Case {
    std::string name;
    Filter filter;
    bool matches, ignoringTime;
  };
  auto since = [](Timestamp t) { Filter f; f.Since = t; return f; };
  auto until = [](Timestamp t) { Filter f; f.Until = t; return f; };
  Filter limited;
  limited.Limit = 1;
  limited.Search = "nothing like it";
  Filter allSet;
  allSet.IDs = Strings{"id0", "id1"};
  allSet.Kinds = std::vector<int64_t>{1, 30023};
  allSet.Authors = Strings{"pk1"};
  allSet.Tags = {{"d", Strings{"value"}}, {"t", Strings{"quorvell"}}};
  // Both bounds equal CreatedAt, so this filter matches only if both are inclusive.
  allSet.Since = 1000;
  allSet.Until = 1000;
  // Values are compared exactly: "ID1" does not match "id1". Entries of one list are alternatives,
  // so allSet passes on its second id, while different tag names must hold together.
  const std::vector<Case> cases = {
      {"empty filter", Filter{}, true, true},
      {"all conditions hold", allSet, true, true},
      {"ids present but empty", [] { Filter f; f.IDs.emplace(); return f; }(), false, false},
      {"kinds present but empty", [] { Filter f; f.Kinds.emplace(); return f; }(), false, false},
      {"authors present but empty", [] { Filter f; f.Authors.emplace(); return f; }(), false, false},
      {"other id", [] { Filter f; f.IDs = Strings{"ID1"}; return f; }(), false, false},
      {"other kind", [] { Filter f; f.Kinds = std::vector<int64_t>{1}; return f; }(), false, false},
      {"other author", [] { Filter f; f.Authors = Strings{"pk1 "}; return f; }(), false, false},
      {"since equal", since(1000), true, true},
      {"since later", since(1001), false, true},
      {"until equal", until(1000), true, true},
      {"until earlier", until(999), false, true},
      {"limit and search do not filter", limited, true, true},
      {"null tag list places no condition", withTags({{"zz", std::nullopt}}), true, true},
      {"empty tag list matches nothing", withTags({{"d", Strings{}}}), false, false},
      {"d satisfied by d,value,extra", withTags({{"d", Strings{"value"}}}), true, true},
      {"d not satisfied by lone d nor x,d", withTags({{"d", Strings{"d"}}}), false, false},
      {"every tag condition must hold", withTags({{"d", Strings{"value"}}, {"t", Strings{"other"}}}), false, false},
  };
  const Event ev = fixture();
  for (const auto& c : cases) {
    EXPECT_EQ(c.filter.Matches(ev), c.matches) << c.name;
    EXPECT_EQ(c.filter.MatchesIgnoringTimestampConstraints(ev), c.ignoringTime) << c.name;
    // A null event matches nothing, not even the empty filter.
    EXPECT_FALSE(c.filter.Matches(nullptr)) << c.name;
    EXPECT_FALSE(c.filter.MatchesIgnoringTimestampConstraints(nullptr)) << c.name;
  }
}

TEST(FiltersMatch, AnyOf) {
  const Event ev = fixture();
  // A list without filters matches nothing, while a list holding one empty filter matches the
  // event.
  EXPECT_FALSE(Filters{}.Match(ev));
  EXPECT_FALSE(Filters{}.MatchIgnoringTimestampConstraints(ev));
  EXPECT_TRUE(Filters{Filter{}}.Match(ev));
  Filter late;
  late.Since = 2000;
  Filter wrongKind;
  wrongKind.Kinds = std::vector<int64_t>{1};
  // The first filter fails on time (2000 against 1000) and the second on kind, so leaving out the
  // time check lets the first one through. The extra parentheses keep the macro from splitting its
  // argument at the comma inside the braces.
  EXPECT_FALSE((Filters{late, wrongKind}.Match(ev)));
  EXPECT_TRUE((Filters{late, wrongKind}.MatchIgnoringTimestampConstraints(ev)));
  EXPECT_TRUE((Filters{wrongKind, Filter{}}.Match(ev)));
  EXPECT_FALSE(Filters{Filter{}}.Match(nullptr));
}

TEST(FilterJSON, Writing) {
  struct Case {
    Filter filter;
    std::string json;
  };
  Filter everything;
  everything.IDs = Strings{"a", "b"};
  everything.Kinds = std::vector<int64_t>{1, 30023};
  everything.Authors = Strings{"p"};
  everything.Since = -1;
  everything.Until = 2;
  everything.Limit = 500;
  everything.Search = "q \"x\" <b>\x08";
  everything.Tags = {{"d", Strings{"v"}}};
  Filter empties;
  empties.IDs.emplace();
  empties.Kinds.emplace();
  empties.Authors.emplace();
  // A null tag list and an empty one both write as [], so the text does not keep the difference
  // that matching makes between them.
  empties.Tags = {{"a", std::nullopt}, {"b", Strings{}}};
  Filter roundtable;
  roundtable.Kinds = std::vector<int64_t>{30023};
  roundtable.Limit = 1;
  roundtable.Tags = {{"d", Strings{"quorvell/2026-01-02/x"}}};
  const std::vector<Case> cases = {
      {Filter{}, "{}"},
      {everything,
       R"({"ids":["a","b"],"kinds":[1,30023],"authors":["p"],"since":-1,"until":2,"limit":500,"search":"q \"x\" <b>\u0008","#d":["v"]})"},
      {empties, R"({"#a":[],"#b":[]})"},
      {roundtable, R"({"kinds":[30023],"limit":1,"#d":["quorvell/2026-01-02/x"]})"},
      {[] { Filter f; f.LimitZero = true; return f; }(), R"({"limit":0})"},
      {[] { Filter f; f.Since = 0; return f; }(), R"({"since":0})"},
      // A tag name that would break the object is escaped.
      {withTags({{"a\"b", Strings{"v"}}}), R"({"#a\"b":["v"]})"},
  };
  for (const auto& c : cases) {
    auto json = c.filter.MarshalJSON();
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, c.json);
    EXPECT_EQ(c.filter.String(), c.json);
  }
  EXPECT_EQ((Filters{Filter{}, roundtable}.String()), R"([{},{"kinds":[30023],"limit":1,"#d":["quorvell/2026-01-02/x"]}])");
  EXPECT_EQ(Filters{}.String(), "[]");
}

TEST(FilterJSON, Reading) {
  struct Case {
    std::string json;
    Filter want;
  };
  auto f = [](auto fill) { Filter x; fill(x); return x; };
  const std::vector<Case> cases = {
      {"{}", Filter{}},
      {R"({"#":["x"],"foo":{"a":[1]},"#t":["y"]})", withTags({{"t", Strings{"y"}}})},
      {R"({"ids":null})", Filter{}},
      {R"({"ids":[]})", f([](Filter& x) { x.IDs.emplace(); })},
      {R"({"limit":0})", f([](Filter& x) { x.LimitZero = true; })},
      {R"({"limit":7,"search":"s","since":3,"until":4})", f([](Filter& x) {
         x.Limit = 7;
         x.Search = "s";
         x.Since = 3;
         x.Until = 4;
       })},
      {R"({"kinds":[1,30023],"authors":["a"],"ids":["i"]})", f([](Filter& x) {
         x.Kinds = std::vector<int64_t>{1, 30023};
         x.Authors = Strings{"a"};
         x.IDs = Strings{"i"};
       })},
      {R"({"#e":[],"#long-name":["v"],"\u0023p":["k"]})",
       withTags({{"e", Strings{}}, {"long-name", Strings{"v"}}, {"p", Strings{"k"}}})},
      {R"({"#e":["1"],"#e":["2"]})", withTags({{"e", Strings{"2"}}})},
      {R"({"#e":null,"since":null})", Filter{}},
      {"null", Filter{}},
  };
  for (const auto& c : cases) {
    Filter got;
    auto r = got.UnmarshalJSON(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().message();
    EXPECT_EQ(got, c.want) << c.json << " read as " << got.String();
  }
}

TEST(FilterJSON, ReadingReplacesTagsAndLists) {
  // Reading an object clears the old tags even when it names none. A list that is given replaces
  // the old list, and a null keeps the old value, so Since stays 5.
  Filter f;
  f.Tags = {{"old", Strings{"x"}}};
  f.IDs = Strings{"old"};
  f.Since = 5;
  ASSERT_TRUE(f.UnmarshalJSON(R"({"ids":["new"],"since":null})"));
  EXPECT_TRUE(f.Tags.empty());
  EXPECT_EQ(f.IDs, Strings{"new"});
  EXPECT_EQ(f.Since, 5);

  // A top-level null differs from an object: it leaves even the tags in place.
  Filter untouched;
  untouched.Tags = {{"old", Strings{"x"}}};
  ASSERT_TRUE(untouched.UnmarshalJSON("null"));
  EXPECT_EQ(untouched.Tags.size(), 1u);
}

TEST(FilterJSON, LimitZeroSurvivesARoundTrip) {
  // LimitZero carries an explicit limit of 0, because Limit == 0 alone counts as unset and is not
  // written.
  Filter f;
  ASSERT_TRUE(f.UnmarshalJSON(R"({"limit":0,"kinds":[1]})"));
  EXPECT_TRUE(f.LimitZero);
  EXPECT_EQ(f.String(), R"({"kinds":[1],"limit":0})");
  Filter plain;
  plain.Limit = 0;
  EXPECT_EQ(plain.String(), "{}");
}

TEST(FilterJSON, ReadingErrors) {
  for (std::string bad : {R"({"kinds":"x"})", R"({"kinds":[1.5]})", R"({"kinds":["1"]})", R"({"ids":[1]})",
                          R"({"authors":"a"})", R"({"#e":"x"})", R"({"#e":[1]})", R"({"since":"1"})",
                          R"({"limit":true})", R"({"search":1})", R"({} x)", R"({"kinds":[1]])", "[]", "1",
                          R"("str")", R"({"x":[1,,2]})", R"({"kinds":[1})", ""}) {
    Filter f;
    EXPECT_FALSE(f.UnmarshalJSON(bad)) << bad;
  }
  // Reading is not all or nothing: a field ahead of the bad one keeps its new value, so a failed
  // read can leave the filter half filled.
  Filter partial;
  EXPECT_FALSE(partial.UnmarshalJSON(R"({"limit":3,"kinds":"x"})"));
  EXPECT_EQ(partial.Limit, 3);
}

}  // namespace
}  // namespace nostr
