#include <gtest/gtest.h>

#include "toolkit/config/values.hpp"

namespace {

using toolkit::ConfigValues;
using toolkit::ParseConfig;
using toolkit::Value;

// Folds every outcome of a lookup into one string, so that a failed EXPECT_EQ prints what was
// really there: a missing key and a value of the wrong kind each give a marker in angle brackets.
std::string scalar(const ConfigValues& v, const std::string& key) {
  auto it = v.find(key);
  if (it == v.end()) return "<absent>";
  if (it->second.kind != Value::Kind::Scalar) return "<" + std::string(it->second.kindName()) + ">";
  return it->second.text;
}

// The same settings written in every format decode to the same flat keys.
TEST(ConfigFiles, EveryFormatGivesNestedKeysInLowerCase) {
  // The env formats have no nesting, so their keys write the dot themselves: LOG.LEVEL must land
  // on the same log.level that the other formats build from a nested table.
  struct Case {
    std::string format, text;
  } cases[] = {
      {"yaml", "Relay: ws://a\nverbose: true\nlog:\n  Level: debug\n  file: /tmp/x.log\n"},
      {"yml", "relay: ws://a\nverbose: true\nlog: {level: debug, file: /tmp/x.log}\n"},
      {"json", R"({"Relay": "ws://a", "verbose": true, "log": {"Level": "debug", "file": "/tmp/x.log"}})"},
      {"toml", "relay = \"ws://a\"\nverbose = true\n[log]\nLevel = \"debug\"\nfile = \"/tmp/x.log\"\n"},
      {"env", "RELAY=ws://a\nexport VERBOSE=true\nLOG.LEVEL=debug\nlog.file=/tmp/x.log\n"},
      {"dotenv", "# comment\nRELAY='ws://a'\nVERBOSE=\"true\"\nLOG.LEVEL=debug # trailing\nLOG.FILE=/tmp/x.log\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto v = ParseConfig(c.format, c.text);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(scalar(*v, "relay"), "ws://a");
    // A bare true in YAML, JSON or TOML and a quoted "true" in dotenv end as the same scalar text.
    EXPECT_EQ(scalar(*v, "verbose"), "true");
    EXPECT_EQ(scalar(*v, "log.level"), "debug");
    EXPECT_EQ(scalar(*v, "log.file"), "/tmp/x.log");
  }
}

TEST(ConfigFiles, ScalarsListsAndNullsKeepTheirShape) {
  // Scalars keep the spelling of the source, so yes does not become true. The tilde is a null
  // while '' is a scalar with empty text, and the two must stay distinguishable.
  auto y = ParseConfig("yaml", "n: 5\nb: yes\nlist: [a, b]\nnothing: ~\nempty: ''\n");
  ASSERT_TRUE(y);
  EXPECT_EQ(scalar(*y, "n"), "5");
  EXPECT_EQ(scalar(*y, "b"), "yes");
  EXPECT_EQ(y->at("list").kind, Value::Kind::List);
  ASSERT_EQ(y->at("list").items.size(), 2u);
  EXPECT_EQ(y->at("nothing").kind, Value::Kind::Null);
  EXPECT_EQ(scalar(*y, "empty"), "");

  auto j = ParseConfig("json", R"({"n": -1.5e3, "b": false, "list": [1, "x", null, {"k": 1}], "nothing": null, "s": "a\"\u00e9"})");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(scalar(*j, "n"), "-1.5e3");
  EXPECT_EQ(scalar(*j, "b"), "false");
  EXPECT_EQ(j->at("list").items.size(), 4u);
  EXPECT_EQ(j->at("nothing").kind, Value::Kind::Null);
  EXPECT_EQ(scalar(*j, "s"), "a\"\xc3\xa9");

  auto t = ParseConfig("toml", "n = 7\nlist = [1, 2]\n[a.b]\nc = 'deep'\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(scalar(*t, "n"), "7");
  EXPECT_EQ(t->at("list").kind, Value::Kind::List);
  // The table header [a.b] supplies the first two parts of the key and c the last.
  EXPECT_EQ(scalar(*t, "a.b.c"), "deep");
}

TEST(ConfigFiles, DotenvQuotingAndComments) {
  auto v = ParseConfig("env",
                       "A=plain value # comment\n"
                       "B=\"line1\\nline2 \\\"q\\\"\"\n"
                       "C='no $expansion \\n here'\n"
                       "D=\"spans\ntwo lines\"\n"
                       "E=a#b\n"
                       "\n   # indented comment\n"
                       "F=\n");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(scalar(*v, "a"), "plain value");
  // Double quotes decode escapes: backslash-n becomes a real newline. Single quotes, checked next,
  // keep the backslash and the n as two characters.
  EXPECT_EQ(scalar(*v, "b"), "line1\nline2 \"q\"");
  EXPECT_EQ(scalar(*v, "c"), "no $expansion \\n here");
  EXPECT_EQ(scalar(*v, "d"), "spans\ntwo lines");
  // A # starts a comment only after white space, so A loses its tail while a#b stays whole.
  EXPECT_EQ(scalar(*v, "e"), "a#b");
  EXPECT_EQ(scalar(*v, "f"), "");
}

TEST(ConfigFiles, EmptyYAMLAndTOMLSetNothing) {
  // JSON is left out because an empty JSON text is an error, as the next test shows.
  for (const char* f : {"yaml", "toml", "env"}) {
    auto v = ParseConfig(f, "");
    ASSERT_TRUE(v) << f;
    EXPECT_TRUE(v->empty()) << f;
  }
}

// Broken files are rejected with a message that says what and where.
TEST(ConfigFiles, BrokenFilesAreRejectedWithWhatAndWhere) {
  // want is a substring of the message; where it is empty, any non-empty message will do. Columns
  // count from 1: in {"a":1,,"b":2} the second comma is the eighth character.
  struct Case {
    std::string format, text, want;
  } cases[] = {
      // JSON rejects what JSON rejects, even where YAML would read it.
      {"json", R"({"a":1,,"b":2})", "line 1, column 8"},
      {"json", "{\"a\": 1,}", ""},
      {"json", "{\"a\": 1} trailing", ""},
      {"json", "{\"a\": 1}{\"b\": 2}", ""},
      {"json", "", ""},
      {"json", "[1, 2]", "top level is not an object"},
      {"json", "{\"a\": \"\\x\"}", ""},
      {"json", "{\"a\": 01}", ""},
      {"json", "{\"a\": tru}", ""},
      {"json", "{'a': 1}", ""},
      {"json", "{\"a\": \"\xff\"}", ""},
      {"json", "{\"a\": \"\\ud800\"}", ""},
      {"yaml", "relay: [\n", "line 2"},
      {"yaml", "a: b\n c: d\n", "line 2"},
      {"yaml", "- a\n- b\n", "top level is not a mapping"},
      {"yaml", "just text\n", "top level is not a mapping"},
      {"toml", "relay = \n", "line 1"},
      {"toml", "a = 1\na = 2\n", "line 2"},
      // Non-ASCII outside strings once reached undefined behaviour in the parser.
      {"toml", "\xc3\xa9 = 1\n", "line 1, column 1"},
      {"toml", "a = 1 \xc3\xa9\n", "line 1, column 7"},
      {"toml", "relay\xef\xbb\xbe = 1\n", "line 1"},
      {"env", "RELAY ws://x\n", "line 1: expected KEY=VALUE"},
      {"env", "A=1\nB=\"open\n", "line 2: unterminated quoted value"},
      {"env", "BAD KEY=1\n", "line 1: invalid key"},
      {"env", "A=\"x\" junk\n", "line 1: unexpected text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + ": " + c.text);
    auto v = ParseConfig(c.format, c.text);
    // Stops the test before error() is read from a result that holds a value.
    ASSERT_FALSE(v);
    EXPECT_FALSE(v.error().message().empty());
    if (!c.want.empty()) {
      EXPECT_NE(v.error().message().find(c.want), std::string::npos) << v.error().message();
    }
  }
}

TEST(ConfigFiles, UnknownFormatIsRejected) {
  // Format names are matched exactly, unlike keys, whose case is folded: yaml is known, YAML is
  // not.
  EXPECT_FALSE(toolkit::IsSupportedConfigFormat("ini"));
  EXPECT_FALSE(toolkit::IsSupportedConfigFormat(""));
  EXPECT_FALSE(toolkit::IsSupportedConfigFormat("YAML"));
  EXPECT_FALSE(ParseConfig("properties", "a=1"));
}

}  // namespace

namespace {

// Hostile nesting is refused, not recursed into until the stack runs out.
TEST(ConfigFiles, DeepNestingIsRefused) {
  // Builds balanced text, so depth is the only thing wrong with it: open "[", close "]", prefix
  // "a: " and n = 2 give "a: [[1]]".
  auto nest = [](const std::string& open, const std::string& close, const std::string& prefix, int n) {
    std::string s = prefix;
    for (int i = 0; i < n; ++i) s += open;
    s += "1";
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  EXPECT_FALSE(ParseConfig("json", nest("{\"a\":", "}", "", 200000)));
  // The enclosing object is added by hand because JSON needs an object at the top, and a prefix
  // alone could not close it.
  EXPECT_FALSE(ParseConfig("json", "{\"a\":" + nest("[", "]", "", 200000) + "}"));
  EXPECT_FALSE(ParseConfig("yaml", nest("[", "]", "a: ", 200000)));
  EXPECT_FALSE(ParseConfig("toml", nest("[", "]", "a = ", 200000)));
  // Modest nesting is fine.
  auto ok = ParseConfig("json", nest("{\"a\":", "}", "", 50));
  ASSERT_TRUE(ok) << ok.error().message();
  // Fifty nested objects hold a single leaf, so they flatten to one key made of fifty a's joined
  // by dots.
  EXPECT_EQ(ok->size(), 1u);
}

}  // namespace
