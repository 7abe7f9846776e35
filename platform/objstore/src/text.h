// Small text helpers both object-store clients need for headers and XML error bodies.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "support/ascii.h"

namespace objstore::detail {

using support::ascii::lower;

// The text between <tag> and </tag> of an XML body, or empty. Error bodies are small and flat,
// so a first-match search is enough; nothing here is trusted beyond being shown in a message.
inline std::string xml_value(std::string_view body, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  auto a = body.find(open);
  if (a == std::string_view::npos) return {};
  a += open.size();
  auto b = body.find(close, a);
  if (b == std::string_view::npos) return {};
  return std::string(body.substr(a, b - a));
}

}  // namespace objstore::detail
