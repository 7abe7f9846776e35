/*
 * Renders types as text in the style of the WebAssembly text format. The function form builds on
 * the value form, which builds on the heap form, so a change in one shows up in the others.
 */
#include "wasm/types.h"

#include <fmt/format.h>

namespace wasm {

// Inclusive range of twelve codes, as many as abs_name has names for.
bool is_abs_heap_type_code(std::uint8_t code) noexcept { return code >= 0x69 && code <= 0x74; }

namespace {
std::string_view abs_name(AbsHeapType a) {
  switch (a) {
    case AbsHeapType::NoExn: return "noexn";
    case AbsHeapType::NoFunc: return "nofunc";
    case AbsHeapType::NoExtern: return "noextern";
    case AbsHeapType::None: return "none";
    case AbsHeapType::Func: return "func";
    case AbsHeapType::Extern: return "extern";
    case AbsHeapType::Any: return "any";
    case AbsHeapType::Eq: return "eq";
    case AbsHeapType::I31: return "i31";
    case AbsHeapType::Struct: return "struct";
    case AbsHeapType::Array: return "array";
    case AbsHeapType::Exn: return "exn";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}
}  // namespace

std::string to_string(HeapType h) {
  return h.is_abstract() ? std::string(abs_name(h.abstract())) : std::to_string(h.type_index());
}

std::string to_string(ValType t) {
  switch (t.kind()) {
    case ValKind::I32: return "i32";
    case ValKind::I64: return "i64";
    case ValKind::F32: return "f32";
    case ValKind::F64: return "f64";
    case ValKind::V128: return "v128";
    case ValKind::I8: return "i8";
    case ValKind::I16: return "i16";
    case ValKind::Bottom: return "unknown";
    case ValKind::Ref: break;
  }
  const HeapType h = t.heap();
  // Only nullable func, extern and exn have shorthands here. A nullable any becomes "(ref null
  // any)" and a non-null reference to type 3 becomes "(ref 3)".
  if (t.nullable() && h.is_abstract()) {
    switch (h.abstract()) {
      case AbsHeapType::Func: return "funcref";
      case AbsHeapType::Extern: return "externref";
      case AbsHeapType::Exn: return "exnref";
      default: break;
    }
  }
  return fmt::format("(ref {}{})", t.nullable() ? "null " : "", to_string(h));
}

// Two parameters and one result give "[i32 i64] -> [f32]"; empty lists give "[] -> []".
std::string to_string(const FuncType& f) {
  std::string out = "[";
  for (std::size_t i = 0; i < f.params.size(); ++i) out += (i ? " " : "") + to_string(f.params[i]);
  out += "] -> [";
  for (std::size_t i = 0; i < f.results.size(); ++i) out += (i ? " " : "") + to_string(f.results[i]);
  return out + "]";
}

}  // namespace wasm
