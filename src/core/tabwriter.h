#pragma once
// Aligns tab-separated text into columns, as the list commands print tables.
//
// Text is cut into lines at "\n" (or "\f") and into cells at "\t" (or "\v").
// A column block is a run of consecutive lines that all have a tab-terminated
// cell in that column; every such cell is padded with spaces to the width of
// the block's widest cell (counted in characters) plus the padding. The last
// cell of a line is written as it stands. Nothing is written until flush().
#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>

namespace mervanto {

class TabWriter {
 public:
  explicit TabWriter(std::ostream& out, int padding = 2) : out_(out), padding_(padding) {}

  void write(std::string_view text) { buf_ += text; }

  template <class... A>
  void print(fmt::format_string<A...> format, A&&... args) {
    buf_ += fmt::format(format, std::forward<A>(args)...);
  }

  // Writes everything buffered, aligned, and starts afresh. A failed write to
  // the stream is left in the stream's state.
  void flush();

 private:
  std::ostream& out_;
  int padding_;
  std::string buf_;
};

// The aligned form of text, as flush() writes it.
std::string alignColumns(std::string_view text, int padding = 2);

}  // namespace mervanto
