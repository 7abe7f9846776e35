// The WIT generator: builds one WIT package from a syntax tree (an interface "types" with every
// registered type, one interface per API interface, one world importing or exporting them) and
// prints it into `wit/types.wit` and `wit/world.wit`.
//
// Names: each name goes through `ast::sanitize`, then through one last label step shared by a
// named type's definition, its references and its use clauses (dash runs collapse to one dash,
// leading and trailing dashes and leading digits go), so that what is written is a valid WIT
// identifier. A name of which nothing is left, two names that meet in one scope, and an API
// interface that would be called "types" are errors naming the source text. Flag and enum case
// names are written as the model holds them.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ast-core/ast.h"
#include "wit-gen/document.h"
#include "wit-gen/error.h"

namespace kelv::wit {

// Relative path -> file text, ordered byte-wise by path.
using FileMap = std::map<std::string, std::string>;

// The WIT identifier of a name: `ast::sanitize`, then the label step. Empty when nothing is left.
std::string wit_identifier(std::string_view name);

// Type names collected for one interface's use clause: insertion-ordered, without duplicates.
class UsedTypes {
 public:
  void insert(std::string name);
  const std::vector<std::string>& names() const noexcept { return names_; }

 private:
  std::vector<std::string> names_;
  std::unordered_set<std::string> seen_;
};

// One type expression in WIT. Fails for a `Result` with an absent side and for futures and
// streams, which have no WIT form here.
std::expected<WitType, WitGeneratorError> to_wit_type(const ast::Type& type);

// Adds the registered names that `type` mentions, to a fixed shallow depth: the type itself, a
// list's element, a tuple's elements, and the same one level inside an option or either result
// side. Deeper references are not collected.
void collect_used_types(UsedTypes& used, const ast::Type& type);

// A value: copying it copies the package and keeps referring to the same tree, which must outlive
// every copy and stay unchanged meanwhile.
class WitGenerator {
 public:
  // Package "kelv:<title>@<version>" and its world name from the tree's application information
  // ("kelv:api" without one). Fails with InvalidVersion when the version is no semantic version,
  // and with InvalidName when the title leaves no identifier.
  static std::expected<WitGenerator, WitGeneratorError> make(const ast::Ast& ast);
  // The generator refers to the tree: a temporary one would be gone before `generate` reads it.
  static std::expected<WitGenerator, WitGeneratorError> make(const ast::Ast&& ast) = delete;

  // Appends the "types" interface, the API interfaces (only the one whose name equals the
  // sanitised filter, when a filter is given) and the world, which imports them when
  // `import_interfaces` is set and exports them otherwise. Returns a copy of the filled generator;
  // on failure this generator may hold a partly filled package.
  std::expected<WitGenerator, WitGeneratorError> generate(const std::optional<std::string>& interface_filter,
                                                          bool import_interfaces);

  // "wit/types.wit" and "wit/world.wit".
  FileMap render_files() const;

  const Package& package() const noexcept { return package_; }
  const std::string& world_name() const noexcept { return world_name_; }

 private:
  WitGenerator(Package package, std::string world_name, const ast::Ast& ast)
      : package_(std::move(package)), world_name_(std::move(world_name)), ast_(&ast) {}

  Package package_;
  std::string world_name_;
  const ast::Ast* ast_;
};

}  // namespace kelv::wit
