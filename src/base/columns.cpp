#include "base/columns.hpp"

#include <algorithm>

#include "base/quote.hpp"

namespace base {
namespace {

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    DecodeRune(s, i, len);
    i += len;
  }
  return n;
}

size_t nonNegative(int v) { return v < 0 ? 0 : static_cast<size_t>(v); }

}  // namespace

ColumnWriter::ColumnWriter(std::string& out, int minWidth, int tabWidth, int padding, char padChar)
    : out_(out),
      minWidth_(nonNegative(minWidth)),
      tabWidth_(nonNegative(tabWidth)),
      padding_(nonNegative(padding)),
      padChar_(padChar) {}

void ColumnWriter::terminateCell() {
  std::string_view text(buf_.data() + cellStart_, buf_.size() - cellStart_);
  lines_.back().push_back(Cell{text.size(), codePoints(text)});
  cellStart_ = buf_.size();
}

void ColumnWriter::Write(std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\t' && c != '\v' && c != '\n' && c != '\f') continue;
    buf_.append(text.substr(start, i - start));
    start = i + 1;
    terminateCell();
    if (c == '\n' || c == '\f') {
      bool single = lines_.back().size() == 1;
      lines_.emplace_back();
      // A line of one cell cannot widen any column, so what came before it
      // is final; a form feed ends the blocks on purpose.
      if (c == '\f' || single) format();
    }
  }
  buf_.append(text.substr(start));
}

void ColumnWriter::Flush() {
  if (buf_.size() > cellStart_) terminateCell();
  format();
}

void ColumnWriter::writePadding(size_t textWidth, size_t cellWidth) {
  if (padChar_ == '\t') {
    if (tabWidth_ == 0) return;
    cellWidth = (cellWidth + tabWidth_ - 1) / tabWidth_ * tabWidth_;
    out_.append((cellWidth - textWidth + tabWidth_ - 1) / tabWidth_, '\t');
    return;
  }
  out_.append(cellWidth - textWidth, padChar_);
}

void ColumnWriter::format() {
  // widths[i][j] is the width of column j on line i, for every cell but the
  // last of the line. A column block is a maximal run of adjacent lines that
  // all have a cell in that column; runs of column j+1 lie inside runs of j.
  // The blocks are worked off a stack rather than by recursion, since one
  // line may hold any number of tabs.
  std::vector<std::vector<size_t>> widths(lines_.size());
  auto columns = [&](size_t i) { return lines_[i].empty() ? size_t{0} : lines_[i].size() - 1; };

  struct Block {
    size_t column, begin, end;
  };
  std::vector<Block> pending;
  auto pushRuns = [&](size_t column, size_t begin, size_t end) {
    for (size_t i = begin; i < end;) {
      if (columns(i) <= column) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < end && columns(j) > column) ++j;
      pending.push_back(Block{column, i, j});
      i = j;
    }
  };
  pushRuns(0, 0, lines_.size());
  while (!pending.empty()) {
    Block b = pending.back();
    pending.pop_back();
    size_t width = minWidth_;
    for (size_t i = b.begin; i < b.end; ++i) width = std::max(width, lines_[i][b.column].width + padding_);
    for (size_t i = b.begin; i < b.end; ++i) {
      if (widths[i].empty()) widths[i].resize(columns(i));
      widths[i][b.column] = width;
    }
    pushRuns(b.column + 1, b.begin, b.end);
  }

  size_t pos = 0;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const auto& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      out_.append(buf_, pos, line[j].size);
      pos += line[j].size;
      if (j < widths[i].size()) writePadding(line[j].width, widths[i][j]);
    }
    if (i + 1 < lines_.size()) out_ += '\n';
  }
  // Bytes of an unterminated cell stay buffered for the next Write.
  buf_.erase(0, pos);
  cellStart_ = 0;
  lines_.assign(1, {});
}

}  // namespace base
