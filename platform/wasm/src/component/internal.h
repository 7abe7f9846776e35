// Shared internals of the component runtime: resolved items, instance state, handle tables and
// the canonical ABI entry points.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wasm/component.h"
#include "wasm/component/runtime.h"
#include "wasm/instance.h"
#include "wasm/runtime.h"

namespace wasm::component {

// A trap raised while lifting or lowering; caught where the guest boundary is crossed.
struct AbiTrap {
  wasm::Trap trap;
};
[[noreturn]] void abi_trap(std::string message);

struct ResolvedOptions {
  StringEncoding encoding = StringEncoding::Utf8;
  wasm::MemoryInst* memory = nullptr;
  wasm::FuncInst* realloc = nullptr;
  wasm::FuncInst* post_return = nullptr;
};

struct Func {
  CFuncType type;
  std::shared_ptr<const HostFunc> host;  // a host function
  std::string name;                      // for messages
  wasm::FuncInst* core = nullptr;        // a lifted guest function
  ResolvedOptions opts;
  InstanceState* owner = nullptr;
};
using FuncPtr = std::shared_ptr<Func>;

struct InstanceType;
struct Frame;
struct TypeItem {
  enum class K : std::uint8_t { None, Val, Func, Instance, Resource, Component } k = K::None;
  TypePtr val;
  std::shared_ptr<const CFuncType> func;
  std::shared_ptr<const InstanceType> inst;
  const ResourceType* res = nullptr;
  // Instance and component types are resolved on use: the resources they export are bound by
  // whoever uses the type (an import binds them to the linker's definitions).
  const TypeDef* def = nullptr;
  Frame* frame = nullptr;
};

struct ExternType {
  ComponentSort sort = ComponentSort::Func;
  TypeItem type;
};
struct InstanceType {
  std::map<std::string, ExternType> exports;
};

struct InstanceVal;
struct Frame;
struct Item {
  ComponentSort sort = ComponentSort::Func;
  FuncPtr func;
  std::shared_ptr<InstanceVal> inst;
  TypeItem type;
  const Component* comp = nullptr;
  Frame* comp_frame = nullptr;  // where a component item was defined (for outer aliases)
  wasm::CompiledModulePtr module;
};
struct InstanceVal {
  std::map<std::string, Item> exports;
};

struct HandleEntry {
  const ResourceType* rt = nullptr;
  std::uint32_t rep = 0;
  bool own = false;
  bool live = false;
  std::uint32_t lends = 0;
};

struct PreData {
  std::shared_ptr<const Linker> linker;
  std::shared_ptr<Component> component;
  std::map<std::uint32_t, wasm::CompiledModulePtr> modules;  // by offset in the binary
};

struct InstanceState {
  wasm::Store* store = nullptr;
  std::shared_ptr<const PreData> pre;
  ComponentInstance* self = nullptr;
  std::vector<HandleEntry> handles{1};  // handle 0 is never valid
  std::vector<std::uint32_t> free_handles;
  std::deque<std::shared_ptr<void>> keep;  // funcs, resource types, frames
  std::shared_ptr<InstanceVal> exports;
  std::map<std::string, std::shared_ptr<void>> host_data;  // per-instance state of host interfaces
  wasm::Execution* current = nullptr;
  // Set when a call the host made into the guest (realloc, a destructor) ran out of fuel or was
  // interrupted, so that the outer call reports that outcome instead of a plain trap.
  std::optional<Outcome> nested_outcome;

  std::uint32_t add_handle(const ResourceType* rt, std::uint32_t rep, bool own);
  HandleEntry& handle(std::uint32_t h);  // traps on an invalid handle
  void remove_handle(std::uint32_t h);
};

// ---- canonical ABI ----
std::vector<wasm::Value::Kind> flatten_params(const CFuncType& t);
std::vector<wasm::Value::Kind> flatten_results(const CFuncType& t);
inline constexpr std::size_t kMaxFlatParams = 16;
inline constexpr std::size_t kMaxFlatResults = 1;

struct AbiCx {
  InstanceState* st = nullptr;
  const ResolvedOptions* opts = nullptr;
  InstanceState* callee_owner = nullptr;  // for borrow lowering into the resource's own instance
};

// Host side of a lowered import: slots in (core params), slots out.
std::optional<wasm::Trap> call_lowered(const Func& f, AbiCx& cx, wasm::HostContext& hc,
                                      std::span<std::uint64_t> slots);
// The core signature of a lowered function.
const wasm::FuncSig* lowered_sig(const CFuncType& t);
const wasm::FuncSig* lifted_sig(const CFuncType& t);

CallOutcome call_lifted(const Func& f, std::span<const Val> args);

Val lift_flat_value(AbiCx& cx, const Type& t, std::span<const std::uint64_t> slots, std::size_t& i);
void lower_flat_value(AbiCx& cx, const Val& v, const Type& t, std::vector<std::uint64_t>& out);
Val load_value(AbiCx& cx, const Type& t, std::uint64_t ptr);
void store_value(AbiCx& cx, const Val& v, const Type& t, std::uint64_t ptr);
std::uint32_t abi_size(const Type& t);
std::uint32_t abi_align(const Type& t);
void flatten(const Type& t, std::vector<wasm::Value::Kind>& out);

}  // namespace wasm::component
