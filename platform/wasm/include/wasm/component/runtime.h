// Components: the linker of host interfaces, pre-instantiation, instances and calls.
//
//   wasm::component::Linker linker;
//   auto& iface = linker.instance("example:demo/greet@1.2.0");
//   iface.func("greet", "func(name: string) -> string", [](CallContext& cx, std::span<const Val> args) -> HostResult {
//     return std::vector<Val>{Val::string("hi " + args[0].str)};
//   });
//   auto pre = wasm::component::InstancePre::create(linker, bytes);  // check + resolve once
//   wasm::Store store;
//   auto inst = (*pre)->instantiate(store);                            // cheap, many times
//   auto run = (*inst)->export_func("wasi:cli/run@0.2.6", "run");      // semver-compatible lookup
//   auto outcome = (*inst)->call(*run, {});
//
// Host functions are registered with their component type and receive lifted `Val` arguments
// of that type (a guest that declares another type for the import fails to link); they return
// results of that type and the canonical ABI does the rest. Interface names match by semver compatibility: "pkg/iface@0.2.x" satisfies any import of
// "pkg/iface@0.2.y" (and 1.x.y any 1.z.w; exact versions below 0.1 and pre-releases).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "wasm/instance.h"
#include "wasm/store.h"
#include "wasm/component/val.h"

namespace wasm::component {

enum class ComponentErrorCode {
  InvalidComponent,  // the bytes are not a valid component (the front's error is the cause)
  LinkError,         // an import is missing or does not match what the linker defines
  TypeError,         // a type the component uses cannot be resolved or is not supported
  InstantiationError,  // a core instantiation failed or trapped
  Unsupported,       // a component feature this runtime does not implement
  NotFound,          // an export lookup found nothing
  InvalidArgument,   // a call with values that do not match the function type
  HostTrap,          // a host function ended the guest's call; the sentence is the trap's message
  StreamClosed,      // a host stream takes no more bytes (its request or peer ended)
};
std::string_view debug_name(ComponentErrorCode code) noexcept;
using ComponentError = support::Error<ComponentErrorCode>;

class ComponentInstance;
struct InstanceState;

// What a host function sees of its call.
struct CallContext {
  wasm::HostContext* host = nullptr;  // the core host context (suspension, exit)
  ComponentInstance* instance = nullptr;
  // Ends the guest's run with an exit code (wasi:cli/exit).
  void exit(int code);
  // Parks the guest until the asynchronous work that `start` begins calls its wake-up.
  void suspend_until(std::function<void(std::function<void()> wake)> start);
  InstanceState* state = nullptr;
  // The per-instance state a host interface registered under `key` at instantiation.
  std::shared_ptr<void> host_data(const std::string& key) const;
  bool exited = false;
};

// A host function's answer: its results, or a `HostTrap` error whose sentence becomes the trap's
// message.
using HostResult = std::expected<std::vector<Val>, ComponentError>;
inline std::unexpected<ComponentError> host_trap(std::string message) {
  return std::unexpected(ComponentError(ComponentErrorCode::HostTrap, std::move(message)));
}
using HostFunc = std::function<HostResult(CallContext&, std::span<const Val>)>;

class LinkerInstance {
 public:
  // A function with its full component type, written as text ("func(len: u64) -> list<u8>"):
  // an import whose declared type differs fails pre-instantiation with a link error naming both
  // types, so a host function only ever sees arguments of the type it was written for. Names in
  // the text are this interface's named types and resources (a bare resource name is its `own`),
  // or those taken from another interface with `use`.
  LinkerInstance& func(const std::string& name, std::string_view type, HostFunc fn);
  LinkerInstance& func(const std::string& name, CFuncType type, HostFunc fn);
  // A named type of the interface: "record { seconds: u64, nanoseconds: u32 }",
  // "variant { a(u32), b }", "enum { a, b }", "flags { read, write }" or any type ("list<u8>").
  LinkerInstance& type(const std::string& name, std::string_view definition);
  // Makes named types and resources of another interface usable by name in this one's texts.
  LinkerInstance& use(const LinkerInstance& from, std::initializer_list<std::string_view> names);
  // A host resource type; `dtor` runs when the guest drops an owned handle.
  LinkerInstance& resource(const std::string& name, std::function<void(std::uint32_t rep)> dtor = {});
  // A host resource whose destructor sees the instance (to release per-instance host state).
  LinkerInstance& resource(const std::string& name, std::function<void(CallContext&, std::uint32_t rep)> dtor);
  // A resource defined by this interface or taken with `use`; null when neither.
  const ResourceType* resource_type(const std::string& name) const;
  TypePtr named_type(const std::string& name) const;

  std::map<std::string, std::shared_ptr<const HostFunc>> funcs;
  std::map<std::string, CFuncType> func_types;  // the type of every function in `funcs`
  std::map<std::string, std::shared_ptr<ResourceType>> resources;
  std::map<std::string, std::shared_ptr<ResourceType>> used;  // resources of other interfaces
  std::map<std::string, TypePtr> types;
};

// Structural equality of component types (resources by identity), and readable forms
// ("record { seconds: u64, nanoseconds: u32 }"; long types are cut with "...").
bool same_type(const Type& a, const Type& b);
bool same_func_type(const CFuncType& a, const CFuncType& b);
std::string func_type_name(const CFuncType& t);
std::string_view kind_name(ValKind k);
// Parses a function type text against the names of `scope`; throws std::invalid_argument on a
// malformed text (a fault of the host's code, found by its tests).
CFuncType parse_func_type(std::string_view text, const LinkerInstance& scope);

class Linker {
 public:
  // The definitions of one interface ("wasi:io/streams@0.2.6"); created on first use.
  LinkerInstance& instance(const std::string& name);
  // A top-level function import with its type ("func(x: u32) -> string", no named types).
  void func(const std::string& name, std::string_view type, HostFunc fn);
  // For imports of functions this linker does not define, a host function that traps with
  // "<interface>#<func> is not implemented" (lets components with unused imports run).
  void trap_unknown_imports(bool on) { trap_unknown_ = on; }

  // The definition matching an import name by semver compatibility, or null.
  const LinkerInstance* find_instance(std::string_view import_name) const;

  std::map<std::string, LinkerInstance> instances;
  std::map<std::string, std::shared_ptr<const HostFunc>> funcs;
  std::map<std::string, CFuncType> func_types;
  bool trap_unknown_ = false;
};

// Semver compatibility of two interface names "ns:pkg/iface@version": the same name, and
// versions that agree on the first non-zero component (major; minor when major is 0; patch
// when both are 0). Unversioned names match only unversioned names.
bool names_compatible(std::string_view a, std::string_view b);

struct Func;  // an exported or imported component function (opaque)

enum class Outcome : std::uint8_t { Value, Trap, OutOfFuel, Interrupted, Exit };

struct CallOutcome {
  Outcome kind = Outcome::Value;
  std::vector<Val> values;
  wasm::Trap trap;  // Trap (also the message for OutOfFuel / Interrupted)
  int exit_code = 0;
  bool ok() const noexcept { return kind == Outcome::Value; }
};

struct PreData;
class PendingCall;

// A component checked against a linker: imports resolved, core modules compiled. Immutable and
// shareable; `instantiate` may run on any thread for any number of stores.
class InstancePre {
 public:
  static std::expected<std::shared_ptr<const InstancePre>, ComponentError> create(const Linker& linker,
                                                                                 std::span<const std::uint8_t> bytes);
  // `host_data` is the per-instance state of host interfaces (WASI contexts), by interface key.
  using HostData = std::map<std::string, std::shared_ptr<void>>;
  std::expected<std::unique_ptr<ComponentInstance>, ComponentError> instantiate(wasm::Store& store,
                                                                               HostData host_data = {}) const;
  // The names of the component's top-level exports.
  std::vector<std::string> export_names() const;
  // Whether the component exports `func` of an interface compatible with `iface`.
  bool has_export(std::string_view iface, std::string_view func) const;
  // Whether instantiating runs guest code: a core module of the component (or of one nested in
  // it) has a start function. Without one an instantiation only lays out memory and tables.
  bool runs_start_functions() const;

  std::shared_ptr<const PreData> data;
};

class ComponentInstance {
 public:
  ~ComponentInstance();
  // The function `name` exported by the instance exported as (a name compatible with) `iface`;
  // an empty `iface` looks up a top-level function export.
  const Func* export_func(std::string_view iface, std::string_view name) const;
  std::optional<CFuncType> func_type(const Func& f) const;
  // Calls an exported function synchronously (host suspensions are waited for on this thread).
  CallOutcome call(const Func& f, std::span<const Val> args);
  // Starts a call of an exported function that a host function may park without holding a
  // thread (see `PendingCall`). Nothing runs before the first `resume()`.
  std::expected<std::unique_ptr<PendingCall>, ComponentError> start_call(const Func& f, std::vector<Val> args);

  wasm::Store& store();
  std::unique_ptr<InstanceState> state;
};

// A call of a component export in progress. The whole call (lowering the arguments through the
// guest's `realloc`, the guest function, lifting the results and `post-return`) runs on one
// execution and fiber, so a host function that parks the guest (`CallContext::suspend_until`)
// parks all of it and the thread that resumed it is free again:
//
//   auto call = instance->start_call(*func, args).value();
//   call->set_waker([&] { post_to_pool([&] { if (call->resume()) done(call->outcome()); }); });
//   if (call->resume()) done(call->outcome());
//
// The instance and its store must outlive the call; destroying a parked call unwinds the guest.
class PendingCall {
 public:
  PendingCall();
  ~PendingCall();
  // Runs until the call ends or parks; true when it has ended. Never concurrently.
  bool resume();
  // Who resumes the call after it parked: called once per wake-up, from any thread. Without a
  // waker, `wait()` blocks until the wake-up.
  void set_waker(std::function<void()> waker);
  void wait();
  // The outcome, once `resume()` answered true.
  const CallOutcome& outcome() const noexcept;
  CallOutcome take_outcome() noexcept;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace wasm::component
