// Instantiates and runs fuzzed modules with bounded fuel, memory and call depth: imported
// functions are host functions answering zeros, and every exported function is called with
// zero arguments of its parameter types. Any outcome (value, trap, out of fuel) is fine; a crash
// or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wasm/instance.h"
#include "wasm/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto module = wasm::compile_module(std::span<const std::uint8_t>(data, size));
  if (!module) return 0;
  wasm::MemoryLimiter limiter(std::uint64_t{64} << 20);
  wasm::Store store(wasm::StoreConfig{
      .fuel = 100'000, .stack_size = 512 * 1024, .value_stack_slots = 1 << 16, .max_call_depth = 1000});
  store.set_limiter(&limiter);
  std::vector<wasm::Extern> imports;
  for (const auto& imp : wasm::module_imports(**module)) {
    if (imp.kind != wasm::ExternKindTag::Func) return 0;  // only functions are stubbed
    const wasm::FuncSig* sig = imp.func_sig;
    imports.push_back(wasm::Extern::func(wasm::new_host_func(
        store, sig, [sig](wasm::HostContext&, std::span<std::uint64_t> slots) {
          for (std::size_t i = 0; i < sig->result_slots; ++i) slots[i] = 0;
          return std::optional<wasm::Trap>();
        })));
  }
  auto inst = wasm::instantiate(store, *module, imports);
  if (!inst) return 0;
  for (const auto& e : wasm::module_exports(**module)) {
    if (e.kind != wasm::ExternKindTag::Func) continue;
    wasm::FuncInst* f = (*inst)->export_func(e.name);
    std::vector<wasm::Value> args;
    for (auto k : f->sig->params) args.push_back(wasm::Value{k, 0, 0});
    store.set_fuel(100'000);
    (void)wasm::call(store, f, args);
  }
  return 0;
}
