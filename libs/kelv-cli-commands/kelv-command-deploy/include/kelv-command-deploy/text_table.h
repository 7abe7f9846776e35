// A terminal table: a header row, body rows, box-drawing borders and cell texts wrapped so that
// the whole table fits a given width.
//
//   ┌─────┬───────┐
//   │ Key ┆ Value │
//   ╞═════╪═══════╡
//   │ A   ┆ 1     │
//   ├╌╌╌╌╌┼╌╌╌╌╌╌╌┤
//   │ B   ┆ 2     │
//   └─────┴───────┘
//
// Widths are counted in terminal columns: East Asian wide and fullwidth characters take two,
// combining marks and format characters none, everything else one (values from .env files and
// the command line may hold any text, and the borders must still line up). A cell text with line
// breaks takes several lines of its cell; a line longer than its column is wrapped at blanks, and
// a word longer than the column is cut between characters, never inside one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelv::deploy {

// Border characters by position: left, right, top, bottom, header-left, header-line,
// header-cross, header-right, column-line, row-line, row-cross, row-left, row-right, top-cross,
// bottom-cross, top-left, top-right, bottom-left, bottom-right.
inline constexpr std::u8string_view kTableStyle = u8"││──╞═╪╡┆╌┼├┤┬┴┌┐└┘";

class TextTable {
 public:
  explicit TextTable(std::vector<std::string> header) : header_(std::move(header)) {}
  // A row of as many cells as the header (missing cells are empty, extra cells dropped).
  void add_row(std::vector<std::string> cells);

  // The table laid out for `width` columns in total, lines joined by "\n", no final line break.
  std::string render(std::size_t width = 120) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// Terminal columns a UTF-8 text takes (an invalid byte counts as one).
std::size_t text_width(std::string_view text);

}  // namespace kelv::deploy
