// Shared internals of the component runtime: resolved items, instance state, handle tables and
// the canonical ABI entry points.
#pragma once

#include <atomic>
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
// A failure of the canonical ABI or of a guest call it made (realloc, a destructor): a trap, or
// the outcome the nested call ended with (out of fuel, interrupted, exit), which the enclosing
// call reports as its own.
struct AbiTrap {
  wasm::Trap trap;
  Outcome kind = Outcome::Trap;
  int exit_code = 0;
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
  // An optional import that was not given (or an export of an absent instance): lowering it
  // gives a function that traps.
  bool absent = false;
  // Whether `type` names an absent resource type (`set_type` finds it once): such a function is
  // not present either.
  bool names_absent = false;
  // The flattened shape of `type`, computed once (`set_type`): every call needs it.
  std::size_t flat_params = 0, flat_results = 0;
  // The core signature of a lowering and the one a lifted core function must have, over a 32-bit
  // memory (`lowered_sig`/`lifted_sig` give them over a 64-bit one).
  const wasm::FuncSig* lowered = nullptr;
  const wasm::FuncSig* lifted = nullptr;
  void set_type(CFuncType t);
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
  bool optional = false;  // Func, Instance, Resource: an item of the type may be absent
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
  bool absent = false;  // an optional instance that was not given: its exports are absent too
};

struct HandleEntry {
  const ResourceType* rt = nullptr;
  std::uint32_t rep = 0;
  bool own = false;
  bool live = false;
  std::uint32_t lends = 0;
};

// What instantiation does the same way for every instance of a component, worked out once at
// pre-instantiation: instantiating then follows positions instead of looking names up, and takes
// the types and functions that no instance changes instead of building them again.
struct ComponentPlan {
  // A core instantiation: for each import of the module, the core instance that supplies it and
  // the export's position there. Empty `imports` with `ready` false: resolved by name (a link
  // error, or a shape the plan does not cover) and reported as without a plan.
  struct CoreLink {
    std::uint32_t from = 0;
    std::int32_t slot = -1;
  };
  struct CoreInstancePlan {
    bool ready = false;
    std::vector<CoreLink> imports;
    std::vector<std::uint32_t> sources;  // the distinct `from`s, in the order imports first name them
  };
  std::vector<CoreInstancePlan> core_instances;  // by core instance index
  std::vector<std::int32_t> alias_slots;          // by alias: a core export alias's position, or -1
  // Instantiations of nested components, by instance definition: for each import of the child,
  // the position of its argument (none when an argument is missing: looked up by name, which
  // reports it).
  std::vector<std::optional<std::vector<std::uint32_t>>> arg_slots;
  // The top-level component only (nested components' items depend on their arguments):
  std::vector<std::optional<TypeItem>> types;  // types without resources of the instance
  std::vector<FuncPtr> funcs;                  // host functions, by function index
  // Lifted functions by function index: type, flattened shape and signatures, filled in for
  // each instance with the core function and options.
  std::vector<std::shared_ptr<const Func>> lifts;
  std::vector<std::shared_ptr<InstanceVal>> instances;  // imported instances

  // The component's core definitions (core instances and the core functions, memories, tables,
  // globals and tags they are made of) as the list of steps a fresh instance takes, in the order
  // resolving them on demand takes them: no lookups, no walks of the definitions, no recursion.
  // Only when every core definition is one a step covers (modules defined in place, links the
  // plan resolved, lowerings of host functions, resource built-ins of host resources, aliases of
  // core exports); otherwise absent and the instance resolves on demand.
  // An export of a core instance, found where it lives: item `index` of the frame's core space
  // of kind `kind` when the instance is a bag of exports, otherwise item `index` of that kind in
  // the index spaces of module instance `inst`.
  struct Ref {
    wasm::ExternKindTag kind = wasm::ExternKindTag::Func;
    bool bag = false;
    std::uint32_t inst = 0;
    std::uint32_t index = 0;
  };
  struct Step {
    enum class Op : std::uint8_t {
      Instantiate,  // core instance `index` of module `module`, its imports `refs[from, from + count)`
      Bag,          // core instance `index` made of exports
      Alias,        // item `index` of core space `sort`: `ref`
      Lower,        // core function `index`: host function `func` lowered with these options
      ResourceNew, ResourceRep, ResourceDrop,  // core function `index` over resource type `rt`
    };
    Op op = Op::Instantiate;
    CoreSort sort = CoreSort::Func;
    StringEncoding encoding = StringEncoding::Utf8;
    std::uint32_t index = 0;
    std::uint32_t from = 0, count = 0;
    Ref ref;
    const wasm::CompiledModulePtr* module = nullptr;
    const Func* func = nullptr;          // held by `funcs`
    const ResourceType* rt = nullptr;    // a host resource type, held by the linker
    std::int32_t memory = -1, realloc = -1, post_return = -1;  // core indices, -1: none
  };
  struct Recipe {
    std::vector<Step> steps;
    std::vector<Ref> refs;  // the imports of every instantiation, one after another
    std::uint32_t lowerings = 0;   // Lower steps of present functions
    std::uint32_t host_funcs = 0;  // Lower and resource steps
    int depth = 0;                 // the most levels resolving them on demand would nest
  };
  std::optional<Recipe> recipe;
};

struct PreData {
  std::shared_ptr<const Linker> linker;
  std::shared_ptr<Component> component;
  std::map<std::uint32_t, wasm::CompiledModulePtr> modules;  // by offset in the binary
  // The top-level imports resolved against the linker once: host functions and linker resources
  // do not depend on the instance, so every instantiation starts from them. The check's state
  // and frame stay alive for what the items refer to.
  std::vector<std::optional<Item>> imports;
  std::shared_ptr<InstanceState> check_state;
  std::shared_ptr<Frame> check_frame;
  std::map<const Component*, ComponentPlan> plans;  // the component and every nested one
  // How many objects the last instance kept alive at the top level, to reserve for the next.
  mutable std::atomic<std::uint32_t> keep_hint{0};
  // How many functions the last instance lowered, likewise.
  mutable std::atomic<std::uint32_t> lowering_hint{0};
  // How many host functions (lowerings, resource built-ins) it made, likewise.
  mutable std::atomic<std::uint32_t> host_func_hint{0};
};

struct InstanceState {
  wasm::Store* store = nullptr;
  std::shared_ptr<const PreData> pre;
  ComponentInstance* self = nullptr;
  std::vector<HandleEntry> handles{1};  // handle 0 is never valid
  std::vector<std::uint32_t> free_handles;
  // Funcs, resource types, frames; reserved from what the previous instance kept (a deque would
  // allocate its map and first block for every instance, empty or not).
  std::vector<std::shared_ptr<void>> keep;
  // What each lowered function calls and with which options, reserved as `keep` is and never
  // grown past that (the host functions point into it): a host function that points here holds
  // two pointers, which std::function keeps without an allocation of its own. Lowerings beyond
  // the reservation hold their own copy instead. `lowered` counts both kinds.
  struct Lowering {
    const Func* f;  // held by the frame or the plan that resolved it, both as long as the instance
    ResolvedOptions opts;
  };
  std::vector<Lowering> lowerings;
  std::uint32_t lowered = 0;
  // The host functions of the instance's core function space, reserved and never grown past that
  // in the same way: their function instances point here without owning them, so making one takes
  // no allocation (a closure of two pointers lives in the std::function itself). Those beyond the
  // reservation are allocated on their own; `host_funcs_made` counts both. The function
  // instances live in the store, which may outlive the instance: their closures point at the
  // instance's state anyway, so they serve only while the instance lives, owned here or not.
  std::vector<wasm::HostFn> host_fns;
  std::uint32_t host_funcs_made = 0;
  std::shared_ptr<InstanceVal> exports;
  std::map<std::string, std::shared_ptr<void>> host_data;  // per-instance state of host interfaces
  wasm::Execution* current = nullptr;
  // A trap left the instance's state wherever the guest stopped: no export of it runs again.
  bool poisoned = false;

  std::uint32_t add_handle(const ResourceType* rt, std::uint32_t rep, bool own);
  HandleEntry& handle(std::uint32_t h);  // traps on an invalid handle
  void remove_handle(std::uint32_t h);
};

// Traps for handle `h` of resource type `found` given where one of `expected` belongs.
[[noreturn]] void wrong_handle_type(std::uint32_t h, const ResourceType* expected, const ResourceType* found);

// ---- canonical ABI ----
// The address type of the memory canonical options name: pointers and lengths of strings and
// lists, spilled arguments, return pointers and realloc's arguments are i32 or i64 by it, in
// memory and in flat core values alike.
enum class Addr : std::uint8_t { I32, I64 };
inline Addr addr_of(const wasm::MemoryInst* m) { return m != nullptr && m->is64 ? Addr::I64 : Addr::I32; }
inline std::uint32_t ptr_size(Addr a) { return a == Addr::I64 ? 8 : 4; }
std::vector<wasm::Value::Kind> flatten_params(const CFuncType& t, Addr a = Addr::I32);
std::vector<wasm::Value::Kind> flatten_results(const CFuncType& t, Addr a = Addr::I32);
inline constexpr std::size_t kMaxFlatParams = 16;
inline constexpr std::size_t kMaxFlatResults = 1;

struct AbiCx {
  InstanceState* st = nullptr;
  const ResolvedOptions* opts = nullptr;
  InstanceState* callee_owner = nullptr;  // for borrow lowering into the resource's own instance
  // The host function this ABI work runs in, if any: guest calls of the same store (realloc) then
  // run re-entrantly on its execution instead of on a fiber of their own.
  wasm::HostContext* hc = nullptr;
  // Parts of values lifted so far in this call: each becomes a host object, so a guest could
  // otherwise make the host hold many times the memory it spends itself.
  std::uint64_t lifted = 0;
  // Handles of `st` lent to the callee by borrow parameters of this call.
  std::vector<std::uint32_t> lent;
  // Handles of `st` made for borrow arguments given to it by this call.
  std::vector<std::uint32_t> borrowed;
};
void release_lends(AbiCx& cx);
inline constexpr std::uint64_t kMaxLiftedParts = std::uint64_t{1} << 20;

// Calls a guest function of `store`: re-entrantly on the running execution when `hc` belongs to
// that store, otherwise as a call of its own.
wasm::CallResult guest_call(wasm::HostContext* hc, wasm::Store& store, const wasm::FuncInst* f,
                            std::span<const wasm::Value> args);
inline Outcome to_outcome(wasm::OutcomeKind k) { return static_cast<Outcome>(static_cast<int>(k)); }
// Inside a host function: ends the guest with the outcome a nested guest call ended with (out of
// fuel, interrupted, exit) and returns the trap to report otherwise.
wasm::Trap pass_on(wasm::HostContext& hc, const AbiTrap& t);

// Host side of a lowered import: slots in (core params), slots out.
std::optional<wasm::Trap> call_lowered(const Func& f, AbiCx& cx, wasm::HostContext& hc,
                                      std::span<std::uint64_t> slots);
// The core signature of a lowered function, and the one a lifted core function must have, over
// a memory of address type `a`.
const wasm::FuncSig* lowered_sig(const CFuncType& t, Addr a = Addr::I32);
const wasm::FuncSig* lifted_sig(const CFuncType& t, Addr a = Addr::I32);

// `hc`: the host function making the call, when a guest calls another component's export. An
// instance one of whose calls trapped is not entered again ("cannot enter component instance").
CallOutcome call_lifted(const Func& f, std::span<const Val> args, wasm::HostContext* hc = nullptr);

Val lift_flat_value(AbiCx& cx, const Type& t, std::span<const std::uint64_t> slots, std::size_t& i);
void lower_flat_value(AbiCx& cx, const Val& v, const Type& t, std::vector<std::uint64_t>& out);
Val load_value(AbiCx& cx, const Type& t, std::uint64_t ptr);
void store_value(AbiCx& cx, const Val& v, const Type& t, std::uint64_t ptr);
std::uint32_t abi_size(const Type& t, Addr a = Addr::I32);
std::uint32_t abi_align(const Type& t, Addr a = Addr::I32);
void flatten(const Type& t, std::vector<wasm::Value::Kind>& out, std::size_t cap = SIZE_MAX, Addr a = Addr::I32);
// How many core values `t` flattens to, saturated at kMaxFlatCount (a type can nest wide records
// deep enough to pass any integer): from the cache the type factories fill in.
std::uint32_t abi_flat_count(const Type& t);
inline constexpr std::uint32_t kMaxFlatCount = UINT32_MAX;
std::uint64_t abi_full_size(const Type& t, Addr a = Addr::I32);
// Limits on the value types a component may use: nesting depth and size in linear memory.
inline constexpr std::uint32_t kMaxTypeDepth = 100;
inline constexpr std::uint64_t kMaxValueSize = std::uint64_t{1} << 28;

// Host functions' usual answers: one result, or none.
inline HostResult one(Val v) { return std::vector<Val>{std::move(v)}; }
inline HostResult none() { return std::vector<Val>{}; }

}  // namespace wasm::component
