/*
 * Turns an API syntax tree into a WIT package and renders that package as two file texts.
 * `WitGenerator::make` settles the package header from the API's title and version, `generate`
 * fills the package with the `types` interface, the API interfaces and the world, and
 * `render_files` prints it, so they are called in that order. Definitions, references and `use`
 * clauses all get their names from `wit_identifier`, which keeps them in step, while a `Scope` for
 * each naming level refuses empty and clashing names. Errors travel back as `std::unexpected`, and
 * the first one ends the run.
 */
#include "wit-gen/generator.h"

#include <fmt/format.h>

#include "ast-core/sanitize.h"

namespace kelv::wit {

namespace {

using Error = WitGeneratorError;
using Code = WitGeneratorErrorCode;

// The dash pass of the package name: each "--" becomes "-", once, left to right.
std::string collapse_dash_pairs(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    // Skipping the second dash of a pair means a run is halved rather than reduced to one: "a---b"
    // becomes "a--b". `wit_identifier` removes what remains.
    if (text[i] == '-' && i + 1 < text.size() && text[i + 1] == '-') ++i;
  }
  return out;
}

// The payload is the untouched source name, so `debug_text` can quote what the document really
// said.
Error invalid_name(std::string_view source) {
  return {Code::InvalidName,
          fmt::format("The name `{}` gives no WIT identifier: nothing of it is left once sanitised", source),
          std::string(source)};
}

// The identifiers of one WIT scope (a package, an interface, a record, ...) with the source text
// each came from, so that a clash names both.
class Scope {
 public:
  explicit Scope(std::string what) : what_(std::move(what)) {}

  // The identifier of `source`, or an error when it is empty or already taken in this scope.
  std::expected<std::string, Error> add(std::string_view source) { return add_identifier(wit_identifier(source), source); }

  // Takes an identifier that is already formed, for names that must not be derived again; `source`
  // serves the error texts.
  std::expected<std::string, Error> add_identifier(std::string identifier, std::string_view source) {
    if (identifier.empty()) return std::unexpected(invalid_name(source));
    // `emplace` keeps the existing entry on a clash, so `it->second` is the source that took the
    // identifier first. With `Pet` and then `pet`, the second call fails and the message names
    // `Pet` before `pet`.
    auto [it, inserted] = seen_.emplace(identifier, std::string(source));
    if (!inserted) {
      return std::unexpected(Error{Code::DuplicateName,
                                   fmt::format("The names `{}` and `{}` both become the WIT identifier `{}` in {}",
                                               it->second, source, identifier, what_),
                                   std::string(source)});
    }
    return identifier;
  }

 private:
  std::string what_;
  std::map<std::string, std::string> seen_;
};

// Declares `var` from a successful `std::expected`, or returns its error from the enclosing
// function or lambda, which must itself return a `std::expected` with that error type. It expands
// to several statements, so it needs a braced block, and each `var` must be new in its block.
#define KELV_TRY_ASSIGN(var, expr)                 \
  auto var##_result_ = (expr);                     \
  if (!var##_result_) return std::unexpected(std::move(var##_result_.error())); \
  auto var = std::move(*var##_result_)

// `name` must already be an identifier accepted by the scope of the `types` interface; only the
// members inside the definition are checked here.
std::expected<TypeDef, Error> type_definition(const ast::TypeDefinition& definition, std::string name) {
  using D = ast::TypeDefinition;
  if (const auto* object = definition.as<D::Object>()) {
    Record record;
    // The scope text copies `name`, which is moved into the `TypeDef` only once the fields are
    // done.
    Scope fields("the record `" + name + "`");
    for (const auto& field : object->fields) {
      KELV_TRY_ASSIGN(field_name, fields.add(field.name));
      KELV_TRY_ASSIGN(type, to_wit_type(field.ty));
      record.fields.emplace_back(std::move(field_name), std::move(type));
    }
    return TypeDef{std::move(name), std::move(record)};
  }
  if (const auto* flags = definition.as<D::Flags>()) return TypeDef{std::move(name), Flags{flags->flags}};
  if (const auto* enumeration = definition.as<D::Enum>()) {
    Enum out;
    // An enum without a case list is accepted and becomes an empty WIT enum.
    if (enumeration->cases) {
      for (const auto& c : *enumeration->cases) out.cases.push_back(c.name);
    }
    return TypeDef{std::move(name), std::move(out)};
  }
  if (const auto* tuple = definition.as<D::Tuple>()) {
    // A named tuple has no definition form of its own here, so it becomes an alias such as `type
    // pair = tuple<string, u32>`.
    WitType target{WitType::Kind::Tuple, {}, {}};
    for (const auto& element : tuple->types) {
      KELV_TRY_ASSIGN(type, to_wit_type(element));
      target.args.push_back(std::move(type));
    }
    return TypeDef{std::move(name), Alias{std::move(target)}};
  }
  // Variant is the last alternative, so it is fetched without a test; a definition kind added
  // later needs its own branch above, or `std::get` throws.
  const auto& variant = std::get<D::Variant>(definition.value);
  Variant out;
  Scope cases("the variant `" + name + "`");
  for (const auto& c : variant.cases) {
    KELV_TRY_ASSIGN(case_name, cases.add(c.name));
    // Stays empty for a case without a type, which is then printed as a bare name such as
    // `not-found`.
    std::optional<WitType> payload;
    if (c.ty) {
      KELV_TRY_ASSIGN(type, to_wit_type(*c.ty));
      payload = std::move(type);
    }
    out.cases.emplace_back(std::move(case_name), std::move(payload));
  }
  return TypeDef{std::move(name), std::move(out)};
}

// `used` is shared by the operations of one interface and collects the type names that its `use`
// clause must bring in.
std::expected<Function, Error> function(const ast::Operation& operation, std::string name, UsedTypes& used) {
  Function out{std::move(name), {}, std::nullopt, operation.docs};
  // `name` has been moved into `out` by now, so the text is built from `out.name`.
  Scope params("the function `" + out.name + "`");
  if (operation.parameters) {
    for (const auto& parameter : *operation.parameters) {
      KELV_TRY_ASSIGN(param_name, params.add(parameter.name));
      KELV_TRY_ASSIGN(type, to_wit_type(parameter.ty));
      out.params.emplace_back(std::move(param_name), std::move(type));
    }
    // Parameters are collected before the result, which fixes the order of names in the `use`
    // clause.
    for (const auto& parameter : *operation.parameters) collect_used_types(used, parameter.ty);
  }
  // An absent list and an empty list both mean a function without a result.
  if (operation.results && !operation.results->empty()) {
    if (operation.results->size() > 1) {
      return std::unexpected(Error{
          Code::TooManyResults,
          fmt::format("The operation `{}` has {} result values, but a WIT function carries one result type: "
                      "combine the result values into one type of their own",
                      operation.name, operation.results->size()),
          operation.name});
    }
    const auto& result = operation.results->front();
    KELV_TRY_ASSIGN(type, to_wit_type(result.ty));
    out.result = std::move(type);
    collect_used_types(used, result.ty);
  }
  return out;
}

}  // namespace

// Cleans up what the sanitiser leaves so that the text can serve as a WIT identifier. The result
// can be empty, as for "123", and callers that declare a name must refuse that.
std::string wit_identifier(std::string_view name) {
  const std::string sanitized = ast::sanitize(name);
  std::string out;
  for (char c : sanitized) {
    if (c == '%') continue;  // the printer escapes reserved words itself
    // Drops leading dashes and keeps one dash of a run; the loop further down removes a trailing
    // one.
    if (c == '-' && (out.empty() || out.back() == '-')) continue;
    // Digits go only while nothing has been kept. From "200-ok" the three digits are dropped, then
    // the dash because `out` is still empty, which leaves "ok"; "v2" keeps its digit.
    if (c >= '0' && c <= '9' && out.empty()) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

void UsedTypes::insert(std::string name) {
  // The set answers whether the name is new, and the vector keeps first-seen order, so the output
  // does not depend on the set's ordering.
  if (seen_.insert(name).second) names_.push_back(std::move(name));
}

// Recurses through nested types; an untranslatable type at any depth fails the whole translation.
std::expected<WitType, WitGeneratorError> to_wit_type(const ast::Type& type) {
  using K = ast::TypeKind;
  using W = WitType::Kind;
  // Handles the kinds with one inner type. The macro's early return leaves this lambda, and the
  // `switch` hands the error on.
  auto wrap = [](W kind, const ast::Type& inner) -> std::expected<WitType, Error> {
    KELV_TRY_ASSIGN(translated, to_wit_type(inner));
    return WitType{kind, {std::move(translated)}, {}};
  };
  switch (type.kind()) {
    case K::Bool: return WitType{W::Bool, {}, {}};
    case K::S8: return WitType{W::S8, {}, {}};
    case K::S16: return WitType{W::S16, {}, {}};
    case K::S32: return WitType{W::S32, {}, {}};
    case K::S64: return WitType{W::S64, {}, {}};
    case K::U8: return WitType{W::U8, {}, {}};
    case K::U16: return WitType{W::U16, {}, {}};
    case K::U32: return WitType{W::U32, {}, {}};
    case K::U64: return WitType{W::U64, {}, {}};
    case K::F32: return WitType{W::F32, {}, {}};
    case K::F64: return WitType{W::F64, {}, {}};
    case K::String: return WitType{W::String, {}, {}};
    // References pass through the same function as definition keys, so a type registered as
    // `a___b` and a reference to `a___b` both read `a-b`.
    case K::TypeId: return WitType::named(wit_identifier(type.as<ast::Type::TypeId>()->name));
    case K::List: return wrap(W::List, *type.as<ast::List>()->ty);
    case K::Option: return wrap(W::Option, *type.as<ast::Type::Option>()->ty);
    case K::Tuple: {
      WitType out{W::Tuple, {}, {}};
      for (const auto& element : type.as<ast::Tuple>()->types) {
        KELV_TRY_ASSIGN(translated, to_wit_type(element));
        out.args.push_back(std::move(translated));
      }
      return out;
    }
    case K::Result: {
      const auto* result = type.as<ast::Type::Result>();
      // Both sides must be present, although WIT itself can leave one out; a result with just an
      // error type is refused too.
      if (!result->ok || !result->err) {
        return std::unexpected(Error{Code::UnsupportedResultSet,
                                     "We don't support None as the result set, use variant instead with empty body.",
                                     ""});
      }
      KELV_TRY_ASSIGN(ok, to_wit_type(**result->ok));
      KELV_TRY_ASSIGN(err, to_wit_type(**result->err));
      return WitType{W::Result, {std::move(ok), std::move(err)}, {}};
    }
    case K::Future:
    case K::Stream: {
      const std::string kind = type.kind() == K::Future ? "Future" : "Stream";
      return std::unexpected(Error{Code::UnsupportedType, "The type " + kind + " has no WIT translation", kind});
    }
  }
  // Every case above returns, so this is reached only by a kind that has no case.
  return std::unexpected(Error{Code::UnsupportedType, "The type has no WIT translation", ""});
}

// Peels one option or result, then looks one level into what is inside. `option<list<pet>>`
// therefore yields `pet`, while `list<list<pet>>` yields nothing.
void collect_used_types(UsedTypes& used, const ast::Type& type) {
  // The shapes one level deep: a reference, a list of a reference, a tuple's references.
  auto shallow = [&used](const ast::Type& t) {
    if (const auto* id = t.as<ast::Type::TypeId>()) {
      used.insert(wit_identifier(id->name));
    } else if (const auto* list = t.as<ast::List>()) {
      if (const auto* element = list->ty->as<ast::Type::TypeId>()) used.insert(wit_identifier(element->name));
    } else if (const auto* tuple = t.as<ast::Tuple>()) {
      // Only direct references count here; a list inside a tuple is passed over.
      for (const auto& element : tuple->types) {
        if (const auto* id = element.as<ast::Type::TypeId>()) used.insert(wit_identifier(id->name));
      }
    }
  };
  if (const auto* option = type.as<ast::Type::Option>()) {
    shallow(*option->ty);
  } else if (const auto* result = type.as<ast::Type::Result>()) {
    if (result->ok) shallow(**result->ok);
    if (result->err) shallow(**result->err);
  } else {
    shallow(type);
  }
}

std::expected<WitGenerator, WitGeneratorError> WitGenerator::make(const ast::Ast& ast) {
  // Without application information there is no title or version to check, so this path cannot
  // fail: the package is `kelv:api`, unversioned, and the world is `api`.
  if (!ast.application_information) return WitGenerator(Package{"kelv", "api", std::nullopt, {}}, "api", ast);
  const auto& info = *ast.application_information;
  auto version = support::semver::Version::parse(info.version);
  if (!version) return std::unexpected(WitGeneratorError::invalid_version(info.version));
  // The dash pass keeps ordinary titles as they always were; the label step then makes the rest
  // valid ("Swagger Petstore - OpenAPI 3.0" would otherwise end in a dash).
  std::string name = wit_identifier(collapse_dash_pairs(ast::sanitize(info.title)));
  // A title such as "3.0 !!" leaves nothing usable, and a package cannot go without a name.
  if (name.empty()) return std::unexpected(invalid_name(info.title));
  // The same name serves the package and the world.
  return WitGenerator(Package{"kelv", name, std::move(*version), {}}, name, ast);
}

std::expected<WitGenerator, WitGeneratorError> WitGenerator::generate(const std::optional<std::string>& interface_filter,
                                                                      bool import_interfaces) {
  // Interfaces and worlds share the package's names.
  Scope package_names("the package");
  (void)package_names.add_identifier("types", "types");

  Interface types{"types", std::nullopt, {}, {}};
  Scope type_names("the interface `types`");
  for (const auto& [key, definition] : ast_->types) {
    KELV_TRY_ASSIGN(name, type_names.add(key));
    KELV_TRY_ASSIGN(def, type_definition(definition, std::move(name)));
    types.items.emplace_back(std::move(def));
  }
  // Added even when the tree has no types, so the types file then holds an empty interface.
  package_.items.emplace_back(std::move(types));

  // The filter is sanitised but `api.name` is compared as it stands, so "Pets" selects the
  // interface `pets`. It limits interfaces only; every type is still generated.
  const std::optional<std::string> filter =
      interface_filter ? std::optional<std::string>(ast::sanitize(*interface_filter)) : std::nullopt;
  std::vector<std::string> generated;
  for (const auto& api : ast_->interfaces) {
    if (filter && *filter != api.name) continue;
    // Comes before `package_names.add`, which would otherwise report the reserved name as a plain
    // duplicate.
    if (wit_identifier(api.name) == "types") {
      return std::unexpected(Error{Code::ReservedInterfaceName,
                                   fmt::format("The interface `{}` would be named `types`, the name of the interface "
                                               "that holds the generated types",
                                               api.name),
                                   api.name});
    }
    KELV_TRY_ASSIGN(name, package_names.add(api.name));
    Interface out{name, std::nullopt, {}, {}};
    Scope members("the interface `" + name + "`");
    UsedTypes used;
    std::vector<Function> functions;
    for (const auto& operation : api.operations) {
      KELV_TRY_ASSIGN(function_name, members.add(operation.name));
      KELV_TRY_ASSIGN(built, function(operation, std::move(function_name), used));
      functions.push_back(std::move(built));
    }
    if (!used.names().empty()) {
      // `names()` holds no duplicates, so a clash here means a function of this interface already
      // took the name.
      for (const auto& used_name : used.names()) {
        // A used type and a function of the same name would clash inside the interface.
        KELV_TRY_ASSIGN(checked, members.add_identifier(used_name, used_name));
        (void)checked;
      }
      out.uses.push_back(UseClause{"types", used.names()});
    }
    for (auto& f : functions) out.items.emplace_back(std::move(f));
    package_.items.emplace_back(std::move(out));
    generated.push_back(std::move(name));
  }

  // The world is registered after the interfaces, so an interface named like it makes this step
  // fail, with the interface named first in the message.
  KELV_TRY_ASSIGN(world_name, package_names.add_identifier(world_name_, ast_->application_information
                                                                            ? ast_->application_information->title
                                                                            : std::string("api")));
  World world{std::move(world_name), std::nullopt, {}};
  if (ast_->application_information && ast_->application_information->description) {
    world.docs = ast_->application_information->description;
  }
  for (auto& name : generated) world.items.push_back(WorldItem{import_interfaces, std::move(name)});
  package_.items.emplace_back(std::move(world));
  // Returns a copy of the filled generator. Items are appended to `package_` and not cleared
  // first, so call this once for each generator from `make`.
  return *this;
}

// Builds texts in memory and writes nothing to disk. Before `generate` has run the package has no
// items, so the types text is empty and the world text is just the header.
FileMap WitGenerator::render_files() const {
  return FileMap{{"wit/types.wit", render_types_file(package_)}, {"wit/world.wit", render_world_file(package_)}};
}

}  // namespace kelv::wit
