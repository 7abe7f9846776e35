/*
 * Draws a progress bar on the shared terminal status line and prints ordinary lines above it.
 * Nothing is drawn until apply_style is called; from then on each advance redraws the bar. finish
 * writes the last state as a permanent line and releases the status line. While the bar is hidden
 * nothing is written.
 */
#include "kelv-command-template/kelvbar.h"

#include <cstdio>

#include <fmt/format.h>

namespace kelv::tpl {

namespace term = support::term;

KelvBar::KelvBar(std::uint64_t length, bool visible)
    : KelvBar(length, visible, term::StatusLine::global(), [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      }) {}

KelvBar::KelvBar(std::uint64_t length, bool visible, term::StatusLine& line, std::function<void(std::string_view)> write)
    : length_(length), visible_(visible), line_(line), write_(std::move(write)) {}

void KelvBar::apply_style() {
  styled_ = true;
  if (!hidden()) line_.set(render(false));
}

// The count goes up even when nothing is drawn, so a bar styled later starts from the right
// position.
void KelvBar::advance() {
  ++position_;
  if (!hidden() && styled_) line_.set(render(false));
}

std::string KelvBar::render(bool colored) const {
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
  // 3725 seconds come out as [01:02:05].
  std::string time = fmt::format("[{:02}:{:02}:{:02}]", elapsed / 3600, (elapsed / 60) % 60, elapsed % 60);
  constexpr std::uint64_t kWidth = 40;
  // Position 3 of 8 gives 3 * 40 / 8 = 15 filled cells and 25 empty ones. A length of zero counts
  // as full, which avoids dividing by zero, and the cap keeps `kWidth - done` from wrapping when
  // the position passes the length.
  std::uint64_t done = length_ == 0 ? kWidth : std::min<std::uint64_t>(kWidth, position_ * kWidth / length_);
  std::string filled(done, '#');
  std::string rest(kWidth - done, '-');
  std::string message = message_;
  // The padding survives in the coloured form alone; the plain form has its trailing blanks
  // stripped again below.
  if (message.size() < 40) message.resize(40, ' ');
  while (!message.empty() && message.back() == ' ' && !colored) message.pop_back();
  if (!colored) return fmt::format("{} {}{} {:>7}/{:<7} {}", time, filled, rest, position_, length_, message);
  return fmt::format("{} {}{} {:>7}/{:<7} {}", time, term::paint(filled, {.color = term::Color::Cyan}),
                     term::paint(rest, {.color = term::Color::Blue}), position_, length_,
                     term::paint(message, {.color = term::Color::Green}));
}

void KelvBar::print_line(std::string text) {
  if (hidden()) return;
  line_.write_above([&] { write_(text + "\n"); });
}

void KelvBar::finish(std::string message) {
  if (hidden()) return;
  message_ = std::move(message);
  // Shows the bar as full even if fewer steps were counted.
  position_ = length_;
  // The final state stays on screen as a line of its own; the status line is released.
  line_.write_above([&] { write_(render(true) + "\n"); });
  line_.finish();
}

}  // namespace kelv::tpl
