/*
 * Lists what a compiled WebAssembly artefact imports and exports, as lines of text for a caller
 * and as fuller descriptions in the debug log. Each listing function first asks whether the
 * artefact is a component or a core module, since the two keep their items in different
 * structures, then walks the items in order. The two list functions send each item's type
 * description to the log and return only labelled names; the third returns bare names and logs
 * nothing. No state is kept between calls.
 */
#include "kelv-module-host/listing.h"

#include <fmt/format.h>

#include "telemetry/log.h"
#include "wasm/component.h"
#include "wasm/instance.h"
#include "wasm/runtime.h"

namespace kelv::module_host {

namespace {

std::string_view kind_name(wasm::ExternKindTag kind) {
  switch (kind) {
    case wasm::ExternKindTag::Func: return "Func";
    case wasm::ExternKindTag::Table: return "Table";
    case wasm::ExternKindTag::Memory: return "Memory";
    case wasm::ExternKindTag::Global: return "Global";
    case wasm::ExternKindTag::Tag: return "Tag";
  }
  // Reached only by a value outside the listed enumerators. With no default case, a compiler can
  // still warn when a new enumerator is left out.
  return "Unknown";
}

std::string_view value_kind(wasm::Value::Kind k) {
  switch (k) {
    case wasm::Value::Kind::I32: return "I32";
    case wasm::Value::Kind::I64: return "I64";
    case wasm::Value::Kind::F32: return "F32";
    case wasm::Value::Kind::F64: return "F64";
    case wasm::Value::Kind::V128: return "V128";
    case wasm::Value::Kind::FuncRef: return "FuncRef";
    case wasm::Value::Kind::ExternRef: return "ExternRef";
    case wasm::Value::Kind::ExnRef: return "ExnRef";
    case wasm::Value::Kind::AnyRef: return "AnyRef";
  }
  return "Unknown";
}

// The text follows straight after the kind name, so its fixed indentation fits the ImportType
// block it is put into. Doubled braces are fmt's escape for a literal brace. An (i32, i32) -> i32
// function gives params: [I32, I32] and results: [I32].
std::string signature(const wasm::FuncSig* sig) {
  // An import without a signature adds nothing, so its line ends as a bare kind, such as "ty:
  // Memory,".
  if (sig == nullptr) return "";
  std::vector<std::string_view> params, results;
  for (auto k : sig->params) params.push_back(value_kind(k));
  for (auto k : sig->results) results.push_back(value_kind(k));
  return fmt::format("(\n        FuncType {{\n            params: [{}],\n            results: [{}],\n        }},\n    )",
                     fmt::join(params, ", "), fmt::join(results, ", "));
}

std::string_view sort_name(const wasm::component::ExternDesc& d) {
  switch (d.sort) {
    case wasm::ComponentSort::CoreModule: return "Module";
    case wasm::ComponentSort::Func: return "ComponentFunc";
    case wasm::ComponentSort::Value: return "Value";
    // One sort covers two cases here: a type that carries sub_resource is shown as a resource.
    case wasm::ComponentSort::Type: return d.sub_resource ? "Resource" : "Type";
    case wasm::ComponentSort::Component: return "Component";
    case wasm::ComponentSort::Instance: return "ComponentInstance";
  }
  return "Unknown";
}

std::string component_item(const wasm::component::ExternDesc& d) {
  return fmt::format("{}(\n    type index {},\n)", sort_name(d), d.index);
}

void log_item(std::string_view name, const std::string& description) {
  KELV_LOG_DEBUG(kListingTarget, fmt::format("{} :=> {}", name, description));
}

}  // namespace

std::vector<std::string> list_module_imports(const CompiledArtefact& module, const EngineHandle&) {
  std::vector<std::string> out;
  if (module.is_component()) {
    for (const auto& imp : module.component()->imports) {
      log_item(imp.name, component_item(imp.desc));
      out.push_back("Import Name: " + imp.name);
    }
    return out;
  }
  for (const auto& imp : wasm::module_imports(*module.module())) {
    log_item(imp.name, fmt::format("ImportType {{\n    module: \"{}\",\n    name: \"{}\",\n    ty: {}{},\n}}", imp.module,
                                   imp.name, kind_name(imp.kind), signature(imp.func_sig)));
    // Core imports are named by a pair, so both halves are returned: "Module: env, Import Name:
    // log". Component imports above have one name.
    out.push_back(fmt::format("Module: {}, Import Name: {}", imp.module, imp.name));
  }
  return out;
}

std::vector<std::string> list_module_exports(const CompiledArtefact& module, const EngineHandle&) {
  std::vector<std::string> out;
  if (module.is_component()) {
    for (const auto& exp : module.component()->exports) {
      // An export without a descriptor falls back to its item's index, told apart only as core or
      // not.
      std::string desc = exp.desc ? component_item(*exp.desc)
                                  : fmt::format("{}(\n    index {},\n)", exp.item.is_core ? "Module" : "Item", exp.item.index);
      log_item(exp.name, desc);
      out.push_back("Export Name: " + exp.name);
    }
    return out;
  }
  for (const auto& exp : wasm::module_exports(*module.module())) {
    log_item(exp.name, fmt::format("ExportType {{\n    name: \"{}\",\n    ty: {},\n}}", exp.name, kind_name(exp.kind)));
    out.push_back("Export Name: " + exp.name);
  }
  return out;
}

// Names come without the "Export Name: " prefix, in the same order as list_module_exports gives
// them.
std::vector<std::string> module_export_names(const CompiledArtefact& module, const EngineHandle&) {
  std::vector<std::string> out;
  if (module.is_component()) {
    for (const auto& exp : module.component()->exports) out.push_back(exp.name);
  } else {
    for (const auto& exp : wasm::module_exports(*module.module())) out.push_back(exp.name);
  }
  return out;
}

}  // namespace kelv::module_host
