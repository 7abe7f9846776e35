// A small SPDX license-expression checker (private): identifiers from the SPDX list (matched
// without regard to case, "+" allowed), LicenseRef-/DocumentRef- references, WITH exceptions,
// AND / OR with the usual precedence (WITH > AND > OR) and parentheses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelv::config::spdx {

// None when `expression` is a valid SPDX license expression, else the reason.
std::optional<std::string> check_expression(std::string_view expression);

}  // namespace kelv::config::spdx
