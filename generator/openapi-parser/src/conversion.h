// The per-parse record and the conversions from schemas, parameters, bodies and responses into
// the syntax model. Conversion and reference resolution call each other: converting a component
// resolves the references inside it, resolving a reference converts the component it names.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ast-core/ast.h"
#include "document/document.h"
#include "openapi-parser/error.h"

namespace kelv::openapi {

template <class T>
using Result = std::expected<T, OpenApiParserError>;

// One per parse; it borrows the document and the model being filled.
struct Resolver {
  const document::Value* document = nullptr;
  ast::Ast* ast = nullptr;
  // Separate files in load order, keyed by their path relative to the specification's folder
  // (normalised, "/"-separated), so that one file reached by two spellings is read once.
  std::vector<std::pair<std::string, document::Value>> loaded_documents;
  // The key of the separate file whose schemas are being converted, empty for the specification
  // itself: a reference is relative to the document it stands in.
  std::string current_document;
  // The specification file's folder; absent for a specification given as text, which may then
  // refer to no file at all.
  std::optional<std::filesystem::path> base_directory;
  bool external_documents_used = false;
  // Type ids whose conversion is under way, outermost first: meeting one again is a cycle.
  std::vector<std::string> in_progress;
  // How deep conversions nest now (referenced components within components, arrays within
  // arrays): bounded so that a chain of references cannot exhaust the stack.
  std::size_t depth = 0;
  // The specification's name, for errors about the document as a whole.
  std::string name;
  // Where each registered name came from (a component's reference, an operation's body or
  // responses), so that two payloads that would get one name are refused naming both instead of
  // one silently standing for the other.
  std::map<std::string, std::string, std::less<>> type_places;
  // The operation being read, as "POST /orders (operationId `createOrder`)".
  std::string operation_place;
  // The JSON pointer of the schema or value being converted ("#/paths/~1pets/post/requestBody/...",
  // "#/components/schemas/Pet/properties/tags"), which refusals name.
  std::string pointer;
};

// Sets the pointer for as long as it lives, then restores it: a step appended, or with `whole` a
// pointer of its own (a component converted from wherever it is referenced).
class PointerGuard {
 public:
  PointerGuard(Resolver& resolver, std::string_view step) : resolver_(resolver), saved_(resolver.pointer) {
    resolver_.pointer = document::pointer_append(resolver_.pointer, step);
  }
  struct Whole {
    std::string pointer;
  };
  PointerGuard(Resolver& resolver, Whole whole) : resolver_(resolver), saved_(resolver.pointer) {
    resolver_.pointer = std::move(whole.pointer);
  }
  ~PointerGuard() { resolver_.pointer = std::move(saved_); }
  PointerGuard(const PointerGuard&) = delete;
  PointerGuard& operator=(const PointerGuard&) = delete;

 private:
  Resolver& resolver_;
  std::string saved_;
};

// `error` with the place being converted, unless it names one already.
inline OpenApiParserError placed(const Resolver& resolver, OpenApiParserError error) {
  return std::move(error).at(resolver.pointer);
}

inline constexpr std::size_t kMaxConversionDepth = 256;

// Counts one level of nesting for as long as it lives; `exceeded` reports a chain past the limit.
class NestingGuard {
 public:
  explicit NestingGuard(Resolver& resolver) : resolver_(resolver) { ++resolver_.depth; }
  ~NestingGuard() { --resolver_.depth; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  std::optional<OpenApiParserError> exceeded() const {
    if (resolver_.depth <= kMaxConversionDepth) return std::nullopt;
    return OpenApiParserError::input_over_limit(resolver_.name, "",
                                                "schemas and references nest deeper than 256 levels");
  }

 private:
  Resolver& resolver_;
};

// A converted inline schema: its type, and the rule that goes on the field holding it.
struct Converted {
  ast::Type ty;
  std::optional<ast::ValidationRule> rule;
};

// The text after the last "/" of a reference, or the whole reference.
Result<std::string> extract_type_id(std::string_view reference);

// Adds the definition under `name`, taken from `place`. A name registered already from the same
// place is kept as it is (the same schema read again); from another place it is refused.
Result<void> register_type(Resolver& resolver, std::string_view name, ast::TypeDefinition definition,
                           const std::string& place);
// Refuses `name` for `place` when another place has it already.
Result<void> claim_type_name(Resolver& resolver, std::string_view name, const std::string& place);

// Makes sure the schema a reference names is converted and registered (or that there is nothing
// to register); the caller writes `TypeId` of `extract_type_id(reference)`.
Result<void> resolve_reference(Resolver& resolver, std::string_view reference);

Result<Converted> parse_schema_type(Resolver& resolver, const document::Schema& schema);
Result<ast::TypeDefinition> parse_component_schema(Resolver& resolver, const document::Schema& schema,
                                                   std::string_view name);
// An inline body object is registered under `name`, from `place`.
Result<std::optional<ast::Type>> parse_body_schema(Resolver& resolver, const document::Schema& schema,
                                                   std::string_view name, const std::string& place);

// Parameters, bodies and responses of one operation (values of the document).
Result<ast::Field> parse_parameter(Resolver& resolver, const document::Value& parameter, ast::FieldLocation location);
Result<std::optional<ast::Field>> parse_request_body_content(Resolver& resolver, ast::FieldLocation location,
                                                             const document::Value& media_type, std::string_view name,
                                                             bool required);
Result<std::vector<ast::Field>> parse_responses(Resolver& resolver, const document::Value& responses,
                                                std::string_view operation_id);
Result<std::vector<ast::Field>> parse_response_headers(Resolver& resolver, const document::Value& headers);

}  // namespace kelv::openapi
