// The one error enumeration of the syntax model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kelv::ast {

enum class AstErrorCode : std::uint8_t {
  UnknownEnumValue,  // a text that names no value of an enumeration (`HttpMethod::from_str`)
};
std::string_view debug_name(AstErrorCode code) noexcept;

using AstError = support::Error<AstErrorCode>;

// The failure of `HttpMethod::from_str`: the enumeration's name (always "HttpMethod") and the
// rejected input, upper-cased. The sentence is "Unknown {type_name} `{value}`".
class EnumParseError : public AstError {
 public:
  EnumParseError(std::string type_name, std::string value);

  const std::string& type_name() const noexcept { return type_name_; }
  const std::string& value() const noexcept { return value_; }

 private:
  std::string type_name_;
  std::string value_;
};

}  // namespace kelv::ast
