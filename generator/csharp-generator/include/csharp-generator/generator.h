// The C# project generator: from a checked syntax model, the files of a component project that
// serves the API over HTTP (nuget.config, the solution and project files, the manifests, the
// event-loop file, per interface an export class and an implementation class, the router and the
// JSON converters). Pure text: reads and writes no file, runs on the caller's thread. The two WIT
// files are the driver's. Names that the component build derives from the WIT (namespaces,
// `ITypes.<T>`, `I<Iface>`, methods, `Tags`, record members) are made from the WIT generator's
// identifiers with the C# bindings' case and keyword rules.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ast-core/ast.h"
#include "codegen/project.h"
#include "support/error.h"

namespace kelv::csgen {

using GeneratedFiles = codegen::GeneratedFiles;
using Indentation = codegen::Indentation;

enum class CsharpGeneratorErrorCode : std::uint8_t {
  WitGeneratorError,
  OpenApiParserError,
  InvalidPath,
  MissingApplicationInfo,
  FailedToWriteStringBuffer,
  Unsupported,  // what the renderers cannot write: a status name, a body or list type, a nested option
  NameClash,    // two names or files that come out alike
  InvalidName,  // a name that leaves no identifier
  MissingParameterLocation,
  MissingRoute,
};
std::string_view debug_name(CsharpGeneratorErrorCode code) noexcept;
using CsharpGeneratorError = support::Error<CsharpGeneratorErrorCode>;

// Makes the solution's GUID texts; the default draws random version-4 UUIDs.
using GuidSource = std::function<std::string()>;
std::string random_guid();

class CsharpGenerator {
 public:
  // Cannot fail. The project name is stored after `ast::sanitize`; the rest as given.
  static CsharpGenerator make(const ast::Ast& ast, std::string_view project_name, std::string_view base_path,
                              std::string_view version, bool http_router, GuidSource guids = random_guid);

  // Every file except the WIT files, or the first error of a render step (then no file). Only the
  // three GUIDs of the solution differ between two calls.
  std::expected<GeneratedFiles, CsharpGeneratorError> generate() const;

  const ast::TypeRegistry& registered_types() const noexcept { return registered_types_; }
  const std::vector<ast::Interface>& interfaces() const noexcept { return interfaces_; }
  const std::optional<ast::ApplicationInformation>& application_information() const noexcept {
    return application_information_;
  }
  const std::string& project_name() const noexcept { return project_name_; }
  const std::string& base_path() const noexcept { return base_path_; }
  const std::string& version() const noexcept { return version_; }
  bool http_router() const noexcept { return http_router_; }
  std::string next_guid() const { return guids_(); }

 private:
  ast::TypeRegistry registered_types_;
  std::vector<ast::Interface> interfaces_;
  std::optional<ast::ApplicationInformation> application_information_;
  std::string project_name_;
  std::string base_path_;
  std::string version_;
  bool http_router_ = true;
  GuidSource guids_;
};

struct CsharpRenderContext {
  const CsharpGenerator& generator;
  std::string project_name;
  std::string base_path;  // without trailing "/"
  std::string version;
  bool http_router = true;

  static CsharpRenderContext make(const CsharpGenerator& generator);
};

using RenderResult = std::expected<GeneratedFiles, CsharpGeneratorError>;

RenderResult render_nuget_config(const Indentation& indentation);
RenderResult render_export_files(const CsharpRenderContext& context, const Indentation& indentation);
RenderResult render_solution(const CsharpRenderContext& context);
RenderResult render_project_file(const CsharpRenderContext& context, const Indentation& indentation);
RenderResult render_component_files(const CsharpRenderContext& context, const Indentation& indentation);
RenderResult render_implementation_files(const CsharpRenderContext& context, const Indentation& indentation);
RenderResult render_csharp_router(const CsharpRenderContext& context, const Indentation& indentation);
RenderResult render_csharp_json(const CsharpRenderContext& context, const Indentation& indentation);

// ----- names ----------------------------------------------------------------------------------

// camelCase: split at "-" and "_", the first piece unchanged, the first character of every later
// non-empty piece upper-cased (full Unicode mapping), joined.
std::string to_camel_case(std::string_view text);
// ".v" and the version with "." as "_"; empty for an empty version.
std::string version_suffix(std::string_view version);
// Each "__" becomes "_", once, left to right.
std::string collapse_underscores(std::string_view text);
// "<world>World.wit.<imports|exports>.kelv.<camel package><suffix>".
std::string wit_binding_namespace(std::string_view world, std::string_view package, std::string_view suffix,
                                  bool imports);
// The WIT world (and package) name: the WIT identifier of the title, "api" without one.
std::string application_name(const CsharpGenerator& generator);
// The version segment of the bindings' namespaces ("" without application information); the
// characters a namespace cannot hold become "_", as the bindings write them.
std::string application_version_suffix(const CsharpGenerator& generator);
std::string export_namespace(const CsharpGenerator& generator);
std::string import_namespace(const CsharpGenerator& generator);

// The bindings' name of an interface, operation, registered type or case (upper camel case of the
// WIT identifier), and of a parameter or record member (lower camel case, a keyword with "@").
std::string binding_class_name(std::string_view name);
std::string binding_member_name(std::string_view name);
bool is_csharp_keyword(std::string_view word);

// The C# text of a type; registered types as `<prefix>ITypes.<Name>`.
std::string to_csharp_type(const ast::Type& type, std::string_view prefix);

// `text` as the inside of a C# string literal.
std::string csharp_string_escape(std::string_view text);
// `text` as "// " comment lines at `indent`, one per line of the text (no final line feed).
std::string csharp_comment(std::string_view indent, std::string_view text);

}  // namespace kelv::csgen
