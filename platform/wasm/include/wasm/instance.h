// Compiled modules, instances and calls.
//
//   auto module = wasm::compile_module(bytes);            // decode + validate, once
//   wasm::Store store;                                    // one per execution
//   auto inst = wasm::instantiate(store, **module, imports);
//   auto result = wasm::call(store, (*inst)->export_func("run"), args);
//   switch (result.kind) { case wasm::OutcomeKind::Value: ... }
//
// A `CompiledModule` is immutable and shared: any number of stores on any threads instantiate
// it at the same time; instantiation never re-validates or re-translates.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wasm/exec_error.h"
#include "wasm/features.h"
#include "wasm/runtime.h"
#include "wasm/trap.h"
#include "wasm/value.h"

namespace wasm {

class Fiber;
class Store;
namespace exec {
struct CompiledModule;
struct ExecState;
}  // namespace exec

using CompiledModulePtr = std::shared_ptr<const exec::CompiledModule>;

// Translation effort: `None` runs the interpreter only; `Speed` and `SpeedAndSize` (the
// runtime's setting) also compile functions to machine code where the native tier exists
// (x86-64), which runs the same translated form with the same bounds and outcomes.
enum class OptLevel : std::uint8_t { None, Speed, SpeedAndSize };

// Whether this build has the native tier (x86-64 builds do; elsewhere every level interprets).
bool native_tier_available() noexcept;

// Decodes and validates (the front's validator) a module; each function is translated on its
// first call. Invalid input is refused with InvalidModule carrying the front's error as its cause.
std::expected<CompiledModulePtr, ExecError> compile_module(std::span<const std::uint8_t> bytes,
                                                           OptLevel opt = OptLevel::SpeedAndSize);
// Whether instantiating the module runs guest code (it has a start function).
bool has_start_function(const exec::CompiledModule& module) noexcept;
// How many functions of a compiled module run as machine code (0 when interpreted only): those
// that have it and those the native tier will take on their first call.
std::size_t native_function_count(const exec::CompiledModule& module) noexcept;
// How many have machine code now: the native tier generates a function's code on its first call.
std::size_t compiled_function_count(const exec::CompiledModule& module) noexcept;
// How many defined functions have their interpreter code now: each is translated on its first
// call (by the interpreter or the native tier), never at load.
std::size_t translated_function_count(const exec::CompiledModule& module) noexcept;

namespace exec {
// When the optimising tier (values in registers across operations) replaces a function's
// template code. `TierUp`, the default: once the template code's counters (function entries and
// loop heads) find the function hot, on the thread that found it; its entry-table slot and
// `native` then point to the new code, which later calls enter (a run already in the template
// code finishes there). `Always`: on every function's first call, for each function the tier
// takes (the others get template code), so that tests run every function through it. `Off`:
// template code only. Process-wide, read when a function's code is generated; returns the
// previous setting.
enum class OptimisingTier : std::uint8_t { TierUp, Always, Off };
OptimisingTier set_optimising_tier(OptimisingTier mode) noexcept;
OptimisingTier optimising_tier() noexcept;
// While on, each function's machine code is listed in /tmp/perf-<pid>.map as it is published
// (start, size, "wasm:<function> template|optimised"), so that `perf report` names the
// generated code. Off by default; bench_engine --profile turns it on. Returns the previous setting.
bool set_perf_map(bool on) noexcept;
// How many of `m`'s functions run optimised code (either variant).
std::size_t optimised_function_count(const CompiledModule& m) noexcept;
}  // namespace exec

// The proposals the engine runs: the front's defaults plus 64-bit memories, typed function
// references and GC; relaxed SIMD off (not executed).
const Features& engine_features();

enum class ExternKindTag : std::uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3, Tag = 4 };

struct Extern {
  ExternKindTag kind = ExternKindTag::Func;
  void* object = nullptr;  // FuncInst*, TableInst*, MemoryInst*, GlobalInst*, TagInst*

  static Extern func(FuncInst* f) { return {ExternKindTag::Func, f}; }
  static Extern table(TableInst* t) { return {ExternKindTag::Table, t}; }
  static Extern memory(MemoryInst* m) { return {ExternKindTag::Memory, m}; }
  static Extern global(GlobalInst* g) { return {ExternKindTag::Global, g}; }
  static Extern tag(TagInst* t) { return {ExternKindTag::Tag, t}; }
};

struct ImportInfo {
  std::string module;
  std::string name;
  ExternKindTag kind;
  const FuncSig* func_sig = nullptr;  // functions only
};
// The imports of a compiled module, in order.
std::vector<ImportInfo> module_imports(const exec::CompiledModule& module);

struct ExportInfo {
  std::string name;
  ExternKindTag kind;
  std::uint32_t index = 0;  // in the index space of its kind (a function export: the function's)
};
std::vector<ExportInfo> module_exports(const exec::CompiledModule& module);

class Instance {
 public:
  CompiledModulePtr module;
  const FuncSig* const* types = nullptr;  // the module's signatures by type index
  // The function index space: the imported functions here, then the defined ones, which are the
  // module's shared function instances (`FuncInst::shared`: the same for every instance) until
  // one is given out as a value and gets a function instance of this instance's own (`function`).
  std::vector<FuncInst*> funcs;
  FuncInst* const* shared_funcs = nullptr;
  std::uint32_t imported_funcs = 0;                     // funcs.size(), for calls
  const exec::CompiledFunction* defined_code = nullptr;  // the defined functions' code, in order
  std::unordered_map<std::uint32_t, FuncInst> own_funcs;  // by function index
  // The module's place of each defined function among its exported ones (from 1; 0: none), and
  // this instance's own function instances of those (made with the first one asked for).
  const std::uint32_t* export_slots = nullptr;
  std::uint32_t exported_functions = 0;
  std::unique_ptr<FuncInst[]> own_exported;
  std::vector<TableInst*> tables;
  std::vector<MemoryInst*> memories;
  std::vector<GlobalInst*> globals;
  std::vector<TagInst*> tags;
  std::vector<std::vector<void*>> elem_segments;             // emptied by elem.drop
  // By index, emptied by data.drop: this instance's own list, or, when memory 0 came from its
  // image and the module has no passive segments, the module's list of empty ones (data.drop
  // writes only segments that are not empty).
  std::span<std::span<const std::uint8_t>> data_segments;
  std::vector<std::span<const std::uint8_t>> own_data_segments;
  // Read directly by native code (set once instantiation has created them): memory 0 and the
  // globals.
  MemoryInst* memory0 = nullptr;
  GlobalInst* const* global_table = nullptr;
  // Memory 0 is not in a guarded slot though the module's others are (no address space was left
  // for one): this instance's functions run the native tier's variant that checks each access.
  bool checked_memory0 = false;

  // Exports by name (nullopt when absent).
  std::optional<Extern> export_named(std::string_view name) const;
  // The export at `position` in the module's export list (nullopt past its end): callers that
  // resolved a name once look it up by position afterwards.
  std::optional<Extern> export_at(std::size_t position) const;
  FuncInst* export_func(std::string_view name) const;
  MemoryInst* export_memory(std::string_view name) const;
  GlobalInst* export_global(std::string_view name) const;
  // Function `index` as a value (a reference, an export, a callee of the host): this instance's
  // own function instance, made on first use, so the same function is the same reference
  // however it is reached. Const: a cache; the index space does not change.
  FuncInst* function(std::uint32_t index) const;
  // Function `index` as this instance's code calls it: an import, or the module's shared
  // function instance of a defined function.
  FuncInst* callee(std::uint32_t index) const noexcept {
    return index < funcs.size() ? funcs[index] : shared_funcs[index - funcs.size()];
  }
  // A table element as a value: a shared function instance becomes this instance's own.
  void* element_value(void* e) const {
    auto* f = static_cast<FuncInst*>(e);
    return f != nullptr && f->shared() ? function(f->index) : e;
  }
  // The name of a function from the name section, if the module has one.
  std::string function_name(std::uint32_t index) const;
};

// Instantiates with imports given in the module's import order. Link errors ("incompatible
// import type", "unknown import") come back as LinkError; a trap while initialising (segments
// out of bounds, a trapping start function) as InstantiationTrap with the trap message.
std::expected<Instance*, ExecError> instantiate(Store& store, const CompiledModulePtr& module,
                                                std::span<const Extern> imports);

struct CallResult {
  OutcomeKind kind = OutcomeKind::Value;
  std::vector<Value> values;  // kind == Value
  Trap trap;                  // kind == Trap (also the message for OutOfFuel / Interrupted)
  int exit_code = 0;          // kind == Exit

  bool ok() const noexcept { return kind == OutcomeKind::Value; }
};

// A guest call that may suspend: created, then resumed until `resume()` answers true. The call
// runs on its own fiber, so a host function (or the fuel yield) may suspend it and any thread
// may resume it later. One execution per store at a time.
class Execution {
 public:
  static std::expected<std::unique_ptr<Execution>, ExecError> start(Store& store, const FuncInst* func,
                                                                     std::span<const Value> args);
  // An execution whose body is host code of its own: instantiation, say, whose start functions
  // are guest calls (`wasm::call`) made on this execution's fiber. Such a call parks the whole
  // execution wherever the guest parks (its time slice's yield included), so a start function
  // that runs long gives its worker back like any call does. A trap the body returns ends the
  // execution as one.
  static std::expected<std::unique_ptr<Execution>, ExecError> start_host(
      Store& store, std::function<std::optional<Trap>(HostContext&)> body);
  // Destroying a parked execution unwinds the guest's frames on its fiber (destructors of the
  // host functions' locals run) and gives the store back.
  ~Execution();
  // Runs until the guest finishes or suspends; true when finished. Never concurrently.
  bool resume();
  bool finished() const noexcept;
  const CallResult& result() const noexcept { return result_; }

  // Who resumes a suspended execution: `wake()` calls the waker (typically it posts `resume()`
  // to a worker pool). Without a waker, `wake()` releases a thread blocked in `wait()`.
  void set_waker(std::function<void()> waker) { waker_ = std::move(waker); }
  void wake();
  // Blocks until `wake()` (used by the synchronous `call`). An interrupt of the store while the
  // guest is parked ends the wait too: the guest is cancelled (its frames unwound as by the
  // destructor) and the execution finishes as Interrupted. Nothing else would end a guest parked
  // on work that never answers, or answers long after the caller gave up.
  void wait();

  // Inside the guest (a host function or the fuel yield callback): park the guest; `start` runs
  // once it is parked and gets the wake-up to call, from any thread, when the guest may go on.
  // The wake-up works once: called again, after the guest went on, or once the execution is
  // gone (cancelled while parked), it does nothing.
  void suspend_until(std::function<void(std::function<void()> wake)> start);
  // Park the guest and ask to be resumed at once (lets the scheduler run others).
  void yield();
  // When the current `resume()` began running the guest: a host's yield callback measures the
  // guest's time slice from it.
  std::chrono::steady_clock::time_point slice_start() const noexcept { return slice_start_; }

 private:
  Execution() = default;
  void body();
  friend CallResult call(Store& store, const FuncInst* func, std::span<const Value> args);
  // Runs `inner`, an execution started on this one's fiber, to its end: each time it parks, this
  // execution parks until `inner` is woken.
  CallResult run_nested(Execution& inner);
  // Unwinds a guest parked on its fiber; nothing for one not started or finished.
  void cancel_parked();
  struct WakeLink;
  Store* store_ = nullptr;
  const FuncInst* func_ = nullptr;
  std::vector<Value> args_;
  CallResult result_;
  std::unique_ptr<Fiber> fiber_;
  std::function<void()> on_parked_;
  std::function<void()> waker_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool cancelled_ = false;  // destroyed while parked: the guest's frames are being unwound
  std::chrono::steady_clock::time_point slice_start_{};
};

// A synchronous call: runs the execution to its end on the calling thread (suspensions are
// resumed at once). Argument count/types must match the function's signature. Made from host code
// running on the fiber of an execution of the same store (an execution's own host body, see
// `Execution::start_host`), its suspensions park that execution instead, and its resumer resumes
// the call.
CallResult call(Store& store, const FuncInst* func, std::span<const Value> args);

// What a host function sees of its caller.
struct HostContext {
  Store& store;
  Instance* caller = nullptr;  // the calling instance (its memory 0 serves WASI)
  exec::ExecState* state = nullptr;
  Execution* execution = nullptr;  // the running execution (for suspension)

  MemoryInst* memory() const { return caller && !caller->memories.empty() ? caller->memories[0] : nullptr; }
  // First free slot of the value stack above the host function's own slots: where a re-entrant
  // call puts its frame.
  std::uint64_t* stack_top = nullptr;
  // Ends the guest with an exit code (WASI proc_exit); the host function should then return.
  void exit(int code);
  // Ends the guest with `kind` once the host function returns, whatever it returns: OutOfFuel
  // and Interrupted report what a guest call made from the host ran into; Trap ends with a host
  // trap carrying `message`; Exit ends with code 0 (use `exit` for another code). Value does
  // nothing.
  void end(OutcomeKind kind, std::string message = {});
  // Ends the guest with the outcome of a failed re-entrant call (its kind, trap and exit code).
  void end(const CallResult& failed);
  // Calls a guest (or host) function of the same store re-entrantly: on the running execution's
  // own fiber, native stack and value stack, just above the calling host function's slots. No
  // fiber and no stack are created, fuel is drawn from the same account, the call depth and
  // native stack bounds apply, and the callee may suspend (the whole execution parks). The
  // result is only returned: a trap, running out of fuel or an interruption in the callee does
  // not end the caller unless the host function passes it on (`end`, or returning a trap).
  // Outside an execution (no running state) it falls back to `wasm::call`.
  CallResult call(const FuncInst* func, std::span<const Value> args);
  // Parks the guest until the async operation that `start` begins calls its wake-up.
  void suspend_until(std::function<void(std::function<void()> wake)> start);
};

// What a reference value is, for hosts that look into values (test harnesses, printers). An
// anyref is an i31, a struct, an array or a host value made internal (`host` gives it back);
// an externref is a host value (`host`) unless the guest made one of its own references
// external, which the host cannot tell from the value alone.
enum class RefKind : std::uint8_t { Null, Func, Extern, Exn, I31, Struct, Array, Host };
struct RefInfo {
  RefKind kind = RefKind::Null;
  std::int32_t i31 = 0;    // RefKind::I31: the signed value
  std::uint64_t host = 0;  // RefKind::Host and Extern: the host's value
};
RefInfo inspect_ref(const Value& v);

// Wraps a host function as a FuncInst of `store`.
FuncInst* new_host_func(Store& store, const FuncSig* sig, HostFn fn);
// The same over a host function the caller already holds: one function may serve many function
// instances (of many stores), and one the caller keeps elsewhere costs no allocation here.
FuncInst* new_host_func(Store& store, const FuncSig* sig, std::shared_ptr<const HostFn> fn);

}  // namespace wasm
