#include "support/debug_text.h"

#include <fmt/format.h>

namespace support {

std::string escape_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  return "\"" + escape_debug(text) + "\"";
}

}  // namespace support
