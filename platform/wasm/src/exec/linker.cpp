/*
 * Matches a module's imports, by module and name, against definitions collected beforehand.
 * Defining only fills maps; resolve() turns them into one Extern per import, in import order, and
 * instantiate() passes that list on or returns the first import's error. Functions given as
 * callbacks get their instance in the caller's store at resolve time.
 */
#include "wasm/linker.h"

#include "module.h"
#include "wasm/store.h"

namespace wasm {

void Linker::define_func(const std::string& module, const std::string& name, const FuncSig* sig, HostFn fn) {
  // Shared, so each function instance made from this definition refers to the same callable;
  // defining the key again replaces the entry.
  host_[{module, name}] = HostDef{sig, std::make_shared<const HostFn>(std::move(fn))};
}

void Linker::define(const std::string& module, const std::string& name, Extern item) { items_[{module, name}] = item; }

void Linker::instance(const std::string& module, const Instance* inst) {
  for (const auto& e : inst->module->exports) {
    if (auto item = inst->export_named(e.name)) items_[{module, e.name}] = *item;
  }
}

std::expected<std::vector<Extern>, ExecError> Linker::resolve(Store& store, const exec::CompiledModule& m) const {
  std::vector<Extern> out;
  out.reserve(m.imports.size());
  std::uint32_t func_index = 0;
  for (const auto& imp : m.imports) {
    const std::pair<std::string, std::string> key{imp.module, imp.name};
    const bool is_func = imp.kind == 0;
    // Counts function imports found in items_ too, as func_sig() goes by function index: for func,
    // memory, func the last gets 1.
    const std::uint32_t this_func = is_func ? func_index++ : 0;
    // Checked first, so a defined item wins over a host function of the same key, whichever was
    // defined earlier.
    if (auto it = items_.find(key); it != items_.end()) {
      out.push_back(it->second);
      continue;
    }
    if (is_func) {
      if (auto it = host_.find(key); it != host_.end()) {
        FuncInst f;
        f.sig = it->second.sig;
        f.host = it->second.fn;
        out.push_back(Extern::func(store.new_func(std::move(f))));
        continue;
      }
      if (auto fb = fallbacks_.find(imp.module); fb != fallbacks_.end()) {
        // An unimplemented call answers an errno (when it returns one) instead of failing the link.
        const FuncSig* sig = m.func_sig(this_func);
        const std::int32_t err = fb->second;
        out.push_back(Extern::func(new_host_func(store, sig, [sig, err](HostContext&, std::span<std::uint64_t> slots) {
          for (std::size_t i = 0; i < sig->result_slots; ++i) slots[i] = 0;
          // Zero-extended into the 64-bit slot: -1 becomes 0xFFFFFFFF.
          if (!sig->results.empty()) slots[0] = static_cast<std::uint32_t>(err);
          return std::optional<Trap>();
        })));
        continue;
      }
    }
    return std::unexpected(ExecError(ExecErrorCode::LinkError, "unknown import: " + imp.module + "::" + imp.name));
  }
  return out;
}

std::expected<Instance*, ExecError> Linker::instantiate(Store& store, const CompiledModulePtr& module) const {
  auto imports = resolve(store, *module);
  if (!imports) return std::unexpected(imports.error());
  return wasm::instantiate(store, module, *imports);
}

}  // namespace wasm
