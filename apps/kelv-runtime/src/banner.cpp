/*
 * Parses a FIGlet font text into glyph rows and sets the characters of a text side by side,
 * pushing each glyph left until it touches or merges with the figure so far. The font is parsed
 * anew for each figure, and the merge rule decides twice: first how far a glyph may move, then
 * which character an overlapped column gets. Hard blanks stay in the rows until the end, because
 * they must count as visible while glyphs are fitted.
 */
#include "kelv-runtime/banner.h"

#include <charconv>
#include <map>
#include <sstream>
#include <vector>

namespace kelv::runtime {

// Without `extern` this namespace-scope constant would have internal linkage and could not refer
// to a definition elsewhere.
extern const std::string_view kFigletStandardFont;

namespace {

struct Font {
  char hardblank = '$';
  int height = 0;
  int layout = 0;  // horizontal smushing rules (old layout field)
  // Keyed by character code; each entry holds `height` rows, which may differ in length until
  // rendering pads them.
  std::map<int, std::vector<std::string>> glyphs;
};

// The line views point into `text`, but the glyph rows are copied, so the font may outlive it.
std::optional<Font> parse_font(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = nl + 1;
  }
  if (lines.empty() || !lines[0].starts_with("flf2a") || lines[0].size() < 6) return std::nullopt;
  Font f;
  f.hardblank = lines[0][5];
  std::istringstream header(std::string(lines[0].substr(6)));
  int baseline = 0, max_length = 0, comments = 0;
  if (!(header >> f.height >> baseline >> max_length >> f.layout >> comments) || f.height <= 0) return std::nullopt;
  // Skips the header line and its comment lines: with 11 comments the first glyph row is at index
  // 12.
  std::size_t i = 1 + static_cast<std::size_t>(comments);
  for (int code = 32; code <= 126; ++code) {
    // Checked before each glyph so that the row reads below stay in range; a truncated font yields
    // none.
    if (i + static_cast<std::size_t>(f.height) > lines.size()) return std::nullopt;
    std::vector<std::string> rows;
    for (int r = 0; r < f.height; ++r) {
      std::string_view row = lines[i++];
      if (row.empty()) return std::nullopt;
      // The end mark is whatever character closes the row, and its whole run is removed, so both
      // "|_@" and "|_@@" become "|_".
      const char end = row.back();
      while (!row.empty() && row.back() == end) row.remove_suffix(1);
      rows.emplace_back(row);
    }
    f.glyphs.emplace(code, std::move(rows));
  }
  return f;
}

bool in(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// The character two touching characters become, or 0 when they cannot be smushed.
char smush(char l, char r, const Font& f, std::size_t left_width, std::size_t right_width) {
  if (l == ' ') return r;
  if (r == ' ') return l;
  if (left_width < 2 || right_width < 2) return 0;
  // A hard blank merges only with another one, and only under rule 32; otherwise it keeps its
  // column.
  if (l == f.hardblank || r == f.hardblank) return (f.layout & 32) && l == r ? l : 0;
  if ((f.layout & 1) && l == r) return l;
  if (f.layout & 2) {
    if (l == '_' && in(r, "|/\\[]{}()<>")) return r;
    if (r == '_' && in(l, "|/\\[]{}()<>")) return l;
  }
  if (f.layout & 4) {
    static constexpr std::string_view kClasses[] = {"|", "/\\", "[]", "{}", "()", "<>"};
    int lc = -1, rc = -1;
    for (int k = 0; k < 6; ++k) {
      if (in(l, kClasses[k])) lc = k;
      if (in(r, kClasses[k])) rc = k;
    }
    // The later class wins: '|' (0) against '/' (1) gives '/'. Two characters of the same class
    // fall through to the rules below.
    if (lc >= 0 && rc >= 0 && lc != rc) return lc > rc ? l : r;
  }
  if (f.layout & 8) {
    if ((l == '[' && r == ']') || (l == ']' && r == '[') || (l == '{' && r == '}') || (l == '}' && r == '{') ||
        (l == '(' && r == ')') || (l == ')' && r == '('))
      return '|';
  }
  if (f.layout & 16) {
    if (l == '/' && r == '\\') return '|';
    if (l == '\\' && r == '/') return 'Y';
    if (l == '>' && r == '<') return 'X';
  }
  return 0;
}

}  // namespace

std::optional<std::string> render_figlet(std::string_view text, std::string_view font_text) {
  auto font = parse_font(font_text);
  if (!font) return std::nullopt;
  const auto h = static_cast<std::size_t>(font->height);
  std::vector<std::string> out(h);
  std::size_t previous_width = 0;
  for (char c : text) {
    // The cast keeps bytes above 127 from becoming negative keys; they are simply not found.
    auto g = font->glyphs.find(static_cast<unsigned char>(c));
    if (g == font->glyphs.end()) return std::nullopt;
    const auto& glyph = g->second;
    std::size_t width = 0;
    for (const auto& row : glyph) width = std::max(width, row.size());
    // How far the glyph may move left: the least, over the rows, of the blank gap plus one
    // column where the touching characters smush.
    std::size_t amount = width;
    for (std::size_t r = 0; r < h; ++r) {
      const std::string& line = out[r];
      std::size_t line_end = line.size();
      while (line_end > 0 && line[line_end - 1] == ' ') --line_end;
      std::size_t lead = 0;
      while (lead < glyph[r].size() && glyph[r][lead] == ' ') ++lead;
      // With two trailing blanks in the line and one leading blank in the glyph this is 3, or 4 if
      // the characters that then touch can merge.
      std::size_t a = lead + (line.size() - line_end);
      if (line_end > 0 && lead < glyph[r].size() &&
          smush(line[line_end - 1], glyph[r][lead], *font, previous_width, width) != 0) {
        ++a;
      } else if (line_end == 0) {
        a = lead + line.size();
      }
      amount = std::min(amount, a);
    }
    for (std::size_t r = 0; r < h; ++r) {
      std::string& line = out[r];
      std::string row = glyph[r];
      // Padding to the full width keeps all rows of the figure equally long, which the shared
      // `amount` relies on.
      row.resize(width, ' ');
      // Columns that would fall left of the line's start are dropped (they are blank).
      const std::size_t skipped = amount > line.size() ? amount - line.size() : 0;
      for (std::size_t k = skipped; k < amount; ++k) {
        char& dst = line[line.size() - amount + k];
        const char s = smush(dst, row[k], *font, previous_width, width);
        dst = s != 0 ? s : row[k];
      }
      line += row.substr(std::min(amount, row.size()));
    }
    previous_width = width;
  }
  // An empty text still gives `height` empty rows, so only line breaks.
  std::string figure;
  for (std::size_t r = 0; r < h; ++r) {
    for (char& ch : out[r]) {
      if (ch == font->hardblank) ch = ' ';
    }
    figure += out[r];
    if (r + 1 < h) figure += '\n';
  }
  return figure;
}

std::optional<std::string> render_figlet_standard(std::string_view text) {
  return render_figlet(text, kFigletStandardFont);
}

}  // namespace kelv::runtime
