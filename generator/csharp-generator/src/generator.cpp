/*
 * Turns a syntax model into the file map of a C# project. `make` copies the model and settings
 * into a generator; `generate` derives a render context from it, checks the names, then runs the
 * render steps in order and merges their files. The check comes first so that a clash or a missing
 * route or location is reported before any text is rendered. The first error ends the run, and the
 * files gathered so far are discarded.
 */
#include "csharp-generator/generator.h"

#include <map>

#include <fmt/format.h>

#include "ast-core/sanitize.h"
#include "codegen/names.h"

namespace kelv::csgen {

// The switch has no default, so a compiler can warn when a new enumerator lacks a case; the return
// after it serves values outside the enumeration. The views refer to string literals and stay
// valid for the whole run.
std::string_view debug_name(CsharpGeneratorErrorCode code) noexcept {
  using C = CsharpGeneratorErrorCode;
  switch (code) {
    case C::WitGeneratorError: return "WitGeneratorError";
    case C::OpenApiParserError: return "OpenApiParserError";
    case C::InvalidPath: return "InvalidPath";
    case C::MissingApplicationInfo: return "MissingApplicationInfo";
    case C::FailedToWriteStringBuffer: return "FailedToWriteStringBuffer";
    case C::Unsupported: return "Unsupported";
    case C::NameClash: return "NameClash";
    case C::InvalidName: return "InvalidName";
    case C::MissingParameterLocation: return "MissingParameterLocation";
    case C::MissingRoute: return "MissingRoute";
  }
  return "Unknown";
}

// Copies the model, so the generator does not depend on the lifetime of `ast`.
CsharpGenerator CsharpGenerator::make(const ast::Ast& ast, std::string_view project_name, std::string_view base_path,
                                      std::string_view version, bool http_router, GuidSource guids) {
  CsharpGenerator generator;
  generator.registered_types_ = ast.types;
  generator.interfaces_ = ast.interfaces;
  generator.application_information_ = ast.application_information;
  // "Pet Store" first becomes "pet--store", from the blank and the capital, and then "pet-store".
  generator.project_name_ = ast::sanitize(project_name);
  generator.base_path_ = std::string(base_path);
  generator.version_ = std::string(version);
  generator.http_router_ = http_router;
  // An empty function falls back to the random source, because calling it in `next_guid` would
  // throw.
  generator.guids_ = guids ? std::move(guids) : GuidSource(random_guid);
  return generator;
}

// The context keeps a reference to `generator` and must not outlive it. Trailing slashes go
// because route paths are appended to the base: "/api/" and "/pets" would give "/api//pets". A
// base of "/" becomes empty.
CsharpRenderContext CsharpRenderContext::make(const CsharpGenerator& generator) {
  std::string base = generator.base_path();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return CsharpRenderContext{generator, generator.project_name(), std::move(base), generator.version(),
                             generator.http_router()};
}

namespace {

using Error = CsharpGeneratorError;
using Code = CsharpGeneratorErrorCode;

// A scope whose clash is this generator's error.
class Names {
 public:
  explicit Names(std::string what) : scope_(std::move(what)) {}
  void reserve(const std::string& name, std::string why) { scope_.reserve(name, std::move(why)); }
  std::expected<void, Error> add(const std::string& name, const std::string& source) {
    // `NameScope::add` returns a message only on a clash, so a filled optional is the failure
    // here.
    if (auto clash = scope_.add(name, source)) return std::unexpected(Error(Code::NameClash, std::move(*clash)));
    return {};
  }

 private:
  codegen::NameScope scope_;
};

std::expected<void, Error> require_name(const std::string& name, const std::string& source, std::string_view what) {
  if (name.empty() || name == "@" || name == "_") {
    return std::unexpected(Error(
        Code::InvalidName, fmt::format("The {} `{}` gives no C# identifier: nothing of it is left once sanitised", what, source)));
  }
  return {};
}

// Returns the failed result unchanged, so it fits only functions whose return type can be built
// from the type of `expr`. The expression is evaluated once, and the do/while makes the macro a
// single statement.
#define CSGEN_TRY(expr)                             \
  do {                                              \
    auto csgen_checked_ = (expr);                   \
    if (!csgen_checked_) return csgen_checked_;     \
  } while (false)

// Refuses what would not compile or would lose a file: names that leave no identifier, two
// interfaces, parameters or record members that come out alike, an export file that is one of
// the support files, a parameter without a location and an operation without a route.
std::expected<void, Error> check_names(const CsharpRenderContext& context) {
  const auto& generator = context.generator;
  CSGEN_TRY(require_name(application_name(generator), generator.application_information()
                                                          ? generator.application_information()->title
                                                          : std::string("api"),
                         "title"));
  // Guards the map in `generate`, where a later file silently replaces an earlier one with the
  // same path. An interface whose class name is "Json" would take the path of the JSON file and is
  // refused here.
  Names files("the project's support files");
  files.reserve(".kelv/WasiEventLoop.cs", "The event-loop file");
  files.reserve(".kelv/Json.cs", "The JSON file");
  // Without the router this path is free, so an interface may use it.
  if (context.http_router) files.reserve(".kelv/Router.cs", "The router file");
  for (const auto& interface : generator.interfaces()) {
    const std::string p = binding_class_name(interface.name);
    CSGEN_TRY(require_name(p, interface.name, "interface"));
    CSGEN_TRY(files.add(".kelv/" + p + ".cs", interface.name));
    for (const auto& operation : interface.operations) {
      CSGEN_TRY(require_name(binding_class_name(operation.name), operation.name, "operation"));
      // `render_application_manifest` dereferences the route without testing it and writes a
      // missing path or method as empty text, so such an operation has to be stopped before
      // rendering.
      if (!operation.route || !operation.route->method || !operation.route->path) {
        return std::unexpected(Error(
            Code::MissingRoute, fmt::format("The operation `{}` has no HTTP route with a method and a path", operation.name)));
      }
      if (!operation.parameters) continue;
      // A new scope for each operation, so different operations may use the same parameter name.
      Names parameters("the parameters of `" + operation.name + "`");
      // The names the router's handler and the export method declare around the parameters.
      for (const char* own : {"request", "responseOut", "path_without_query", "method_string", "queryParams", "content",
                              "content_type", "response_code", "res", "result", "task", "ok", "err"}) {
        parameters.reserve(own, "The generated code's own name");
      }
      for (const auto& parameter : *operation.parameters) {
        // Clashes are sought among derived names: "pet_id" and "petId" both become "pet-id" in the
        // WIT and so the same C# name.
        const std::string c = binding_member_name(parameter.name);
        CSGEN_TRY(require_name(c, parameter.name, "parameter"));
        CSGEN_TRY(parameters.add(c, parameter.name));
        if (!parameter.metadata || !parameter.metadata->location) {
          return std::unexpected(Error(
              Code::MissingParameterLocation,
              fmt::format("The parameter `{}` of `{}` has no location (query, header or body), so the router cannot read it",
                          parameter.name, operation.name)));
        }
      }
    }
  }
  for (const auto& [id, definition] : generator.registered_types()) {
    const auto* record = definition.as<ast::TypeDefinition::Object>();
    // Only object definitions have fields to compare; other kinds of registered type are passed
    // over.
    if (record == nullptr) continue;
    Names members("the record `" + id + "`");
    for (const auto& field : record->fields) {
      const std::string f = binding_member_name(field.name);
      CSGEN_TRY(require_name(f, field.name, "member"));
      CSGEN_TRY(members.add(f, field.name));
    }
  }
  return {};
}

}  // namespace

std::expected<GeneratedFiles, CsharpGeneratorError> CsharpGenerator::generate() const {
  // Lives until the end of this call, as do the steps below that capture it by reference.
  const CsharpRenderContext context = CsharpRenderContext::make(*this);
  const Indentation indentation{4, 0};
  if (auto checked = check_names(context); !checked) return std::unexpected(std::move(checked.error()));
  // Wrapped as functions so that no step runs before the loop reaches it. Their order decides
  // which error is reported when several steps would fail, and whose text stays if two produce the
  // same path.
  const std::function<RenderResult()> steps[] = {
      [&] { return render_nuget_config(indentation); },
      [&] { return render_export_files(context, indentation); },
      [&] { return render_solution(context); },
      [&] { return render_project_file(context, indentation); },
      [&] { return render_component_files(context, indentation); },
      [&] { return render_implementation_files(context, indentation); },
      [&] { return render_csharp_router(context, indentation); },
      [&] { return render_csharp_json(context, indentation); },
  };
  GeneratedFiles files;
  for (const auto& step : steps) {
    auto rendered = step();
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    // The path is a map key and therefore const, so it is copied while the text is moved.
    for (auto& [path, text] : *rendered) files[path] = std::move(text);
  }
  return files;
}

}  // namespace kelv::csgen
