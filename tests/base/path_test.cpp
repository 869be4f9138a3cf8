/*
 * Runs a table of paths through a purely lexical cleanup: "a/../b" becomes "b", an empty path
 * becomes ".", and leading ".." parts stay in relative paths but vanish after the root.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/path.hpp"

namespace {

TEST(CleanPath, Lexical) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},           {".", "."},           {"./drafts//a.md", "drafts/a.md"},
      {"a/./b/", "a/b"},   {"a/../b", "b"},      {"a/..", "."},
      {"../a", "../a"},    {"../../x/../y", "../../y"},
      {"a/b/../../..", ".."},                   {"/", "/"},
      {"//a//b//", "/a/b"}, {"/../a", "/a"},     {"/a/../../b", "/b"},
      {"a/.../b", "a/.../b"}, {".hidden/..x", ".hidden/..x"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::CleanPath(c.in), c.want) << c.in;
}

}  // namespace
