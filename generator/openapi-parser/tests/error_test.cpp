/*
 * Pins what users and callers see of `OpenApiParserError`: the code, variant name, display text,
 * debug form and wrapped cause. Errors are built through the static factory functions and compared
 * with literal texts, so a change of wording has to be made here too. One table covers the fixed
 * variants, and the remaining tests deal with causes, positions in JSON errors and the variants
 * appended later.
 */
#include "openapi-parser/error.h"

#include <gtest/gtest.h>

namespace kelv::openapi {
namespace {

using E = OpenApiParserError;
using C = OpenApiParserErrorCode;

// The views refer to string literals and so outlive the table. `debug` is both an expected value
// and the label that identifies a failing row.
struct DisplayCase {
  E error;
  C code;
  std::string_view debug;
  std::string_view display;
};

TEST(OpenApiParserError, DisplayTextsAndVariantNames) {
  const JsonError at{"expected value", 3, 7};
  // Texts are compared character for character, unusual spellings included. Factory and variant
  // names don't always correspond: `open_api_specification_not_fulfilled` yields
  // `OpenApiSpecification3_0_3NotFullfiled`. Listings are passed with their leading newline, which
  // the display puts after the file name and a blank.
  const DisplayCase cases[] = {
      {E::could_not_deserialize_input("x"), C::CouldNotDeserializeInput, "CouldNotDeserializeInput",
       "Could not deserialize input: x"},
      {E::could_not_read_file("a.json"), C::CouldNotReadFile, "CouldNotReadFile", "Could not read the file: a.json"},
      {E::unable_to_read_path_from_specification("/p"), C::UnableToReadPathFromSpecification,
       "UnableToReadPathFromSpecification", "Unable to read path from specification: /p"},
      {E::unsupported_http_method("brew"), C::UnsupportedHttpMethod, "UnsupportedHttpMethod",
       "Unsupported HTTP-method supplied in the specification: brew"},
      {E::unable_to_deserialize_json("spec.json", at), C::UnableToDeserializeJson, "UnableToDeserializeJson",
       "Unable to deserialize the json file `spec.json` with the error expected value at line 3 column 7"},
      {E::unable_to_convert_yaml_to_json(JsonError{"bad", 0, 0}), C::UnableToConvertYamlToJson,
       "UnableToConvertYamlToJson",
       "Unable to create a json specification from the supplied yaml-content. With the error bad"},
      {E::could_not_resolve_ref("#/x"), C::CouldNotResolveRef, "CouldNotResolveRef", "Could not resolve: #/x"},
      {E::unknown_ref_type("r", "t"), C::UnknownRefType, "UnknownRefType", "Unknown Ref (r) for type: t"},
      {E::unable_to_extract_type_id_from_reference("r"), C::UnableToExtractTypeIdFromReference,
       "UnableToExtractTypeIdFromReference", "Unable to extract type-id from reference: r"},
      {E::unsupported_none_declared_arrays_for_type_definitions("Names"),
       C::UnsupportedNoneDeclaredArraysForTypeDefinitions, "UnsupportedNoneDeclaredArraysForTypeDefinitions",
       "Unsupported to none-defined type for array from reference: Names"},
      {E::unsupported_cant_include_object_in_a_object("Address"), C::UnsupportedCantIncludeObjectInAObject,
       "UnsupportedCantIncludeObjectInAObject",
       "Unsupported can't declare and object in an object, please declare the inner object as its own ref. "
       "reference: Address"},
      {E::unsupported_schema_kind_to_resolve("OneOf"), C::UnsupportedSchemaKindToResolve,
       "UnsupportedSchemaKindToResolve",
       "We don't support resolving components definition for the following schema-kind (OneOf)"},
      {E::require_operation_id(), C::RequireOperationId, "RequireOperationId",
       "We require operation-id on all declared operations."},
      {E::invalid_status_code(), C::InvalidStatusCode, "InvalidStatusCode", "invalid status code"},
      {E::unable_to_deserialize_yaml(FacilityError{"yaml-cpp: error at line 1, column 2: bad"}),
       C::UnableToDeserializeYaml, "UnableToDeserializeYaml", "yaml-cpp: error at line 1, column 2: bad"},
      {E::unsupported_reference_format("m.txt"), C::UnsupportedReferenceFormat, "UnsupportedReferenceFormat",
       "Unsupported reference file-format found for path `m.txt`. The specification supports yaml or json."},
      {E::specification_is_empty(), C::SpecificationIsEmpty, "SpecificationIsEmpty",
       "Specification is empty and therefore invalid."},
      {E::specification_is_empty_with_path("spec.yaml"), C::SpecificationIsEmptyWithPath,
       "SpecificationIsEmptyWithPath", "Specification `spec.yaml` is empty and therefore invalid."},
      {E::open_api_specification_not_fulfilled("a.json", "\nL"), C::OpenApiSpecification3_0_3NotFullfiled,
       "OpenApiSpecification3_0_3NotFullfiled", "OpenAPI v3.0.3 Specification is not valid for file: `a.json` \nL"},
      {E::kelv_open_api_specification_not_fulfilled("a.json", "\nL"), C::KelvOpenApiSpecification3_0NotFulfilled,
       "KelvOpenApiSpecification3_0NotFulfilled",
       "Kelv uses a limited subset of the OpenAPI v3.0.* Specification, and requires these changes: `a.json` \nL"},
      {E::unknown_open_api_specification("a.json"), C::UnknownOpenApiSpecification, "UnknownOpenApiSpecification",
       "Unknown OpenAPI specification in file `a.json`, we only support v3.0.* and v3.1.*`."},
      {E::error_writing_validation_message(), C::ErrorWritingValidationMessage, "ErrorWritingValidationMessage",
       "Unable to write validation error-message to console: an error occurred when formatting an argument"},
      {E::ast_validation_failed("line\n"), C::AstValidationFailed, "AstValidationFailed",
       "Validation of genereated operation from OpenAPI-parsning failed. (Kelv is in early beta and is missing "
       "multiple features) Validations: line\n"},
      {E::invalid_regex_for_validation(FacilityError{"missing )"}), C::InvalidRegexForValidation,
       "InvalidRegexForValidation", "Unable to initialize the regex for path-validation: missing )"},
      {E::invalid_validator_schema(FacilityError{"bad ref"}), C::InvalidValidatorSchema, "InvalidValidatorSchema",
       "Invalid json schema for validation: bad ref"},
  };
  for (const auto& c : cases) {
    // Adds the variant name to each failure message. With EXPECT instead of ASSERT, one run
    // reports the mismatches of all rows.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.display(), c.display);
  }
  // The fixed variants keep their declared positions; appended ones come after them.
  EXPECT_EQ(static_cast<int>(C::InvalidValidatorSchema), 24);
  // Tested as greater than 24 and not as an exact number, so more variants can be appended freely.
  // Inserting one among the fixed variants would shift `InvalidValidatorSchema` and break the
  // check before this one.
  EXPECT_GT(static_cast<int>(C::InputOverLimit), 24);
}

TEST(OpenApiParserError, CausesOnlyForWrappedFailures) {
  const auto json = E::unable_to_deserialize_json("spec.json", JsonError{"expected value", 3, 7});
  ASSERT_NE(json.cause_ptr(), nullptr);
  // The cause shows the JSON failure alone; the file name appears only in the text of the error
  // that wraps it.
  EXPECT_EQ(json.cause_ptr()->display, "expected value at line 3 column 7");
  // The debug form lists the arguments in order and writes the position as named fields, unlike
  // the display text.
  EXPECT_EQ(json.debug_form(), R"(UnableToDeserializeJson("spec.json", Error("expected value", line: 3, column: 7)))");

  // This factory takes no argument, yet the error still has a cause, with a fixed text that its
  // display repeats after the colon.
  const auto writing = E::error_writing_validation_message();
  ASSERT_NE(writing.cause_ptr(), nullptr);
  EXPECT_EQ(writing.cause_ptr()->display, "an error occurred when formatting an argument");

  // Just the presence of a cause is checked for these three.
  EXPECT_NE(E::invalid_regex_for_validation(FacilityError{"x"}).cause_ptr(), nullptr);
  EXPECT_NE(E::invalid_validator_schema(FacilityError{"x"}).cause_ptr(), nullptr);
  EXPECT_NE(E::unable_to_convert_yaml_to_json(JsonError{"x"}).cause_ptr(), nullptr);
  // Transparent or plain variants have none.
  EXPECT_EQ(E::invalid_status_code().cause_ptr(), nullptr);
  // This variant does wrap a failure, but its display is already that failure's text, so a reader
  // printing the chain of causes would otherwise see the same words twice.
  EXPECT_EQ(E::unable_to_deserialize_yaml(FacilityError{"x"}).cause_ptr(), nullptr);
  EXPECT_EQ(E::require_operation_id().cause_ptr(), nullptr);
  // A variant with an argument shows it quoted in parentheses, while one without is only its name,
  // with no empty parentheses.
  EXPECT_EQ(E::specification_is_empty_with_path("a").debug_form(), R"(SpecificationIsEmptyWithPath("a"))");
  EXPECT_EQ(E::require_operation_id().debug_form(), "RequireOperationId");
}

TEST(OpenApiParserError, JsonFailureWithoutPositionShowsMessageAlone) {
  // Zeros stand for an unknown position, so the "at line" part is dropped. The parentheses around
  // the temporary are needed because the preprocessor would otherwise split the macro's arguments
  // at the commas inside the braces.
  EXPECT_EQ((JsonError{"oops", 0, 0}).display(), "oops");
  EXPECT_EQ((JsonError{"oops", 1, 2}).display(), "oops at line 1 column 2");
}

TEST(OpenApiParserError, AppendedVariantsNameWhatToChange) {
  EXPECT_EQ(E::unsupported_open_api_version("a.json", "3.1").display(),
            "The specification `a.json` is an OpenAPI v3.1 document; Kelv supports only OpenAPI v3.0.* "
            "specifications.");
  // The cycle is passed as the full walk with the starting type repeated at its end, so a type
  // that refers directly to itself has two entries. The first one is also the type named at the
  // start of the message.
  EXPECT_EQ(E::reference_cycle({"TreeNode", "TreeNode"}).display(),
            "The data-type `TreeNode` refers to itself (`TreeNode` -> `TreeNode`); recursive data-types are not "
            "supported, please break the cycle.");
  // The location arrives with its backticks already in place, and the display inserts it unchanged
  // after "at".
  EXPECT_EQ(E::input_over_limit("a.json", "`/paths`", "values nest deeper than 256 levels").display(),
            "The specification `a.json` is refused at `/paths`: values nest deeper than 256 levels.");
  // An empty location stands for the whole document and removes the "at" part, so no gap is left
  // before the colon.
  EXPECT_EQ(E::input_over_limit("a.json", "", "it is too long").display(),
            "The specification `a.json` is refused: it is too long.");
  // Only the variant name is compared here, not the display text.
  EXPECT_EQ(E::unsupported_number_format("integer", "int8").debug(), "UnsupportedNumberFormat");
}

}  // namespace
}  // namespace kelv::openapi
