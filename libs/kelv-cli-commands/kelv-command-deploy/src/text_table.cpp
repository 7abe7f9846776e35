#include "kelv-command-deploy/text_table.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <utility>

#include "support/utf8.h"

namespace kelv::deploy {

namespace {

// The style's 19 characters as separate UTF-8 texts.
const std::array<std::string, 19>& style() {
  static const std::array<std::string, 19> chars = [] {
    std::array<std::string, 19> out;
    std::string_view all(reinterpret_cast<const char*>(kTableStyle.data()), kTableStyle.size());
    std::size_t at = 0;
    for (std::string& c : out) {
      std::size_t len = 1;
      while (at + len < all.size() && (static_cast<unsigned char>(all[at + len]) & 0xC0) == 0x80) ++len;
      c = std::string(all.substr(at, len));
      at += len;
    }
    return out;
  }();
  return chars;
}

enum Pos : std::size_t {
  kLeft,
  kRight,
  kTop,
  kBottom,
  kHeadLeft,
  kHeadLine,
  kHeadCross,
  kHeadRight,
  kColumnLine,
  kRowLine,
  kRowCross,
  kRowLeft,
  kRowRight,
  kTopCross,
  kBottomCross,
  kTopLeft,
  kTopRight,
  kBottomLeft,
  kBottomRight,
};

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(at, start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The columns one code point takes on a terminal.
std::size_t char_width(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  const auto type = static_cast<UCharCategory>(u_charType(cp));
  if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return 0;
  const auto east_asian = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
  return east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ? 2 : 1;
}

// The byte length and width of the character at `at` (an invalid byte is one character, one
// column wide).
std::pair<std::size_t, std::size_t> char_at(std::string_view text, std::size_t at) {
  char32_t c = 0;
  std::size_t n = support::utf8::decode(text, at, &c);
  if (n == 0) return {1, 1};
  return {n, char_width(c)};
}

// The longest start of `text` that fits `width` columns (byte length), taking at least one
// character so that a column narrower than a wide character still makes progress. Marks that
// take no column stay with the character before them.
std::size_t prefix_bytes(std::string_view text, std::size_t width) {
  std::size_t at = 0;
  std::size_t used = 0;
  while (at < text.size()) {
    auto [bytes, w] = char_at(text, at);
    if (at > 0 && used + w > width) break;
    used += w;
    at += bytes;
  }
  return at;
}

// One cell text as the lines of a column `width` code points wide.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> out;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text_width(line) <= width) {
      out.emplace_back(line);
      continue;
    }
    std::string current;
    std::size_t current_width = 0;
    auto flush = [&] {
      out.push_back(std::move(current));
      current.clear();
      current_width = 0;
    };
    for (std::string_view word : split(line, ' ')) {
      if (word.empty()) continue;
      std::size_t w = text_width(word);
      if (current_width > 0 && current_width + 1 + w <= width) {
        current += ' ';
        current += word;
        current_width += 1 + w;
        continue;
      }
      if (current_width > 0) flush();
      while (w > width) {
        std::size_t cut = prefix_bytes(word, width);
        out.emplace_back(word.substr(0, cut));
        word.remove_prefix(cut);
        w = text_width(word);
      }
      current = std::string(word);
      current_width = w;
    }
    if (current_width > 0 || out.empty()) flush();
  }
  return out;
}

std::string padded(const std::string& text, std::size_t width) {
  std::string out = text;
  std::size_t w = text_width(text);
  if (w < width) out.append(width - w, ' ');
  return out;
}

}  // namespace

std::size_t text_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto [bytes, w] = char_at(text, at);
    width += w;
    at += bytes;
  }
  return width;
}

void TextTable::add_row(std::vector<std::string> cells) {
  cells.resize(header_.size());
  rows_.push_back(std::move(cells));
}

std::string TextTable::render(std::size_t width) const {
  const auto& s = style();
  const std::size_t columns = header_.size();
  if (columns == 0) return {};

  // Natural widths: the widest line of each column.
  std::vector<std::size_t> natural(columns, 1);
  auto measure = [&](const std::vector<std::string>& cells) {
    for (std::size_t c = 0; c < columns; ++c) {
      for (std::string_view line : split(cells[c], '\n')) natural[c] = std::max(natural[c], text_width(line));
    }
  };
  measure(header_);
  for (const auto& row : rows_) measure(row);

  // Borders and one blank of padding on each side of every cell take this much.
  const std::size_t frame = columns + 1 + 2 * columns;
  std::vector<std::size_t> widths = natural;
  std::size_t total = frame;
  for (std::size_t w : natural) total += w;
  if (total > width) {
    // Columns narrower than an even share keep their width; the others share what is left.
    std::size_t available = width > frame ? width - frame : columns;
    std::vector<bool> fixed(columns, false);
    std::size_t open = columns;
    bool changed = true;
    while (changed && open > 0) {
      changed = false;
      const std::size_t share = available / open;
      for (std::size_t c = 0; c < columns; ++c) {
        if (!fixed[c] && natural[c] <= share) {
          fixed[c] = true;
          available -= natural[c];
          --open;
          changed = true;
        }
      }
    }
    if (open > 0) {
      const std::size_t share = available / open;
      std::size_t extra = available % open;
      for (std::size_t c = 0; c < columns; ++c) {
        if (fixed[c]) continue;
        widths[c] = std::max<std::size_t>(1, share + (extra > 0 ? 1 : 0));
        if (extra > 0) --extra;
      }
    }
  }

  auto rule = [&](Pos left, Pos line, Pos cross, Pos right) {
    std::string out = s[left];
    for (std::size_t c = 0; c < columns; ++c) {
      for (std::size_t i = 0; i < widths[c] + 2; ++i) out += s[line];
      out += c + 1 < columns ? s[cross] : s[right];
    }
    return out;
  };
  auto row_lines = [&](const std::vector<std::string>& cells) {
    std::vector<std::vector<std::string>> wrapped(columns);
    std::size_t height = 1;
    for (std::size_t c = 0; c < columns; ++c) {
      wrapped[c] = wrap(cells[c], widths[c]);
      height = std::max(height, wrapped[c].size());
    }
    std::string out;
    for (std::size_t l = 0; l < height; ++l) {
      if (l > 0) out += '\n';
      out += s[kLeft];
      for (std::size_t c = 0; c < columns; ++c) {
        const std::string text = l < wrapped[c].size() ? wrapped[c][l] : std::string();
        out += ' ';
        out += padded(text, widths[c]);
        out += ' ';
        out += c + 1 < columns ? s[kColumnLine] : s[kRight];
      }
    }
    return out;
  };

  std::string out = rule(kTopLeft, kTop, kTopCross, kTopRight);
  out += '\n';
  out += row_lines(header_);
  // A table without rows ends under its header; the double line only separates a body.
  if (!rows_.empty()) {
    out += '\n';
    out += rule(kHeadLeft, kHeadLine, kHeadCross, kHeadRight);
  }
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (r > 0) {
      out += '\n';
      out += rule(kRowLeft, kRowLine, kRowCross, kRowRight);
    }
    out += '\n';
    out += row_lines(rows_[r]);
  }
  out += '\n';
  out += rule(kBottomLeft, kBottom, kBottomCross, kBottomRight);
  return out;
}

}  // namespace kelv::deploy
