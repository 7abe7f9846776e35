// What a loaded module imports and exports, as texts for people and as bare names for checks.
//
// The kind (core module or component) comes from the loaded artefact; the listings never fail
// and never read bytes themselves. Items are listed at the top level only, in declaration order;
// the two text listings also log each item with a description of its type at DEBUG level
// (target "kelv_module_host::wasm_module::module").
#pragma once

#include <string>
#include <vector>

#include "kelv-module-host/engine.h"
#include "kelv-module-host/loaders.h"

namespace kelv::module_host {

inline constexpr std::string_view kListingTarget = "kelv_module_host::wasm_module::module";

// Components: "Import Name: <name>"; core modules: "Module: <module>, Import Name: <name>".
std::vector<std::string> list_module_imports(const CompiledArtefact& module, const EngineHandle& engine);
// "Export Name: <name>" for both kinds.
std::vector<std::string> list_module_exports(const CompiledArtefact& module, const EngineHandle& engine);
// The export names exactly as declared (version suffixes kept).
std::vector<std::string> module_export_names(const CompiledArtefact& module, const EngineHandle& engine);

inline std::vector<std::string> list_module_imports(const ModuleInfo& m, const EngineHandle& e) {
  return list_module_imports(m.artefact, e);
}
inline std::vector<std::string> list_module_exports(const ModuleInfo& m, const EngineHandle& e) {
  return list_module_exports(m.artefact, e);
}
inline std::vector<std::string> module_export_names(const ModuleInfo& m, const EngineHandle& e) {
  return module_export_names(m.artefact, e);
}

}  // namespace kelv::module_host
