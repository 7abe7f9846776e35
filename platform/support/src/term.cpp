#include "support/term.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace support::term {
namespace {
std::atomic<bool> g_styling{false};

bool is_zero(const char* v) { return v != nullptr && std::strcmp(v, "0") == 0; }
}  // namespace

void set_styling(bool on) noexcept { g_styling.store(on, std::memory_order_relaxed); }
bool styling() noexcept { return g_styling.load(std::memory_order_relaxed); }

bool styling_allowed(bool stdout_tty, bool stderr_tty, const char* clicolor_force, const char* clicolor,
                     const char* no_color) noexcept {
  if (!stdout_tty || !stderr_tty) return false;
  bool allowed = (clicolor_force != nullptr && !is_zero(clicolor_force)) || !is_zero(clicolor);
  bool no_color_ok = no_color == nullptr || is_zero(no_color);
  return allowed && no_color_ok;
}

bool detect_styling() noexcept {
  return styling_allowed(::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1, std::getenv("CLICOLOR_FORCE"),
                         std::getenv("CLICOLOR"), std::getenv("NO_COLOR"));
}

std::string paint_always(std::string_view text, Style style) {
  std::string codes;
  auto add = [&codes](int code) {
    if (!codes.empty()) codes += ';';
    codes += std::to_string(code);
  };
  if (style.bold) add(1);
  if (style.italic) add(3);
  if (style.color != Color::None) add(static_cast<int>(style.color));
  if (codes.empty()) return std::string(text);
  std::string out;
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

}  // namespace support::term
