// The progress display of `kelv new`: a bar counting the files written, a line printed above the
// bar for each file, and a closing message. Drawn on standard error; a bar that is not visible,
// or whose stream is not a terminal, draws nothing at all (counting still works).
//
// Look: "[HH:MM:SS] <40 columns of #/-> <pos:>7>/<len:7> <message>", the done part cyan, the
// rest blue, the message green (colours only while the terminal styling switch is on).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kelv::tpl {

class KelvBar {
 public:
  KelvBar(std::uint64_t length, bool visible);
  // For tests: draws on `out`, which counts as a terminal when `out_is_terminal`.
  KelvBar(std::uint64_t length, bool visible, std::FILE* out, bool out_is_terminal);

  // Hides the bar when not visible and fixes its look; call once, first.
  void apply_style();
  void advance();
  // A line above the bar (nothing when hidden).
  void print_line(std::string text);
  // Leaves the bar in its final state with `message` (a hidden bar leaves nothing).
  void finish(std::string message);

  std::uint64_t position() const noexcept { return position_; }
  std::uint64_t length() const noexcept { return length_; }
  bool hidden() const noexcept { return !visible_ || !out_is_terminal_; }

 private:
  std::string render() const;
  void draw();

  std::uint64_t length_;
  std::uint64_t position_ = 0;
  std::string message_;
  bool visible_;
  std::FILE* out_;
  bool out_is_terminal_;
  bool styled_ = false;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace kelv::tpl
