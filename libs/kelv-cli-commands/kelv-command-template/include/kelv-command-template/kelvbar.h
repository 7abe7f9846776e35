// The progress display of `kelv new`: a bar counting the files written, a line printed above the
// bar for each file, and a closing message. The bar is the terminal's status line (standard
// error), so log records written meanwhile stay above it. A bar that is not visible, or without a
// terminal, draws nothing at all (counting still works).
//
// Look: "[HH:MM:SS] <40 columns of #/-> <pos:>7>/<len:7> <message>"; the final state is left on
// screen with the done part cyan, the rest blue and the message green (colours only while the
// terminal styling switch is on).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/term.h"

namespace kelv::tpl {

class KelvBar {
 public:
  // Draws on the process's status line; lines go to standard error.
  KelvBar(std::uint64_t length, bool visible);
  // For tests: draws on `line`; `write` receives the lines printed above it.
  KelvBar(std::uint64_t length, bool visible, support::term::StatusLine& line,
          std::function<void(std::string_view)> write);

  // Fixes the bar's look and draws it (a hidden bar stays hidden); call once, first.
  void apply_style();
  void advance();
  // A line above the bar (nothing when hidden).
  void print_line(std::string text);
  // Leaves the bar on screen in its final state with `message` (a hidden bar leaves nothing).
  void finish(std::string message);

  std::uint64_t position() const noexcept { return position_; }
  std::uint64_t length() const noexcept { return length_; }
  bool hidden() const noexcept { return !visible_ || !line_.enabled(); }
  // The bar as text (`colored`: with the terminal's colours).
  std::string render(bool colored) const;

 private:
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  std::string message_;
  bool visible_;
  bool styled_ = false;
  support::term::StatusLine& line_;
  std::function<void(std::string_view)> write_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace kelv::tpl
