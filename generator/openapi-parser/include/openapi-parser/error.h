// The one error type of the OpenAPI reader. Every failure of reading, validating or converting a
// specification is one `OpenApiParserError`; its display text is what the user reads, so the
// texts are fixed (their spelling included: users and scripts match on them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kelv::openapi {

// The variants in their fixed order; variants added later are appended, never inserted.
enum class OpenApiParserErrorCode : std::uint8_t {
  CouldNotDeserializeInput,
  CouldNotReadFile,
  UnableToReadPathFromSpecification,
  UnsupportedHttpMethod,
  UnableToDeserializeJson,
  UnableToConvertYamlToJson,
  CouldNotResolveRef,
  UnknownRefType,
  UnableToExtractTypeIdFromReference,
  UnsupportedNoneDeclaredArraysForTypeDefinitions,
  UnsupportedCantIncludeObjectInAObject,
  UnsupportedSchemaKindToResolve,
  RequireOperationId,
  InvalidStatusCode,
  UnableToDeserializeYaml,
  UnsupportedReferenceFormat,
  SpecificationIsEmpty,
  SpecificationIsEmptyWithPath,
  OpenApiSpecification3_0_3NotFullfiled,
  KelvOpenApiSpecification3_0NotFulfilled,
  UnknownOpenApiSpecification,
  ErrorWritingValidationMessage,
  AstValidationFailed,
  InvalidRegexForValidation,
  InvalidValidatorSchema,
  // Appended: failures that the fixed variants cannot describe.
  UnsupportedOpenApiVersion,        // a 3.1 document: recognised, not supported
  UnsupportedNumberFormat,          // an integer/number `format` with no type of ours
  ResponseMediaTypeWithoutSchema,   // a response media type that gives no schema
  UnsupportedParameterContent,      // a parameter or header described by `content`
  ReferenceCycle,                   // schemas that refer to themselves (WIT has no recursive types)
  InputOverLimit,                   // a text over one of the reader's size or shape limits
  TypeNameClash,                    // two payloads of the document that would get one type name
};

std::string_view debug_name(OpenApiParserErrorCode code) noexcept;

// A failure of the JSON reader or writer: its message and, when it has one, the 1-based position
// (line 0: no position).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "message at line L column C", or the message alone without a position.
  std::string display() const;
  // Error("message", line: L, column: C)
  std::string debug() const;
};

// A failure of a facility without a position of its own (YAML reader, regular expressions,
// schema validator, status codes, formatter): its text.
struct FacilityError {
  std::string text;
};

// The reader's error: a variant, its sentence and, for the variants that wrap a JSON, YAML,
// regular-expression, schema-validator or formatter failure, that failure's text as the cause.
class OpenApiParserError : public support::Error<OpenApiParserErrorCode> {
 public:
  using Code = OpenApiParserErrorCode;

  static OpenApiParserError could_not_deserialize_input(std::string text);
  static OpenApiParserError could_not_read_file(std::string path);
  static OpenApiParserError unable_to_read_path_from_specification(std::string path);
  static OpenApiParserError unsupported_http_method(std::string method);
  static OpenApiParserError unable_to_deserialize_json(std::string name, JsonError error);
  static OpenApiParserError unable_to_convert_yaml_to_json(JsonError error);
  static OpenApiParserError could_not_resolve_ref(std::string reference);
  static OpenApiParserError unknown_ref_type(std::string reference, std::string type);
  static OpenApiParserError unable_to_extract_type_id_from_reference(std::string reference);
  static OpenApiParserError unsupported_none_declared_arrays_for_type_definitions(std::string text);
  static OpenApiParserError unsupported_cant_include_object_in_a_object(std::string text);
  static OpenApiParserError unsupported_schema_kind_to_resolve(std::string kind);
  static OpenApiParserError require_operation_id();
  static OpenApiParserError invalid_status_code();
  static OpenApiParserError unable_to_deserialize_yaml(FacilityError error);
  static OpenApiParserError unsupported_reference_format(std::string path);
  static OpenApiParserError specification_is_empty();
  static OpenApiParserError specification_is_empty_with_path(std::string name);
  static OpenApiParserError open_api_specification_not_fulfilled(std::string name, std::string listing);
  static OpenApiParserError kelv_open_api_specification_not_fulfilled(std::string name, std::string listing);
  static OpenApiParserError unknown_open_api_specification(std::string name);
  static OpenApiParserError error_writing_validation_message();
  static OpenApiParserError ast_validation_failed(std::string findings);
  static OpenApiParserError invalid_regex_for_validation(FacilityError error);
  static OpenApiParserError invalid_validator_schema(FacilityError error);
  static OpenApiParserError unsupported_open_api_version(std::string name, std::string version);
  static OpenApiParserError unsupported_number_format(std::string type, std::string format);
  static OpenApiParserError response_media_type_without_schema(std::string operation_id, std::string status,
                                                               std::string media_type);
  static OpenApiParserError unsupported_parameter_content(std::string name);
  static OpenApiParserError reference_cycle(std::vector<std::string> type_ids);
  static OpenApiParserError input_over_limit(std::string name, std::string location, std::string what);
  static OpenApiParserError type_name_clash(std::string name, std::string first_place, std::string second_place);

  // The variant name with its payloads' debug forms: `SpecificationIsEmptyWithPath("a.json")`.
  std::string debug_form() const;
  // The texts the variant carries, in order (names, paths, listings, ...).
  const std::vector<std::string>& texts() const noexcept { return texts_; }
  // The JSON failure of the variants that carry one.
  const std::optional<JsonError>& json_error() const noexcept { return json_; }

  // The error with the document place it was met at added to its sentence ("... (at
  // #/components/schemas/Pet/properties/tags)"), once: the innermost place, added first, stays.
  OpenApiParserError at(std::string_view place) &&;
  // The place added by `at`, or empty.
  const std::string& place() const noexcept { return place_; }

 private:
  OpenApiParserError(Code code, std::vector<std::string> texts);
  // The sentence (the cause stays).
  void set_display(std::string display);
  // The wrapped failure's text as the cause (the sentence stays).
  void set_cause(std::string text);

  std::vector<std::string> texts_;
  std::optional<JsonError> json_;
  std::optional<FacilityError> facility_;
  std::string place_;
};

}  // namespace kelv::openapi
