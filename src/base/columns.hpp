#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Aligns tab-separated cells into columns, the way elastic tabstops do.
//
// Text is a sequence of cells, each terminated by a tab ('\t' or '\v'); the
// text after a line's last tab is not a cell of any column and is never
// padded. A column of adjacent lines is as wide as its widest cell plus the
// padding; a line without a cell in that column ends the block, so each run of
// lines is aligned on its own. Widths count code points (an invalid byte counts
// as one). A line without any tab, or a form feed, ends every block, and the
// text buffered so far is written out at that point.
//
// Cells are always left-aligned and empty columns are kept. The writer appends
// to a caller-owned string; Flush writes out what is still buffered and must
// be called after the last Write.
class ColumnWriter {
 public:
  // padChar '\t' pads with tabs to the next multiple of tabWidth; any other
  // character pads with that many copies.
  ColumnWriter(std::string& out, int minWidth, int tabWidth, int padding, char padChar);

  void Write(std::string_view text);
  void Flush();

 private:
  struct Cell {
    size_t size = 0;   // bytes in buf_
    size_t width = 0;  // code points
  };

  void terminateCell();
  void format();
  void writePadding(size_t textWidth, size_t cellWidth);

  std::string& out_;
  size_t minWidth_;
  size_t tabWidth_;
  size_t padding_;
  char padChar_;

  std::string buf_;  // text of the buffered cells, terminators removed
  size_t cellStart_ = 0;
  std::vector<std::vector<Cell>> lines_{1};
};

}  // namespace base
