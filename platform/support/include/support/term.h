// Terminal styling: ECMA-48 select-graphic-rendition around text, behind one process-wide switch.
//
// A styled fragment is written as ESC [ <attributes>;<colour> m, the text, ESC [ 0 m when the
// switch is on, and as the bare text when it is off. Programs set the switch once at start-up
// (usually from `detect_styling()`); fragments read it each time they are written.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace support::term {

enum class Color : int { None = 0, Red = 31, Green = 32, Yellow = 33, Blue = 34, Magenta = 35, Cyan = 36, White = 37 };

struct Style {
  bool bold = false;
  bool italic = false;
  Color color = Color::None;
};

inline constexpr Style kBold{.bold = true};
inline constexpr Style kItalic{.italic = true};
constexpr Style bold(Color c) { return Style{.bold = true, .color = c}; }

// The process-wide switch (off until set).
void set_styling(bool on) noexcept;
bool styling() noexcept;

// On exactly when stdout and stderr are both terminals, the environment allows colour
// (CLICOLOR_FORCE set to anything but "0" allows it; otherwise CLICOLOR="0" forbids it) and
// NO_COLOR is unset or "0".
bool detect_styling() noexcept;
// The same environment rule, with the terminal test given (for tests).
bool styling_allowed(bool stdout_tty, bool stderr_tty, const char* clicolor_force, const char* clicolor,
                     const char* no_color) noexcept;

// `text` with the style's sequences when the switch is on, else `text` unchanged.
std::string paint(std::string_view text, Style style);
// Same, regardless of the switch (for tests and for callers with their own switch).
std::string paint_always(std::string_view text, Style style);

// A status line: one line of progress drawn under the log lines of a terminal (standard error),
// such as "[3/13] CheckRegions 4.2s". Log output goes above it: the writer clears the line, writes
// its text, and the line is drawn again below (`write_above`). `finish` clears it for good.
//
// Without a terminal on standard error (or with TERM=dumb) nothing is ever drawn and
// `write_above` just runs the writer. The line's own colour follows NO_COLOR (and CLICOLOR); the
// clearing is cursor control, not colour, and is always used when the line is drawn. The text is
// cut to the terminal's width so that it never wraps (a wrapped line could not be cleared).
//
// Thread-safe: one mutex orders drawing and writing.
class StatusLine {
 public:
  using Writer = std::function<void(std::string_view)>;

  // The process's line on standard error, on when standard error is a terminal and TERM is not
  // "dumb"; its colour is allowed when NO_COLOR is unset or "0" and CLICOLOR is not "0" (or
  // CLICOLOR_FORCE is set).
  static StatusLine& global();

  // For tests and for other terminals: `writer` receives the control sequences and text;
  // `columns` is the width to cut to (0: no cut).
  StatusLine(Writer writer, bool enabled, bool styled, std::size_t columns = 0);

  // Whether anything is drawn at all.
  bool enabled() const noexcept { return enabled_; }
  // The current text ("" when none is shown).
  std::string text() const;

  // Replaces the text and draws it (an empty text removes the line). Nothing happens when the
  // text is unchanged.
  void set(std::string text);
  // Removes the line from the screen and forgets its text.
  void finish();
  // Clears the line, runs `write` (which writes complete lines to the same terminal), then draws
  // the line again.
  void write_above(const std::function<void()>& write);

  // The terminal's width in columns (standard error; 80 when unknown).
  static std::size_t terminal_columns();

 private:
  void clear_locked();
  void draw_locked();

  mutable std::mutex mutex_;
  Writer writer_;
  bool enabled_;
  bool styled_;
  std::size_t columns_;
  std::string text_;
  bool drawn_ = false;
};

// The text cut to at most `columns` characters (code points), on a character boundary; 0 keeps it.
std::string cut_to_columns(std::string_view text, std::size_t columns);

}  // namespace support::term
