#include "core/tabwriter.h"

#include <vector>

#include "core/utf8.h"

namespace mervanto {
namespace {

struct Cell {
  std::string_view text;
  size_t width;  // in characters
};
using Line = std::vector<Cell>;

size_t charCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += decodeRune(s, i).size) ++n;
  return n;
}

// Splits text into lines of cells. Every line but the last ended with a line
// break; in the last, an empty trailing cell is not a cell at all.
std::vector<Line> splitCells(std::string_view text) {
  std::vector<Line> lines(1);
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\t' || c == '\v' || c == '\n' || c == '\f') {
      std::string_view t = text.substr(start, i - start);
      lines.back().push_back({t, charCount(t)});
      start = i + 1;
      if (c == '\n' || c == '\f') lines.emplace_back();
    }
  }
  if (start < text.size()) {
    std::string_view t = text.substr(start);
    lines.back().push_back({t, charCount(t)});
  }
  return lines;
}

class Aligner {
 public:
  Aligner(const std::vector<Line>& lines, size_t padding) : lines_(lines), padding_(padding) {}

  std::string run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // Lays out lines [begin, end) given the widths of the columns to the left,
  // finding each column block of the next column and recursing into it.
  void format(size_t begin, size_t end) {
    const size_t column = widths_.size();
    for (size_t i = begin; i < end; ++i) {
      if (column + 1 >= lines_[i].size()) continue;  // no terminated cell here
      writeLines(begin, i);
      size_t blockEnd = i;
      size_t width = 0;
      for (; blockEnd < end && column + 1 < lines_[blockEnd].size(); ++blockEnd) {
        width = std::max(width, lines_[blockEnd][column].width + padding_);
      }
      widths_.push_back(width);
      format(i, blockEnd);
      widths_.pop_back();
      begin = blockEnd;
      i = blockEnd - 1;
    }
    writeLines(begin, end);
  }

  void writeLines(size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const Line& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out_ += line[j].text;
        if (j < widths_.size()) out_.append(widths_[j] - line[j].width, ' ');
      }
      if (i + 1 < lines_.size()) out_ += '\n';
    }
  }

  const std::vector<Line>& lines_;
  size_t padding_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

std::string alignColumns(std::string_view text, int padding) {
  std::vector<Line> lines = splitCells(text);
  return Aligner(lines, static_cast<size_t>(padding)).run();
}

void TabWriter::flush() {
  out_ << alignColumns(buf_, padding_);
  buf_.clear();
}

}  // namespace mervanto
