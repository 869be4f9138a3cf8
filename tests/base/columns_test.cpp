/*
 * Checks the column writer by comparing its whole output with literal text. Most cases go through
 * render, which feeds the pieces in order and then flushes; the streaming test drives the writer
 * directly to see what comes out before the flush. Widths are worked out per block of adjacent
 * lines that share a column.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/columns.hpp"

namespace {

struct Settings {
  int minWidth = 0, tabWidth = 4, padding = 2;
  char padChar = ' ';
};

// Each piece is a separate Write, so a case can split a cell wherever it likes. Flush is needed
// because the last block is held back until its widths are final.
std::string render(const std::vector<std::string>& writes, Settings s = {}) {
  std::string out;
  base::ColumnWriter w(out, s.minWidth, s.tabWidth, s.padding, s.padChar);
  for (const auto& piece : writes) w.Write(piece);
  w.Flush();
  return out;
}

// In the first case the widest first cell is "ccc", so that column is 3 + 2 = 5 wide and "a" is
// followed by four spaces. The second column is 2 + 2 = 4 wide.
TEST(ColumnWriter, AlignsCells) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {"widest cell plus padding", {"a\tbb\tc\nccc\td\te\n"}, "a    bb  c\nccc  d   e\n"},
      {"last cell is never padded", {"a\tlong trailing text\nbbbb\tx\n"}, "a     long trailing text\nbbbb  x\n"},
      {"width counts code points", {"\xc3\xa9\xc3\xa9\tx\nabc\ty\n"}, "\xc3\xa9\xc3\xa9   x\nabc  y\n"},
      {"an invalid byte counts as one", {"\xff\tx\nab\ty\n"}, "\xff   x\nab  y\n"},
      {"empty cells are padded too", {"\tx\nab\ty\n"}, "    x\nab  y\n"},
      {"a line without tab ends the block", {"a\tb\nno tabs here\nxxxx\ty\n"}, "a  b\nno tabs here\nxxxx  y\n"},
      // Line 1 has no second column, so the second column of lines 0 and 2
      // is sized separately while the first column spans all three.
      {"fewer cells split only deeper columns",
       {"a\tb\tc\naaaa\tb\nx\tyyyyy\tz\n"},
       "a     b  c\naaaa  b\nx     yyyyy  z\n"},
      {"form feed ends the block", {"a\tb\fxxxx\ty\n"}, "a  b\nxxxx  y\n"},
      {"vertical tab ends a cell", {"a\vb\nccc\vd\n"}, "a    b\nccc  d\n"},
      {"cell split across writes", {"ab", "c\td", "\nx\ty\n"}, "abc  d\nx    y\n"},
      {"unterminated last line is flushed", {"a\tb\nccc\td"}, "a    b\nccc  d"},
      {"nothing written", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.in), c.want) << c.name;
}

TEST(ColumnWriter, Settings) {
  Settings minWidth{.minWidth = 6};
  // The cell needs 1 + 2 = 3 columns, which the minimum raises to 6.
  EXPECT_EQ(render({"a\tb\n"}, minWidth), "a     b\n");
  Settings dots{.padding = 1, .padChar = '.'};
  EXPECT_EQ(render({"a\tb\nabc\tc\n"}, dots), "a...b\nabc.c\n");
  // Tab padding rounds each column up to a multiple of the tab width.
  Settings tabs{.tabWidth = 4, .padding = 1, .padChar = '\t'};
  // "abcd" needs 4 + 1 = 5 columns, rounded up to 8. It reaches the stop at 8 with one tab, while
  // "a" needs two.
  EXPECT_EQ(render({"a\tb\nabcd\tc\n"}, tabs), "a\t\tb\nabcd\tc\n");
}

TEST(ColumnWriter, WritesFinishedBlocksBeforeFlush) {
  std::string out;
  base::ColumnWriter w(out, 0, 4, 2, ' ');
  // The line without a tab settles the first block, so both can be written. "ccc" has to wait,
  // because a later line could still widen its column.
  w.Write("a\tb\nplain\nccc\t");
  EXPECT_EQ(out, "a  b\nplain\n");
  w.Write("d\n");
  w.Flush();
  EXPECT_EQ(out, "a  b\nplain\nccc  d\n");
}

TEST(ColumnWriter, ManyColumnsOnOneLine) {
  // Each tab opens a column; a line with very many must not exhaust the stack.
  constexpr size_t kCells = 300000;
  std::string line;
  for (size_t i = 0; i < kCells; ++i) line += "x\t";
  line += "end\n";
  // Dropping the first character leaves the second line with an empty first cell, which is padded
  // to the full 1 + 2 = 3 columns.
  std::string out = render({line, line.substr(1)});
  std::string first, second;
  for (size_t i = 0; i < kCells; ++i) {
    first += "x  ";
    second += i == 0 ? "   " : "x  ";
  }
  EXPECT_EQ(out, first + "end\n" + second + "end\n");
}

}  // namespace
