// Host functions called the way a guest can call them: every WASI 0.2 and wasi:http function with
// arguments of its declared type, the values (handle numbers included) taken from the input, in
// an order the input chooses, on one instance's state; and values of input-chosen types loaded
// from an input-filled guest memory through the canonical ABI. Results, error values and traps
// are fine; a crash, a hang or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "abi_guest.h"
#include "component/internal.h"
#include "wasm/component/http.h"
#include "wasm/component/wasi.h"
#include "wasm/instance.h"
#include "wasm/store.h"

namespace {

using namespace wasm::component;

Val value_of(const Type& t, fuzz::Input& in, int depth) {
  switch (t.kind) {
    case ValKind::Bool: return Val::boolean(in.byte() & 1);
    case ValKind::F32: return Val::f32(static_cast<float>(in.num()));
    case ValKind::F64: return Val::f64(static_cast<double>(in.num()));
    case ValKind::Char: return Val::character(static_cast<char32_t>(in.byte() + 32));
    case ValKind::String: {
      std::string s;
      for (auto n = in.byte() % 12; n > 0; --n) s += static_cast<char>('a' + in.byte() % 26);
      if (in.byte() == 0xff) s = "\xff\xfe";  // not UTF-8
      return Val::string(std::move(s));
    }
    case ValKind::List: {
      if (t.elem->kind == ValKind::U8) {
        std::string s(in.byte() % 64, 'x');
        return Val::bytes(std::move(s));
      }
      std::vector<Val> items;
      for (auto n = depth > 3 ? 0 : in.byte() % 4; n > 0; --n) items.push_back(value_of(*t.elem, in, depth + 1));
      return Val::list(std::move(items));
    }
    case ValKind::Record: case ValKind::Tuple: {
      Val v{t.kind};
      for (const auto& f : t.fields) v.items.push_back(value_of(*f.second, in, depth + 1));
      return v;
    }
    case ValKind::Variant: {
      const auto c = static_cast<std::uint32_t>(in.byte() % t.fields.size());
      if (!t.fields[c].second) return Val::variant(c);
      return Val::variant(c, value_of(*t.fields[c].second, in, depth + 1));
    }
    case ValKind::Enum: return Val::enum_(static_cast<std::uint32_t>(in.byte() % t.names.size()));
    case ValKind::Option:
      if (in.byte() & 1) return Val::none();
      return Val::some(value_of(*t.elem, in, depth + 1));
    case ValKind::Result: {
      const bool ok = in.byte() & 1;
      const TypePtr& p = ok ? t.elem : t.error;
      std::optional<Val> payload;
      if (p) payload = value_of(*p, in, depth + 1);
      return ok ? Val::ok(std::move(payload)) : Val::err(std::move(payload));
    }
    case ValKind::Flags: {
      std::vector<bool> bits(t.names.size());
      for (std::size_t k = 0; k < bits.size(); ++k) bits[k] = in.byte() & 1;
      return Val::flags(std::move(bits));
    }
    case ValKind::Own: return Val::own(static_cast<std::uint32_t>(in.num()));
    case ValKind::Borrow: return Val::borrow(static_cast<std::uint32_t>(in.num()));
    case ValKind::S8: case ValKind::S16: case ValKind::S32: case ValKind::S64:
    case ValKind::U8: case ValKind::U16: case ValKind::U32: case ValKind::U64: return Val{t.kind, in.num()};
  }
  return Val{};
}

struct Host {
  Linker linker;
  std::vector<std::pair<const LinkerInstance*, std::string>> funcs;
  Host() {
    add_wasi(linker);
    add_wasi_http(linker);
    for (const auto& [iname, li] : linker.instances)
      for (const auto& [fname, f] : li.funcs) {
        // Waiting functions would wait for real (no guest execution to park): left out.
        if (fname.find("block") != std::string::npos || fname == "poll") continue;
        funcs.emplace_back(&li, fname);
      }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host host;
  const auto& guest = fuzz::abi_guest();
  fuzz::Input in{std::span<const std::uint8_t>(data, size)};
  InstanceState st;
  st.host_data = wasi_host_data({});
  st.host_data.merge(http_host_data({}));
  for (int calls = 0; calls < 16 && !in.done(); ++calls) {
    const auto& [li, name] = host.funcs[in.num() % host.funcs.size()];
    const CFuncType& type = li->func_types.at(name);
    std::vector<Val> args;
    for (const auto& p : type.params) args.push_back(value_of(*p.second, in, 0));
    CallContext cx;
    cx.state = &st;
    (void)(*li->funcs.at(name))(cx, args);
  }

  // The canonical ABI over an input-filled memory: a value of a host function's parameter type
  // loaded from an input-chosen place, then stored again.
  wasm::Store store(wasm::StoreConfig{.fuel = 100'000});
  auto inst = wasm::instantiate(store, guest, {});
  if (!inst) return 0;
  ResolvedOptions opts;
  opts.memory = (*inst)->export_memory("memory");
  opts.realloc = (*inst)->export_func("realloc");
  auto mem = opts.memory->view(0, 32768).value();
  for (std::size_t k = 0; k < mem.size() && !in.done(); ++k) mem[k] = static_cast<std::uint8_t>(in.byte());
  InstanceState abi_state;
  abi_state.store = &store;
  AbiCx cx{&abi_state, &opts, &abi_state};
  const auto& [li, name] = host.funcs[in.num() % host.funcs.size()];
  for (const auto& p : li->func_types.at(name).params) {
    try {
      Val v = load_value(cx, *p.second, in.num() % 32768);
      store_value(cx, v, *p.second, 16384);
    } catch (const AbiTrap&) {
    }
  }
  return 0;
}
