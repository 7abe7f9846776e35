// The rules for the names of component imports and exports: plain kebab-case labels, the
// annotated `[constructor]`, `[method]` and `[static]` forms, and interface names
// (`namespace:package/interface@version`). Internal to the component decoder.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "wasm/component.h"

namespace wasm::component::names {

struct ExternName {
  enum class Kind : unsigned char { Label, Constructor, Method, Static, Interface };
  Kind kind = Kind::Label;
  std::string resource;  // Constructor: the label; Method, Static: the part before the '.'
  // Two names of one namespace clash when their keys are equal (labels compare without case and
  // without hyphens; a method and a static function of one name clash). A method or static function named like its
  // resource (`[method]r.r`) also clashes with the plain label `r`: `label_key` is then `r`.
  std::string key;
  std::string label_key;
  // Label: written `[implements=<ns:pkg/iface>]label`, `implements` holding the interface.
  std::string implements;
};

// Whether `s` is a kebab-case label: fragments joined by single '-', each a word ([0-9a-z]+) or an
// acronym ([0-9A-Z]+), the first starting with a letter (`sha-256`, `HTTP-2`, `a-1b`).
bool is_kebab(std::string_view s);

// Whether `s` is a label of words only (lower case), as namespaces and packages are.
bool is_words(std::string_view s);

// The labels of one type (record fields, variant cases, flags, enum cases, parameters): not
// empty and unique without regard to case.
class LabelSet {
 public:
  // Nullopt when `label` is new; otherwise why it is not ("record field name `A` conflicts with
  // previous field name `a`"), `what` and `previous` naming the labels.
  std::optional<std::string> add(std::string_view label, std::string_view what, std::string_view previous);

 private:
  std::map<std::string, std::string_view, std::less<>> seen_;  // case-folded label -> as written (the caller's bytes)
};

// The parsed name, or the reason it is not a valid import or export name. A label that says the
// interface it implements (`[implements=<a:b/c>]label`) is a label for uniqueness.
// `attributes` (may be null) give the rest of the name's version when they carry a version
// suffix and no `implements`.
std::expected<ExternName, std::string> parse_extern_name(std::string_view name, const NameAttributes* attributes = nullptr);

// What is wrong with the attributes of a name parsed as `parsed` (nullopt: nothing), for an item
// that is an instance or not: `implements` names an interface and stands beside a plain label,
// a version suffix completes the version of that interface (or of the name) in its canonical
// split, and both are for instances only.
std::optional<std::string> check_attributes(std::string_view name, const ExternName& parsed, const NameAttributes& attributes,
                                            bool instance);

}  // namespace wasm::component::names
