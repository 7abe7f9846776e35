// The schema validator as this reader uses it: a draft-4 validator (valijson) with the `format`
// assertions the OpenAPI schema relies on, and with its results turned into the listing entries
// users read (leaf errors at JSON Pointer locations, one entry per failed oneOf, one entry per
// object naming all its unexpected members).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "openapi-parser/error.h"

namespace kelv::openapi::validator {

struct Violation {
  std::string message;
  std::string location;  // JSON Pointer of the offending value; empty for the document
};

// A compiled schema, ready to validate documents.
class CompiledSchema {
 public:
  // `schema` is a parsed draft-4 schema. Fails with `InvalidValidatorSchema`.
  static std::expected<CompiledSchema, OpenApiParserError> compile(const nlohmann::json& schema);
  ~CompiledSchema();
  CompiledSchema(CompiledSchema&&) noexcept;
  CompiledSchema& operator=(CompiledSchema&&) noexcept;

  bool is_valid(const nlohmann::json& document) const;
  // Every violation, in the validator's order, already folded as described above.
  std::vector<Violation> violations(const nlohmann::json& document) const;

 private:
  struct State;
  explicit CompiledSchema(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The members of a closed object that match neither a named property nor a pattern property:
// the message "Additional properties are not allowed ('a', 'b' were unexpected)".
std::string additional_properties_message(const std::vector<std::string>& names);

// The text of a value that no alternative of a oneOf accepted.
std::string one_of_message(const nlohmann::json& value);

inline constexpr std::string_view kOneOfText = "is not valid under any of the schemas listed in the 'oneOf' keyword";

}  // namespace kelv::openapi::validator
