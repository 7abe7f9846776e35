#include "kelv-command-template/kelvbar.h"

#include <unistd.h>

#include <fmt/format.h>

#include "support/term.h"

namespace kelv::tpl {

namespace term = support::term;

KelvBar::KelvBar(std::uint64_t length, bool visible)
    : KelvBar(length, visible, stderr, ::isatty(STDERR_FILENO) == 1) {}

KelvBar::KelvBar(std::uint64_t length, bool visible, std::FILE* out, bool out_is_terminal)
    : length_(length), visible_(visible), out_(out), out_is_terminal_(out_is_terminal) {}

void KelvBar::apply_style() {
  styled_ = true;
  if (drawn_) draw();
}

void KelvBar::advance() {
  ++position_;
  if (!hidden()) draw();
}

std::string KelvBar::render() const {
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
  std::string time = fmt::format("[{:02}:{:02}:{:02}]", elapsed / 3600, (elapsed / 60) % 60, elapsed % 60);
  constexpr std::uint64_t kWidth = 40;
  std::uint64_t done = length_ == 0 ? kWidth : std::min<std::uint64_t>(kWidth, position_ * kWidth / length_);
  std::string filled(done, '#');
  std::string rest(kWidth - done, '-');
  std::string message = message_;
  if (message.size() < 40) message.resize(40, ' ');
  if (!styled_) return fmt::format("{} {}{} {:>7}/{:<7} {}", time, filled, rest, position_, length_, message);
  return fmt::format("{} {}{} {:>7}/{:<7} {}", time, term::paint(filled, {.color = term::Color::Cyan}),
                     term::paint(rest, {.color = term::Color::Blue}), position_, length_,
                     term::paint(message, {.color = term::Color::Green}));
}

void KelvBar::draw() {
  std::string line = "\r\x1b[2K" + render();
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
  drawn_ = true;
}

void KelvBar::print_line(std::string text) {
  if (hidden()) return;
  std::string out = "\r\x1b[2K" + text + "\n";
  std::fputs(out.c_str(), out_);
  draw();
}

void KelvBar::finish(std::string message) {
  if (hidden()) return;
  message_ = std::move(message);
  position_ = length_;
  draw();
  std::fputs("\n", out_);
  std::fflush(out_);
}

}  // namespace kelv::tpl
