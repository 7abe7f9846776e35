// Names of generated code. Two families:
//  - the names the component build derives from the WIT (the bindings' module path, type and case
//    names): made from the WIT generator's identifiers with the bindings' own case and keyword
//    rules, so that generated code names exactly what the bindings declare;
//  - our own identifiers (handlers, variables, modules, guest methods): `sanitize_rust_name`, then
//    made legal (keywords, a leading digit) the same way at every use.
// Pure text functions; no state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelv::rustgen {

// The Rust identifier form of a name: ASCII capitals start a new word (a run of capitals stays
// one word), blanks and "-" become "_", letters are lower-cased, a digit is dropped as the first
// input character or right after a written "_", every other character is dropped, then each "__"
// becomes "_" in one left-to-right pass. May be empty or start with "_"; never fails.
std::string sanitize_rust_name(std::string_view name);

// PascalCase of a kebab-case id: split at every "-", the first character of each non-empty piece
// upper-cased by the full Unicode mapping, the rest unchanged, joined.
std::string to_pascal_case(std::string_view text);

// The identifier `name` stands for in the WIT the driver writes next to the project (the WIT
// generator's own identifier, without a leading "%").
std::string wit_name(std::string_view name);

// A WIT identifier in the bindings' snake case ("pet-store" -> "pet_store"); a Rust keyword gets a
// trailing "_", as the bindings spell it.
std::string binding_snake_name(std::string_view wit_identifier);
// A WIT identifier in the bindings' upper camel case ("add-pet-ok" -> "AddPetOk").
std::string binding_camel_name(std::string_view wit_identifier);
// The Rust name of a registered type or a variant case as the bindings declare it:
// `binding_camel_name(wit_name(name))`.
std::string binding_type_name(std::string_view name);

// Whether `word` is a Rust keyword of edition 2021 (strict or reserved).
bool is_rust_keyword(std::string_view word);
// An identifier of our own made legal: a keyword becomes a raw identifier (`r#type`), except
// `self`, `super`, `crate` and `Self`, which have no raw form and get a trailing "_"; an empty or
// digit-led text gets a leading "_".
std::string rust_identifier(std::string_view sanitized);

// The HTTP status code of a response case name in PascalCase ("NotFound" -> 404), or absent.
std::optional<std::uint16_t> status_code_for_name(std::string_view case_name);

// The content type of an answer whose payload is written as JSON: the document's media type when
// it is a JSON one ("application/json", "application/problem+json", parameters kept), else
// "application/json" (no media type, "*/*", or one the payload is not written in).
std::string json_content_type(const std::optional<std::string>& media_type);

// `text` as the inside of a Rust string literal: quote, backslash and control characters escaped.
std::string rust_string_escape(std::string_view text);

// `text` as the inside of a TOML basic string ("..."): quote, backslash and control characters
// escaped. The manifests carry the version and the paths the user and the document give.
std::string toml_string_escape(std::string_view text);

// The names of one scope with what each came from, so that a clash names both (the C# generator
// checks its scopes with it too).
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

}  // namespace kelv::rustgen
