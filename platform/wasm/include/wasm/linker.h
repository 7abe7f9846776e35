// The core-module linker: resolves a module's imports by module and name against host functions
// and the exports of instances, then instantiates.
//
//   wasm::Linker linker;
//   linker.func("env", "add", [](wasm::HostContext&, std::int32_t a, std::int32_t b) { return a + b; });
//   linker.instance("lib", lib_instance);          // every export of an instance
//   auto inst = linker.instantiate(store, module);  // "unknown import: env::missing" on failure
//
// Host functions are store-independent definitions: each instantiation creates their function
// instances in the target store, so one linker serves many stores on many threads (as long as
// it is not modified meanwhile). Instance definitions are tied to the store of that instance.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "wasm/instance.h"

namespace wasm {

namespace detail {
template <class T>
constexpr Value::Kind kind_of() {
  if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>) return Value::Kind::I32;
  else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) return Value::Kind::I64;
  else if constexpr (std::is_same_v<T, float>) return Value::Kind::F32;
  else if constexpr (std::is_same_v<T, double>) return Value::Kind::F64;
  else static_assert(sizeof(T) == 0, "host functions take and return i32/i64/f32/f64 as C++ integers or floats");
}
template <class T>
T from_slot(std::uint64_t s) {
  if constexpr (std::is_same_v<T, float>) return std::bit_cast<float>(static_cast<std::uint32_t>(s));
  else if constexpr (std::is_same_v<T, double>) return std::bit_cast<double>(s);
  else return static_cast<T>(s);
}
template <class T>
std::uint64_t to_slot(T v) {
  if constexpr (std::is_same_v<T, float>) return std::bit_cast<std::uint32_t>(v);
  else if constexpr (std::is_same_v<T, double>) return std::bit_cast<std::uint64_t>(v);
  else if constexpr (sizeof(T) == 4) return static_cast<std::uint32_t>(v);
  else return static_cast<std::uint64_t>(v);
}
}  // namespace detail

class Linker {
 public:
  // A host function in the raw form (slots in, slots out, optional trap).
  void define_func(const std::string& module, const std::string& name, const FuncSig* sig, HostFn fn);

  // A host function with a C++ signature R(HostContext&, Args...), R void or a scalar.
  template <class F>
  void func(const std::string& module, const std::string& name, F f) {
    func_impl(module, name, std::function(std::move(f)));
  }

  // A store-bound item (a memory, table, global, function or tag of some instance).
  void define(const std::string& module, const std::string& name, Extern item);
  // Every export of an instance under `module`.
  void instance(const std::string& module, const Instance* inst);

  // For imports from `module` that have no definition, make a host function of the imported
  // type that answers `errno_value` (used for the unimplemented parts of WASI).
  void fallback(const std::string& module, std::int32_t errno_value) { fallbacks_[module] = errno_value; }

  std::expected<std::vector<Extern>, ExecError> resolve(Store& store, const exec::CompiledModule& module) const;
  std::expected<Instance*, ExecError> instantiate(Store& store, const CompiledModulePtr& module) const;

 private:
  template <class R, class... Args>
  void func_impl(const std::string& module, const std::string& name, std::function<R(HostContext&, Args...)> f) {
    const Value::Kind params[] = {detail::kind_of<Args>()..., Value::Kind::I32};
    std::vector<Value::Kind> results;
    if constexpr (!std::is_void_v<R>) results.push_back(detail::kind_of<R>());
    const FuncSig* sig = intern_sig(std::span(params, sizeof...(Args)), results);
    define_func(module, name, sig, [f = std::move(f)](HostContext& ctx, std::span<std::uint64_t> slots) {
      call_typed(f, ctx, slots, std::index_sequence_for<Args...>{});
      return std::optional<Trap>();
    });
  }
  template <class R, class... Args, std::size_t... I>
  static void call_typed(const std::function<R(HostContext&, Args...)>& f, HostContext& ctx,
                         std::span<std::uint64_t> slots, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
      f(ctx, detail::from_slot<Args>(slots[I])...);
    } else {
      const R r = f(ctx, detail::from_slot<Args>(slots[I])...);
      slots[0] = detail::to_slot<R>(r);
    }
  }

  struct HostDef {
    const FuncSig* sig;
    std::shared_ptr<const HostFn> fn;
  };
  std::map<std::pair<std::string, std::string>, HostDef> host_;
  std::map<std::pair<std::string, std::string>, Extern> items_;
  std::map<std::string, std::int32_t> fallbacks_;
};

}  // namespace wasm
