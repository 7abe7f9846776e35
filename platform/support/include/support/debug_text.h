// Texts in the debug form used by error payloads and listings: backslash escapes for the quote,
// the backslash, newline, tab and carriage return, `\u{…}` for other control bytes. Error texts
// name values from outside (file keys, domains), so control bytes must never reach a terminal raw.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support {

// The escaped body, without surrounding quotes.
std::string escape_debug(std::string_view text);

// The escaped text inside double quotes.
std::string debug_quoted(std::string_view text);

// The debug form of an optional value: "Some(" + `form(*value)` + ")", or "None" when absent.
template <class T, class Form>
std::string debug_optional(const std::optional<T>& value, Form&& form) {
  return value ? "Some(" + std::string(form(*value)) + ")" : std::string("None");
}

// What a masked secret shows as.
inline constexpr std::string_view kSecretMask = "********";

// `text` with the password of any "user:password@" credentials replaced by the mask. The text may
// be a list of URLs or hosts separated by "," or blanks; each item is masked on its own, and only
// the authority (before the first "/", "?" or "#" after the scheme) is looked at.
std::string mask_credentials(std::string_view text);

}  // namespace support
