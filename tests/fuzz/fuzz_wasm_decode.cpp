// Decode + validate of arbitrary bytes as a core module, and decoding as a component (with the
// binary reader's walkers). Nothing may crash, hang or read out of bounds; a module that validates
// must have the per-function facts the translator relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wasm/binary_reader.h"
#include "wasm/component.h"
#include "wasm/decoder.h"
#include "wasm/instr_reader.h"
#include "wasm/validator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wasm::Bytes bytes(data, size);
  (void)wasm::list_sections(bytes);
  (void)wasm::read_module_interface(bytes);
  (void)wasm::read_component_interface(bytes);
  if (auto c = wasm::component::decode_component(bytes)) {
    for (std::uint32_t i = 0; i < c->core_modules.size(); ++i) (void)wasm::decode_and_validate(c->core_module_bytes(i));
  }

  for (int variant = 0; variant < 2; ++variant) {
    wasm::Features features;
    if (variant == 1) {
      features.multi_memory = false;
      features.function_references = true;
      features.gc = true;
      features.memory64 = true;
    }
    auto module = wasm::decode(bytes, features);
    if (!module) continue;
    auto valid = wasm::validate(*module, features);
    if (!valid) continue;
    for (const wasm::Code& code : module->codes) {
      if (code.max_control == 0) std::abort();
      // Every validated body re-reads cleanly, instruction by instruction.
      wasm::InstrReader ir(wasm::Reader(module->span(code.expr), code.expr.offset), features);
      wasm::Instr in;
      while (!ir.at_end()) {
        if (!ir.next(in)) std::abort();
      }
    }
  }
  return 0;
}
