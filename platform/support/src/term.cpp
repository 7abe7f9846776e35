/*
 * Decides whether output may carry ANSI styling, wraps text in escape codes and keeps one
 * redrawable status line on stderr. The process-wide styling flag is off until set_styling turns
 * it on, and paint obeys it; StatusLine instead carries its own flag. In StatusLine one mutex
 * guards the text and whether it is drawn: the public methods take it, and the _locked helpers
 * expect it to be held.
 */
#include "support/term.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace support::term {
namespace {
// Relaxed order is enough, because the flag publishes no other data.
std::atomic<bool> g_styling{false};

bool is_zero(const char* v) { return v != nullptr && std::strcmp(v, "0") == 0; }
}  // namespace

void set_styling(bool on) noexcept { g_styling.store(on, std::memory_order_relaxed); }
bool styling() noexcept { return g_styling.load(std::memory_order_relaxed); }

bool styling_allowed(bool stdout_tty, bool stderr_tty, const char* clicolor_force, const char* clicolor,
                     const char* no_color) noexcept {
  if (!stdout_tty || !stderr_tty) return false;
  // An unset CLICOLOR allows styling. CLICOLOR=0 forbids it unless CLICOLOR_FORCE is set to
  // something other than "0".
  bool allowed = (clicolor_force != nullptr && !is_zero(clicolor_force)) || !is_zero(clicolor);
  // Only an unset NO_COLOR or "0" permits styling; an empty value forbids it.
  bool no_color_ok = no_color == nullptr || is_zero(no_color);
  return allowed && no_color_ok;
}

bool detect_styling() noexcept {
  return styling_allowed(::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1, std::getenv("CLICOLOR_FORCE"),
                         std::getenv("CLICOLOR"), std::getenv("NO_COLOR"));
}

std::string paint_always(std::string_view text, Style style) {
  std::string codes;
  // Joins codes with semicolons: bold and italic give "1;3", so the text starts with ESC[1;3m.
  auto add = [&codes](int code) {
    if (!codes.empty()) codes += ';';
    codes += std::to_string(code);
  };
  if (style.bold) add(1);
  if (style.italic) add(3);
  if (style.color != Color::None) add(static_cast<int>(style.color));
  if (codes.empty()) return std::string(text);
  std::string out;
  // The marks around the codes and the text take 7 bytes, so 8 avoids a reallocation.
  out.reserve(text.size() + codes.size() + 8);
  out += "\x1b[";
  out += codes;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string paint(std::string_view text, Style style) {
  return styling() ? paint_always(text, style) : std::string(text);
}

std::string cut_to_columns(std::string_view text, std::size_t columns) {
  if (columns == 0) return std::string(text);
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte that does not continue a UTF-8 sequence starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts where the next character starts, so no UTF-8 sequence is split: "aéb" cut to 2 keeps
      // 3 bytes. Characters are counted as code points.
      if (count == columns) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::size_t StatusLine::terminal_columns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

StatusLine& StatusLine::global() {
  static StatusLine line = [] {
    const char* term = std::getenv("TERM");
    const bool tty = ::isatty(STDERR_FILENO) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
    // Stdout is passed as a terminal because this line is written to stderr alone.
    const bool styled = styling_allowed(true, tty, std::getenv("CLICOLOR_FORCE"), std::getenv("CLICOLOR"),
                                        std::getenv("NO_COLOR"));
    Writer to_stderr = [](std::string_view bytes) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
        // Short writes are continued; on an error the rest of the drawing is dropped.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    };
    // The width is asked again at each draw (columns_ == 0 means: ask the terminal).
    return StatusLine(std::move(to_stderr), tty, styled, 0);
  }();
  return line;
}

StatusLine::StatusLine(Writer writer, bool enabled, bool styled, std::size_t columns)
    : writer_(std::move(writer)), enabled_(enabled), styled_(styled), columns_(columns) {}

std::string StatusLine::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void StatusLine::clear_locked() {
  if (!drawn_) return;
  writer_("\r\x1b[2K");
  drawn_ = false;
}

void StatusLine::draw_locked() {
  if (text_.empty()) return;
  // One column is left free: a terminal that wraps at the last column would move the cursor down.
  const std::size_t width = columns_ != 0 ? columns_ : terminal_columns();
  // Cut before painting, so escape codes do not use up columns. A width of 80 shows at most 79
  // characters.
  std::string shown = cut_to_columns(text_, width > 1 ? width - 1 : 1);
  if (styled_) shown = paint_always(shown, Style{.color = Color::Cyan});
  writer_("\r\x1b[2K" + shown);
  drawn_ = true;
}

void StatusLine::set(std::string text) {
  if (!enabled_) return;
  // Line breaks and other controls would break the one-line drawing.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  std::lock_guard lock(mutex_);
  // Skips a redraw that would change nothing, but unchanged text is drawn again if it was cleared.
  if (text == text_ && (drawn_ || text.empty())) return;
  text_ = std::move(text);
  if (text_.empty()) clear_locked();
  else draw_locked();  // drawing starts by clearing the line
}

void StatusLine::finish() {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  clear_locked();
  text_.clear();
}

void StatusLine::write_above(const std::function<void()>& write) {
  if (!enabled_) {
    write();
    return;
  }
  // Held across the callback, so no other thread can draw between the clearing and the redraw.
  std::lock_guard lock(mutex_);
  clear_locked();
  write();
  draw_locked();
}

}  // namespace support::term
