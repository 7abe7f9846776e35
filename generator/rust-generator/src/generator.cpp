/*
 * Turns a checked syntax model into a map of project files by running one render step after
 * another over a shared read-only context. RustGenerator::make copies the model and the options
 * in; generate() derives the context, lets check_names refuse names and routes the steps could not
 * work with, and merges what each step returns. The check must come first, because the router step
 * dereferences an operation's route and a parameter's location without testing them. The name
 * functions in between serve both the check and the steps, so a name is tested in the same form in
 * which it is later written.
 */
#include "rust-generator/generator.h"

#include <map>

#include <fmt/format.h>

#include "ast-core/sanitize.h"
#include "renders/common.h"
#include "rust-generator/names.h"

namespace kelv::rustgen {

std::string_view debug_name(RustGeneratorErrorCode code) noexcept {
  using C = RustGeneratorErrorCode;
  // There is no default label, so a compiler can warn when a new enumerator has no text. A value
  // outside the enumeration falls through to "Unknown".
  switch (code) {
    case C::WitGeneratorError: return "WitGeneratorError";
    case C::OpenApiParserError: return "OpenApiParserError";
    case C::InvalidPath: return "InvalidPath";
    case C::MissingApplicationInfo: return "MissingApplicationInfo";
    case C::FailedToWriteStringBuffer: return "FailedToWriteStringBuffer";
    case C::FailedToParseHttpStatusCodeFromResultType: return "FailedToParseHttpStatusCodeFromResultType";
    case C::UnsupportedBodyParameter: return "UnsupportedBodyParameter";
    case C::MissingParameterLocation: return "MissingParameterLocation";
    case C::NameClash: return "NameClash";
    case C::InvalidName: return "InvalidName";
    case C::MissingRoute: return "MissingRoute";
  }
  return "Unknown";
}

RustGenerator RustGenerator::make(const ast::Ast& ast, std::string_view project_name, std::string_view base_path,
                                  std::string_view version, bool http_router, bool async_functions) {
  RustGenerator generator;
  generator.registered_types_ = ast.types;
  generator.interfaces_ = ast.interfaces;
  generator.application_information_ = ast.application_information;
  generator.project_name_ = ast::sanitize(project_name);
  // Trailing slashes are kept here; RustRenderContext::make strips them from its own copy.
  generator.base_path_ = std::string(base_path);
  generator.version_ = std::string(version);
  generator.http_router_ = http_router;
  generator.async_functions_ = async_functions;
  return generator;
}

RustRenderContext RustRenderContext::make(const RustGenerator& generator) {
  // Route paths are appended to this text directly, so a slash left at the end would double up:
  // "/v1/" becomes "/v1" and joins "/pets" as "/v1/pets", while "/" becomes empty.
  std::string base = generator.base_path();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Aggregate initialisation: the values must stay in the order in which the struct declares its
  // fields. Two neighbouring pairs share a type, so a swap would compile.
  return RustRenderContext{generator,           generator.project_name(), std::move(base), generator.version(),
                           generator.http_router(), generator.async_functions()};
}

std::string RustRenderContext::world_name() const {
  const auto& info = generator.application_information();
  return info ? wit_name(info->title) : std::string("api");
}

std::string RustRenderContext::bindings_module() const {
  std::string snake = world_name();
  for (char& c : snake) {
    if (c == '-') c = '_';
  }
  // A keyword comes out raw here but with a trailing "_" in package_module: a world named "type"
  // gives the file module `r#type` and the package module `type_`.
  return rust_identifier(snake);
}

std::string RustRenderContext::package_module() const { return binding_snake_name(world_name()); }

std::string module_identifier(const ast::Interface& interface) {
  return rust_identifier(sanitize_rust_name(interface.name));
}

std::string stub_path(const ast::Interface& interface) {
  std::string module = module_identifier(interface);
  // Rust looks for the file of `mod r#type` under the plain name, so the raw prefix belongs in the
  // source text but not in the path: `r#type` gives "src/type.rs".
  if (module.starts_with("r#")) module.erase(0, 2);
  return "src/" + module + ".rs";
}

std::string struct_name(const RustGenerator& generator, const ast::Interface& interface) {
  std::string name = binding_type_name(interface.name);
  // The struct is declared next to the glob import of the bindings' types, and a type of the same
  // name would be hidden by it in the stub and the router (an interface "pet" beside a type "Pet").
  for (const auto& [id, definition] : generator.registered_types()) {
    // The suffixed name is not compared with the types again. With types "Pet" and "PetInterface",
    // an interface "pet" yields "PetInterface" here, and check_names reports the clash.
    if (binding_type_name(id) == name) return name + "Interface";
  }
  return name;
}

// Guest method, router handler and the dispatching arm in `main` all take their name from here, so
// definition and calls cannot drift apart.
std::string function_name(const ast::Operation& operation) { return rust_identifier(sanitize_rust_name(operation.name)); }

std::string variable_name(const ast::Field& parameter) { return rust_identifier(sanitize_rust_name(parameter.name)); }

namespace {

using Error = RustGeneratorError;
using Code = RustGeneratorErrorCode;

// A scope whose clash is this generator's error.
class Names {
 public:
  explicit Names(std::string what) : scope_(std::move(what)) {}
  void reserve(const std::string& name, std::string why) { scope_.reserve(name, std::move(why)); }
  std::expected<void, Error> add(const std::string& name, const std::string& source) {
    // The scope returns the text of a clash, or nothing when the name was free; the text becomes
    // the error's message.
    if (auto clash = scope_.add(name, source)) return std::unexpected(Error(Code::NameClash, std::move(*clash)));
    return {};
  }

 private:
  rustgen::NameScope scope_;
};

std::expected<void, Error> require_identifier(const std::string& identifier, const std::string& source,
                                              std::string_view what) {
  // A lone "_" is refused too, because Rust reads it as a wildcard and not as a name that can be
  // used later. A name such as "!!!" sanitises to empty text and ends here.
  if (identifier.empty() || identifier == "_" || identifier == "r#" || identifier == "_r#") {
    return std::unexpected(
        Error(Code::InvalidName, fmt::format("The {} `{}` gives no Rust identifier: nothing of it is left once sanitised",
                                             what, source)));
  }
  return {};
}

// Hands the failed check itself back to the caller, so it fits only functions that return the same
// expected<void, Error>. The do/while makes it a single statement, which the unbraced `if` before
// the handler check relies on.
#define RUSTGEN_TRY(expr)                              \
  do {                                                 \
    auto rustgen_checked_ = (expr);                    \
    if (!rustgen_checked_) return rustgen_checked_;    \
  } while (false)

}  // namespace

std::expected<void, RustGeneratorError> check_names(const RustRenderContext& context) {
  const auto& generator = context.generator;
  // Without application information the world is "api", so an empty name stems from a title and
  // the message may dereference the information.
  if (wit_name(context.world_name()).empty()) {
    return std::unexpected(Error(Code::InvalidName, fmt::format("The title `{}` gives no module name for the bindings",
                                                                generator.application_information()->title)));
  }
  Names files("the project's files");
  // An interface named "lib" would get the stub "src/lib.rs" and replace the crate root in the
  // file map.
  for (const char* own : {"src/lib.rs", "src/main.rs", "src/kelv.rs"}) files.reserve(own, std::string("The crate's own file"));
  Names structs("the router's imports");
  for (const auto& [id, definition] : generator.registered_types()) structs.reserve(binding_type_name(id), "The type `" + id + "`");
  Names functions("the router");
  // These functions stand in the same Rust module as the handlers. They are reserved even when a
  // helper is not written for this document, so whether a name is accepted does not depend on
  // which helpers are used.
  for (const char* own : {"main", "respond", "respond_json", "bad_request", "http_not_found", "header_value",
                          "query_value", "percent_decode", "has_body"}) {
    functions.reserve(own, "The router's own function");
  }
  for (const auto& interface : generator.interfaces()) {
    RUSTGEN_TRY(require_identifier(sanitize_rust_name(interface.name), interface.name, "interface"));
    if (struct_name(generator, interface).empty()) {
      return std::unexpected(Error(Code::InvalidName, fmt::format("The interface `{}` gives no Rust struct name", interface.name)));
    }
    RUSTGEN_TRY(files.add(stub_path(interface), interface.name));
    RUSTGEN_TRY(structs.add(struct_name(generator, interface), interface.name));
    for (const auto& operation : interface.operations) {
      RUSTGEN_TRY(require_identifier(sanitize_rust_name(operation.name), operation.name, "operation"));
      // render_router dereferences the route without a test and relies on this refusal.
      if (!operation.route || !operation.route->method || !operation.route->path) {
        return std::unexpected(Error(Code::MissingRoute, fmt::format("The operation `{}` has no HTTP route with a method "
                                                                    "and a path",
                                                                    operation.name)));
      }
      // Handlers of different interfaces share one router file, so the scope spans the whole loop
      // and two interfaces cannot both have an operation that becomes `get_pet`.
      if (context.http_router) RUSTGEN_TRY(functions.add(function_name(operation), operation.name));
      if (!operation.parameters) continue;
      Names variables("the parameters of `" + operation.name + "`");
      // The handler's own variables and the router's functions would be hidden by a parameter.
      for (const char* own : {"request", "responder", "respond", "respond_json", "bad_request", "header_value",
                              "query_value", "percent_decode", "has_body", "http_not_found"}) {
        variables.reserve(own, "The handler's own name");
      }
      for (const auto& parameter : *operation.parameters) {
        RUSTGEN_TRY(require_identifier(sanitize_rust_name(parameter.name), parameter.name, "parameter"));
        RUSTGEN_TRY(variables.add(variable_name(parameter), parameter.name));
        // Only the router reads the location, so a project without one may leave it out.
        if (context.http_router && (!parameter.metadata || !parameter.metadata->location)) {
          return std::unexpected(Error(
              Code::MissingParameterLocation,
              fmt::format("The parameter `{}` of `{}` has no location (query, header or body), so the router cannot "
                          "read it",
                          parameter.name, operation.name)));
        }
      }
    }
  }
  return {};
}

std::expected<GeneratedFiles, RustGeneratorError> RustGenerator::generate() const {
  const RustRenderContext context = RustRenderContext::make(*this);
  const Indentation indentation{4, 0};
  if (auto checked = check_names(context); !checked) return std::unexpected(std::move(checked.error()));
  using Step = RenderResult (*)(const RustRenderContext&, const Indentation&);
  // New steps need the same signature and an entry here. Where two steps return the same path, the
  // later one in this list wins, because the merge below assigns.
  static constexpr Step kSteps[] = {render_cargo_toml,      render_lib_rs,  render_component_files,
                                    render_kelv_module,     render_interface_stubs, render_router,
                                    render_wire_module,     render_build_script,    render_generated_module};
  GeneratedFiles files;
  for (Step step : kSteps) {
    auto rendered = step(context, indentation);
    // Files of earlier steps are dropped with the local map, so the caller never gets half a
    // project.
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    for (auto& [path, text] : *rendered) files[path] = std::move(text);
  }
  return files;
}

}  // namespace kelv::rustgen
