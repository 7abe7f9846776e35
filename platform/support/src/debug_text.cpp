/*
 * Prepares text for logs and messages: control characters, quotes and backslashes become visible
 * escapes, and passwords inside URLs are replaced by a mask. The two jobs are independent, and
 * mask_credentials does no escaping.
 */
#include "support/debug_text.h"

#include <fmt/format.h>

namespace support {

std::string escape_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The bytes are read as unsigned so that those from 0x80 up do not pass for values below 0x20;
  // UTF-8 sequences therefore go through unchanged.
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

std::string mask_credentials(std::string_view text) {
  // Each item of a list (separated by "," or blanks) is a URL or a host; only the userinfo of its
  // authority can hold a password.
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find_first_of(", ", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(pos, end - pos);
    std::size_t scheme = item.find("://");
    std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t auth_end = item.find_first_of("/?#", start);
    if (auth_end == std::string_view::npos) auth_end = item.size();
    std::string_view authority = item.substr(start, auth_end - start);
    // The last '@' ends the userinfo, so a password that contains '@' is masked whole.
    std::size_t at = authority.rfind('@');
    std::size_t colon = at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
      out.append(item.substr(0, start + colon + 1));
      out.append(kSecretMask);
      out.append(item.substr(start + at));
    } else {
      out.append(item);
    }
    if (end < text.size()) out.push_back(text[end]);
    pos = end + 1;
  }
  return out;
}

}  // namespace support
