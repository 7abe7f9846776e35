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

#include "codegen/names.h"

namespace kelv::rustgen {

// The names both generators share (codegen/names.h), used here unqualified.
using codegen::binding_camel_name;
using codegen::binding_type_name;
using codegen::json_content_type;
using codegen::NameScope;
using codegen::status_code_for_name;
using codegen::to_pascal_case;
using codegen::toml_string_escape;
using codegen::wit_name;

// The Rust identifier form of a name: ASCII capitals start a new word (a run of capitals stays
// one word), blanks and "-" become "_", letters are lower-cased, a digit is dropped as the first
// input character or right after a written "_", every other character is dropped, then each "__"
// becomes "_" in one left-to-right pass. May be empty or start with "_"; never fails.
std::string sanitize_rust_name(std::string_view name);

// A WIT identifier in the bindings' snake case ("pet-store" -> "pet_store"); a Rust keyword gets a
// trailing "_", as the bindings spell it.
std::string binding_snake_name(std::string_view wit_identifier);

// Whether `word` is a Rust keyword of edition 2021 (strict or reserved).
bool is_rust_keyword(std::string_view word);
// An identifier of our own made legal: a keyword becomes a raw identifier (`r#type`), except
// `self`, `super`, `crate` and `Self`, which have no raw form and get a trailing "_"; an empty or
// digit-led text gets a leading "_".
std::string rust_identifier(std::string_view sanitized);

// `text` as the inside of a Rust string literal: quote, backslash and control characters escaped.
std::string rust_string_escape(std::string_view text);

}  // namespace kelv::rustgen
