// Terminal styling: ECMA-48 select-graphic-rendition around text, behind one process-wide switch.
//
// A styled fragment is written as ESC [ <attributes>;<colour> m, the text, ESC [ 0 m when the
// switch is on, and as the bare text when it is off. Programs set the switch once at start-up
// (usually from `detect_styling()`); fragments read it each time they are written.
#pragma once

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

}  // namespace support::term
