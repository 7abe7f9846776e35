// The rules for the names of component imports and exports: plain kebab-case labels, the
// annotated `[constructor]`, `[method]` and `[static]` forms, and interface names
// (`namespace:package/interface@version`). Internal to the component decoder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace wasm::component::names {

struct ExternName {
  enum class Kind : unsigned char { Label, Constructor, Method, Static, Interface };
  Kind kind = Kind::Label;
  std::string resource;  // Constructor: the label; Method, Static: the part before the '.'
  // Two names of one namespace clash when their keys are equal (labels compare without case; a
  // method and a static function of one name clash). A method or static function named like its
  // resource (`[method]r.r`) also clashes with the plain label `r`: `label_key` is then `r`.
  std::string key;
  std::string label_key;
};

// Whether `s` is a kebab-case label: words of [a-z0-9] starting with a letter, or acronyms of
// [A-Z0-9] starting with a letter, joined by single '-'.
bool is_kebab(std::string_view s);

// The parsed name, or the reason it is not a valid import or export name.
std::expected<ExternName, std::string> parse_extern_name(std::string_view name);

}  // namespace wasm::component::names
