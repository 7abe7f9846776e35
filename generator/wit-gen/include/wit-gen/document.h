// A small WIT document model and its text printer: a package (namespace, name, optional semantic
// version) holding interfaces and worlds, with type definitions, functions, use clauses and
// documentation in insertion order. The generator fills it; the printer writes the layout of the
// two generated files. Nothing here validates names: the generator decides them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/semver.h"

namespace kelv::wit {

struct WitType {
  enum class Kind : std::uint8_t {
    Bool, S8, S16, S32, S64, U8, U16, U32, U64, F32, F64, String, List, Tuple, Option, Result, Named
  };
  Kind kind = Kind::Bool;
  std::vector<WitType> args;  // List/Option: one; Result: ok, err; Tuple: each member
  std::string name;           // Named: the definition's identifier

  static WitType named(std::string name) { return WitType{Kind::Named, {}, std::move(name)}; }
};

struct Record {
  std::vector<std::pair<std::string, WitType>> fields;
};
struct Flags {
  std::vector<std::string> flags;
};
struct Enum {
  std::vector<std::string> cases;
};
struct Variant {
  std::vector<std::pair<std::string, std::optional<WitType>>> cases;
};
struct Alias {
  WitType target;
};

struct TypeDef {
  std::string name;
  std::variant<Record, Flags, Enum, Variant, Alias> body;
};

struct Function {
  std::string name;
  std::vector<std::pair<std::string, WitType>> params;
  std::optional<WitType> result;
  std::optional<std::string> docs;
};

struct UseClause {
  std::string from;
  std::vector<std::string> names;
};

struct Interface {
  std::string name;
  std::optional<std::string> docs;
  std::vector<UseClause> uses;
  std::vector<std::variant<TypeDef, Function>> items;
};

struct WorldItem {
  bool import = true;  // import, else export
  std::string name;
};

struct World {
  std::string name;
  std::optional<std::string> docs;
  std::vector<WorldItem> items;
};

struct Package {
  std::string ns;
  std::string name;
  std::optional<support::semver::Version> version;
  std::vector<std::variant<Interface, World>> items;
};

// A WIT type as written: "list<option<s32>>", "result<a, b>", "tuple<>".
std::string render_type(const WitType& type);

// An identifier, with "%" in front when it is one of WIT's reserved words.
std::string render_identifier(const std::string& name);

// The package header and every item except the interfaces named exactly "types".
std::string render_world_file(const Package& package);

// Only the interfaces named exactly "types", without a header; empty when there are none.
std::string render_types_file(const Package& package);

}  // namespace kelv::wit
