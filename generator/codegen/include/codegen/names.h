// Names the project generators share: the ones the component build derives from the WIT (made
// from the WIT generator's identifiers, so that generated code names exactly what the bindings
// declare), the HTTP status of a response case, a JSON payload's content type, TOML escapes, and
// the clash check of one scope's names. Pure text functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelv::codegen {

// PascalCase of a kebab-case id: split at every "-", the first character of each non-empty piece
// upper-cased by the full Unicode mapping, the rest unchanged, joined.
std::string to_pascal_case(std::string_view text);

// The identifier `name` stands for in the WIT the driver writes next to the project (the WIT
// generator's own identifier, without a leading "%").
std::string wit_name(std::string_view name);

// A WIT identifier in the bindings' upper camel case ("add-pet-ok" -> "AddPetOk").
std::string binding_camel_name(std::string_view wit_identifier);
// The name of a registered type or a variant case as the bindings declare it:
// `binding_camel_name(wit_name(name))`.
std::string binding_type_name(std::string_view name);

// The HTTP status code of a response case name in PascalCase ("NotFound" -> 404), or absent.
std::optional<std::uint16_t> status_code_for_name(std::string_view case_name);

// The content type of an answer whose payload is written as JSON: the document's media type when
// it is a JSON one ("application/json", "application/problem+json", parameters kept), else
// "application/json" (no media type, "*/*", or one the payload is not written in).
std::string json_content_type(const std::optional<std::string>& media_type);

// `text` as the inside of a TOML basic string ("..."): quote, backslash and control characters
// escaped. The manifests carry the version and the paths the user and the document give.
std::string toml_string_escape(std::string_view text);

// The names of one scope with what each came from, so that a clash names both.
class NameScope {
 public:
  explicit NameScope(std::string what) : what_(std::move(what)) {}
  // Takes `name` for the generated code itself; `why` says so in a clash message.
  void reserve(const std::string& name, std::string why) { seen_.emplace(name, std::move(why)); }
  // Takes `name` for `source`; when it is taken already, the message that names both.
  std::optional<std::string> add(const std::string& name, const std::string& source);

 private:
  std::string what_;
  std::map<std::string, std::string> seen_;
};

}  // namespace kelv::codegen
