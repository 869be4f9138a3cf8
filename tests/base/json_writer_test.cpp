#include <gtest/gtest.h>

#include <string>

#include "base/json_writer.hpp"

namespace {

using Layout = base::JSONObject::Layout;

TEST(JSONObject, MembersInOrderInBothLayouts) {
  struct Case {
    Layout layout;
    int members;
    std::string want;
  } cases[] = {
      {Layout::Compact, 0, "{}"},
      {Layout::Indented, 0, "{}"},
      {Layout::Compact, 1, R"({"a":"x\"y"})"},
      {Layout::Indented, 1, "{\n  \"a\": \"x\\\"y\"\n}"},
      {Layout::Compact, 3, R"({"a":"x\"y","n":-42,"k":[null,true]})"},
      {Layout::Indented, 3, "{\n  \"a\": \"x\\\"y\",\n  \"n\": -42,\n  \"k\": [null,true]\n}"},
  };
  for (const auto& c : cases) {
    base::JSONWriter w;
    base::JSONObject o(w, c.layout);
    if (c.members > 0) o.String("a", "x\"y");
    if (c.members > 1) {
      o.Int("n", -42);
      base::JSONWriter& v = o.Key("k");
      v.RawByte('[');
      v.Null();
      v.RawByte(',');
      v.Bool(true);
      v.RawByte(']');
    }
    o.Close();
    EXPECT_EQ(w.Take(), c.want);
  }
}

// Objects nest, and what the writer escapes holds for keys and values alike.
TEST(JSONObject, NestedObjectsAndExtraEscapes) {
  base::JSONWriter w;
  w.EscapeAlso("<&\x7f");
  base::JSONObject outer(w);
  outer.String("<k>", "a&b\x7f");
  base::JSONObject inner(outer.Key("in"));
  inner.Int("x", 1);
  inner.Close();
  outer.Close();
  EXPECT_EQ(w.Take(), R"({"\u003ck>":"a\u0026b\u007f","in":{"x":1}})");
}

}  // namespace
