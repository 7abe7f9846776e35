// The native tier for x86-64: each function's translated cells (three-address code over frame
// slots, see interp.cpp) become machine code, one short template per operation, so the dispatch
// disappears while the semantics, fuel regions, check points and trap sites stay those of the
// cells. Operations without a template run through the interpreter one at a time (a one-operation
// function holding a copy of their cells); a function whose loops would need those, or that
// handles exceptions, stays interpreted as a whole. Code is generated per function on its first
// call; direct calls go through the module's entry table, whose slots hold a callee's body or a
// stub that enters it through the interpreter's `run`. See the README for the design.
#include "jit.h"

#include <cstddef>

#include "codegen_queue.h"
#include "interp.h"
#include "jit_x64_faults.h"
#include "wasm/instance.h"
#include "wasm/store.h"

#if defined(KELV_WASM_JIT) && defined(__x86_64__)
#define KELV_JIT_ON 1
#else
#define KELV_JIT_ON 0
#endif

#if KELV_JIT_ON
#include <sys/mman.h>
#include <unistd.h>

#include <asmjit/x86.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#endif

namespace wasm {

bool native_tier_available() noexcept { return KELV_JIT_ON != 0; }

}  // namespace wasm

namespace wasm::exec {

#if !KELV_JIT_ON

void compile_native(CompiledModule&) {}
NativeFn compile_on_call(const CompiledFunction&, const CompiledModulePtr&, const ExecState&, bool) noexcept {
  return nullptr;
}
void generate_queued(const CompiledModule&, const CompiledFunction&, bool) noexcept {}
void prepare_generation() noexcept {}
OptimisingTier set_optimising_tier(OptimisingTier) noexcept { return OptimisingTier::Off; }
bool set_perf_map(bool) noexcept { return false; }
OptimisingTier optimising_tier() noexcept { return OptimisingTier::Off; }
std::size_t optimised_function_count(const CompiledModule&) noexcept { return 0; }

#else

namespace {

using namespace asmjit;
using x86::Gp;
using x86::Mem;

// ---- what native code reads directly ----
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr int kOffBudget = static_cast<int>(offsetof(ExecState, budget));
constexpr int kOffBudgetStart = static_cast<int>(offsetof(ExecState, budget_start));
constexpr int kOffWithheld = static_cast<int>(offsetof(ExecState, withheld));
constexpr int kOffDepth = static_cast<int>(offsetof(ExecState, depth));
constexpr int kOffMaxDepth = static_cast<int>(offsetof(ExecState, max_depth));
constexpr int kOffNativeLimit = static_cast<int>(offsetof(ExecState, native_limit));
constexpr int kOffCallLimit = static_cast<int>(offsetof(ExecState, call_limit));
constexpr int kOffDepthOrigin = static_cast<int>(offsetof(ExecState, depth_origin));
constexpr int kOffStackEnd = static_cast<int>(offsetof(ExecState, stack_end));
constexpr int kOffInterrupt = static_cast<int>(offsetof(ExecState, interrupt_flag));
constexpr int kOffMemory0 = static_cast<int>(offsetof(Instance, memory0));
constexpr int kOffGlobals = static_cast<int>(offsetof(Instance, global_table));
constexpr int kOffGlobalHigh = static_cast<int>(offsetof(GlobalInst, high));
constexpr int kOffMemBase = static_cast<int>(offsetof(MemoryInst, base));
constexpr int kOffMemSize = static_cast<int>(offsetof(MemoryInst, size));
constexpr int kOffGlobalBits = static_cast<int>(offsetof(GlobalInst, bits));
constexpr int kOffTables = static_cast<int>(offsetof(Instance, tables));
constexpr int kOffElements = static_cast<int>(offsetof(TableInst, elements));
constexpr int kOffFuncSig = static_cast<int>(offsetof(FuncInst, sig));
constexpr int kOffFuncInstance = static_cast<int>(offsetof(FuncInst, instance));
constexpr int kOffFuncCode = static_cast<int>(offsetof(FuncInst, code));
constexpr int kOffFuncIndex = static_cast<int>(offsetof(FuncInst, index));
#pragma GCC diagnostic pop
static_assert(sizeof(FuncInst::index) == 4);
static_assert(sizeof(std::atomic<bool>) == 1);

// ---- the C++ side, called from native code ----
// Every helper that can run host code catches what it throws: native frames have no unwind
// information, so the exception waits in the state until the native code has returned.
void stash(ExecState* ex) {
  ex->pending = std::current_exception();
  // Not a trap: no frame is recorded while the native frames return.
  ex->outcome = OutcomeKind::Interrupted;
}

// Machine code does not read the interrupt flag at its check points: its countdown runs out at
// least every kPollUnits units, and at the next fuel region when the flag was found set where
// C++ returned to it; the slow path then does what a check point does. The part held back
// moves between `budget` and `budget_start` together, so the units used stay exact.
constexpr std::int64_t kPollUnits = std::int64_t{1} << 16;

// Where C++ returns to machine code: holds back all of the countdown beyond the next poll.
void poll(ExecState* ex) noexcept {
  const bool interrupted = ex->interrupt_flag != nullptr && ex->interrupt_flag->load(std::memory_order_relaxed);
  const std::int64_t target = interrupted ? -1 : kPollUnits;
  const std::int64_t held = ex->budget > target ? ex->budget - target : 0;
  ex->withheld = held;
  ex->budget -= held;
  ex->budget_start -= held;
}

// Where machine code calls C++: the countdown as it is.
void unpoll(ExecState* ex) noexcept {
  ex->budget += ex->withheld;
  ex->budget_start += ex->withheld;
  ex->withheld = 0;
}

// The slow path of a fuel region: the countdown ran out or a poll is due. What follows is what
// the interpreter does there: a region settles when the countdown ran out, a check point also
// when an interrupt is pending; otherwise the code goes on.
bool h_refuel(ExecState* ex, std::uint32_t check_point) noexcept {
  unpoll(ex);
  if (ex->budget < 0 ||
      (check_point != 0 && ex->interrupt_flag != nullptr && ex->interrupt_flag->load(std::memory_order_relaxed))) {
    try {
      if (!refuel(*ex)) return false;
    } catch (...) {
      stash(ex);
      return false;
    }
  }
  poll(ex);
  return true;
}

void h_stop(ExecState* ex, Instance* inst, const CompiledFunction* fn, std::uint32_t cell) noexcept {
  if (ex->outcome == OutcomeKind::Trap && !ex->throwing && !ex->pending && ex->trace.size() < 64) {
    ex->trace.push_back({inst, fn->index, fn->module_offset(cell)});
  }
}

void h_trap(ExecState* ex, Instance* inst, const CompiledFunction* fn, std::uint32_t cell, std::uint32_t kind) noexcept {
  ex->fail(static_cast<TrapKind>(kind));
  h_stop(ex, inst, fn, cell);
}

// Runs one operation through the interpreter (`one` holds its cells and a `ret`); a trap records
// the frame itself, with the operation's module offset.
bool h_interp(ExecState* ex, Instance* inst, const CompiledFunction* one, std::uint64_t* fp) noexcept {
  unpoll(ex);
  bool ok = false;
  try {
    ok = run(*ex, inst, one, fp);
  } catch (...) {
    stash(ex);
  }
  poll(ex);
  return ok;
}

// memory.copy and memory.fill, checked and done as the interpreter does them, the operands in
// the frame at `s` (destination, source or value, length): false when a range is out of bounds,
// before anything is written. Called directly: a whole interpreter run for one operation cost
// sort+hash 6-7% of its time.
bool h_memory_copy(Instance* inst, const std::uint64_t* s, std::uint64_t memories) noexcept {
  MemoryInst* const dm = inst->memories[static_cast<std::uint32_t>(memories)];
  MemoryInst* const sm = inst->memories[memories >> 32];
  const std::uint64_t dst = dm->is64 ? s[0] : static_cast<std::uint32_t>(s[0]);
  const std::uint64_t src = sm->is64 ? s[1] : static_cast<std::uint32_t>(s[1]);
  const std::uint64_t n = (dm->is64 && sm->is64) ? s[2] : static_cast<std::uint32_t>(s[2]);
  if (src > sm->size || n > sm->size - src || dst > dm->size || n > dm->size - dst) return false;
  if (n != 0) std::memmove(dm->base + dst, sm->base + src, n);
  return true;
}

bool h_memory_fill(Instance* inst, const std::uint64_t* s, std::uint64_t memory) noexcept {
  MemoryInst* const m = inst->memories[memory];
  const std::uint64_t dst = m->is64 ? s[0] : static_cast<std::uint32_t>(s[0]);
  const std::uint64_t n = m->is64 ? s[2] : static_cast<std::uint32_t>(s[2]);
  if (dst > m->size || n > m->size - dst) return false;
  if (n != 0) std::memset(m->base + dst, static_cast<int>(static_cast<std::uint32_t>(s[1]) & 0xff), n);
  return true;
}

// `call_indirect` (the interpreter's checks and call): false with the trap set, or when the
// callee stopped; the caller records its frame either way.
bool call_indirect_checked(ExecState* ex, Instance* inst, std::uint64_t table_type, std::uint64_t* callee) noexcept {
  try {
    TableInst* const t = inst->tables[static_cast<std::uint32_t>(table_type)];
    const FuncSig* const sig = inst->types[static_cast<std::uint32_t>(table_type >> 32)];
    const std::uint64_t i = callee[sig->param_slots];
    if (i >= t->elements.size()) return ex->fail(TrapKind::UndefinedElement);
    const auto* f = static_cast<const FuncInst*>(t->elements[i]);
    if (f == nullptr) return ex->fail(TrapKind::UninitializedElement);
    if (f->sig != sig && !is_subtype(f->sig, sig)) return ex->fail(TrapKind::IndirectCallTypeMismatch);
    return invoke(*ex, f, callee, inst);
  } catch (...) {
    stash(ex);
    return false;
  }
}

// `call_ref`, the same way.
bool call_ref_checked(ExecState* ex, Instance* inst, std::uint64_t type, std::uint64_t* callee) noexcept {
  try {
    const FuncSig* const sig = inst->types[type];
    const auto* f = reinterpret_cast<const FuncInst*>(static_cast<std::uintptr_t>(callee[sig->param_slots]));
    if (f == nullptr) return ex->fail(TrapKind::NullFunctionReference);
    return invoke(*ex, f, callee, inst);
  } catch (...) {
    stash(ex);
    return false;
  }
}

bool h_call_indirect(ExecState* ex, Instance* inst, std::uint64_t table_type, std::uint64_t* callee) noexcept {
  unpoll(ex);
  const bool ok = call_indirect_checked(ex, inst, table_type, callee);
  poll(ex);
  return ok;
}

bool h_call_ref(ExecState* ex, Instance* inst, std::uint64_t type, std::uint64_t* callee) noexcept {
  unpoll(ex);
  const bool ok = call_ref_checked(ex, inst, type, callee);
  poll(ex);
  return ok;
}

// Machine code reads a table's elements and the instance's tables straight from their vectors:
// the first word of a vector is its first element, the second its end. Checked once on the
// running library; where it does not hold, call_indirect always goes through the helper.
bool vector_words_known() {
  static const bool known = [] {
    std::vector<void*> v(3);
    std::uintptr_t words[2];
    static_assert(sizeof(v) >= sizeof(words));
    std::memcpy(words, static_cast<const void*>(&v), sizeof(words));
    return words[0] == reinterpret_cast<std::uintptr_t>(v.data()) &&
           words[1] == reinterpret_cast<std::uintptr_t>(v.data() + v.size());
  }();
  return known;
}

// The instruction-set extensions some templates need, read once (modules compile on many
// threads at once).
struct CpuFeatureSet {
  bool lzcnt, bmi, popcnt, sse41;
};
const CpuFeatureSet& cpu_features() {
  static const CpuFeatureSet features = [] {
    const CpuInfo& cpu = CpuInfo::host();
    return CpuFeatureSet{cpu.hasFeature(CpuFeatures::X86::kLZCNT), cpu.hasFeature(CpuFeatures::X86::kBMI),
                         cpu.hasFeature(CpuFeatures::X86::kPOPCNT), cpu.hasFeature(CpuFeatures::X86::kSSE4_1)};
  }();
  return features;
}

// Hands a hot function to the optimising tier (defined with the code generation below).
void h_tier_up(ExecState* ex, Instance* inst, const CompiledFunction* fn, std::uint32_t checked) noexcept;

// ---- the operations ----
char op_family(Op o) {
  static const char* const families = [] {
    static char f[static_cast<std::size_t>(Op::count_)];
    std::size_t i = 0;
#define WASM_JIT_FAMILY(name, family, opcode) f[i++] = #family[0];
#include "ops.def"
    WASM_EXEC_OPS(WASM_JIT_FAMILY)
#undef WASM_JIT_FAMILY
    return f;
  }();
  return families[static_cast<std::size_t>(o)];
}

const std::unordered_map<const void*, Op>& label_ops() {
  static const std::unordered_map<const void*, Op> map = [] {
    std::unordered_map<const void*, Op> m;
    const void* const* labels = op_labels();
    for (std::size_t i = 0; i < static_cast<std::size_t>(Op::count_); ++i) m.emplace(labels[i], static_cast<Op>(i));
    return m;
  }();
  return map;
}

constexpr int kM0First = static_cast<int>(Op::i32_load_m0);
constexpr int kM0Last = static_cast<int>(Op::i64_store32_m0x);
bool is_m0(Op o) { return static_cast<int>(o) >= kM0First && static_cast<int>(o) <= kM0Last; }

// Cells taken by the operation at `pc`; 0 when unknown.
std::size_t op_length(Op o, const Cell* pc, std::size_t left) {
  switch (op_family(o)) {
    case 'U': return 2;
    case 'B': return 3;
    case 'L':
    case 'S': return 4;
    default: break;
  }
  if (is_m0(o)) return (static_cast<int>(o) - kM0First) % 3 == 2 ? 4 : 3;
  switch (o) {
    case Op::entry:
    case Op::entry_m0: return left >= 5 && pc[4].u < left ? 5 + pc[4].u : 0;
    case Op::br_table: return left >= 3 && pc[2].u < left ? 4 + pc[2].u : 0;
    case Op::unreachable:
    case Op::ret: return 1;
    case Op::fuel: case Op::loop_fuel: case Op::br: case Op::mov: case Op::mov2: case Op::global_get:
    case Op::global_set: case Op::global_get2: case Op::global_set2: case Op::memory_size: case Op::memory_grow:
    case Op::data_drop: case Op::memory_fill: case Op::table_get: case Op::table_set: case Op::table_size:
    case Op::table_grow: case Op::table_fill: case Op::elem_drop: case Op::ref_null: case Op::ref_is_null:
    case Op::ref_func: case Op::ref_as_non_null: case Op::trap_host: case Op::throw_: case Op::throw_ref:
      return 2;
    case Op::i32_add_ri_brnz: case Op::i32_add_ri_brz: case Op::i32_and_ri_brnz: case Op::i32_and_ri_brz:
    case Op::const128:
      return 4;
    case Op::simd: return 6;
    case Op::gc: case Op::br_on_cast: case Op::br_on_cast_fail: return 5;
    default: return 3;  // the remaining operations of the control family all take three cells
  }
}

enum class Kind : std::uint8_t {
  Native,       // a machine-code template
  Heavy,        // through the interpreter; costly anyway (calls, bulk memory, table changes)
  Light,        // through the interpreter; worth a template (the function stays interpreted
                // when one sits in a loop)
  Tail,         // tail calls: through the interpreter, then the function returns
  Unsupported,  // the function stays interpreted
};

Kind op_kind(Op o) {
  if (is_m0(o)) return Kind::Native;
  const char fam = op_family(o);
  if (fam == 'L' || fam == 'S') return Kind::Light;  // memory64 or memories other than 0
  switch (o) {
    // integer arithmetic
    case Op::i32_eqz: case Op::i32_eq: case Op::i32_ne: case Op::i32_lt_s: case Op::i32_lt_u: case Op::i32_gt_s:
    case Op::i32_gt_u: case Op::i32_le_s: case Op::i32_le_u: case Op::i32_ge_s: case Op::i32_ge_u:
    case Op::i64_eqz: case Op::i64_eq: case Op::i64_ne: case Op::i64_lt_s: case Op::i64_lt_u: case Op::i64_gt_s:
    case Op::i64_gt_u: case Op::i64_le_s: case Op::i64_le_u: case Op::i64_ge_s: case Op::i64_ge_u:
    case Op::i32_add: case Op::i32_sub: case Op::i32_mul: case Op::i32_div_s: case Op::i32_div_u: case Op::i32_rem_s:
    case Op::i32_rem_u: case Op::i32_and: case Op::i32_or: case Op::i32_xor: case Op::i32_shl: case Op::i32_shr_s:
    case Op::i32_shr_u: case Op::i32_rotl: case Op::i32_rotr:
    case Op::i64_add: case Op::i64_sub: case Op::i64_mul: case Op::i64_div_s: case Op::i64_div_u: case Op::i64_rem_s:
    case Op::i64_rem_u: case Op::i64_and: case Op::i64_or: case Op::i64_xor: case Op::i64_shl: case Op::i64_shr_s:
    case Op::i64_shr_u: case Op::i64_rotl: case Op::i64_rotr:
    case Op::i32_clz: case Op::i32_ctz: case Op::i32_popcnt: case Op::i64_clz: case Op::i64_ctz: case Op::i64_popcnt:
    case Op::i32_wrap_i64: case Op::i64_extend_i32_s: case Op::i64_extend_i32_u: case Op::i32_extend8_s:
    case Op::i32_extend16_s: case Op::i64_extend8_s: case Op::i64_extend16_s: case Op::i64_extend32_s:
    case Op::i32_reinterpret_f32: case Op::i64_reinterpret_f64: case Op::f32_reinterpret_i32:
    case Op::f64_reinterpret_i64: case Op::f32_abs: case Op::f32_neg: case Op::f64_abs: case Op::f64_neg:
    case Op::f32_copysign: case Op::f64_copysign:
    case Op::i32_add3: case Op::i32_add_ri_brnz: case Op::i32_add_ri_brz: case Op::i32_and_ri_brnz:
    case Op::i32_and_ri_brz:
    case Op::i32_add_ri: case Op::i32_mul_ri: case Op::i32_and_ri: case Op::i32_or_ri: case Op::i32_xor_ri:
    case Op::i32_shl_ri: case Op::i32_shr_s_ri: case Op::i32_shr_u_ri: case Op::i32_eq_ri: case Op::i32_ne_ri:
    case Op::i32_lt_s_ri: case Op::i32_lt_u_ri: case Op::i32_gt_s_ri: case Op::i32_gt_u_ri: case Op::i32_le_s_ri:
    case Op::i32_le_u_ri: case Op::i32_ge_s_ri: case Op::i32_ge_u_ri:
    case Op::i64_add_ri: case Op::i64_mul_ri: case Op::i64_and_ri: case Op::i64_or_ri: case Op::i64_xor_ri:
    case Op::i64_shl_ri: case Op::i64_shr_s_ri: case Op::i64_shr_u_ri:
    // control
    case Op::entry: case Op::entry_m0: case Op::fuel: case Op::loop_fuel: case Op::unreachable: case Op::trap_host:
    case Op::br: case Op::br_if: case Op::br_unless: case Op::br_table: case Op::ret:
    case Op::brt_i32_eqz: case Op::brf_i32_eqz: case Op::brt_i32_eq: case Op::brf_i32_eq: case Op::brt_i32_ne:
    case Op::brf_i32_ne: case Op::brt_i32_lt_s: case Op::brf_i32_lt_s: case Op::brt_i32_lt_u: case Op::brf_i32_lt_u:
    case Op::brt_i32_gt_s: case Op::brf_i32_gt_s: case Op::brt_i32_gt_u: case Op::brf_i32_gt_u:
    case Op::brt_i32_le_s: case Op::brf_i32_le_s: case Op::brt_i32_le_u: case Op::brf_i32_le_u:
    case Op::brt_i32_ge_s: case Op::brf_i32_ge_s: case Op::brt_i32_ge_u: case Op::brf_i32_ge_u:
    case Op::brt_i32_eq_ri: case Op::brf_i32_eq_ri: case Op::brt_i32_ne_ri: case Op::brf_i32_ne_ri:
    case Op::brt_i32_lt_s_ri: case Op::brf_i32_lt_s_ri: case Op::brt_i32_lt_u_ri: case Op::brf_i32_lt_u_ri:
    case Op::brt_i32_gt_s_ri: case Op::brf_i32_gt_s_ri: case Op::brt_i32_gt_u_ri: case Op::brf_i32_gt_u_ri:
    case Op::brt_i32_le_s_ri: case Op::brf_i32_le_s_ri: case Op::brt_i32_le_u_ri: case Op::brf_i32_le_u_ri:
    case Op::brt_i32_ge_s_ri: case Op::brf_i32_ge_s_ri: case Op::brt_i32_ge_u_ri: case Op::brf_i32_ge_u_ri:
    case Op::br_on_null: case Op::br_on_non_null:
    // variables and references
    case Op::mov: case Op::const32: case Op::const64: case Op::select: case Op::global_get: case Op::global_set:
    case Op::ref_null: case Op::ref_is_null: case Op::ref_as_non_null: case Op::ref_func:
    case Op::mov2: case Op::const128: case Op::select2: case Op::global_get2: case Op::global_set2:
    case Op::memory_size:  // memory 0 here, others through the interpreter
    case Op::call:  // direct when the callee has machine code, else through the interpreter
    case Op::call_indirect:
    case Op::call_ref:
      return Kind::Native;
    case Op::memory_copy: case Op::memory_fill:  // a direct call of a helper
      return Kind::Native;
    case Op::memory_grow: case Op::memory_init: case Op::data_drop: case Op::table_grow: case Op::table_fill: case Op::table_copy:
    case Op::table_init: case Op::elem_drop: case Op::throw_: case Op::throw_ref:
      return Kind::Heavy;
    case Op::return_call: case Op::return_call_indirect: case Op::return_call_ref: return Kind::Tail;
    case Op::br_on_cast: case Op::br_on_cast_fail: return Kind::Unsupported;
    // floating point (SSE2; rounding needs SSE4.1, else the interpreter runs it)
    case Op::f32_eq: case Op::f32_ne: case Op::f32_lt: case Op::f32_gt: case Op::f32_le: case Op::f32_ge:
    case Op::f64_eq: case Op::f64_ne: case Op::f64_lt: case Op::f64_gt: case Op::f64_le: case Op::f64_ge:
    case Op::f32_add: case Op::f32_sub: case Op::f32_mul: case Op::f32_div: case Op::f32_min: case Op::f32_max:
    case Op::f64_add: case Op::f64_sub: case Op::f64_mul: case Op::f64_div: case Op::f64_min: case Op::f64_max:
    case Op::f32_sqrt: case Op::f64_sqrt: case Op::f32_ceil: case Op::f32_floor: case Op::f32_trunc:
    case Op::f32_nearest: case Op::f64_ceil: case Op::f64_floor: case Op::f64_trunc: case Op::f64_nearest:
    case Op::f32_convert_i32_s: case Op::f32_convert_i32_u: case Op::f32_convert_i64_s: case Op::f64_convert_i32_s:
    case Op::f64_convert_i32_u: case Op::f64_convert_i64_s: case Op::f32_demote_f64: case Op::f64_promote_f32:
    case Op::i32_trunc_f32_s: case Op::i32_trunc_f32_u: case Op::i32_trunc_f64_s: case Op::i32_trunc_f64_u:
    case Op::i64_trunc_f32_s: case Op::i64_trunc_f64_s: case Op::i32_trunc_sat_f32_s: case Op::i32_trunc_sat_f32_u:
    case Op::i32_trunc_sat_f64_s: case Op::i32_trunc_sat_f64_u: case Op::i64_trunc_sat_f32_s:
    case Op::i64_trunc_sat_f64_s: case Op::i64_trunc_f32_u: case Op::i64_trunc_f64_u: case Op::i64_trunc_sat_f32_u:
    case Op::i64_trunc_sat_f64_u: case Op::f32_convert_i64_u: case Op::f64_convert_i64_u:
      return Kind::Native;
    default: return Kind::Light;
  }
}

x86::CondCode cmp_cc(std::string_view name) {
  using C = x86::CondCode;
  if (name == "eq" || name == "eqz") return C::kE;
  if (name == "ne") return C::kNE;
  if (name == "lt_s") return C::kL;
  if (name == "lt_u") return C::kB;
  if (name == "gt_s") return C::kG;
  if (name == "gt_u") return C::kA;
  if (name == "le_s") return C::kLE;
  if (name == "le_u") return C::kBE;
  if (name == "ge_s") return C::kGE;
  return C::kAE;  // ge_u
}

const char* op_name(Op o) {
  static const char* const names[] = {
#define WASM_JIT_NAME(name, family, opcode) #name,
#include "ops.def"
      WASM_EXEC_OPS(WASM_JIT_NAME)
#undef WASM_JIT_NAME
  };
  return names[static_cast<std::size_t>(o)];
}

// The comparison of a compare/branch operation's name ("i32_lt_s", "brf_i32_ge_u_ri"...).
std::string_view cmp_part(Op o) {
  std::string_view n = op_name(o);
  if (n.starts_with("brt_") || n.starts_with("brf_")) n.remove_prefix(4);
  n.remove_prefix(4);  // i32_ / i64_
  if (n.ends_with("_ri")) n.remove_suffix(3);
  return n;
}

// ---- the module's code ----
// One-operation functions run through the interpreter from machine code (their addresses are in
// the code, so they never move).
using Singles = std::vector<std::unique_ptr<CompiledFunction>>;

const void* lazy_stub();
const void* register_adapter(std::uint32_t args);

// The register convention between optimised bodies: the first `kArgRegs` argument slots of a
// call travel in kOptRegList[0..kArgRegs) instead of the callee's frame, and every body
// returns its first result slot in rdx as well as in the frame (the frame keeps them all).
constexpr std::uint32_t kArgRegs = 6;
const Gp kResultReg = x86::rdx;

// One function's entries, side by side so that the register entry's adapter finds the standard
// one 8 bytes below it. `body`: what callers with the arguments in the frame call (the body,
// or the lazy stub before it has one). `regs`: what optimised callers call with the first
// arguments in registers: the optimised code's register entry, or until then an adapter that
// stores them into the frame and jumps to `body`. Written with release order once the code is
// executable, read by a plain load in the callers (x86 loads are acquire loads).
struct EntrySlot {
  std::atomic<const void*> body;
  std::atomic<const void*> regs;
};
static_assert(sizeof(EntrySlot) == 16 && offsetof(EntrySlot, regs) == 8);

// What a module's machine code needs and owns: the entry table (per defined function, the
// addresses its direct callers call), the code arena and the one-operation functions.
struct NativeModule {
  std::unique_ptr<EntrySlot[]> slots;
  // The same for the variant that checks memory-0 accesses, made on its first use (instances
  // without a guarded slot are rare).
  std::unique_ptr<EntrySlot[]> checked_slots;
  std::once_flag checked_once;
  std::size_t functions = 0;
  // Per function and variant: the template code's tier-up countdown, and where the optimising
  // tier stands (kOptNone, kOptCompiling, kOptDone, kOptRefused).
  std::unique_ptr<std::atomic<std::int32_t>[]> heat[2];
  std::unique_ptr<std::atomic<std::uint8_t>[]> opt_state[2];
  // A table with every function entered through the lazy stub (its register entry through the
  // adapter for its argument count).
  static std::unique_ptr<EntrySlot[]> fresh_table(const CompiledModule& m) {
    auto t = std::make_unique<EntrySlot[]>(m.functions.size());
    for (std::size_t i = 0; i < m.functions.size(); ++i) {
      const std::uint32_t params = m.func_sig(m.functions[i].index)->param_slots;
      t[i].body.store(lazy_stub(), std::memory_order_relaxed);
      t[i].regs.store(register_adapter(std::min(params, kArgRegs)), std::memory_order_relaxed);
    }
    return t;
  }
  EntrySlot* table(const CompiledModule& m, bool checked) {
    if (!checked) return slots.get();
    std::call_once(checked_once, [&] { checked_slots = fresh_table(m); });
    return checked_slots.get();
  }
  std::mutex lock;  // the arena and `singles`
  // The arena: mappings reserved without backing (pages cost memory only once written). Each
  // function takes whole pages at the end of the current chunk: they are written while
  // read-write, then made read-execute, and never written again, so no page is ever both
  // writable and executable, and no thread runs code on a page being changed.
  struct Chunk {
    char* base;
    std::size_t size;
  };
  std::vector<Chunk> chunks;
  std::size_t used = 0;  // in the last chunk
  Singles singles;
  // Taken pages: [base, base + size) read-write, for one function's code.
  char* take(std::size_t size) {
    std::lock_guard<std::mutex> guard(lock);
    if (chunks.empty() || chunks.back().size - used < size) {
      // Chunks grow (64 KiB, doubling up to 4 MiB): most modules run few functions.
      const std::size_t reserve = std::max(size, std::min(kChunk, std::size_t{64} << 10 << std::min<std::size_t>(chunks.size(), 6)));
      void* mem = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (mem == MAP_FAILED) return nullptr;
      chunks.push_back({static_cast<char*>(mem), reserve});
      used = 0;
    }
    char* const at = chunks.back().base + used;
    used += size;
    return at;
  }
  void keep(Singles&& ones) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& one : ones) singles.push_back(std::move(one));
  }
  std::vector<FaultSites*> fault_sites;  // its functions' guarded accesses
  void keep(FaultSites* f) {
    std::lock_guard<std::mutex> guard(lock);
    fault_sites.push_back(f);
  }
  ~NativeModule() {
    withdraw_fault_sites(fault_sites);
    for (const Chunk& c : chunks) ::munmap(c.base, c.size);
  }
  static constexpr std::size_t kChunk = std::size_t{4} << 20;
};

// One function, decoded: where each operation starts and what it is.
struct Decoded {
  std::vector<std::uint32_t> starts;
  std::vector<Op> ops;
  std::vector<std::uint32_t> weight;  // per operation: 8^(loops around it), capped
  std::vector<bool> target;           // per cell: some branch goes there
  bool ok = false;
};

std::int64_t target_of(Op o, const Cell* pc, std::size_t at) {
  switch (o) {
    case Op::br: return static_cast<std::int64_t>(at + 1) + pc[1].s;
    case Op::i32_add_ri_brnz: case Op::i32_add_ri_brz: case Op::i32_and_ri_brnz: case Op::i32_and_ri_brz:
      return static_cast<std::int64_t>(at + 3) + pc[3].s;
    default: return static_cast<std::int64_t>(at + 2) + pc[2].s;
  }
}

bool is_branch(Op o) {
  const std::string_view n = op_name(o);
  return o == Op::br || o == Op::br_if || o == Op::br_unless || o == Op::br_on_null || o == Op::br_on_non_null ||
         n.starts_with("brt_") || n.starts_with("brf_") || n.ends_with("_brnz") || n.ends_with("_brz");
}

Decoded decode(const CompiledFunction& fn) {
  Decoded d;
  if (!fn.handlers.empty()) return d;  // exception handlers: the interpreter unwinds them
  const auto& ops = label_ops();
  const std::size_t n = fn.code.size();
  std::vector<std::uint8_t> is_start(n + 1, 0);
  std::vector<std::pair<std::size_t, std::size_t>> edges;  // (from, to)
  for (std::size_t at = 0; at < n;) {
    auto it = ops.find(fn.code[at].label);
    if (it == ops.end()) return d;
    const Op o = it->second;
    if (op_kind(o) == Kind::Unsupported) return d;
    const std::size_t len = op_length(o, &fn.code[at], n - at);
    if (len == 0 || at + len > n) return d;
    if (at == 0 && o != Op::entry && o != Op::entry_m0) return d;
    d.starts.push_back(static_cast<std::uint32_t>(at));
    d.ops.push_back(o);
    is_start[at] = 1;
    const Cell* pc = &fn.code[at];
    if (o == Op::br_table) {
      for (std::size_t i = 0; i <= pc[2].u; ++i) {
        const std::int64_t t = static_cast<std::int64_t>(at + 3 + i) + pc[3 + i].s;
        if (t < 0 || static_cast<std::size_t>(t) >= n) return d;
        edges.emplace_back(at, static_cast<std::size_t>(t));
      }
    } else if (is_branch(o)) {
      const std::int64_t t = target_of(o, pc, at);
      if (t < 0 || static_cast<std::size_t>(t) >= n) return d;
      edges.emplace_back(at, static_cast<std::size_t>(t));
    }
    at += len;
  }
  d.target.assign(n, false);
  for (const auto& [from, to] : edges) {
    if (!is_start[to]) return d;
    d.target[to] = true;
  }
  // Loop depth of each operation: back edges span loops.
  std::vector<int> depth(d.ops.size() + 1, 0);
  auto index_of = [&](std::size_t cell) {
    return static_cast<std::size_t>(std::lower_bound(d.starts.begin(), d.starts.end(), cell) - d.starts.begin());
  };
  for (const auto& [from, to] : edges) {
    if (to > from) continue;
    depth[index_of(to)] += 1;
    depth[index_of(from) + 1] -= 1;
  }
  d.weight.resize(d.ops.size());
  int level = 0;
  for (std::size_t i = 0; i < d.ops.size(); ++i) {
    level += depth[i];
    std::uint32_t w = 1;
    for (int k = 0; k < level && w < 4096; ++k) w *= 8;
    d.weight[i] = w;
    // An operation that needs the interpreter inside a loop would make the machine code
    // slower than the interpreter itself.
    if (level > 0 && op_kind(d.ops[i]) == Kind::Light) return d;
  }
  d.ok = true;
  return d;
}

constexpr std::size_t kPins = 6;
const Gp kPinRegs[kPins] = {x86::r8, x86::r9, x86::r10, x86::r11, x86::rsi, x86::rdi};

const Gp kFp = x86::rbx;
// rbx points 128 bytes into the frame, so that slots 0..31 take one-byte displacements.
constexpr std::int32_t kFpBias = 128;
const Gp kEx = x86::r12;
const Gp kInst = x86::r13;
const Gp kMem = x86::r14;
const Gp kMemSize = x86::r15;
const Gp kBudget = x86::rbp;

// Every machine-code frame takes 16 bytes of native stack (the return address and the body's
// alignment word), so the call depth of a body follows from its stack pointer.
constexpr int kFrameShift = 4;

// `ExecState::depth` of the body whose stack pointer is rsp (clobbers rax).
void emit_write_depth(x86::Assembler& a) {
  a.mov(x86::rax, x86::qword_ptr(kEx, kOffDepthOrigin));
  a.sub(x86::rax, x86::rsp);
  a.shr(x86::rax, kFrameShift);
  a.mov(x86::dword_ptr(kEx, kOffDepth), x86::eax);
}

#include "jit_x64_opt.inc"

// Generates one function's body. Run twice: first on a scratch holder only to count how much
// each frame slot is used (weighted by loop depth), then for real with the busiest slots kept in
// registers.
class FnGen {
 public:
  // `entries` (the entry table of this variant) is null when counting; `checked`: the variant
  // that checks every memory-0 access, for instances whose memory 0 found no guarded slot.
  // `plan`: the optimising tier's registers and live slots (null for the template tier);
  // `heat`: the template tier's tier-up counter of this function (null: none).
  FnGen(x86::Assembler& a, const CompiledModule& m, const CompiledFunction& fn, const Decoded& dec,
        Singles& singles, EntrySlot* entries, const std::vector<std::int32_t>& pins, bool counting,
        bool checked, const RegPlan* plan = nullptr, std::atomic<std::int32_t>* heat = nullptr)
      : a_(a), m_(m), fn_(fn), dec_(dec), singles_(singles), entries_(entries),
        pin_of_(pins), counting_(counting), checked_(checked), plan_(plan),
        heat_(heat) {
    uses_m0_ = fn.code[0].label == op_labels()[static_cast<std::size_t>(Op::entry_m0)];
    guarded_ = !checked && uses_m0_ && guarded_memory0(m) && (counting || fault_handler_installed());
    // In a guarded slot memory 0 never moves (growth only changes protections inside the slot),
    // and optimised code that keeps a value in r15 reads no size: the base the entry loads then
    // holds for the whole run, so calls, helpers and slow paths need not load it again. Every
    // callee leaves r14 as it found it: machine code of this instance loads the same base, C++
    // saves it.
    base_kept_ = guarded_ && plan_ != nullptr && plan_->uses_r15;
    for (std::size_t i = 0; i < pin_of_.size(); ++i) {
      if (pin_of_[i] >= 0) pinned_.push_back(static_cast<std::uint32_t>(i));
    }
  }

  std::vector<std::uint64_t> usage;  // counting: weighted uses per slot
  // The entry of optimised callers, with the first arguments in registers.
  Label register_entry() const { return reg_entry_; }
  // Accesses left to memory 0's guard: (the access, its trap path).
  std::vector<std::pair<Label, Label>> guarded_sites;

  void emit(Label body) {
    body_ = body;
    reg_entry_ = a_.newLabel();
    const std::uint32_t args = std::min(m_.func_sig(fn_.index)->param_slots, kArgRegs);
    if (plan_ != nullptr) {
      // Optimised code: the standard entry loads the arguments into the registers the
      // register entry takes them in.
      a_.bind(body);
      for (std::uint32_t i = 0; i < args; ++i) a_.mov(kOptRegList[i], slot(i));
      a_.bind(reg_entry_);
    } else {
      // Template code: the register entry stores them where the body reads them (an adapter of
      // its own, with no indirect jump shared by every callee).
      if (!counting_) {
        a_.bind(reg_entry_);
        for (std::uint32_t i = 0; i < args; ++i) a_.mov(slot(i), kOptRegList[i]);
      }
      a_.bind(body);
    }
    a_.sub(x86::rsp, 8);  // keeps the stack 16-byte aligned for calls into C++
    ret0_ = a_.newLabel();
    common_trap_ = a_.newLabel();
    common_stop_ = a_.newLabel();
    labels_.assign(fn_.code.size(), Label());
    for (std::size_t i = 0; i < dec_.ops.size(); ++i) {
      const std::uint32_t at = dec_.starts[i];
      if (dec_.target[at]) {
        a_.bind(this->at(at));  // labels only where branches land
        zx_ = 0;
      }
      weight_ = dec_.weight[i];
      cur_ = i;
      op(dec_.ops[i], &fn_.code[at], at);
      if (plan_ != nullptr) note_zero_extended(dec_.ops[i], &fn_.code[at]);
    }
    // Out-of-line paths.
    for (auto& s : slow_) s();
    Label packed_trap = a_.newLabel();
    for (auto& [key, label] : traps_) {
      a_.bind(label);
      if ((key >> 8) < (1u << 24)) {  // cell and kind in one immediate
        a_.mov(x86::ecx, static_cast<std::uint32_t>(key));
        a_.jmp(packed_trap);
      } else {
        a_.mov(x86::ecx, static_cast<std::uint32_t>(key >> 8));
        a_.mov(x86::r8d, static_cast<std::uint32_t>(key & 0xff));
        a_.jmp(common_trap_);
      }
    }
    for (std::uint32_t check_point = 0; check_point < 2; ++check_point) {
      if (!refuel_common_[check_point].isValid()) continue;
      // Entered by a call from a region's slow path with the cell in ecx.
      Label failed = a_.newLabel();
      a_.bind(refuel_common_[check_point]);
      a_.push(x86::rcx);  // also realigns the stack
      a_.mov(x86::qword_ptr(kEx, kOffBudget), kBudget);
      spill_all();
      a_.mov(x86::rdi, kEx);
      a_.mov(x86::esi, check_point);
      call_c(reinterpret_cast<const void*>(&h_refuel), false);
      a_.mov(kBudget, x86::qword_ptr(kEx, kOffBudget));
      reload_all();
      load_mem0();
      a_.pop(x86::rcx);
      a_.test(x86::al, x86::al);
      a_.jz(failed);
      a_.ret();
      a_.bind(failed);
      a_.add(x86::rsp, 8);  // the slow path's return address
      a_.jmp(common_stop_);
    }
    for (auto& [cell, label] : stops_) {
      a_.bind(label);
      a_.mov(x86::ecx, cell);
      a_.jmp(common_stop_);
    }
    a_.bind(packed_trap);
    a_.mov(x86::r8d, x86::ecx);
    a_.and_(x86::r8d, 0xff);
    a_.shr(x86::ecx, 8);
    a_.bind(common_trap_);
    a_.mov(x86::qword_ptr(kEx, kOffBudget), kBudget);
    call_c(reinterpret_cast<const void*>(&h_trap), true);
    a_.jmp(ret0_);
    a_.bind(common_stop_);
    a_.mov(x86::qword_ptr(kEx, kOffBudget), kBudget);
    call_c(reinterpret_cast<const void*>(&h_stop), true);
    a_.bind(ret0_);
    a_.xor_(x86::eax, x86::eax);
    a_.add(x86::rsp, 8);
    a_.ret();
  }

 private:
  // ---- operands ----
  Mem slot(std::uint32_t s) const { return x86::qword_ptr(kFp, static_cast<std::int32_t>(s) * 8 - kFpBias); }
  Mem slot32(std::uint32_t s) const { return x86::dword_ptr(kFp, static_cast<std::int32_t>(s) * 8 - kFpBias); }
  void touch(std::uint32_t s) {
    if (counting_) {
      if (s >= usage.size()) usage.resize(s + 1, 0);
      usage[s] += weight_;
    }
  }
  // The register of slot `s` as an operand of the operation being generated (index into
  // kOptRegList), -1 in the frame: the optimising tier's plan gives each live range of a slot its
  // own, the template tier pins a slot for the whole function.
  std::int32_t reg_index(std::uint32_t s) const { return reg_index_at(cur_, s); }
  std::int32_t reg_index_at(std::size_t op, std::uint32_t s) const {
    if (plan_ != nullptr) return plan_->reg(op, s);
    return s < pin_of_.size() ? pin_of_[s] : -1;
  }
  bool pinned(std::uint32_t s) const { return reg_index(s) >= 0; }
  // Only for a slot that is `pinned` here.
  Gp pin(std::uint32_t s) const {
    const std::int32_t r = reg_index(s);
    assert(r >= 0);
    return kOptRegList[r < 0 ? 0 : r];
  }
  // Operand of a slot as source (32 or 64 bits).
  Operand src32(std::uint32_t s) {
    touch(s);
    return pinned(s) ? Operand(pin(s).r32()) : Operand(slot32(s));
  }
  Operand src64(std::uint32_t s) {
    touch(s);
    return pinned(s) ? Operand(pin(s).r64()) : Operand(slot(s));
  }
  void ld32(const Gp& r, std::uint32_t s) { a_.emit(x86::Inst::kIdMov, r.r32(), src32(s)); }
  void ld64(const Gp& r, std::uint32_t s) { a_.emit(x86::Inst::kIdMov, r.r64(), src64(s)); }
  // Stores a full 64-bit register into a slot (i32 results are zero-extended already).
  void st(std::uint32_t s, const Gp& r) {
    touch(s);
    if (pinned(s)) {
      if (pin(s).id() != r.id()) a_.mov(pin(s).r64(), r.r64());
    } else {
      a_.mov(slot(s), r.r64());
    }
  }
  void spill_all() {
    for (std::uint32_t s : pinned_) a_.mov(slot(s), pin(s).r64());
  }
  void reload_all() {
    for (std::uint32_t s : pinned_) a_.mov(pin(s).r64(), slot(s));
  }
  // Around code that reads or writes the frame (calls, helpers): the template tier stores and
  // reloads every pinned slot; the optimising tier only the slots live before the current
  // operation (stored) and after it (reloaded), since slots that are never live at once may
  // share a register.
  void spill_at() { spill_at(cur_); }
  void spill_at(std::size_t op) {
    if (plan_ == nullptr) return spill_all();
    for (const RegPlan::Pin& p : plan_->live_before(op)) a_.mov(slot(p.slot), kOptRegList[p.reg].r64());
  }
  void reload_at() { reload_at(cur_, true); }
  void reload_at(std::size_t op, bool after) {
    if (plan_ == nullptr) return reload_all();
    for (const RegPlan::Pin& p : after ? plan_->live_after(op) : plan_->live_before(op)) {
      a_.mov(kOptRegList[p.reg].r64(), slot(p.slot));
    }
  }
  void load_mem0() {
    if (!uses_m0_ || (base_kept_ && base_loaded_)) return;
    base_loaded_ = true;
    // rcx: rax holds the status of the call this follows.
    a_.mov(x86::rcx, x86::qword_ptr(kInst, kOffMemory0));
    a_.mov(kMem, x86::qword_ptr(x86::rcx, kOffMemBase));
    // The optimising tier keeps a slot in r15 where no access needs the size.
    if (plan_ == nullptr || !plan_->uses_r15) a_.mov(kMemSize, x86::qword_ptr(x86::rcx, kOffMemSize));
  }
  // Moves registers all at once: each (destination, source) an index into kOptRegList (-1:
  // rax, the scratch that breaks a cycle); the destinations are distinct, a source may feed
  // several.
  void move_registers(std::vector<std::pair<std::int32_t, std::int32_t>> moves) {
    const auto reg = [](std::int32_t r) { return r < 0 ? x86::rax : kOptRegList[r]; };
    std::erase_if(moves, [](const auto& mv) { return mv.first == mv.second; });
    while (!moves.empty()) {
      bool moved = false;
      for (std::size_t i = 0; i < moves.size(); ++i) {
        const std::int32_t dst = moves[i].first;
        const bool read = std::any_of(moves.begin(), moves.end(), [&](const auto& mv) { return mv.second == dst; });
        if (read) continue;
        a_.mov(reg(dst), reg(moves[i].second));
        moves.erase(moves.begin() + static_cast<std::ptrdiff_t>(i));
        moved = true;
        break;
      }
      if (moved) continue;
      // Every destination is still to be read: a cycle. Its first destination's value goes to
      // rax, which nothing else holds now (a source waiting on rax would lead to a free move).
      const std::int32_t d = moves.front().first;
      a_.mov(x86::rax, reg(d));
      for (auto& mv : moves) {
        if (mv.second == d) mv.second = -1;
      }
    }
  }
  // Before a helper that may call guest code: the interpreter and `invoke` count calls in
  // `depth`, which machine code leaves to its stack pointer (rax is clobbered).
  void write_depth() { emit_write_depth(a_); }
  // Calls a C++ helper with (ex, inst, fn) as its first arguments when `standard`; the caller
  // set the others.
  void call_c(const void* f, bool standard) {
    if (standard) {
      a_.mov(x86::rdi, kEx);
      a_.mov(x86::rsi, kInst);
      a_.mov(x86::rdx, reinterpret_cast<std::uint64_t>(&fn_));
    }
    a_.mov(x86::rax, reinterpret_cast<std::uint64_t>(f));
    a_.call(x86::rax);
  }

  // ---- labels and out-of-line paths ----
  Label at(std::size_t cell) {
    if (!labels_[cell].isValid()) labels_[cell] = a_.newLabel();
    return labels_[cell];
  }
  Label trap(std::uint32_t cell, TrapKind kind) {
    const std::uint64_t key = (std::uint64_t{cell} << 8) | static_cast<std::uint8_t>(kind);
    auto it = traps_.find(key);
    if (it != traps_.end()) return it->second;
    Label l = a_.newLabel();
    traps_.emplace(key, l);
    return l;
  }
  Label stop(std::uint32_t cell) {
    auto it = stops_.find(cell);
    if (it != stops_.end()) return it->second;
    Label l = a_.newLabel();
    stops_.emplace(cell, l);
    return l;
  }
  // Charges `units`. A check point reads no interrupt flag: the countdown runs out when a poll
  // is due (see `poll`) and the slow path looks. `pins_live`: the pinned registers hold the
  // frame (not yet at the entry).
  void fuel(std::int64_t units, bool check_point, std::uint32_t cell, bool pins_live) {
    Label slow = a_.newLabel(), back = a_.newLabel();
    if (units != 0) {
      if (units == static_cast<std::int32_t>(units)) {
        a_.sub(kBudget, static_cast<std::int32_t>(units));
      } else {
        a_.mov(x86::rax, units);
        a_.sub(kBudget, x86::rax);
      }
    } else {
      a_.test(kBudget, kBudget);
    }
    a_.js(slow);
    a_.bind(back);
    if (pins_live && plan_ != nullptr) {
      // The optimising tier: each site stores and reloads the slots live there, and shares the
      // rest (the countdown, the call, the memory's registers, the stop) with the function's
      // other sites, as the template code's sites share all of it.
      Label& common = refuel_common_[check_point ? 1 : 0];
      if (!common.isValid()) common = a_.newLabel();
      slow_.push_back([this, slow, back, cell, common, op = cur_] {
        a_.bind(slow);
        spill_at(op);
        a_.mov(x86::ecx, cell);
        a_.call(common);
        reload_at(op, false);
        a_.jmp(back);
      });
      return;
    }
    if (pins_live) {
      // Shared by the function's regions: the site passes its cell and comes back on success.
      Label& common = refuel_common_[check_point ? 1 : 0];
      if (!common.isValid()) common = a_.newLabel();
      slow_.push_back([this, slow, back, cell, common] {
        a_.bind(slow);
        a_.mov(x86::ecx, cell);
        a_.call(common);
        a_.jmp(back);
      });
      return;
    }
    slow_.push_back([this, slow, back, cell, check_point, pins_live] {
      a_.bind(slow);
      a_.mov(x86::qword_ptr(kEx, kOffBudget), kBudget);
      if (pins_live) spill_all();
      a_.mov(x86::rdi, kEx);
      a_.mov(x86::esi, check_point ? 1 : 0);
      call_c(reinterpret_cast<const void*>(&h_refuel), false);
      a_.mov(kBudget, x86::qword_ptr(kEx, kOffBudget));
      if (pins_live) reload_all();
      load_mem0();
      a_.test(x86::al, x86::al);
      a_.jz(stop(cell));
      a_.jmp(back);
    });
  }
  // After operation `o` of the optimising tier: which registers it left holding a value whose
  // upper 32 bits are zero. Only this code's own 32-bit results count (an i32 operation writes
  // its result with a 32-bit instruction, or stores what one made): a value from the frame may
  // come from a host, a callee or a global with any upper half, so a branch target, a call and
  // anything not listed forget what was known.
  void note_zero_extended(Op o, const Cell* pc) {
    SlotIo io;
    if (!slot_io(m_, fn_, o, pc, io) || io.defines_all || io.kill_from != ~0u || io.use_n != 0 ||
        select_cc_.has_value() || branch_cc_.has_value() || carry_add_.has_value()) {
      zx_ = 0;
      return;
    }
    const std::string_view name = op_name(o);
    for (std::uint8_t i = 0; i < io.n_defs; ++i) {
      const std::uint32_t s = io.defs[i];
      if (!pinned(s)) continue;
      bool zero = false;
      if (o == Op::mov) {
        const std::uint32_t from = static_cast<std::uint32_t>(pc[1].u >> 32);
        zero = pinned(from) && zero_extended(from);
      } else if (o == Op::const32 || o == Op::const64) {
        zero = (pc[2].u >> 32) == 0;  // the register holds the constant itself
      } else {
        zero = name.starts_with("i32_") && name.find("_trunc_") == std::string_view::npos;
      }
      const std::uint32_t bit = 1u << reg_index(s);
      zx_ = zero ? (zx_ | bit) : (zx_ & ~bit);
    }
  }
  bool zero_extended(std::uint32_t s) const { return pinned(s) && ((zx_ >> reg_index(s)) & 1) != 0; }

  // Whether the comparison being generated (result `d`) decides only the br_if or br_unless two
  // operations on, with an i32 add of a constant between that neither reads nor writes `d` (a
  // loop's `n -= k` before its test, as compilers lay it out): the add then moves by lea, which
  // leaves the flags, the branch takes them, and the result is never made.
  bool fuses_into_branch(std::uint32_t d) const {
    if (plan_ == nullptr || !pinned(d)) return false;
    const std::size_t mid = cur_ + 1, br = cur_ + 2;
    if (br >= dec_.ops.size() || dec_.target[dec_.starts[mid]] || dec_.target[dec_.starts[br]]) return false;
    if (dec_.ops[mid] != Op::i32_add_ri || (dec_.ops[br] != Op::br_if && dec_.ops[br] != Op::br_unless)) return false;
    const Cell* m = &fn_.code[dec_.starts[mid]];
    const std::uint32_t md = static_cast<std::uint32_t>(m[1].u), mx = static_cast<std::uint32_t>(m[1].u >> 32);
    if (md == d || mx == d || reg_index_at(mid, md) < 0 || reg_index_at(mid, mx) < 0) return false;
    if (static_cast<std::uint32_t>(fn_.code[dec_.starts[br] + 1].u) != d) return false;
    return (plan_->dead_uses[br] & 1) != 0;  // the branch's condition is its first read
  }
  // Whether the comparison being generated (result `d`) feeds only the select that follows,
  // which then moves on its flags (the optimising tier; the result is never made).
  bool fuses_into_select(std::uint32_t d) const {
    if (plan_ == nullptr) return false;
    const std::size_t next = cur_ + 1;
    if (next >= dec_.ops.size() || dec_.ops[next] != Op::select || dec_.target[dec_.starts[next]]) return false;
    const Cell* q = &fn_.code[dec_.starts[next]];
    const std::uint32_t sd = static_cast<std::uint32_t>(q[1].u), sx = static_cast<std::uint32_t>(q[1].u >> 32);
    const std::uint32_t sy = static_cast<std::uint32_t>(q[2].u), sc = static_cast<std::uint32_t>(q[2].u >> 32);
    // The condition is the select's third read.
    return sc == d && sx != d && sy != d && reg_index_at(next, sd) >= 0 && (plan_->dead_uses[next] & 4) != 0;
  }
  // Whether the unsigned comparison being generated (result `d`) is read only by the i32 add that
  // follows, as the other operand of a value in a register (`i += a <= b`, the merge of
  // sort+hash): the add then takes the carry flag (adc or sbb) instead of a cleared register,
  // setcc and add, one step less on the chain that carries the index from one element to the
  // next.
  bool fuses_into_add(std::uint32_t d) const {
    if (plan_ == nullptr) return false;
    const std::size_t next = cur_ + 1;
    if (next >= dec_.ops.size() || dec_.ops[next] != Op::i32_add || dec_.target[dec_.starts[next]]) return false;
    const Cell* q = &fn_.code[dec_.starts[next]];
    const std::uint32_t ad = static_cast<std::uint32_t>(q[1].u), ax = static_cast<std::uint32_t>(q[1].u >> 32);
    const std::uint32_t ay = static_cast<std::uint32_t>(q[2].u);
    if ((ax == d) == (ay == d)) return false;
    // The add reads x, then y (`slot_io`): the comparison's result must die there.
    return reg_index_at(next, ad) >= 0 && reg_index_at(next, ax == d ? ay : ax) >= 0 &&
           (plan_->dead_uses[next] & (ax == d ? 1 : 2)) != 0;
  }
  // The template code's tier-up countdown (function entries and loop heads): when it runs out
  // the function is handed to the optimising tier; this run goes on here.
  void heat_check() {
    if (heat_ == nullptr || counting_) return;
    Label slow = a_.newLabel(), back = a_.newLabel();
    a_.mov(x86::rax, reinterpret_cast<std::uint64_t>(heat_));
    a_.sub(x86::dword_ptr(x86::rax), 1);
    a_.js(slow);
    a_.bind(back);
    slow_.push_back([this, slow, back] {
      a_.bind(slow);
      spill_all();
      a_.mov(x86::ecx, checked_ ? 1 : 0);
      call_c(reinterpret_cast<const void*>(&h_tier_up), true);
      reload_all();  // caller-saved; the memory did not move
      a_.jmp(back);
    });
  }
  // Runs the operation at `pc` through the interpreter.
  void interp(Op o, const Cell* pc, std::uint32_t cell) {
    singles_.push_back(std::make_unique<CompiledFunction>());
    CompiledFunction& one = *singles_.back();
    const std::size_t len = op_length(o, pc, fn_.code.size() - cell);
    one.code.assign(pc, pc + len);
    Cell r;
    r.label = op_labels()[static_cast<std::size_t>(Op::ret)];
    one.code.push_back(r);
    one.index = fn_.index;
    one.frame_slots = fn_.frame_slots;
    one.cell_offsets.emplace_back(0, fn_.module_offset(cell));
    spill_at();
    write_depth();
    a_.mov(x86::qword_ptr(kEx, kOffBudget), kBudget);
    a_.mov(x86::rdi, kEx);
    a_.mov(x86::rsi, kInst);
    a_.mov(x86::rdx, reinterpret_cast<std::uint64_t>(&one));
    a_.lea(x86::rcx, x86::qword_ptr(kFp, -kFpBias));
    call_c(reinterpret_cast<const void*>(&h_interp), false);
    a_.mov(kBudget, x86::qword_ptr(kEx, kOffBudget));
    if (op_kind(o) == Kind::Tail) {
      a_.test(x86::al, x86::al);
      a_.jz(ret0_);
      if (m_.func_sig(fn_.index)->result_slots != 0) a_.mov(kResultReg, slot(0));
      a_.mov(x86::eax, 1);
      a_.add(x86::rsp, 8);
      a_.ret();
      return;
    }
    reload_at();
    load_mem0();
    a_.test(x86::al, x86::al);
    a_.jz(ret0_);
  }

  // How a direct call reaches its callee: imported functions, and those the tier has found it
  // does not take, through the interpreter's call operation; the others through the entry table.
  enum class Callee { Interpreted, Self, Table };
  Callee callee_of(std::uint64_t func) const {
    if (func < m_.imported_funcs) return Callee::Interpreted;
    if (func == fn_.index) return Callee::Self;
    if (counting_) return Callee::Table;
    const CompiledFunction& f = m_.functions[func - m_.imported_funcs];
    return std::atomic_ref<Tier>(checked_ ? f.tier_checked : f.tier).load(std::memory_order_relaxed) ==
                   Tier::Interpreted
               ? Callee::Interpreted
               : Callee::Table;
  }
  // rax: the callee's slot in the entry table; ecx: its defined-function index (for the stub).
  void slot_of(std::uint64_t func) {
    const std::uint32_t defined = static_cast<std::uint32_t>(func - m_.imported_funcs);
    a_.mov(x86::ecx, defined);
    a_.mov(x86::rax, reinterpret_cast<std::uint64_t>(&entries_[defined].body));
  }

  // A direct call from optimised code to a function of this module: its first arguments in
  // kOptRegList[0..kArgRegs) and its first result back in rdx, through the callee's register
  // entry (its own body's, or the adapter in its entry-table slot). The frame gets only what is
  // live across the call and the arguments beyond the registers; the callee's frame receives
  // the others from its register entry where it needs them (or from the adapter).
  void call_with_registers(std::uint64_t func, std::uint32_t off, std::uint32_t cell, Callee callee) {
    const FuncSig* const sig = m_.func_sig(static_cast<std::uint32_t>(func));
    const std::uint32_t args = std::min(sig->param_slots, kArgRegs);
    a_.cmp(x86::rsp, x86::qword_ptr(kEx, kOffCallLimit));
    a_.jb(trap(cell, TrapKind::CallStackExhausted));
    const auto live_after = [&](std::uint32_t s) {
      for (const RegPlan::Pin& p : plan_->live_after(cur_)) {
        if (p.slot == s) return true;
      }
      return false;
    };
    std::vector<std::pair<std::int32_t, std::int32_t>> moves;
    std::uint32_t in_regs = 0;  // bit i: argument i comes from a register
    for (const RegPlan::Pin& p : plan_->live_before(cur_)) {
      const bool arg = p.slot >= off && p.slot < off + args;
      if (arg) {
        moves.emplace_back(static_cast<std::int32_t>(p.slot - off), p.reg);
        in_regs |= 1u << (p.slot - off);
      }
      // An argument live after the call is kept in the frame as before, unless what is live
      // is the result the call writes there.
      const bool result = p.slot >= off && p.slot < off + sig->result_slots;
      if (!arg || (live_after(p.slot) && !result)) a_.mov(slot(p.slot), kOptRegList[p.reg].r64());
    }
    move_registers(std::move(moves));
    for (std::uint32_t i = 0; i < args; ++i) {
      touch(off + i);
      if ((in_regs >> i & 1) == 0) a_.mov(kOptRegList[i], slot(off + i));
    }
    if (off != 0) a_.add(kFp, static_cast<std::int32_t>(off) * 8);
    if (callee == Callee::Self) {
      a_.call(reg_entry_);
    } else {
      const std::uint32_t defined = static_cast<std::uint32_t>(func - m_.imported_funcs);
      a_.mov(x86::ecx, defined);  // for the lazy stub, after the adapter
      a_.mov(x86::rax, reinterpret_cast<std::uint64_t>(&entries_[defined].regs));
      a_.call(x86::qword_ptr(x86::rax));
    }
    if (off != 0) a_.sub(kFp, static_cast<std::int32_t>(off) * 8);
    const bool first_in_reg = sig->result_slots != 0;
    for (const RegPlan::Pin& p : plan_->live_after(cur_)) {
      if (first_in_reg && p.slot == off) a_.mov(kOptRegList[p.reg].r64(), kResultReg);
    }
    for (const RegPlan::Pin& p : plan_->live_after(cur_)) {
      if (!(first_in_reg && p.slot == off)) a_.mov(kOptRegList[p.reg].r64(), slot(p.slot));
    }
    load_mem0();
    a_.test(x86::eax, x86::eax);
    a_.jz(stop(cell));
  }

  // call_indirect whose element is a function of this module running in this instance (a
  // shared function instance, or one of this instance's own): the table read, its bound, the
  // exact signature and the depth bound checked here, and the callee entered through its
  // entry-table slot as a direct call enters it, so a body calls a body without C++ in
  // between. Everything else (out of bounds, null, another type, a subtype, a host function,
  // another instance's function) goes to the helper, which makes the interpreter's checks and
  // traps; either way the frame is as the interpreter's call leaves it.
  void call_indirect_inline(const Cell* pc, std::uint32_t cell) {
    const Gp eax = x86::eax, rax = x86::rax, ecx = x86::ecx, rcx = x86::rcx, rdx = x86::rdx;
    const std::uint32_t table = static_cast<std::uint32_t>(pc[1].u);
    const std::uint32_t type = static_cast<std::uint32_t>(pc[1].u >> 32);
    const std::uint32_t off = static_cast<std::uint32_t>(pc[2].u);
    const FuncSig* const sig = m_.types[type];
    const std::uint32_t index = off + sig->param_slots;
    // Read from the frame after the spill, as the helper reads it: the plan names no operand
    // registers for a call's run of arguments, so a register holding it is known only as a
    // value live before the call, which the spill stores.
    spill_at();
    touch(index);
    a_.mov(eax, slot32(index));
    Label slow = a_.newLabel(), same = a_.newLabel(), join = a_.newLabel();
    a_.mov(rcx, x86::qword_ptr(kInst, kOffTables));
    a_.mov(rcx, x86::qword_ptr(rcx, static_cast<std::int32_t>(table) * 8));
    a_.mov(rdx, x86::qword_ptr(rcx, kOffElements));
    a_.mov(rcx, x86::qword_ptr(rcx, kOffElements + 8));
    a_.sub(rcx, rdx);
    a_.shr(rcx, 3);
    a_.cmp(rax, rcx);
    a_.jae(slow);
    a_.mov(rdx, x86::qword_ptr(rdx, rax, 3));
    a_.test(rdx, rdx);
    a_.jz(slow);
    a_.mov(rax, reinterpret_cast<std::uint64_t>(sig));
    a_.cmp(x86::qword_ptr(rdx, kOffFuncSig), rax);
    a_.jne(slow);
    a_.cmp(x86::qword_ptr(rdx, kOffFuncCode), 0);
    a_.je(slow);  // a host function
    a_.mov(rax, x86::qword_ptr(rdx, kOffFuncInstance));
    a_.test(rax, rax);
    a_.jz(same);  // a shared function instance: runs in this one
    a_.cmp(rax, kInst);
    a_.jne(slow);
    a_.bind(same);
    a_.cmp(x86::rsp, x86::qword_ptr(kEx, kOffCallLimit));
    a_.jb(trap(cell, TrapKind::CallStackExhausted));
    // ecx: the callee's defined index, which the lazy stub expects.
    a_.mov(ecx, x86::dword_ptr(rdx, kOffFuncIndex));
    if (m_.imported_funcs != 0) a_.sub(ecx, static_cast<std::int32_t>(m_.imported_funcs));
    a_.mov(rax, reinterpret_cast<std::uint64_t>(entries_));
    a_.lea(rdx, x86::ptr(rcx, rcx));  // slots of 16 bytes
    if (off != 0) a_.add(kFp, static_cast<std::int32_t>(off) * 8);
    a_.call(x86::qword_ptr(rax, rdx, 3));
    if (off != 0) a_.sub(kFp, static_cast<std::int32_t>(off) * 8);
    a_.bind(join);
    reload_at();
    load_mem0();
    a_.test(eax, eax);
    a_.jz(stop(cell));
    slow_.push_back([this, slow, join, pc] {
      a_.bind(slow);
      call_checked(Op::call_indirect, pc);
      a_.movzx(x86::eax, x86::al);  // a C++ bool sets al only
      a_.jmp(join);
    });
  }

  // call_indirect or call_ref through its helper (the interpreter's checks and `invoke`), the
  // frame written: its outcome in al.
  void call_checked(Op o, const Cell* pc) {
    write_depth();
    a_.mov(x86::qword_ptr(kEx, kOffBudget), kBudget);
    a_.mov(x86::rdi, kEx);
    a_.mov(x86::rsi, kInst);
    a_.mov(x86::rdx, pc[1].u);
    a_.lea(x86::rcx, slot(static_cast<std::uint32_t>(pc[2].u)));
    call_c(o == Op::call_ref ? reinterpret_cast<const void*>(&h_call_ref)
                             : reinterpret_cast<const void*>(&h_call_indirect),
           false);
    a_.mov(kBudget, x86::qword_ptr(kEx, kOffBudget));
  }

  void branch_to(x86::CondCode cc, std::int64_t target) { a_.j(cc, at(static_cast<std::size_t>(target))); }

  // memory.copy within memory 0 (32-bit addresses, its base in r14): the helper's checks and
  // memmove called directly. A merge sort copies each run's tail, often a few bytes, so the
  // helper's loads of the instance's memories and their kinds cost as much as the copy.
  void copy_in_memory0(std::uint32_t s, std::uint32_t cell) {
    const Gp eax = x86::eax, rax = x86::rax, ecx = x86::ecx, rcx = x86::rcx, edx = x86::edx, rdx = x86::rdx;
    for (std::uint32_t i = 0; i < 3; ++i) touch(s + i);
    // Every register of a slot is free until the reload: what is live across is stored.
    spill_at();
    a_.mov(eax, slot32(s));      // destination
    a_.mov(ecx, slot32(s + 1));  // source
    a_.mov(edx, slot32(s + 2));  // length
    Gp size = kMemSize;
    if (plan_ != nullptr && plan_->uses_r15) {
      size = x86::r8;
      a_.mov(size, x86::qword_ptr(kInst, kOffMemory0));
      a_.mov(size, x86::qword_ptr(size, kOffMemSize));
    }
    // Both ranges inside the memory, before anything is written (the 32-bit operands' sums
    // cannot wrap in 64 bits).
    const Label oob = trap(cell, TrapKind::OutOfBoundsMemory), done = a_.newLabel();
    a_.lea(x86::r9, x86::ptr(rcx, rdx));
    a_.cmp(x86::r9, size);
    a_.ja(oob);
    a_.lea(x86::r9, x86::ptr(rax, rdx));
    a_.cmp(x86::r9, size);
    a_.ja(oob);
    a_.test(edx, edx);
    a_.jz(done);
    a_.lea(x86::rdi, x86::ptr(kMem, rax));
    a_.lea(x86::rsi, x86::ptr(kMem, rcx));
    using Move = void* (*)(void*, const void*, std::size_t);
    call_c(reinterpret_cast<const void*>(static_cast<Move>(&::memmove)), false);
    a_.bind(done);
    reload_at();  // caller-saved; r14 and r15 are not, and the memory did not move
  }

  // ---- templates ----
  void op(Op o, const Cell* pc, std::uint32_t cell) {
    const auto lo = [](const Cell* c) { return static_cast<std::uint32_t>(c->u); };
    const auto hi = [](const Cell* c) { return static_cast<std::uint32_t>(c->u >> 32); };
    using C = x86::CondCode;
    const Gp eax = x86::eax, rax = x86::rax, ecx = x86::ecx, rcx = x86::rcx;
    if (is_m0(o)) return memory0(o, pc, cell);
    const std::string_view name = op_name(o);
    switch (o) {
      case Op::entry:
      case Op::entry_m0: {
        const std::uint32_t np = lo(pc + 1), nz = hi(pc + 1);
        const std::uint64_t k = pc[4].u;
        // The optimising tier puts the values of slots it keeps in registers straight into
        // them, after the fuel check (whose slow path calls C++): their frame slots are read
        // only after a spill has written them. A slot nothing reads before writing it is not
        // set at all (the JavaScript engine's functions declare dozens of locals, each written
        // before it is read, and zeroing them was a good part of a call's cost).
        const auto in_register = [&](std::uint32_t s) {
          if (plan_ == nullptr) return false;
          for (const RegPlan::Pin& p : plan_->live_after(cur_)) {
            if (p.slot == s) return true;
          }
          return false;
        };
        const auto in_frame = [&](std::uint32_t s) {
          return plan_ == nullptr || (plan_->live_after_entry(s) && !in_register(s));
        };
        // What both entries do before the fuel check: the frame's bound, its locals and listed
        // values. `args`: how many argument registers hold values (the register entry).
        const auto frame_setup = [&](std::uint32_t args) {
          a_.lea(rax, slot(static_cast<std::uint32_t>(pc[2].u)));
          a_.cmp(rax, x86::qword_ptr(kEx, kOffStackEnd));
          a_.ja(trap(cell, TrapKind::CallStackExhausted));
          if (nz != 0) {
            std::uint32_t zeroed = 0;
            for (std::uint32_t s = np; s < np + nz; ++s) zeroed += in_frame(s) ? 1 : 0;
            if (plan_ != nullptr && zeroed <= 8) {
              for (std::uint32_t s = np; s < np + nz; ++s) {
                if (in_frame(s)) a_.mov(slot(s), 0);
              }
            } else {  // the pinned registers are not loaded yet: rdi is free (or kept in rdx)
              const bool keep_rdi = args > 5;
              if (keep_rdi) a_.mov(x86::rdx, x86::rdi);
              a_.lea(x86::rdi, slot(np));
              a_.mov(ecx, nz);
              a_.xor_(eax, eax);
              a_.rep().stosq();
              if (keep_rdi) a_.mov(x86::rdi, x86::rdx);
            }
          }
          for (std::uint64_t i = 0; i < k; ++i) {
            const std::uint64_t v = pc[5 + i].u;
            const std::uint32_t s = np + nz + static_cast<std::uint32_t>(i);
            if (!in_frame(s)) continue;
            const Mem dst = slot(s);
            if (static_cast<std::int64_t>(v) == static_cast<std::int32_t>(v)) {
              a_.mov(dst, static_cast<std::int32_t>(v));
            } else {
              a_.mov(rax, v);
              a_.mov(dst, rax);
            }
          }
        };
        // The registers of the listed values and zeroed locals (both entries).
        const auto set_locals = [&] {
          for (const RegPlan::Pin& p : plan_->live_after(cur_)) {
            const std::uint32_t s = p.slot;
            const Gp r = kOptRegList[p.reg];
            if (s >= np + nz && s < np + nz + k) {
              const std::uint64_t v = pc[5 + (s - np - nz)].u;
              if (v == 0) a_.xor_(r.r32(), r.r32());
              else a_.mov(r.r64(), v);
            } else if (s >= np && s < np + nz) {
              a_.xor_(r.r32(), r.r32());
            } else if (s >= np) {
              a_.mov(r.r64(), slot(s));
            }
          }
        };
        if (plan_ == nullptr) {
          frame_setup(0);
          fuel(pc[3].s, true, cell, false);
          load_mem0();
          reload_all();
          heat_check();
          return;
        }
        // Optimised code is entered with its first arguments in kOptRegList[0..args) (the
        // standard entry loads them from the frame in front of it). Where the fuel runs out they
        // are stored into the frame for the slow path, so a stop or a refuel sees the frame as
        // a call with the arguments in the frame leaves it, and loaded again after it.
        const std::uint32_t args = std::min(m_.func_sig(fn_.index)->param_slots, kArgRegs);
        frame_setup(args);
        {
          const std::int64_t units = pc[3].s;
          const Label slow = a_.newLabel(), back = a_.newLabel();
          if (units == 0) {
            a_.test(kBudget, kBudget);
          } else if (units == static_cast<std::int32_t>(units)) {
            a_.sub(kBudget, static_cast<std::int32_t>(units));
          } else {
            a_.mov(rax, units);
            a_.sub(kBudget, rax);
          }
          a_.js(slow);
          a_.bind(back);
          slow_.push_back([this, slow, back, cell, args] {
            a_.bind(slow);
            a_.mov(x86::qword_ptr(kEx, kOffBudget), kBudget);
            for (std::uint32_t i = 0; i < args; ++i) a_.mov(slot(i), kOptRegList[i]);
            a_.mov(x86::rdi, kEx);
            a_.mov(x86::esi, 1);
            call_c(reinterpret_cast<const void*>(&h_refuel), false);
            a_.mov(kBudget, x86::qword_ptr(kEx, kOffBudget));
            for (std::uint32_t i = 0; i < args; ++i) a_.mov(kOptRegList[i], slot(i));
            a_.test(x86::al, x86::al);
            a_.jz(stop(cell));
            a_.jmp(back);
          });
        }
        load_mem0();
        // Arguments the body reads from the frame, then those it keeps in registers.
        for (std::uint32_t i = 0; i < args; ++i) {
          if (in_frame(i)) a_.mov(slot(i), kOptRegList[i]);
        }
        std::vector<std::pair<std::int32_t, std::int32_t>> moves;
        for (const RegPlan::Pin& p : plan_->live_after(cur_)) {
          if (p.slot < args) moves.emplace_back(p.reg, static_cast<std::int32_t>(p.slot));
        }
        move_registers(std::move(moves));
        for (const RegPlan::Pin& p : plan_->live_after(cur_)) {
          if (p.slot >= args && p.slot < np) a_.mov(kOptRegList[p.reg].r64(), slot(p.slot));
        }
        set_locals();
        return;
      }
      case Op::fuel: return fuel(pc[1].s, false, cell, true);
      case Op::loop_fuel:
        heat_check();
        return fuel(pc[1].s, true, cell, true);
      case Op::unreachable: a_.jmp(trap(cell, TrapKind::Unreachable)); return;
      case Op::trap_host: a_.jmp(trap(cell, static_cast<TrapKind>(pc[1].u))); return;
      case Op::br: a_.jmp(at(static_cast<std::size_t>(target_of(o, pc, cell)))); return;
      case Op::br_if:
      case Op::br_unless: {
        const std::uint32_t c = static_cast<std::uint32_t>(pc[1].u);
        if (const std::optional<x86::CondCode> fused = std::exchange(branch_cc_, std::nullopt)) {
          // The comparison two operations back left its flags (`fuses_into_branch`).
          branch_to(o == Op::br_if ? *fused : x86::negateCond(*fused), target_of(o, pc, cell));
          return;
        }
        touch(c);
        if (pinned(c)) a_.test(pin(c).r32(), pin(c).r32());
        else a_.cmp(slot32(c), 0);
        branch_to(o == Op::br_if ? C::kNE : C::kE, target_of(o, pc, cell));
        return;
      }
      case Op::br_on_null:
      case Op::br_on_non_null: {
        const std::uint32_t c = static_cast<std::uint32_t>(pc[1].u);
        touch(c);
        if (pinned(c)) a_.test(pin(c).r64(), pin(c).r64());
        else a_.cmp(slot(c), 0);
        branch_to(o == Op::br_on_null ? C::kE : C::kNE, target_of(o, pc, cell));
        return;
      }
      case Op::br_table: {
        const std::uint64_t n = pc[2].u;
        ld32(eax, static_cast<std::uint32_t>(pc[1].u));
        if (n < 4) {
          for (std::uint64_t i = 0; i < n; ++i) {
            a_.cmp(eax, static_cast<std::uint32_t>(i));
            a_.je(at(static_cast<std::size_t>(static_cast<std::int64_t>(cell + 3 + i) + pc[3 + i].s)));
          }
          a_.jmp(at(static_cast<std::size_t>(static_cast<std::int64_t>(cell + 3 + n) + pc[3 + n].s)));
          return;
        }
        // The default by its own branch, the others by the table's absolute addresses: one
        // compare and one indirect jump, where clamping the index into the default's entry and
        // adding a relative entry to the table's address put a cmov and an add between the
        // index and the jump.
        const std::size_t fallback = static_cast<std::size_t>(static_cast<std::int64_t>(cell + 3 + n) + pc[3 + n].s);
        a_.cmp(eax, static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xffffffffu)));
        a_.jae(at(fallback));
        Label table = a_.newLabel();
        a_.lea(rcx, x86::ptr(table));
        a_.jmp(x86::qword_ptr(rcx, rax, 3));
        std::vector<Label> dests;
        for (std::uint64_t i = 0; i < n; ++i) {
          dests.push_back(at(static_cast<std::size_t>(static_cast<std::int64_t>(cell + 3 + i) + pc[3 + i].s)));
        }
        slow_.push_back([this, table, dests] {
          a_.align(AlignMode::kData, 8);
          a_.bind(table);
          for (const Label& d : dests) a_.embedLabel(d, 8);
        });
        return;
      }
      case Op::ret: {
        const std::uint32_t results = m_.func_sig(fn_.index)->result_slots;
        bool first_given = results == 0;
        if (plan_ != nullptr) {
          for (const RegPlan::Pin& p : plan_->live_before(cur_)) {
            if (p.slot >= results) continue;
            a_.mov(slot(p.slot), kOptRegList[p.reg].r64());
            if (p.slot == 0) a_.mov(kResultReg, kOptRegList[p.reg].r64());
            first_given = first_given || p.slot == 0;
          }
        } else {
          for (std::uint32_t s : pinned_) {
            if (s >= results) continue;
            a_.mov(slot(s), pin(s).r64());
            if (s == 0) a_.mov(kResultReg, pin(s).r64());
            first_given = first_given || s == 0;
          }
        }
        // The first result in rdx too, for callers of the register convention.
        if (!first_given) a_.mov(kResultReg, slot(0));
        a_.mov(eax, 1);
        a_.add(x86::rsp, 8);
        a_.ret();
        return;
      }
      case Op::call: {
        // A callee of this module that the tier may take: called through its entry-table slot
        // (its body, or the lazy stub until it has one); itself: its body directly.
        const std::uint64_t func = pc[1].u;
        const std::uint32_t off = static_cast<std::uint32_t>(pc[2].u);
        const Callee callee = callee_of(func);
        if (callee == Callee::Interpreted) return interp(o, pc, cell);
        if (plan_ != nullptr) return call_with_registers(func, off, cell, callee);
        Label after;
        if (counting_) after = a_.newLabel();
        // The call depth and the native stack in one bound (see `ExecState::call_limit`).
        a_.cmp(x86::rsp, x86::qword_ptr(kEx, kOffCallLimit));
        a_.jb(trap(cell, TrapKind::CallStackExhausted));
        spill_at();
        if (off != 0) a_.add(kFp, static_cast<std::int32_t>(off) * 8);
        if (counting_) {
          a_.call(after);
        } else if (callee == Callee::Self) {
          a_.call(body_);
        } else {
          slot_of(func);
          a_.call(x86::qword_ptr(rax));
        }
        if (off != 0) a_.sub(kFp, static_cast<std::int32_t>(off) * 8);
        reload_at();
        load_mem0();
        a_.test(eax, eax);
        a_.jz(stop(cell));
        if (counting_) a_.bind(after);
        return;
      }
      case Op::return_call: {
        // A callee of this module with machine code: the arguments move to the frame's base and
        // its body is jumped to, the frame replaced as in the interpreter (depth unchanged; the
        // callee's entry charges its fuel and checks the interrupt flag).
        const std::uint64_t func = pc[1].u;
        const std::uint32_t off = static_cast<std::uint32_t>(pc[2].u);
        const Callee callee = callee_of(func);
        if (callee == Callee::Interpreted || counting_ || off == 0) return interp(o, pc, cell);
        spill_all();
        const std::uint32_t n = m_.func_sig(static_cast<std::uint32_t>(func))->param_slots;
        for (std::uint32_t i = 0; i < n; ++i) {  // ascending: the arguments lie above the base
          a_.mov(rax, slot(off + i));
          a_.mov(slot(i), rax);
        }
        a_.add(x86::rsp, 8);
        if (callee == Callee::Self) {
          a_.jmp(body_);
        } else {
          // The lazy stub, entered by a jump, stands in for the body exactly.
          slot_of(func);
          a_.jmp(x86::qword_ptr(rax));
        }
        return;
      }
      case Op::call_indirect:
        if (!counting_ && entries_ != nullptr && vector_words_known()) return call_indirect_inline(pc, cell);
        [[fallthrough]];
      case Op::call_ref: {
        spill_at();
        call_checked(o, pc);
        reload_at();
        load_mem0();
        a_.test(x86::al, x86::al);
        a_.jz(stop(cell));
        return;
      }
      case Op::mov: {
        const std::uint32_t d = lo(pc + 1), s = hi(pc + 1);
        if (pinned(d)) {
          if (!(pinned(s) && pin(s).id() == pin(d).id())) ld64(pin(d), s);
          touch(d);
        } else {
          ld64(rax, s);
          st(d, rax);
        }
        return;
      }
      case Op::const32:
      case Op::const64: {
        const std::uint32_t d = static_cast<std::uint32_t>(pc[1].u);
        const std::uint64_t v = pc[2].u;
        touch(d);
        if (pinned(d)) {
          a_.mov(pin(d).r64(), v);
        } else if (static_cast<std::int64_t>(v) == static_cast<std::int32_t>(v)) {
          a_.mov(slot(d), static_cast<std::int32_t>(v));
        } else {
          a_.mov(rax, v);
          a_.mov(slot(d), rax);
        }
        return;
      }
      case Op::select: {
        const std::uint32_t d = lo(pc + 1), x = hi(pc + 1), y = lo(pc + 2), c = hi(pc + 2);
        if (plan_ != nullptr && pinned(d)) {
          // The condition first (it may share the result's register), then a conditional move
          // into the result's register (mov leaves the flags alone).
          const Gp D = pin(d).r64();
          const auto in_d = [&](std::uint32_t s) { return pinned(s) && pin(s).id() == D.id(); };
          // After a comparison whose result only this select reads, its flags decide.
          const std::optional<x86::CondCode> fused = std::exchange(select_cc_, std::nullopt);
          const x86::CondCode cc = fused ? *fused : x86::CondCode::kNE;
          if (!fused) {
            touch(c);
            if (pinned(c)) a_.test(pin(c).r32(), pin(c).r32());
            else a_.cmp(slot32(c), 0);
          }
          if (in_d(x)) {
            if (!in_d(y)) a_.emit(x86::Inst::cmovccFromCond(x86::negateCond(cc)), D, src64(y));
          } else {
            if (!in_d(y)) ld64(D, y);
            a_.emit(x86::Inst::cmovccFromCond(cc), D, src64(x));
          }
          touch(d);
          return;
        }
        ld64(rax, y);
        ld64(rcx, x);
        touch(c);
        if (pinned(c)) a_.test(pin(c).r32(), pin(c).r32());
        else a_.cmp(slot32(c), 0);
        a_.cmovne(rax, rcx);
        st(d, rax);
        return;
      }
      case Op::global_get: {
        const std::uint32_t d = lo(pc + 1), g = hi(pc + 1);
        a_.mov(rax, x86::qword_ptr(kInst, kOffGlobals));
        a_.mov(rax, x86::qword_ptr(rax, static_cast<std::int32_t>(g) * 8));
        a_.mov(rax, x86::qword_ptr(rax, kOffGlobalBits));
        st(d, rax);
        return;
      }
      case Op::global_set: {
        const std::uint32_t s = lo(pc + 1), g = hi(pc + 1);
        a_.mov(rax, x86::qword_ptr(kInst, kOffGlobals));
        a_.mov(rax, x86::qword_ptr(rax, static_cast<std::int32_t>(g) * 8));
        ld64(rcx, s);
        a_.mov(x86::qword_ptr(rax, kOffGlobalBits), rcx);
        return;
      }
      // v128 values: two slots each.
      case Op::mov2: {
        const std::uint32_t d = lo(pc + 1), s = hi(pc + 1);
        ld64(rax, s);
        ld64(rcx, s + 1);
        st(d, rax);
        st(d + 1, rcx);
        return;
      }
      case Op::const128: {
        const std::uint32_t d = static_cast<std::uint32_t>(pc[1].u);
        a_.mov(rax, pc[2].u);
        st(d, rax);
        a_.mov(rax, pc[3].u);
        st(d + 1, rax);
        return;
      }
      case Op::select2: {
        const std::uint32_t d = lo(pc + 1), x = hi(pc + 1), y = lo(pc + 2), c = hi(pc + 2);
        Label second = a_.newLabel(), done = a_.newLabel();
        touch(c);
        if (pinned(c)) a_.test(pin(c).r32(), pin(c).r32());
        else a_.cmp(slot32(c), 0);
        a_.je(second);
        ld64(rax, x);
        ld64(rcx, x + 1);
        a_.jmp(done);
        a_.bind(second);
        ld64(rax, y);
        ld64(rcx, y + 1);
        a_.bind(done);
        st(d, rax);
        st(d + 1, rcx);
        return;
      }
      case Op::global_get2:
      case Op::global_set2: {
        const std::uint32_t s = lo(pc + 1), g = hi(pc + 1);
        a_.mov(x86::rdx, x86::qword_ptr(kInst, kOffGlobals));
        a_.mov(x86::rdx, x86::qword_ptr(x86::rdx, static_cast<std::int32_t>(g) * 8));
        if (o == Op::global_get2) {
          a_.mov(rax, x86::qword_ptr(x86::rdx, kOffGlobalBits));
          a_.mov(rcx, x86::qword_ptr(x86::rdx, kOffGlobalHigh));
          st(s, rax);
          st(s + 1, rcx);
        } else {
          ld64(rax, s);
          ld64(rcx, s + 1);
          a_.mov(x86::qword_ptr(x86::rdx, kOffGlobalBits), rax);
          a_.mov(x86::qword_ptr(x86::rdx, kOffGlobalHigh), rcx);
        }
        return;
      }
      case Op::memory_size: {
        const std::uint32_t d = lo(pc + 1), mem = hi(pc + 1);
        if (mem != 0) return interp(o, pc, cell);
        a_.mov(rax, x86::qword_ptr(kInst, kOffMemory0));
        a_.mov(rax, x86::qword_ptr(rax, kOffMemSize));
        a_.shr(rax, 16);  // pages of 64 KiB
        st(d, rax);
        return;
      }
      case Op::memory_copy:
        if (uses_m0_ && pc[2].u == 0) return copy_in_memory0(lo(pc + 1), cell);
        [[fallthrough]];
      case Op::memory_fill: {
        const std::uint32_t s = lo(pc + 1);
        for (std::uint32_t i = 0; i < 3; ++i) touch(s + i);
        spill_at();  // the helper reads the operands from the frame
        a_.mov(x86::rdi, kInst);
        a_.lea(x86::rsi, slot(s));
        a_.mov(x86::rdx, o == Op::memory_copy ? pc[2].u : pc[1].u >> 32);
        call_c(o == Op::memory_copy ? reinterpret_cast<const void*>(&h_memory_copy)
                                    : reinterpret_cast<const void*>(&h_memory_fill),
               false);
        reload_at();  // caller-saved
        a_.test(x86::al, x86::al);
        a_.jz(trap(cell, TrapKind::OutOfBoundsMemory));
        return;
      }
      case Op::ref_func:
        // The index space may still hold the module's shared function instance, which the
        // instance replaces by its own when the function first becomes a value (interpreter).
        return interp(o, pc, cell);
      case Op::ref_null: {
        const std::uint32_t d = static_cast<std::uint32_t>(pc[1].u);
        a_.xor_(eax, eax);
        st(d, rax);
        return;
      }
      case Op::ref_is_null: {
        const std::uint32_t d = lo(pc + 1), s = hi(pc + 1);
        ld64(rcx, s);
        a_.xor_(eax, eax);
        a_.test(rcx, rcx);
        a_.sete(x86::al);
        st(d, rax);
        return;
      }
      case Op::ref_as_non_null: {
        const std::uint32_t s = static_cast<std::uint32_t>(pc[1].u);
        ld64(rax, s);
        a_.test(rax, rax);
        a_.jz(trap(cell, TrapKind::NullReference));
        return;
      }
      case Op::i32_add3: {
        const std::uint32_t d = lo(pc + 1), x = hi(pc + 1), y = lo(pc + 2), k = hi(pc + 2);
        if (plan_ != nullptr && pinned(d) && pinned(x) && pinned(y)) {
          // One lea: the low 32 bits of the 64-bit sum are the i32 sum.
          a_.lea(pin(d).r32(), x86::ptr(pin(x).r64(), pin(y).r64(), 0, static_cast<std::int32_t>(k)));
          touch(d);
          return;
        }
        ld32(eax, x);
        a_.emit(x86::Inst::kIdAdd, eax, src32(y));
        if (k != 0) a_.add(eax, k);
        st(d, rax);
        return;
      }
      case Op::i32_add_ri_brnz: case Op::i32_add_ri_brz: case Op::i32_and_ri_brnz: case Op::i32_and_ri_brz: {
        const std::uint32_t d = lo(pc + 1), x = hi(pc + 1), k = lo(pc + 2);
        const bool add = o == Op::i32_add_ri_brnz || o == Op::i32_add_ri_brz;
        if (plan_ != nullptr && pinned(d)) {
          // The flags of the add/and decide the branch; a mov before it leaves them alone.
          const Gp D = pin(d).r32();
          if (!(pinned(x) && pin(x).id() == D.id())) ld32(D, x);
          if (add) a_.add(D, k);
          else a_.and_(D, k);
          touch(d);
        } else {
          ld32(eax, x);
          if (add) a_.add(eax, k);
          else a_.and_(eax, k);
          st(d, rax);
        }
        branch_to(name.ends_with("_brnz") ? C::kNE : C::kE, target_of(o, pc, cell));
        return;
      }
      default: break;
    }
    // Fused compare-and-branch.
    if (name.starts_with("brt_") || name.starts_with("brf_")) {
      const std::uint32_t x = lo(pc + 1), y = hi(pc + 1);
      const std::string_view cmp = cmp_part(o);
      C cc = cmp_cc(cmp);
      if (name.starts_with("brf_")) cc = x86::negateCond(cc);
      if (cmp == "eqz") {
        touch(x);
        if (pinned(x)) a_.test(pin(x).r32(), pin(x).r32());
        else a_.cmp(slot32(x), 0);
      } else if (name.ends_with("_ri")) {
        touch(x);
        if (pinned(x)) a_.cmp(pin(x).r32(), y);
        else a_.cmp(slot32(x), y);
      } else if (plan_ != nullptr && pinned(x)) {
        touch(x);
        a_.emit(x86::Inst::kIdCmp, pin(x).r32(), src32(y));
      } else {
        ld32(eax, x);
        a_.emit(x86::Inst::kIdCmp, eax, src32(y));
      }
      branch_to(cc, target_of(o, pc, cell));
      return;
    }
    if (op_kind(o) != Kind::Native) return interp(o, pc, cell);
    numeric(o, pc, cell);
  }

  // Integer arithmetic: [d | a<<32][b or k].
  void numeric(Op o, const Cell* pc, std::uint32_t cell) {
    using C = x86::CondCode;
    namespace I = x86::Inst;
    const Gp eax = x86::eax, rax = x86::rax, ecx = x86::ecx, rcx = x86::rcx, edx = x86::edx, rdx = x86::rdx;
    const std::uint32_t d = static_cast<std::uint32_t>(pc[1].u), x = static_cast<std::uint32_t>(pc[1].u >> 32);
    const std::uint32_t y = static_cast<std::uint32_t>(pc[2].u);
    const std::uint64_t k = pc[2].u;
    const std::string_view name = op_name(o);
    // Floating point, but for the operations on bits (handled with the integers below).
    if ((name[0] == 'f' && !name.ends_with("_abs") && !name.ends_with("_neg") && !name.ends_with("_copysign") &&
         name.find("reinterpret") == std::string_view::npos) ||
        name.find("_trunc_") != std::string_view::npos) {
      if (!floating(o, d, x, y, cell)) interp(o, pc, cell);
      return;
    }
    const bool w64 = name.starts_with("i64");
    const bool ri = name.ends_with("_ri");
    const std::string_view rest = name.substr(4, ri ? name.size() - 7 : std::string_view::npos);
    const Gp r = w64 ? rax : eax;
    auto src = [&](std::uint32_t s) { return w64 ? src64(s) : src32(s); };
    auto load = [&](const Gp& reg, std::uint32_t s) { w64 ? ld64(reg, s) : ld32(reg, s); };
    // The immediate operand of a `_ri` form as an instruction operand.
    auto imm_operand = [&]() -> Operand {
      if (!w64 || static_cast<std::int64_t>(k) == static_cast<std::int32_t>(k)) {
        return Imm(w64 ? static_cast<std::int64_t>(static_cast<std::int32_t>(k)) : static_cast<std::int64_t>(static_cast<std::int32_t>(k)));
      }
      a_.mov(rcx, k);
      return rcx;
    };
    // The optimising tier: the result's register when the result has one.
    const bool direct = plan_ != nullptr && pinned(d);
    const Gp D = !direct ? r : w64 ? Gp(pin(d).r64()) : Gp(pin(d).r32());
    const auto in_d = [&](std::uint32_t s) { return direct && pinned(s) && pin(s).id() == D.id(); };
    auto binop = [&](InstId id) {
      if (direct) {
        // Straight into the result's register unless that is the second operand's (then, for a
        // commutative operation, the operands swap).
        const bool commutes = id == I::kIdAdd || id == I::kIdAnd || id == I::kIdOr || id == I::kIdXor ||
                              id == I::kIdImul;
        if (id == I::kIdAdd && ri && !w64 && pinned(x) && (!in_d(x) || branch_cc_)) {
          // x + k into another register, or between a comparison and the branch that takes its
          // flags: one lea (the low 32 bits are the i32 sum; the flags stay).
          a_.lea(D, x86::ptr(pin(x).r64(), static_cast<std::int32_t>(k)));
          touch(x);
          touch(d);
          return;
        }
        if (ri || !in_d(y) || in_d(x)) {
          const Operand b = ri ? imm_operand() : src(y);
          if (!in_d(x)) load(D, x);
          a_.emit(id, D, b);
          touch(d);
          return;
        }
        if (commutes) {
          a_.emit(id, D, src(x));
          touch(d);
          return;
        }
      }
      load(r, x);
      if (ri) a_.emit(id, r, imm_operand());
      else a_.emit(id, r, src(y));
      st(d, rax);
    };
    // Comparisons (i32 result).
    static constexpr std::string_view kCmps[] = {"eq", "ne", "lt_s", "lt_u", "gt_s", "gt_u", "le_s", "le_u", "ge_s", "ge_u"};
    for (std::string_view c : kCmps) {
      if (rest != c) continue;
      const bool to_select = fuses_into_select(d);
      const bool to_branch = !to_select && fuses_into_branch(d);
      // x <u y leaves the carry set, x >=u y clear; for > and <= the operands swap (one of
      // them must be a register then, so not against an immediate).
      const bool unsigned_cmp = c == "lt_u" || c == "ge_u" || c == "gt_u" || c == "le_u";
      const bool swaps = c == "gt_u" || c == "le_u";
      const bool to_add = !to_select && !to_branch && unsigned_cmp && !(swaps && ri) && pinned(x) &&
                          fuses_into_add(d);
      if (to_add) {
        const Gp X = w64 ? Gp(pin(x).r64()) : Gp(pin(x).r32());
        touch(x);
        if (swaps) a_.emit(I::kIdCmp, src(y), X);
        else a_.emit(I::kIdCmp, X, ri ? imm_operand() : src(y));
        carry_add_ = c == "lt_u" || c == "gt_u";  // the carry is the result itself
        return;
      }
      // The result's register cleared before the comparison when it is not an operand: setcc
      // then writes its low byte and no movzx follows, one step less on a loop-carried chain
      // (the merge of sort+hash adds each comparison to an index).
      const bool cleared = direct && !to_select && !to_branch && !(pinned(x) && pin(x).id() == pin(d).id()) &&
                           (ri || !(pinned(y) && pin(y).id() == pin(d).id()));
      if (cleared) a_.xor_(pin(d).r32(), pin(d).r32());
      const Operand b = ri ? imm_operand() : src(y);
      if (plan_ != nullptr && pinned(x)) {
        a_.emit(I::kIdCmp, w64 ? Gp(pin(x).r64()) : Gp(pin(x).r32()), b);
      } else {
        load(r, x);
        a_.emit(I::kIdCmp, r, b);
      }
      if (to_select) {
        select_cc_ = cmp_cc(c);  // the select that follows moves on these flags
        return;
      }
      if (to_branch) {
        branch_cc_ = cmp_cc(c);  // the branch after the next operation takes these flags
        return;
      }
      if (cleared) {
        a_.set(cmp_cc(c), pin(d).r8());
        touch(d);
        return;
      }
      a_.set(cmp_cc(c), x86::cl);
      if (direct) {
        a_.movzx(pin(d).r32(), x86::cl);
        touch(d);
        return;
      }
      a_.movzx(eax, x86::cl);
      st(d, rax);
      return;
    }
    if (rest == "eqz") {
      load(r, x);
      a_.xor_(ecx, ecx);
      a_.emit(I::kIdTest, r, r);
      a_.sete(x86::cl);
      st(d, rcx);
      return;
    }
    if (rest == "add" && carry_add_) {
      // The comparison just generated left its result in the carry (`fuses_into_add`).
      const bool carry_is_one = *std::exchange(carry_add_, std::nullopt);
      const std::uint32_t cmp = static_cast<std::uint32_t>(fn_.code[dec_.starts[cur_ - 1] + 1].u);
      const std::uint32_t other = x == cmp ? y : x;
      if (!in_d(other)) a_.mov(D, pin(other).r32());  // mov leaves the flags
      touch(other);
      if (carry_is_one) a_.adc(D, 0);
      else a_.sbb(D, -1);  // + 1 - carry
      touch(d);
      return;
    }
    if (rest == "add") return binop(I::kIdAdd);
    if (rest == "sub") return binop(I::kIdSub);
    if (rest == "and") return binop(I::kIdAnd);
    if (rest == "or") return binop(I::kIdOr);
    if (rest == "xor") return binop(I::kIdXor);
    if (rest == "mul") {
      if (direct && !ri) return binop(I::kIdImul);
      if (direct && (!w64 || static_cast<std::int64_t>(k) == static_cast<std::int32_t>(k))) {
        a_.emit(I::kIdImul, D, src(x), Imm(static_cast<std::int32_t>(k)));
        touch(d);
        return;
      }
      if (direct) {  // a 64-bit constant
        a_.mov(rcx, k);
        if (!in_d(x)) load(D, x);
        a_.imul(D, rcx);
        touch(d);
        return;
      }
      load(r, x);
      if (ri) {
        if (!w64 || static_cast<std::int64_t>(k) == static_cast<std::int32_t>(k)) {
          a_.emit(I::kIdImul, r, r, Imm(static_cast<std::int32_t>(k)));
        } else {
          a_.mov(rcx, k);
          a_.imul(rax, rcx);
        }
      } else {
        a_.emit(I::kIdImul, r, src(y));
      }
      st(d, rax);
      return;
    }
    if (rest == "shl" || rest == "shr_s" || rest == "shr_u" || rest == "rotl" || rest == "rotr") {
      const InstId id = rest == "shl" ? I::kIdShl : rest == "shr_s" ? I::kIdSar : rest == "shr_u" ? I::kIdShr
                        : rest == "rotl" ? I::kIdRol : I::kIdRor;
      if (direct && ri) {
        if (!in_d(x)) load(D, x);
        a_.emit(id, D, Imm(static_cast<std::int64_t>(k & (w64 ? 63 : 31))));
        touch(d);
        return;
      }
      load(r, x);
      if (ri) {
        a_.emit(id, r, Imm(static_cast<std::int64_t>(k & (w64 ? 63 : 31))));
      } else {
        ld32(ecx, y);
        a_.emit(id, r, x86::cl);
      }
      st(d, rax);
      return;
    }
    if (rest == "div_s" || rest == "div_u" || rest == "rem_s" || rest == "rem_u") {
      const Gp rc = w64 ? rcx : ecx, rd = w64 ? rdx : edx;
      load(rc, y);
      a_.emit(I::kIdTest, rc, rc);
      a_.jz(trap(cell, TrapKind::IntegerDivideByZero));
      load(r, x);
      if (rest == "div_u" || rest == "rem_u") {
        a_.xor_(edx, edx);
        a_.emit(I::kIdDiv, rd, r, rc);
        st(d, rest == "div_u" ? rax : rdx);
        return;
      }
      Label normal = a_.newLabel(), done = a_.newLabel();
      a_.emit(I::kIdCmp, rc, Imm(-1));
      a_.jne(normal);
      if (rest == "div_s") {
        // INT_MIN / -1 overflows; any other x / -1 is -x.
        if (w64) {
          a_.mov(rdx, std::uint64_t{1} << 63);
          a_.cmp(rax, rdx);
        } else {
          a_.cmp(eax, 0x80000000u);
        }
        a_.je(trap(cell, TrapKind::IntegerOverflow));
        a_.emit(I::kIdNeg, r);
        a_.jmp(done);
      } else {
        a_.xor_(eax, eax);  // x % -1 == 0
        a_.jmp(done);
      }
      a_.bind(normal);
      if (w64) a_.cqo();
      else a_.cdq();
      a_.emit(I::kIdIdiv, rd, r, rc);
      if (rest == "rem_s") a_.mov(w64 ? rax : eax, rd);
      a_.bind(done);
      st(d, rax);
      return;
    }
    if (rest == "clz" || rest == "ctz" || rest == "popcnt") {
      // Without the instructions (older machines) the operation goes through the interpreter.
      const CpuFeatureSet& cpu = cpu_features();
      const bool have = rest == "clz" ? cpu.lzcnt : rest == "ctz" ? cpu.bmi : cpu.popcnt;
      if (!have) return interp(o, pc, cell);
      load(r, x);
      a_.emit(rest == "clz" ? I::kIdLzcnt : rest == "ctz" ? I::kIdTzcnt : I::kIdPopcnt, r, r);
      st(d, rax);
      return;
    }
    switch (o) {
      case Op::i32_wrap_i64: case Op::i64_extend_i32_u: case Op::i32_reinterpret_f32: case Op::f32_reinterpret_i32:
        if (direct) {  // a 32-bit move zero-extends into the result's register
          ld32(D.r32(), x);
          touch(d);
          return;
        }
        ld32(eax, x);
        st(d, rax);
        return;
      case Op::i64_reinterpret_f64: case Op::f64_reinterpret_i64:
        ld64(rax, x);
        st(d, rax);
        return;
      case Op::i64_extend_i32_s: case Op::i64_extend32_s:
        if (direct) {
          a_.emit(I::kIdMovsxd, D.r64(), src32(x));
          touch(d);
          return;
        }
        ld32(eax, x);
        a_.movsxd(rax, eax);
        st(d, rax);
        return;
      case Op::i32_extend8_s: ld32(eax, x); a_.movsx(eax, x86::al); st(d, rax); return;
      case Op::i32_extend16_s: ld32(eax, x); a_.movsx(eax, x86::ax); st(d, rax); return;
      case Op::i64_extend8_s: ld32(eax, x); a_.movsx(rax, x86::al); st(d, rax); return;
      case Op::i64_extend16_s: ld32(eax, x); a_.movsx(rax, x86::ax); st(d, rax); return;
      case Op::f32_abs: ld32(eax, x); a_.and_(eax, 0x7fffffff); st(d, rax); return;
      case Op::f32_neg: ld32(eax, x); a_.xor_(eax, 0x80000000u); st(d, rax); return;
      case Op::f64_abs:
        ld64(rax, x);
        a_.btr(rax, 63);
        st(d, rax);
        return;
      case Op::f64_neg:
        ld64(rax, x);
        a_.btc(rax, 63);
        st(d, rax);
        return;
      case Op::f32_copysign:
        ld32(eax, x);
        ld32(ecx, y);
        a_.and_(eax, 0x7fffffff);
        a_.and_(ecx, 0x80000000u);
        a_.or_(eax, ecx);
        st(d, rax);
        return;
      case Op::f64_copysign:
        ld64(rax, x);
        ld64(rcx, y);
        a_.btr(rax, 63);
        a_.shr(rcx, 63);
        a_.shl(rcx, 63);
        a_.or_(rax, rcx);
        st(d, rax);
        return;
      default: break;
    }
    (void)C::kE;
    interp(o, pc, cell);
  }

  // The floating-point templates.
#include "jit_x64_float.inc"

  // Memory 0 with 32-bit addresses: [d | a<<32][offset], [d | a<<32][k | offset<<32] (`k`),
  // [d | a<<32][k | offset<<32][s] (`x`). Stores name the value where loads name `d`.
  void memory0(Op o, const Cell* pc, std::uint32_t cell) {
    const Gp eax = x86::eax, rax = x86::rax, rcx = x86::rcx, edx = x86::edx, rdx = x86::rdx;
    const int rel = static_cast<int>(o) - kM0First;
    const int form = rel % 3;
    const int type = rel / 3;  // the order of the L and S families
    const bool is_store = type >= 14;
    // Loads: [d | addr<<32]; stores: [addr | value<<32].
    const std::uint32_t lo32 = static_cast<std::uint32_t>(pc[1].u), hi32 = static_cast<std::uint32_t>(pc[1].u >> 32);
    const std::uint32_t addr = is_store ? lo32 : hi32;
    std::uint64_t offset;
    const std::uint32_t shift = form == 2 ? static_cast<std::uint32_t>(pc[3].u) & 31 : 0;
    // The register holding the 32-bit address, zero-extended.
    Gp index = rax;
    if (plan_ != nullptr && form == 0 && zero_extended(addr) && pc[2].u < 0x7fff0000u) {
      // A register this code gave a 32-bit value: the index as it is, no copy.
      touch(addr);
      index = pin(addr).r64();
      offset = pc[2].u;
    } else if (plan_ != nullptr && form != 0 && shift <= 3 && pinned(addr)) {
      // (addr << s) + k in one lea: its 32-bit destination keeps the low half of the sum, the
      // wrapped i32 address, whatever the register's upper half holds.
      touch(addr);
      const std::int32_t k = static_cast<std::int32_t>(static_cast<std::uint32_t>(pc[2].u));
      if (shift == 0) {
        a_.lea(eax, x86::ptr(pin(addr).r64(), k));
      } else {
        // [index << s + disp32], no base.
        a_.lea(eax, x86::ptr_abs(static_cast<std::uint64_t>(static_cast<std::int64_t>(k)), pin(addr).r64(), shift));
      }
      offset = pc[2].u >> 32;
    } else {
      ld32(eax, addr);
      if (form == 0) {
        offset = pc[2].u;
      } else {
        const std::uint32_t k = static_cast<std::uint32_t>(pc[2].u);
        offset = pc[2].u >> 32;
        if (form == 2) {
          const std::uint32_t s = static_cast<std::uint32_t>(pc[3].u) & 31;
          if (s != 0) a_.shl(eax, s);
        }
        if (k != 0) a_.add(eax, k);
      }
    }
    static constexpr std::uint8_t kSize[] = {4, 8, 4, 8, 1, 1, 2, 2, 1, 1, 2, 2, 4, 4, 4, 8, 4, 8, 1, 2, 1, 2, 4};
    const std::uint8_t size = kSize[type];
    std::int32_t disp = 0;
    // rax holds a 32-bit address: with the offset it stays inside 4 GiB and the guard, where
    // whatever lies beyond the memory faults. Larger offsets are checked.
    const bool unchecked = guarded_ && offset + size < 0x7fffffffu;
    if (unchecked) {
      disp = static_cast<std::int32_t>(offset);
    } else if (offset + size < 0x7fffffffu) {
      disp = static_cast<std::int32_t>(offset);
      a_.lea(rcx, x86::qword_ptr(index, disp + size));
    } else {
      a_.mov(rcx, offset);
      a_.add(rax, rcx);
      a_.lea(rcx, x86::qword_ptr(rax, size));
    }
    if (!unchecked) {
      a_.cmp(rcx, kMemSize);
      a_.ja(trap(cell, TrapKind::OutOfBoundsMemory));
    }
    const Mem at = x86::ptr(kMem, index, 0, disp, size);
    // Binds the label of the access instruction that follows.
    const auto site = [&] {
      if (!unchecked) return;
      Label l = a_.newLabel();
      a_.bind(l);
      guarded_sites.emplace_back(l, trap(cell, TrapKind::OutOfBoundsMemory));
    };
    if (is_store) {
      const std::uint32_t value = hi32;
      touch(value);
      const Gp src = pinned(value) ? pin(value) : rdx;
      if (!pinned(value)) a_.mov(rdx, slot(value));
      site();
      switch (size) {
        case 1: a_.mov(at, src.r8()); break;
        case 2: a_.mov(at, src.r16()); break;
        case 4: a_.mov(at, src.r32()); break;
        default: a_.mov(at, src.r64()); break;
      }
      return;
    }
    site();
    // The optimising tier loads straight into the result's register.
    const bool direct = plan_ != nullptr && pinned(lo32);
    const Gp r64 = direct ? pin(lo32).r64() : rdx, r32 = direct ? pin(lo32).r32() : edx;
    switch (type) {
      case 0: case 2: case 13: a_.mov(r32, at); break;                  // i32/f32 load, i64.load32_u
      case 1: case 3: a_.mov(r64, at); break;                           // i64/f64 load
      case 4: a_.movsx(r32, at); break;                                 // i32.load8_s
      case 5: case 9: a_.movzx(r32, at); break;                         // load8_u
      case 6: a_.movsx(r32, at); break;                                 // i32.load16_s
      case 7: case 11: a_.movzx(r32, at); break;                        // load16_u
      case 8: case 10: a_.movsx(r64, at); break;                        // i64.load8_s / 16_s
      case 12: a_.movsxd(r64, at); break;                               // i64.load32_s
      default: break;
    }
    if (direct) touch(lo32);
    else st(lo32, rdx);
  }

  x86::Assembler& a_;
  const CompiledModule& m_;
  const CompiledFunction& fn_;
  const Decoded& dec_;
  Singles& singles_;
  EntrySlot* entries_;
  Label reg_entry_;  // the register entry
  Label body_;  // this function's body: recursive calls go straight there
  const std::vector<std::int32_t>& pin_of_;
  std::vector<std::uint32_t> pinned_;
  bool counting_;
  bool checked_;
  const RegPlan* plan_;
  std::atomic<std::int32_t>* heat_;
  bool base_kept_ = false, base_loaded_ = false;
  std::size_t cur_ = 0;  // the operation being generated
  std::optional<x86::CondCode> select_cc_;  // set by a comparison fused into the next select
  std::optional<x86::CondCode> branch_cc_;  // set by a comparison fused into a later branch
  // Set by an unsigned comparison fused into the add that follows: whether a set carry means 1.
  std::optional<bool> carry_add_;
  // The optimising tier: registers (bit i: kOptRegList[i]) whose upper 32 bits are known zero
  // since the last branch target (`note_zero_extended`), so a 32-bit address in one indexes
  // memory 0 as it is.
  std::uint32_t zx_ = 0;
  bool uses_m0_ = false;
  bool guarded_ = false;  // memory 0 lies in a guarded slot: accesses need no check
  std::uint32_t weight_ = 1;
  std::vector<Label> labels_;
  std::map<std::uint64_t, Label> traps_;
  std::map<std::uint32_t, Label> stops_;
  std::vector<std::function<void()>> slow_;
  Label ret0_, common_trap_, common_stop_;
  Label refuel_common_[2];  // the shared slow paths of regions and of check points
};

// The busiest slots of a function (counted on a scratch run of the generator) get registers.
std::vector<std::int32_t> choose_pins(const CompiledModule& m, const CompiledFunction& fn, const Decoded& dec,
                                      bool checked) {
  // Straight-line code reads most slots once or twice: registers would not pay for their spills
  // around calls, nor for the counting pass (compile time).
  if (std::none_of(dec.weight.begin(), dec.weight.end(), [](std::uint32_t w) { return w > 1; })) return {};
  CodeHolder code;
  code.init(Environment::host());
  x86::Assembler a(&code);
  const std::vector<std::int32_t> none;
  Singles scratch;
  FnGen gen(a, m, fn, dec, scratch, nullptr, none, true, checked);
  gen.emit(a.newLabel());
  std::vector<std::pair<std::uint64_t, std::uint32_t>> ranked;
  for (std::uint32_t s = 0; s < gen.usage.size(); ++s) {
    // Only slots used inside loops (twice in one, at least) are worth their spills.
    if (gen.usage[s] >= 16) ranked.emplace_back(gen.usage[s], s);
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first > y.first : x.second < y.second;
  });
  std::vector<std::int32_t> pins(fn.frame_slots, -1);
  for (std::size_t i = 0; i < ranked.size() && i < kPins; ++i) {
    if (ranked[i].second < pins.size()) pins[ranked[i].second] = static_cast<std::int32_t>(i);
  }
  return pins;
}

}  // namespace

// Notes the first error of the assembler: an instruction it could not encode would otherwise
// leave a hole in the code, so any error leaves the function interpreted.
class FirstError final : public ErrorHandler {
 public:
  Error error = kErrorOk;
  void handleError(Error err, const char*, BaseEmitter*) override {
    if (error == kErrorOk) error = err;
  }
};

namespace {

// What `h_enter` returns in rax and rdx: the outcome, and the first result slot (which every
// body returns in rdx too).
struct Entered {
  std::uint64_t ok;
  std::uint64_t first;
};

// What a direct call finds in the entry table until its callee has a body: runs the callee as
// the interpreter's `call` would (the caller made the depth and native-stack checks), which
// generates its code on the first call. `defined`: the callee's index among defined functions.
Entered h_enter(ExecState* ex, Instance* inst, std::uint64_t* fp, std::uint32_t defined) noexcept {
  unpoll(ex);
  bool ok = false;
  const CompiledFunction& fn = inst->module->functions[defined];
  try {
    ok = run(*ex, inst, &fn, fp);
  } catch (...) {
    stash(ex);
  }
  poll(ex);
  if (!ok) return {0, 0};
  return {1, inst->module->func_sig(fn.index)->result_slots != 0 ? fp[0] : 0};
}

// Makes `emit`'s code executable in a mapping of its own, never writable again; null on failure.
template <typename Emit>
const void* standalone_code(Emit emit) {
  CodeHolder code;
  if (code.init(Environment::host()) != kErrorOk) return nullptr;
  x86::Assembler a(&code);
  emit(a);
  if (a.finalize() != kErrorOk || code.flatten() != kErrorOk) return nullptr;
  const std::size_t size = (code.codeSize() + 4095) / 4096 * 4096;
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  if (code.relocateToBase(reinterpret_cast<std::uint64_t>(mem)) != kErrorOk ||
      code.copyFlattenedData(mem, size, CopySectionFlags::kPadTargetBuffer) != kErrorOk ||
      ::mprotect(mem, size, PROT_READ | PROT_EXEC) != 0) {
    ::munmap(mem, size);
    return nullptr;
  }
  return mem;
}

// The adapters of the register convention, one for the process per count of arguments in
// registers: entered by an optimised caller's call through a function's `EntrySlot::regs`
// (rax its address, ecx the defined index, rbx the callee's biased frame), each stores the
// argument registers into the callee's frame and jumps to `EntrySlot::body`, so the callee runs
// exactly as when called with its arguments in the frame (no frame of its own: the call depth
// is the same). The callee returns its first result in rdx, as every body does.
const void* register_adapter(std::uint32_t args) {
  struct Adapters {
    const char* base = nullptr;
    std::size_t at[kArgRegs + 1] = {};
  };
  static const Adapters adapters = [] {
    Adapters r;
    std::vector<Label> starts;
    r.base = static_cast<const char*>(standalone_code([&](x86::Assembler& a) {
      for (std::uint32_t n = 0; n <= kArgRegs; ++n) {
        starts.push_back(a.newLabel());
        a.align(AlignMode::kCode, 16);
        a.bind(starts.back());
        for (std::uint32_t i = 0; i < n; ++i) {
          a.mov(x86::qword_ptr(kFp, static_cast<std::int32_t>(i) * 8 - kFpBias), kOptRegList[i]);
        }
        a.jmp(x86::qword_ptr(x86::rax, -8));
      }
      for (std::uint32_t n = 0; n <= kArgRegs; ++n) r.at[n] = a.code()->labelOffsetFromBase(starts[n]);
    }));
    return r;
  }();
  if (adapters.base == nullptr) return nullptr;
  return adapters.base + adapters.at[std::min(args, kArgRegs)];
}

// The lazy stub, one for the process: entered like a body (call or tail-call jump, rbx the
// biased frame pointer, r12 the state, r13 the instance, rbp the fuel countdown) with the
// callee's defined index in ecx, it calls `h_enter` and returns its outcome in eax and the
// first result slot in rdx. Made once, executable and never writable again.
const void* lazy_stub() {
  static const void* const stub = standalone_code([](x86::Assembler& a) {
    a.sub(x86::rsp, 8);  // aligned for the call, and a frame of 16 bytes, as a body is
    emit_write_depth(a);  // the callee's depth, for `run` and what it calls
    a.mov(x86::qword_ptr(kEx, kOffBudget), kBudget);
    a.mov(x86::rdi, kEx);
    a.mov(x86::rsi, kInst);
    a.lea(x86::rdx, x86::qword_ptr(kFp, -kFpBias));
    // ecx holds the index: the fourth argument already.
    a.mov(x86::rax, reinterpret_cast<std::uint64_t>(&h_enter));
    a.call(x86::rax);  // the outcome in rax, the first result in rdx
    a.mov(kBudget, x86::qword_ptr(kEx, kOffBudget));
    a.add(x86::rsp, 8);
    a.ret();
  });
  return stub;
}

// Generates one function's code into the module's arena and publishes it (entry table slot,
// then `fn.native`, or those of the checked variant); false when the tier does not take the
// function or generation failed.
std::atomic<OptimisingTier> g_optimising{OptimisingTier::TierUp};
std::atomic<bool> g_perf_map{false};

// One line of /tmp/perf-<pid>.map for a function's published code.
void note_in_perf_map(const CompiledModule& m, const CompiledFunction& fn, const char* code, std::size_t size,
                      bool optimised) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  const std::string path = "/tmp/perf-" + std::to_string(::getpid()) + ".map";
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return;
  auto name = m.func_names.find(fn.index);
  const std::string label = name != m.func_names.end() ? name->second : "func " + std::to_string(fn.index);
  std::fprintf(f, "%lx %zx wasm:%s %s\n", reinterpret_cast<unsigned long>(code), size, label.c_str(),
               optimised ? "optimised" : "template");
  std::fclose(f);
}

constexpr std::uint8_t kOptNone = 0, kOptCompiling = 1, kOptDone = 2, kOptRefused = 3;
// Function entries and loop heads before the template code hands a function over.
constexpr std::int32_t kHotCount = 2000;

// Whether r15 (memory 0's size) is free for a slot: the function needs no size check.
bool size_register_free(const CompiledModule& m, const CompiledFunction& fn, const Decoded& dec, bool checked) {
  if (fn.code[0].label != op_labels()[static_cast<std::size_t>(Op::entry_m0)]) return true;
  if (checked || !guarded_memory0(m) || !fault_handler_installed()) return false;
  for (std::size_t i = 0; i < dec.ops.size(); ++i) {
    const Op o = dec.ops[i];
    if (!is_m0(o)) continue;
    const Cell* pc = &fn.code[dec.starts[i]];
    const std::uint64_t offset = (static_cast<int>(o) - kM0First) % 3 == 0 ? pc[2].u : pc[2].u >> 32;
    if (offset + 8 >= 0x7fffffffu) return false;
  }
  return true;
}

// The entry from C++ to `body`: bool(ExecState*, Instance*, uint64_t* fp), bound at `entry`.
void emit_entry(x86::Assembler& a, const Label& body, const Label& entry) {
  a.align(AlignMode::kCode, 16);
  a.bind(entry);
  a.push(x86::rbp);
  a.push(x86::rbx);
  a.push(x86::r12);
  a.push(x86::r13);
  a.push(x86::r14);
  a.push(x86::r15);
  a.mov(kEx, x86::rdi);
  a.mov(kInst, x86::rsi);
  a.lea(kFp, x86::qword_ptr(x86::rdx, kFpBias));
  // The countdown held back to the next poll (`poll`, the same done here).
  {
    Label keep = a.newLabel();
    a.mov(x86::rax, x86::qword_ptr(kEx, kOffInterrupt));
    a.mov(x86::ecx, static_cast<std::uint32_t>(kPollUnits));
    a.mov(x86::rdx, -1);
    a.cmp(x86::byte_ptr(x86::rax), 0);
    a.cmovne(x86::rcx, x86::rdx);            // the countdown to leave
    a.mov(kBudget, x86::qword_ptr(kEx, kOffBudget));
    a.xor_(x86::edx, x86::edx);
    a.mov(x86::rax, kBudget);
    a.sub(x86::rax, x86::rcx);               // what lies beyond it
    a.jle(keep);
    a.mov(x86::rdx, x86::rax);
    a.mov(kBudget, x86::rcx);
    a.sub(x86::qword_ptr(kEx, kOffBudgetStart), x86::rdx);
    a.bind(keep);
    a.mov(x86::qword_ptr(kEx, kOffWithheld), x86::rdx);
  }
  // The bounds of the machine code this entry runs, those of an outer entry kept on the stack
  // (the three pushes also align it for the call): the body runs at depth `depth` with its stack
  // pointer 16 bytes below this one, and a call from a body at rsp traps (depth >= max_depth
  // or rsp below the native limit) exactly when rsp < call_limit, where
  // call_limit = max(native_limit, depth_origin - max_depth * 16 + 1), or the native limit
  // alone when the depth bound lies below address 0.
  a.push(x86::qword_ptr(kEx, kOffDepthOrigin));
  a.push(x86::qword_ptr(kEx, kOffCallLimit));
  a.mov(x86::eax, x86::dword_ptr(kEx, kOffDepth));
  a.push(x86::rax);
  a.shl(x86::rax, kFrameShift);
  a.lea(x86::rcx, x86::qword_ptr(x86::rsp, -16));
  a.add(x86::rax, x86::rcx);
  a.mov(x86::qword_ptr(kEx, kOffDepthOrigin), x86::rax);
  a.mov(x86::ecx, x86::dword_ptr(kEx, kOffMaxDepth));
  a.shl(x86::rcx, kFrameShift);
  a.xor_(x86::edx, x86::edx);
  a.sub(x86::rax, x86::rcx);
  a.lea(x86::rax, x86::qword_ptr(x86::rax, 1));  // leaves the borrow of the sub
  a.cmovb(x86::rax, x86::rdx);
  a.mov(x86::rcx, x86::qword_ptr(kEx, kOffNativeLimit));
  a.cmp(x86::rax, x86::rcx);
  a.cmovb(x86::rax, x86::rcx);
  a.mov(x86::qword_ptr(kEx, kOffCallLimit), x86::rax);
  a.call(body);
  // The countdown as it is (`unpoll`); eax holds the outcome.
  a.mov(x86::rdx, x86::qword_ptr(kEx, kOffWithheld));
  a.add(kBudget, x86::rdx);
  a.add(x86::qword_ptr(kEx, kOffBudgetStart), x86::rdx);
  a.mov(x86::qword_ptr(kEx, kOffWithheld), 0);
  a.mov(x86::qword_ptr(kEx, kOffBudget), kBudget);
  // The depth this entry was called at (machine code wrote deeper ones for its helpers).
  a.pop(x86::rcx);
  a.mov(x86::dword_ptr(kEx, kOffDepth), x86::ecx);
  a.pop(x86::qword_ptr(kEx, kOffCallLimit));
  a.pop(x86::qword_ptr(kEx, kOffDepthOrigin));
  a.pop(x86::r15);
  a.pop(x86::r14);
  a.pop(x86::r13);
  a.pop(x86::r12);
  a.pop(x86::rbx);
  a.pop(x86::rbp);
  a.ret();
}

// One generation of a function: its code and what is published with it.
struct Pass {
  CodeHolder code;
  FirstError errors;
  Singles singles;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> guarded;  // (access, its trap path) offsets
  std::size_t body = 0, entry = 0;
  std::optional<std::size_t> regs;  // the register entry
};

// An assembler that numbers the jumps to labels it emits: it notes where each starts and its
// label (`recording`), or gives the short form to those `shorten` marks.
class JumpForms final : public x86::Assembler {
 public:
  bool recording = false;
  const std::vector<bool>* shorten = nullptr;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> jumps;

  Error _emit(InstId id, const Operand_& o0, const Operand_& o1, const Operand_& o2, const Operand_* ext) override {
    if (id >= x86::Inst::kIdJa && id <= x86::Inst::kIdJz && o0.isLabel()) {
      const std::size_t k = next_++;
      if (recording) jumps.emplace_back(offset(), o0.id());
      if (shorten != nullptr && k < shorten->size() && (*shorten)[k]) addInstOptions(InstOptions::kShortForm);
    }
    return x86::Assembler::_emit(id, o0, o1, o2, ext);
  }

 private:
  std::size_t next_ = 0;
};

bool compile_function(const CompiledModule& m, NativeModule& nm, const CompiledFunction& fn, bool checked,
                      bool optimise) {
  const Decoded decoded = decode(fn);
  if (!decoded.ok) return false;
  std::optional<RegPlan> plan;
  std::vector<std::int32_t> pins;
  if (optimise) {
    plan = plan_registers(m, fn, decoded, size_register_free(m, fn, decoded, checked));
    if (!plan) return false;
  } else {
    pins = choose_pins(m, fn, decoded, checked);
  }
  const std::size_t defined = fn.index - m.imported_funcs;
  if (!optimise && nm.opt_state[checked][defined].load(std::memory_order_relaxed) == kOptNone &&
      !optimisable(m, fn, decoded)) {
    // No counters in code the optimising tier would refuse.
    nm.opt_state[checked][defined].store(kOptRefused, std::memory_order_relaxed);
  }
  std::atomic<std::int32_t>* const heat =
      !optimise && g_optimising.load(std::memory_order_relaxed) == OptimisingTier::TierUp &&
              nm.opt_state[checked][defined].load(std::memory_order_relaxed) == kOptNone
          ? &nm.heat[checked][defined]
          : nullptr;
  EntrySlot* const entries = nm.table(m, checked);
  // One generation of the whole function into `p`, its jumps in the forms `a` chooses.
  const auto assemble = [&](Pass& p, JumpForms& a) {
    if (p.code.init(Environment::host()) != kErrorOk) return false;
    p.code.setErrorHandler(&p.errors);
    if (p.code.attach(&a) != kErrorOk) return false;
    const Label body = a.newLabel(), entry = a.newLabel();
    FnGen gen(a, m, fn, decoded, p.singles, entries, pins, false, checked, plan ? &*plan : nullptr, heat);
    gen.emit(body);
    emit_entry(a, body, entry);
    if (a.finalize() != kErrorOk || p.errors.error != kErrorOk) return false;
    if (p.code.flatten() != kErrorOk || p.code.resolveUnresolvedLinks() != kErrorOk) return false;
    p.body = p.code.labelOffsetFromBase(body);
    p.entry = p.code.labelOffsetFromBase(entry);
    if (p.code.isLabelBound(gen.register_entry())) p.regs = p.code.labelOffsetFromBase(gen.register_entry());
    for (const auto& [access, trap] : gen.guarded_sites) {
      p.guarded.emplace_back(static_cast<std::uint32_t>(p.code.labelOffsetFromBase(access)),
                             static_cast<std::uint32_t>(p.code.labelOffsetFromBase(trap)));
    }
    return true;
  };
  // asmjit gives a jump to a label not bound yet four bytes of displacement, where most of a
  // body's forward jumps (past an arm, to a block's end) need one. The optimised code is
  // generated a first time to measure them, then again with the short form for every forward
  // jump that spanned at most 119 bytes: everything between only shrinks, apart from the 8-byte
  // alignment of a jump table (out of line). Should a displacement not fit after all, the code
  // first generated is kept.
  auto pass = std::make_unique<Pass>();
  JumpForms forms;
  forms.recording = optimise;
  if (!assemble(*pass, forms)) return false;
  if (optimise) {
    std::vector<bool> shorten(forms.jumps.size(), false);
    bool any = false;
    for (std::size_t k = 0; k < forms.jumps.size(); ++k) {
      const auto [start, label] = forms.jumps[k];
      if (!pass->code.isLabelBound(label)) continue;
      const std::uint64_t target = pass->code.labelOffset(label);
      shorten[k] = target > start && target - start <= 119 + 2;
      any = any || shorten[k];
    }
    if (any) {
      auto shorter = std::make_unique<Pass>();
      JumpForms short_forms;
      short_forms.shorten = &shorten;
      if (assemble(*shorter, short_forms)) pass = std::move(shorter);
    }
  }
  CodeHolder& code = pass->code;
  const std::size_t size = code.codeSize();
  if (size == 0) return false;
  const std::size_t page = 4096;
  const std::size_t taken = (size + page - 1) / page * page;
  char* const mem = nm.take(taken);
  if (mem == nullptr) return false;
  // Written while only writable, then made executable and never writable again. On failure the
  // pages stay unused (and inaccessible).
  if (code.relocateToBase(reinterpret_cast<std::uint64_t>(mem)) != kErrorOk ||
      code.copyFlattenedData(mem, taken, CopySectionFlags::kPadTargetBuffer) != kErrorOk ||
      ::mprotect(mem, taken, PROT_READ | PROT_EXEC) != 0) {
    ::mprotect(mem, taken, PROT_NONE);
    return false;
  }
  nm.keep(std::move(pass->singles));
  if (!pass->guarded.empty()) {
    // Published before the code can run.
    auto f = std::make_unique<FaultSites>();
    f->start = reinterpret_cast<std::uintptr_t>(mem);
    f->end = f->start + taken;
    f->sites = pass->guarded;
    std::sort(f->sites.begin(), f->sites.end());
    nm.keep(f.get());
    publish_fault_sites(f.release());
  }
  // The register entry first: a caller that finds the new body through one entry may find the
  // adapter through the other, which enters the old code, and either is right.
  if (pass->regs) entries[defined].regs.store(mem + *pass->regs, std::memory_order_release);
  entries[defined].body.store(mem + pass->body, std::memory_order_release);
  std::atomic_ref<NativeFn>(checked ? fn.native_checked : fn.native)
      .store(reinterpret_cast<NativeFn>(mem + pass->entry), std::memory_order_release);
  if (g_perf_map.load(std::memory_order_relaxed)) note_in_perf_map(m, fn, mem, size, optimise);
  return true;
}

// The generator's own stack use is bounded but not small (more so with sanitizers): a call this
// close to the native-stack bound interprets, and the function is compiled on a later call.
constexpr std::ptrdiff_t kCompileStack = 128 * 1024;

// Generates the optimised code of `fn` unless another thread is doing so or it was tried; true
// when it is published.
bool optimise_function(const CompiledModule& m, NativeModule& nm, const CompiledFunction& fn, bool checked) {
  std::atomic<std::uint8_t>& state = nm.opt_state[checked][fn.index - m.imported_funcs];
  std::uint8_t expected = kOptNone;
  if (!state.compare_exchange_strong(expected, kOptCompiling, std::memory_order_acq_rel)) return false;
  bool ok = false;
  try {
    ok = compile_function(m, nm, fn, checked, true);
  } catch (...) {
    ok = false;  // out of memory while generating: the template code stays
  }
  state.store(ok ? kOptDone : kOptRefused, std::memory_order_release);
  return ok;
}

void h_tier_up(ExecState* ex, Instance* inst, const CompiledFunction* fn, std::uint32_t checked) noexcept {
  const CompiledModule& m = *inst->module;
  NativeModule& nm = *static_cast<NativeModule*>(m.native_code.get());
  std::atomic<std::int32_t>& heat = nm.heat[checked][fn->index - m.imported_funcs];
  if (ex->native_limit != nullptr) {
    char probe;
    if (&probe - ex->native_limit < kCompileStack) {
      heat.store(kHotCount, std::memory_order_relaxed);  // again later, with more stack left
      return;
    }
  }
  // Not again from this code, whatever the outcome.
  heat.store(std::numeric_limits<std::int32_t>::max(), std::memory_order_relaxed);
  // A store that leaves code generation to the background thread leaves this to it too (the
  // function runs its template code meanwhile), so that no request waits for it.
  if (ex->store != nullptr && ex->store->config().background_code_generation &&
      queue_generation(inst->module, *fn, checked != 0)) {
    return;
  }
  optimise_function(m, nm, *fn, checked != 0);
}

}  // namespace

OptimisingTier set_optimising_tier(OptimisingTier mode) noexcept { return g_optimising.exchange(mode); }
bool set_perf_map(bool on) noexcept { return g_perf_map.exchange(on); }
OptimisingTier optimising_tier() noexcept { return g_optimising.load(); }

std::size_t optimised_function_count(const CompiledModule& m) noexcept {
  auto* nm = static_cast<NativeModule*>(m.native_code.get());
  if (nm == nullptr) return 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < nm->functions; ++i) {
    n += nm->opt_state[0][i].load(std::memory_order_acquire) == kOptDone ||
                 nm->opt_state[1][i].load(std::memory_order_acquire) == kOptDone
             ? 1
             : 0;
  }
  return n;
}

void compile_native(CompiledModule& m) {
  if (m.functions.empty()) return;
  const void* const stub = lazy_stub();
  if (stub == nullptr) return;
  auto nm = std::make_shared<NativeModule>();
  if (register_adapter(0) == nullptr) return;
  nm->slots = NativeModule::fresh_table(m);
  nm->functions = m.functions.size();
  for (int v = 0; v < 2; ++v) {
    nm->heat[v] = std::make_unique<std::atomic<std::int32_t>[]>(m.functions.size());
    nm->opt_state[v] = std::make_unique<std::atomic<std::uint8_t>[]>(m.functions.size());
    for (std::size_t i = 0; i < m.functions.size(); ++i) {
      nm->heat[v][i].store(kHotCount, std::memory_order_relaxed);
      nm->opt_state[v][i].store(kOptNone, std::memory_order_relaxed);
    }
  }
  for (std::size_t i = 0; i < m.functions.size(); ++i) {
    m.functions[i].tier = Tier::Pending;
    m.functions[i].tier_checked = Tier::Pending;
  }
  m.native_code = std::move(nm);
}

namespace {

// Generates the code of a function marked `Compiling` by this thread and settles its tier.
void generate_marked(const CompiledModule& m, const CompiledFunction& fn, bool checked) noexcept {
  bool ok = false;
  try {
    NativeModule& nm = *static_cast<NativeModule*>(m.native_code.get());
    ok = g_optimising.load(std::memory_order_relaxed) == OptimisingTier::Always && optimise_function(m, nm, fn, checked);
    if (!ok) ok = compile_function(m, nm, fn, checked, false);
  } catch (...) {
    ok = false;  // out of memory while generating: the function stays interpreted
  }
  std::atomic_ref<Tier>(checked ? fn.tier_checked : fn.tier)
      .store(ok ? Tier::Native : Tier::Interpreted, std::memory_order_release);
}

}  // namespace

NativeFn compile_on_call(const CompiledFunction& fn, const CompiledModulePtr& m, const ExecState& ex,
                         bool checked) noexcept {
  std::atomic_ref<Tier> tier(checked ? fn.tier_checked : fn.tier);
  NativeFn& native = checked ? fn.native_checked : fn.native;
  const bool background = ex.store != nullptr && ex.store->config().background_code_generation;
  char probe;
  const bool stack_left = ex.native_limit == nullptr || &probe - ex.native_limit >= kCompileStack;
  if (!background && !stack_left) return nullptr;
  Tier expected = Tier::Pending;
  // One thread generates; the others interpret the function meanwhile.
  if (!tier.compare_exchange_strong(expected, Tier::Compiling, std::memory_order_acq_rel)) {
    return std::atomic_ref<NativeFn>(native).load(std::memory_order_acquire);
  }
  // Left to the background thread, this call interprets; a queue that cannot take the function
  // leaves it to this call after all, or to a later one when this one has too little stack.
  if (background && queue_generation(m, fn, checked)) return nullptr;
  if (!stack_left) {
    tier.store(Tier::Pending, std::memory_order_release);
    return nullptr;
  }
  generate_marked(*m, fn, checked);
  return std::atomic_ref<NativeFn>(native).load(std::memory_order_acquire);
}

void generate_queued(const CompiledModule& m, const CompiledFunction& fn, bool checked) noexcept {
  // A function with code already was handed over by its counters: its optimised code.
  if (std::atomic_ref<Tier>(checked ? fn.tier_checked : fn.tier).load(std::memory_order_acquire) == Tier::Native) {
    optimise_function(m, *static_cast<NativeModule*>(m.native_code.get()), fn, checked);
    return;
  }
  generate_marked(m, fn, checked);
}

void prepare_generation() noexcept {
  (void)label_ops();
  (void)cpu_features();
}

#endif

}  // namespace wasm::exec

namespace wasm {

std::size_t native_function_count(const exec::CompiledModule& module) noexcept {
  std::size_t n = 0;
#if KELV_JIT_ON
  for (const auto& f : module.functions) {
    switch (std::atomic_ref<exec::Tier>(f.tier).load(std::memory_order_acquire)) {
      case exec::Tier::Native: ++n; break;
      case exec::Tier::Pending:
      case exec::Tier::Compiling:
        if (exec::is_translated(f)) {
          n += exec::decode(f).ok ? 1 : 0;
        } else {
          // Not called yet: judged on a translation of its own, which the function does not keep.
          try {
            auto t = exec::translate_function(module, f.index);
            n += t && exec::decode(*t).ok ? 1 : 0;
          } catch (...) {
          }
        }
        break;
      case exec::Tier::Interpreted:
      case exec::Tier::Untranslated: break;
    }
  }
#else
  (void)module;
#endif
  return n;
}

std::size_t compiled_function_count(const exec::CompiledModule& module) noexcept {
  std::size_t n = 0;
  for (const auto& f : module.functions) {
    n += std::atomic_ref<exec::NativeFn>(f.native).load(std::memory_order_acquire) != nullptr ? 1 : 0;
  }
  return n;
}

}  // namespace wasm
