// The canonical ABI over guest memory, for value types the input chooses (records, variants with
// many cases, flags, lists, strings in each encoding, nested up to a few levels): a value is
// lifted from an input-filled memory at an input-chosen place, lowered into memory again (through
// the guest's realloc) and lifted back, then lowered to core values and lifted from them. Traps
// are fine; a crash, a sanitizer report, or a value that does not survive the round trips
// unchanged is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "abi_guest.h"
#include "component/internal.h"
#include "wasm/instance.h"
#include "wasm/store.h"

namespace {

using namespace wasm::component;

std::vector<std::string> labels(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < n; ++k) out.push_back("l" + std::to_string(k));
  return out;
}

// A value type without resources (handles need an instance's tables: the host-call target has
// them), at most `depth` more levels deep.
TypePtr type_of(fuzz::Input& in, int depth) {
  const auto pick = in.byte() % (depth > 0 ? 20 : 12);
  switch (pick) {
    case 0: return Type::prim(ValKind::Bool);
    case 1: return Type::prim(ValKind::S8);
    case 2: return Type::prim(ValKind::U8);
    case 3: return Type::prim(ValKind::S16);
    case 4: return Type::prim(ValKind::U32);
    case 5: return Type::prim(ValKind::S64);
    case 6: return Type::prim(ValKind::F32);
    case 7: return Type::prim(ValKind::F64);
    case 8: return Type::prim(ValKind::Char);
    case 9: return Type::prim(ValKind::String);
    case 10: return Type::enum_(labels(1 + in.byte() % 3 * 130));  // 1, 131 or 261 cases: u8 and u16 tags
    case 11: return Type::flags(labels(1 + in.byte() % 32));
    case 12: case 13: return Type::list(type_of(in, depth - 1));
    case 14: case 15: {
      std::vector<std::pair<std::string, TypePtr>> fields;
      const auto n = 1 + in.byte() % 4;
      const auto names = labels(n);
      for (std::size_t k = 0; k < n; ++k) fields.emplace_back(names[k], type_of(in, depth - 1));
      return Type::record(std::move(fields));
    }
    case 16: {
      std::vector<TypePtr> elems;
      for (auto n = 1 + in.byte() % 4; n > 0; --n) elems.push_back(type_of(in, depth - 1));
      return Type::tuple(std::move(elems));
    }
    case 17: {
      std::vector<std::pair<std::string, TypePtr>> cases;
      const auto n = 1 + in.byte() % 4 + (in.byte() == 0xff ? 256 : 0);
      const auto names = labels(n);
      for (std::size_t k = 0; k < n; ++k) cases.emplace_back(names[k], k < 4 && (in.byte() & 1) ? type_of(in, depth - 1) : nullptr);
      return Type::variant(std::move(cases));
    }
    case 18: return Type::option(type_of(in, depth - 1));
    default: {
      const auto shape = in.byte() % 4;
      return Type::result(shape & 1 ? type_of(in, depth - 1) : nullptr, shape & 2 ? type_of(in, depth - 1) : nullptr);
    }
  }
}

// Equal values, any NaN equal to any other (the canonical ABI may canonicalise a NaN's bits).
bool same(const Val& a, const Val& b) {
  if (a.kind != b.kind || a.disc != b.disc || a.flag_bits != b.flag_bits) return false;
  if (a.kind == ValKind::F32 || a.kind == ValKind::F64) return (std::isnan(a.f) && std::isnan(b.f)) || a.f == b.f;
  if (a.kind == ValKind::List && (a.items.empty() != b.items.empty() || a.str != b.str)) {
    // list<u8>: bytes kept either as `str` or as one value per element
    std::string sa = a.str, sb = b.str;
    for (const Val& v : a.items) sa += static_cast<char>(v.bits);
    for (const Val& v : b.items) sb += static_cast<char>(v.bits);
    return sa == sb;
  }
  if (a.bits != b.bits || a.str != b.str || a.items.size() != b.items.size()) return false;
  for (std::size_t k = 0; k < a.items.size(); ++k)
    if (!same(a.items[k], b.items[k])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& guest = fuzz::abi_guest();
  fuzz::Input in{std::span<const std::uint8_t>(data, size)};
  const TypePtr type = type_of(in, 4);
  ResolvedOptions opts;
  opts.encoding = static_cast<StringEncoding>(in.byte() % 3);
  const std::uint64_t from = in.num() % 32768;  // mostly near the start, sometimes anywhere

  wasm::Store store(wasm::StoreConfig{.fuel = 100'000});
  auto inst = wasm::instantiate(store, guest, {});
  if (!inst) return 0;
  opts.memory = (*inst)->export_memory("memory");
  opts.realloc = (*inst)->export_func("realloc");
  auto mem = opts.memory->view(0, 32768).value();
  for (std::size_t k = 0; k < mem.size() && !in.done(); ++k) mem[k] = static_cast<std::uint8_t>(in.byte());
  InstanceState st;
  st.store = &store;
  AbiCx cx{&st, &opts, &st};
  Val lifted;
  try {
    lifted = load_value(cx, *type, from);
  } catch (const AbiTrap&) {
    return 0;  // the input's bytes are not a value of the type
  }
  try {
    // Lowered over the end of the input's bytes (what it points to goes where the guest's
    // allocator puts it, from 32 KiB on), then lifted again.
    const std::uint64_t at = 24576;
    store_value(cx, lifted, *type, at);
    const Val again = load_value(cx, *type, at);
    if (!same(lifted, again)) std::abort();
    std::vector<std::uint64_t> flat;
    lower_flat_value(cx, again, *type, flat);
    std::size_t i = 0;
    const Val from_flat = lift_flat_value(cx, *type, flat, i);
    if (i != flat.size() || !same(again, from_flat)) std::abort();
  } catch (const AbiTrap&) {
    // out of guest memory for a large value
  }
  return 0;
}
