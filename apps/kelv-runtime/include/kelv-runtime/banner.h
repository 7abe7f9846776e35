// FIGlet text rendering with the compiled-in Standard font (horizontal smushing as the font's
// layout asks), for the start banner.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelv::runtime {

// The figure of `text` (printable ASCII), rows joined by line breaks, or none when the font
// cannot be read or a character is missing from it.
std::optional<std::string> render_figlet(std::string_view text, std::string_view font);
std::optional<std::string> render_figlet_standard(std::string_view text);

}  // namespace kelv::runtime
