/*
 * Converts HTTP methods between text and enum value and builds the error for text that matches
 * none. Parsing upper-cases the input, then looks for an exact match in one table, which `text()`
 * reads by index. Failure is returned as an `EnumParseError`, not thrown.
 */
#include "ast-core/operation.h"

#include <array>

#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace kelv::ast {

namespace {

// The index is the enum value in both directions, so this order has to match `HttpMethod::Value`.
constexpr std::array<std::string_view, 9> kMethodTexts = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

}  // namespace

std::string_view debug_name(AstErrorCode code) noexcept {
  switch (code) {
    case AstErrorCode::UnknownEnumValue:
      return "UnknownEnumValue";
  }
  return "Unknown";
}

EnumParseError::EnumParseError(std::string type_name, std::string value)
    : AstError(AstErrorCode::UnknownEnumValue, fmt::format("Unknown {} `{}`", type_name, value)),
      type_name_(std::move(type_name)),
      value_(std::move(value)) {}

std::string_view HttpMethod::text() const noexcept { return kMethodTexts[value_]; }

std::expected<HttpMethod, EnumParseError> HttpMethod::from_str(std::string_view text) {
  // Full case mapping in the root locale, so that one character may become several.
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toUpper(icu::Locale::getRoot());
  std::string upper;
  unicode.toUTF8String(upper);
  for (std::size_t i = 0; i < kMethodTexts.size(); ++i) {
    if (upper == kMethodTexts[i]) return HttpMethod(static_cast<Value>(i));
  }
  // The error carries the upper-cased text, so "gets" is reported as `GETS`.
  return std::unexpected(EnumParseError{"HttpMethod", std::move(upper)});
}

}  // namespace kelv::ast
