/*
 * Lookups over a decoded module: a display name for a function and the flat type list of its
 * locals. Names fall back from the name map to the first matching export and then to the import's
 * own name, so an empty view means none of them has one.
 */
#include "wasm/module.h"

#include <algorithm>

namespace wasm {

// Binary search, so entries must be sorted by index. lower_bound yields the first entry not below
// the index, hence the equality test for gaps.
const std::string* NameMap::find(std::uint32_t index) const noexcept {
  auto it = std::lower_bound(entries.begin(), entries.end(), index,
                             [](const auto& e, std::uint32_t i) { return e.first < i; });
  return it != entries.end() && it->first == index ? &it->second : nullptr;
}

std::string_view Module::function_name(std::uint32_t func_index) const noexcept {
  if (const std::string* n = names.functions.find(func_index)) return *n;
  for (const Export& e : exports) {
    if (e.kind == ExternKind::Func && e.index == func_index) return e.name;
  }
  if (func_index < num_imported_funcs) {
    std::uint32_t seen = 0;
    // Function indices count function imports alone: with imports func, memory, func, index 1 is
    // the third import.
    for (const Import& i : imports) {
      if (i.kind != ExternKind::Func) continue;
      if (seen++ == func_index) return i.name;
    }
  }
  return {};
}

std::vector<ValType> Module::local_types(std::uint32_t func_index) const {
  const FuncType& ft = func_type(func_index);
  const Code& c = code(func_index);
  std::vector<ValType> out;
  out.reserve(ft.params.size() + c.num_locals);
  out.insert(out.end(), ft.params.begin(), ft.params.end());
  // Expands runs: params [i32] with runs 2 x i64 and 1 x f32 give i32 i64 i64 f32.
  for (const LocalRun& run : c.locals) out.insert(out.end(), run.count, run.type);
  return out;
}

}  // namespace wasm
