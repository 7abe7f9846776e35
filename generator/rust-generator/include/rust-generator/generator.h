// The Rust project generator: from a checked syntax model, the files of a component crate that
// serves the API over HTTP (`Cargo.toml`, the crate root, `component.toml`, `application.toml`,
// `.gitignore`, the kelv module, one guest stub per interface, the router, the build script and
// the bindings module). Pure text: reads and writes no file, runs on the caller's thread. The two
// WIT files are the driver's.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ast-core/ast.h"
#include "codegen/project.h"
#include "support/error.h"

namespace kelv::rustgen {

// The file map, indentation and application manifest both generators share (codegen/project.h).
using codegen::GeneratedFiles;
using codegen::Indentation;
using codegen::render_application_manifest;

enum class RustGeneratorErrorCode : std::uint8_t {
  WitGeneratorError,
  OpenApiParserError,
  InvalidPath,
  MissingApplicationInfo,
  FailedToWriteStringBuffer,
  FailedToParseHttpStatusCodeFromResultType,  // a response case name without a status code
  UnsupportedBodyParameter,                   // a body parameter that is no object or simple value
  MissingParameterLocation,                   // a parameter the router could not read
  NameClash,                                  // two names that come out as one identifier or file
  InvalidName,                                // a name that leaves no identifier
  MissingRoute,                               // an operation without method or path
};
std::string_view debug_name(RustGeneratorErrorCode code) noexcept;
using RustGeneratorError = support::Error<RustGeneratorErrorCode>;

// Read-only after `make`; owns copies of the parts of the syntax model it reads.
class RustGenerator {
 public:
  // Cannot fail. The project name is stored after `ast::sanitize`; the rest as given.
  static RustGenerator make(const ast::Ast& ast, std::string_view project_name, std::string_view base_path,
                            std::string_view version, bool http_router, bool async_functions);

  // Every file of the project except the WIT files, or the first error of a render step (then no
  // file). Two calls give the same files.
  std::expected<GeneratedFiles, RustGeneratorError> generate() const;

  const ast::TypeRegistry& registered_types() const noexcept { return registered_types_; }
  const std::vector<ast::Interface>& interfaces() const noexcept { return interfaces_; }
  const std::optional<ast::ApplicationInformation>& application_information() const noexcept {
    return application_information_;
  }
  const std::string& project_name() const noexcept { return project_name_; }
  const std::string& base_path() const noexcept { return base_path_; }
  const std::string& version() const noexcept { return version_; }
  bool http_router() const noexcept { return http_router_; }
  bool async_functions() const noexcept { return async_functions_; }

 private:
  ast::TypeRegistry registered_types_;
  std::vector<ast::Interface> interfaces_;
  std::optional<ast::ApplicationInformation> application_information_;
  std::string project_name_;
  std::string base_path_;
  std::string version_;
  bool http_router_ = true;
  bool async_functions_ = true;
};

// What every render step reads; borrows the generator, which must outlive it.
struct RustRenderContext {
  const RustGenerator& generator;
  std::string project_name;
  std::string base_path;  // the generator's base path without trailing "/"
  std::string version;
  bool http_router = true;
  bool async_functions = true;

  static RustRenderContext make(const RustGenerator& generator);

  // The world the WIT declares ("api" without application information) and the bindings' module
  // names derived from it: the bindings file's module and the package module (they differ only for
  // a keyword, which the file module writes raw).
  std::string world_name() const;
  std::string bindings_module() const;
  std::string package_module() const;
};

using RenderResult = std::expected<GeneratedFiles, RustGeneratorError>;

RenderResult render_cargo_toml(const RustRenderContext& context, const Indentation& indentation);
RenderResult render_lib_rs(const RustRenderContext& context, const Indentation& indentation);
RenderResult render_component_files(const RustRenderContext& context, const Indentation& indentation);
RenderResult render_kelv_module(const RustRenderContext& context, const Indentation& indentation);
RenderResult render_interface_stubs(const RustRenderContext& context, const Indentation& indentation);
RenderResult render_router(const RustRenderContext& context, const Indentation& indentation);
RenderResult render_build_script(const RustRenderContext& context, const Indentation& indentation);
RenderResult render_generated_module(const RustRenderContext& context, const Indentation& indentation);

// The Rust text of a syntax-model type; registered types by their bindings' name. Precondition:
// no future or stream, and both sides of every result.
void to_rust_type(std::string& out, const ast::Type& type);
std::string to_rust_type(const ast::Type& type);

}  // namespace kelv::rustgen
