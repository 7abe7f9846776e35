/*
 * Builds the errors of the OpenAPI parser, one factory for each kind of failure. A factory first
 * stores the code and the raw texts, then sets the readable sentence and, for some kinds, a cause
 * and the structured error it came from. The code, sentence and cause live in the support::Error
 * base, which is replaced as a whole whenever one of them changes; the other details stay in the
 * derived object. debug_form puts those details together for diagnostics, and at() may later add a
 * place to the sentence.
 */
#include "openapi-parser/error.h"

#include <fmt/format.h>

#include "support/debug_text.h"

namespace kelv::openapi {

// The texts repeat the spelling of the enumerators letter by letter, so renaming an enumerator
// means changing its text too. The views point at string literals and stay valid for the whole
// run.
std::string_view debug_name(OpenApiParserErrorCode code) noexcept {
  using C = OpenApiParserErrorCode;
  // There is no default case, which lets compilers warn when a new enumerator has no name here. A
  // value that matches no case gets the text after the switch.
  switch (code) {
    case C::CouldNotDeserializeInput: return "CouldNotDeserializeInput";
    case C::CouldNotReadFile: return "CouldNotReadFile";
    case C::UnableToReadPathFromSpecification: return "UnableToReadPathFromSpecification";
    case C::UnsupportedHttpMethod: return "UnsupportedHttpMethod";
    case C::UnableToDeserializeJson: return "UnableToDeserializeJson";
    case C::UnableToConvertYamlToJson: return "UnableToConvertYamlToJson";
    case C::CouldNotResolveRef: return "CouldNotResolveRef";
    case C::UnknownRefType: return "UnknownRefType";
    case C::UnableToExtractTypeIdFromReference: return "UnableToExtractTypeIdFromReference";
    case C::UnsupportedNoneDeclaredArraysForTypeDefinitions: return "UnsupportedNoneDeclaredArraysForTypeDefinitions";
    case C::UnsupportedCantIncludeObjectInAObject: return "UnsupportedCantIncludeObjectInAObject";
    case C::UnsupportedSchemaKindToResolve: return "UnsupportedSchemaKindToResolve";
    case C::RequireOperationId: return "RequireOperationId";
    case C::InvalidStatusCode: return "InvalidStatusCode";
    case C::UnableToDeserializeYaml: return "UnableToDeserializeYaml";
    case C::UnsupportedReferenceFormat: return "UnsupportedReferenceFormat";
    case C::SpecificationIsEmpty: return "SpecificationIsEmpty";
    case C::SpecificationIsEmptyWithPath: return "SpecificationIsEmptyWithPath";
    case C::OpenApiSpecification3_0_3NotFullfiled: return "OpenApiSpecification3_0_3NotFullfiled";
    case C::KelvOpenApiSpecification3_0NotFulfilled: return "KelvOpenApiSpecification3_0NotFulfilled";
    case C::UnknownOpenApiSpecification: return "UnknownOpenApiSpecification";
    case C::ErrorWritingValidationMessage: return "ErrorWritingValidationMessage";
    case C::AstValidationFailed: return "AstValidationFailed";
    case C::InvalidRegexForValidation: return "InvalidRegexForValidation";
    case C::InvalidValidatorSchema: return "InvalidValidatorSchema";
    case C::UnsupportedOpenApiVersion: return "UnsupportedOpenApiVersion";
    case C::UnsupportedNumberFormat: return "UnsupportedNumberFormat";
    case C::ResponseMediaTypeWithoutSchema: return "ResponseMediaTypeWithoutSchema";
    case C::UnsupportedParameterContent: return "UnsupportedParameterContent";
    case C::ReferenceCycle: return "ReferenceCycle";
    case C::InputOverLimit: return "InputOverLimit";
    case C::TypeNameClash: return "TypeNameClash";
  }
  return "Unknown";
}

std::string JsonError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// In contrast to display(), the line and column are printed even when they are 0.
std::string JsonError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", support::debug_quoted(message), line, column);
}

namespace {

// Kept in one place because the sentence and the cause of error_writing_validation_message must
// carry the same words.
constexpr std::string_view kFormatterFailure = "an error occurred when formatting an argument";

// An existing cause link handed on unchanged when the sentence is restated.
struct KeptCause {
  // Shared ownership: the restated error points at the same cause object, which stays alive after
  // the old base has been overwritten.
  std::shared_ptr<const support::Cause> link;
  std::shared_ptr<const support::Cause> as_link() const { return link; }
};

}  // namespace

// The sentence is still empty at this point, so each factory has to call set_display before it
// returns the error. The order of `texts` matters, because debug_form prints them in that order.
OpenApiParserError::OpenApiParserError(Code code, std::vector<std::string> texts)
    : support::Error<OpenApiParserErrorCode>(code, std::string()), texts_(std::move(texts)) {}

// Assigns only the base part, so texts_, json_, facility_ and place_ are untouched. The
// replacement is complete before the assignment starts, so code() and cause_ptr() still read the
// old state. Without KeptCause a cause set earlier would be lost when at() restates the sentence.
void OpenApiParserError::set_display(std::string display) {
  support::Error<OpenApiParserErrorCode>::operator=(
      support::Error<OpenApiParserErrorCode>(code(), std::move(display), KeptCause{cause_ptr()}));
}

// The counterpart of set_display: it keeps the sentence and replaces the cause. The sentence is
// copied into a string of its own first, since the base that holds it is about to be overwritten.
void OpenApiParserError::set_cause(std::string text) {
  support::Error<OpenApiParserErrorCode>::operator=(support::Error<OpenApiParserErrorCode>(
      code(), std::string(this->display()), support::ForeignError{"Error", std::move(text)}));
}

// Parts come in a fixed order: the texts, the JSON error, then the facility error. For
// unable_to_deserialize_json that means the file name followed by the form from
// JsonError::debug(). The place added by at() does not appear here.
std::string OpenApiParserError::debug_form() const {
  std::vector<std::string> parts;
  for (const auto& text : texts_) parts.push_back(support::debug_quoted(text));
  if (json_) parts.push_back(json_->debug());
  if (facility_) parts.push_back(support::debug_quoted(facility_->text));
  // These two kinds store no texts, JSON error or facility error, so a fixed word stands in as the
  // only part and the parentheses still appear.
  if (code() == Code::ErrorWritingValidationMessage) parts.emplace_back("Error");
  if (code() == Code::InvalidStatusCode) parts.emplace_back("InvalidStatusCode");
  // Kinds without any detail, such as require_operation_id, are shown without parentheses.
  if (parts.empty()) return std::string(debug());
  return fmt::format("{}({})", debug(), fmt::join(parts, ", "));
}

OpenApiParserError OpenApiParserError::could_not_deserialize_input(std::string text) {
  // The braces copy the text into the list, so the parameter is still intact for the sentence
  // below. The other factories with text parameters build on the same pattern.
  OpenApiParserError e(Code::CouldNotDeserializeInput, {text});
  e.set_display("Could not deserialize input: " + text);
  return e;
}

OpenApiParserError OpenApiParserError::could_not_read_file(std::string path) {
  OpenApiParserError e(Code::CouldNotReadFile, {path});
  e.set_display("Could not read the file: " + path);
  return e;
}

OpenApiParserError OpenApiParserError::unable_to_read_path_from_specification(std::string path) {
  OpenApiParserError e(Code::UnableToReadPathFromSpecification, {path});
  e.set_display("Unable to read path from specification: " + path);
  return e;
}

OpenApiParserError OpenApiParserError::unsupported_http_method(std::string method) {
  OpenApiParserError e(Code::UnsupportedHttpMethod, {method});
  // The sentence is joined by concatenation, while texts_ holds the method alone, so the debug
  // form shows the bare value without the wording around it.
  e.set_display("Unsupported HTTP-method supplied in the specification: " + method);
  return e;
}

OpenApiParserError OpenApiParserError::unable_to_deserialize_json(std::string name, JsonError error) {
  OpenApiParserError e(Code::UnableToDeserializeJson, {name});
  e.set_display(fmt::format("Unable to deserialize the json file `{}` with the error {}", name, error.display()));
  // The cause repeats the reader's message with its position but without the file name, which only
  // the sentence carries. Both calls must come before `error` is moved into json_.
  e.set_cause(error.display());
  e.json_ = std::move(error);
  return e;
}

OpenApiParserError OpenApiParserError::unable_to_convert_yaml_to_json(JsonError error) {
  // No name is known here, so the list of texts is empty and the JSON error becomes the only part
  // of the debug form.
  OpenApiParserError e(Code::UnableToConvertYamlToJson, {});
  e.set_display("Unable to create a json specification from the supplied yaml-content. With the error " +
                error.display());
  e.set_cause(error.display());
  e.json_ = std::move(error);
  return e;
}

OpenApiParserError OpenApiParserError::could_not_resolve_ref(std::string reference) {
  OpenApiParserError e(Code::CouldNotResolveRef, {reference});
  e.set_display("Could not resolve: " + reference);
  return e;
}

OpenApiParserError OpenApiParserError::unknown_ref_type(std::string reference, std::string type) {
  // Both texts are kept in the order of the parameters, reference first, which is also the order
  // in the sentence.
  OpenApiParserError e(Code::UnknownRefType, {reference, type});
  e.set_display(fmt::format("Unknown Ref ({}) for type: {}", reference, type));
  return e;
}

OpenApiParserError OpenApiParserError::unable_to_extract_type_id_from_reference(std::string reference) {
  OpenApiParserError e(Code::UnableToExtractTypeIdFromReference, {reference});
  e.set_display("Unable to extract type-id from reference: " + reference);
  return e;
}

OpenApiParserError OpenApiParserError::unsupported_none_declared_arrays_for_type_definitions(std::string text) {
  OpenApiParserError e(Code::UnsupportedNoneDeclaredArraysForTypeDefinitions, {text});
  e.set_display("Unsupported to none-defined type for array from reference: " + text);
  return e;
}

OpenApiParserError OpenApiParserError::unsupported_cant_include_object_in_a_object(std::string text) {
  OpenApiParserError e(Code::UnsupportedCantIncludeObjectInAObject, {text});
  e.set_display(
      "Unsupported can't declare and object in an object, please declare the inner object as its own ref. "
      "reference: " +
      text);
  return e;
}

OpenApiParserError OpenApiParserError::unsupported_schema_kind_to_resolve(std::string kind) {
  OpenApiParserError e(Code::UnsupportedSchemaKindToResolve, {kind});
  e.set_display("We don't support resolving components definition for the following schema-kind (" + kind + ")");
  return e;
}

OpenApiParserError OpenApiParserError::require_operation_id() {
  OpenApiParserError e(Code::RequireOperationId, {});
  e.set_display("We require operation-id on all declared operations.");
  return e;
}

OpenApiParserError OpenApiParserError::invalid_status_code() {
  OpenApiParserError e(Code::InvalidStatusCode, {});
  e.set_display("invalid status code");
  return e;
}

OpenApiParserError OpenApiParserError::unable_to_deserialize_yaml(FacilityError error) {
  // Transparent: the YAML reader's own text, and no cause of its own (its failure has none).
  OpenApiParserError e(Code::UnableToDeserializeYaml, {});
  // The text has to be read before the next line moves the error away. It still reaches the debug
  // form through facility_.
  e.set_display(error.text);
  e.facility_ = std::move(error);
  return e;
}

OpenApiParserError OpenApiParserError::unsupported_reference_format(std::string path) {
  OpenApiParserError e(Code::UnsupportedReferenceFormat, {path});
  e.set_display(fmt::format("Unsupported reference file-format found for path `{}`. The specification supports yaml or json.",
                            path));
  return e;
}

OpenApiParserError OpenApiParserError::specification_is_empty() {
  // Used when there is no name to report; specification_is_empty_with_path is the variant that
  // names the specification and keeps the name in texts_.
  OpenApiParserError e(Code::SpecificationIsEmpty, {});
  e.set_display("Specification is empty and therefore invalid.");
  return e;
}

OpenApiParserError OpenApiParserError::specification_is_empty_with_path(std::string name) {
  OpenApiParserError e(Code::SpecificationIsEmptyWithPath, {name});
  e.set_display(fmt::format("Specification `{}` is empty and therefore invalid.", name));
  return e;
}

OpenApiParserError OpenApiParserError::open_api_specification_not_fulfilled(std::string name, std::string listing) {
  OpenApiParserError e(Code::OpenApiSpecification3_0_3NotFullfiled, {name, listing});
  // The name and the listing are passed as arguments and not as part of the format string, so
  // braces inside them, as in a path like /pets/{id}, are printed as they stand.
  e.set_display(fmt::format("OpenAPI v3.0.3 Specification is not valid for file: `{}` {}", name, listing));
  return e;
}

OpenApiParserError OpenApiParserError::kelv_open_api_specification_not_fulfilled(std::string name,
                                                                                 std::string listing) {
  // Has the same two texts as open_api_specification_not_fulfilled; the code and the wording tell
  // the two kinds apart.
  OpenApiParserError e(Code::KelvOpenApiSpecification3_0NotFulfilled, {name, listing});
  e.set_display(fmt::format(
      "Kelv uses a limited subset of the OpenAPI v3.0.* Specification, and requires these changes: `{}` {}", name,
      listing));
  return e;
}

OpenApiParserError OpenApiParserError::unknown_open_api_specification(std::string name) {
  OpenApiParserError e(Code::UnknownOpenApiSpecification, {name});
  e.set_display(fmt::format("Unknown OpenAPI specification in file `{}`, we only support v3.0.* and v3.1.*`.", name));
  return e;
}

OpenApiParserError OpenApiParserError::error_writing_validation_message() {
  OpenApiParserError e(Code::ErrorWritingValidationMessage, {});
  e.set_display(fmt::format("Unable to write validation error-message to console: {}", kFormatterFailure));
  // The cause holds only the formatter's words, while the sentence puts its own introduction
  // before them.
  e.set_cause(std::string(kFormatterFailure));
  return e;
}

OpenApiParserError OpenApiParserError::ast_validation_failed(std::string findings) {
  // The findings are stored without the long introduction that the sentence adds, so the debug
  // form stays limited to the findings.
  OpenApiParserError e(Code::AstValidationFailed, {findings});
  e.set_display(
      "Validation of genereated operation from OpenAPI-parsning failed. (Kelv is in early beta and is missing "
      "multiple features) Validations: " +
      findings);
  return e;
}

OpenApiParserError OpenApiParserError::invalid_regex_for_validation(FacilityError error) {
  OpenApiParserError e(Code::InvalidRegexForValidation, {});
  // Sentence and cause are both taken from error.text, so they must be set before the error is
  // moved into facility_ at the end. Unlike unable_to_deserialize_yaml, this kind does report a
  // cause.
  e.set_display("Unable to initialize the regex for path-validation: " + error.text);
  e.set_cause(error.text);
  e.facility_ = std::move(error);
  return e;
}

OpenApiParserError OpenApiParserError::invalid_validator_schema(FacilityError error) {
  OpenApiParserError e(Code::InvalidValidatorSchema, {});
  e.set_display("Invalid json schema for validation: " + error.text);
  // The cause is the validator's own text without the introduction, so a reader of the cause chain
  // does not see that introduction twice.
  e.set_cause(error.text);
  e.facility_ = std::move(error);
  return e;
}

OpenApiParserError OpenApiParserError::unsupported_open_api_version(std::string name, std::string version) {
  OpenApiParserError e(Code::UnsupportedOpenApiVersion, {name, version});
  e.set_display(fmt::format(
      "The specification `{}` is an OpenAPI v{} document; Kelv supports only OpenAPI v3.0.* specifications.", name,
      version));
  return e;
}

OpenApiParserError OpenApiParserError::unsupported_number_format(std::string type, std::string format) {
  OpenApiParserError e(Code::UnsupportedNumberFormat, {type, format});
  // The sentence names the format before the type, the reverse of the order in texts_. All of them
  // are strings, so the compiler would not notice if the arguments were swapped.
  e.set_display(fmt::format(
      "We don't support the format `{}` for the type `{}`; use int32 or int64 for an integer and float or double "
      "for a number, or leave the format out.",
      format, type));
  return e;
}

OpenApiParserError OpenApiParserError::response_media_type_without_schema(std::string operation_id,
                                                                          std::string status,
                                                                          std::string media_type) {
  OpenApiParserError e(Code::ResponseMediaTypeWithoutSchema, {operation_id, status, media_type});
  // Here too the argument order follows the sentence, status before operation, while texts_ begins
  // with the operation id.
  e.set_display(fmt::format(
      "The response `{}` of the operation `{}` has the media type `{}` without a schema; please give it a "
      "schema or remove the media type.",
      status, operation_id, media_type));
  return e;
}

OpenApiParserError OpenApiParserError::unsupported_parameter_content(std::string name) {
  OpenApiParserError e(Code::UnsupportedParameterContent, {name});
  e.set_display(fmt::format(
      "The parameter or header `{}` is described by `content`; we only support a `schema` for parameters and "
      "headers.",
      name));
  return e;
}

OpenApiParserError OpenApiParserError::reference_cycle(std::vector<std::string> type_ids) {
  // Joins the names exactly as given: A, B, A becomes "`A` -> `B` -> `A`". Nothing here adds the
  // first name again at the end, so a caller that wants the closing step shown has to include it
  // in the list.
  std::string chain;
  for (std::size_t i = 0; i < type_ids.size(); ++i) {
    if (i > 0) chain += " -> ";
    chain += "`" + type_ids[i] + "`";
  }
  // Copied before the list is moved into the error on the next line. An empty list gives an empty
  // name and an empty chain instead of reading a missing element.
  const std::string first = type_ids.empty() ? std::string() : type_ids.front();
  OpenApiParserError e(Code::ReferenceCycle, std::move(type_ids));
  e.set_display(fmt::format(
      "The data-type `{}` refers to itself ({}); recursive data-types are not supported, please break the cycle.",
      first, chain));
  return e;
}

OpenApiParserError OpenApiParserError::input_over_limit(std::string name, std::string location, std::string what) {
  OpenApiParserError e(Code::InputOverLimit, {name, location, what});
  // Without a location the words "at ..." are dropped, though the empty text stays in texts_, so
  // the debug form always has three parts. Both sentences add the full stop themselves, so `what`
  // should come without one.
  if (location.empty())
    e.set_display(fmt::format("The specification `{}` is refused: {}.", name, what));
  else
    e.set_display(fmt::format("The specification `{}` is refused at {}: {}.", name, location, what));
  return e;
}

OpenApiParserError OpenApiParserError::type_name_clash(std::string name, std::string first_place,
                                                       std::string second_place) {
  // Both places are kept as separate texts, in the order given, so the debug form can tell them
  // apart as well.
  OpenApiParserError e(Code::TypeNameClash, {name, first_place, second_place});
  e.set_display(fmt::format(
      "The type name `{}` would stand for two payloads, {} and {}; give one of them another name (its "
      "operationId or component name).",
      name, first_place, second_place));
  return e;
}

// Callable only on a temporary or a moved-from name, since the error is changed and handed on. The
// first place that is not empty wins: if an inner caller has already added one, later calls leave
// the sentence alone, so the most specific place is kept when callers add theirs on the way out.
OpenApiParserError OpenApiParserError::at(std::string_view place) && {
  if (place_.empty() && !place.empty()) {
    place_ = std::string(place);
    // The new sentence is built from the old one before set_display replaces it, so "Could not
    // resolve: X" becomes "Could not resolve: X (at P)". The code, the cause and the texts stay as
    // they were.
    set_display(fmt::format("{} (at {})", display(), place_));
  }
  return std::move(*this);
}

}  // namespace kelv::openapi
