// The dispatch loop. Every operation is a label inside `run`; translated code is an array of
// cells whose first cell holds the label address of the operation and the following ones its
// pre-decoded immediates (slot numbers, offsets, branch distances). Dispatch is a computed goto
// through that address, so there is no decoding and no switch at run time. Handlers live in the
// family files included below; they share the macros defined here.
#include "interp.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "jit.h"

namespace wasm::exec {

namespace {

inline std::uint32_t lo(std::uint64_t w) { return static_cast<std::uint32_t>(w); }
inline std::uint32_t hi(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 32); }
// The halves of a cell read straight from memory: one 32-bit load each, instead of a 64-bit load
// and a shift (the operand slots of most operations are packed in pairs).
inline std::uint32_t cell_lo(const Cell* c) {
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(c) + (std::endian::native == std::endian::little ? 0 : 4), 4);
  return v;
}
inline std::uint32_t cell_hi(const Cell* c) {
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(c) + (std::endian::native == std::endian::little ? 4 : 0), 4);
  return v;
}

template <class T>
inline T fmin_wasm(T a, T b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
template <class T>
inline T fmax_wasm(T a, T b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}
inline float canon_nan(float x) { return std::isnan(x) ? std::numeric_limits<float>::quiet_NaN() : x; }
inline double canon_nan(double x) { return std::isnan(x) ? std::numeric_limits<double>::quiet_NaN() : x; }

// 2^bits as a float of type F (exact for every width used here).
template <class F>
constexpr F pow2(int bits) {
  F r = 1;
  for (int i = 0; i < bits; ++i) r *= 2;
  return r;
}

template <class I, class F>
inline I trunc_sat(F x) {
  if (std::isnan(x)) return 0;
  constexpr int bits = sizeof(I) * 8;
  if constexpr (std::is_signed_v<I>) {
    if (x < -pow2<F>(bits - 1)) return std::numeric_limits<I>::min();
    if (x >= pow2<F>(bits - 1)) return std::numeric_limits<I>::max();
  } else {
    if (x <= F(-1)) return 0;
    if (x >= pow2<F>(bits)) return std::numeric_limits<I>::max();
  }
  return static_cast<I>(x);
}

// Range checks of the trapping truncations: x must be strictly inside (lo, hi).
template <class I, class F>
inline bool trunc_in_range(F x) {
  constexpr int bits = sizeof(I) * 8;
  if constexpr (std::is_signed_v<I>) {
    // -2^(N-1) - 1 is representable only when F is double and I is 32 bits wide.
    if constexpr (sizeof(F) == 8 && sizeof(I) == 4) {
      return x > -pow2<F>(bits - 1) - F(1) && x < pow2<F>(bits - 1);
    } else {
      return x >= -pow2<F>(bits - 1) && x < pow2<F>(bits - 1);
    }
  } else {
    return x > F(-1) && x < pow2<F>(bits);
  }
}

}  // namespace

#define R32(s) (static_cast<std::uint32_t>(fp[s]))
#define R64(s) (fp[s])
#define RS32(s) (static_cast<std::int32_t>(static_cast<std::uint32_t>(fp[s])))
#define RS64(s) (static_cast<std::int64_t>(fp[s]))
#define RF32(s) (std::bit_cast<float>(static_cast<std::uint32_t>(fp[s])))
#define RF64(s) (std::bit_cast<double>(fp[s]))
#define W32(s, v) (fp[s] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)))
#define W64(s, v) (fp[s] = static_cast<std::uint64_t>(v))
#define WF32(s, v) (fp[s] = static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(static_cast<float>(v))))
#define WF64(s, v) (fp[s] = std::bit_cast<std::uint64_t>(static_cast<double>(v)))
#define NEXT(n)            \
  do {                     \
    pc += (n);             \
    goto* pc->label;       \
  } while (0)
#define TRAP(kind)        \
  do {                    \
    ex.fail(kind);        \
    goto stop;            \
  } while (0)

static const void* const* g_labels = nullptr;

// Translates a function on its first call. The front validated the body, so the translator
// refusing it means an instruction the interpreter does not run: the call traps with the
// translator's reason instead of running anything.
[[gnu::noinline, gnu::cold]] bool translate_first_call(ExecState& ex, Instance* inst, const CompiledFunction* fn) {
  std::expected<void, ExecError> r;
  try {
    r = translate_on_call(*inst->module, *fn);
  } catch (const std::bad_alloc&) {
    // Out of memory while translating: this call fails, the function stays untranslated.
    r = std::unexpected(ExecError(ExecErrorCode::Unsupported,
                                  "function " + std::to_string(fn->index) + ": out of memory while translating it"));
  }
  if (r) return true;
  ex.fail(TrapKind::Host);
  ex.message = r.error().display();
  if (ex.trace.size() < 64) ex.trace.push_back({inst, fn->index, 0});
  return false;
}

const void* const* op_labels() {
  // Thread-safe one-time initialisation: modules may be compiled on many threads at once.
  static const void* const* const labels = [] {
    ExecState dummy;
    run(dummy, nullptr, nullptr, nullptr);
    return g_labels;
  }();
  return labels;
}

// Labels start on 16-byte boundaries, so that where a handler lands depends less on unrelated
// changes elsewhere in the function (unaligned, the kernels of bench/engine moved by 10-25%
// between builds that changed only other handlers).
__attribute__((optimize("align-labels=16"))) bool run(ExecState& ex, Instance* inst, const CompiledFunction* fn, std::uint64_t* fp) {
  // `inst` and `fn` change on tail calls.
  static const void* const labels[] = {
#define WASM_EXEC_OP_LABEL(name, family, opcode) &&L_##name,
#include "ops.def"
      WASM_EXEC_OPS(WASM_EXEC_OP_LABEL)
#undef WASM_EXEC_OP_LABEL
  };
  if (fn == nullptr) {
    g_labels = labels;
    return true;
  }
  // Machine code when the function has it; a function of a module with the native tier gets it
  // on its first call. An instance whose memory 0 found no guarded slot runs the variant that
  // checks its accesses.
  const bool checked = inst->checked_memory0;
  NativeFn native =
      std::atomic_ref<NativeFn>(checked ? fn->native_checked : fn->native).load(std::memory_order_acquire);
  // A function not called before is `Untranslated` or `Pending` (with the native tier) until its
  // first call has translated it (and generated its code): one comparison for both.
  Tier& tier = checked ? fn->tier_checked : fn->tier;
  if (native == nullptr && std::atomic_ref<Tier>(tier).load(std::memory_order_relaxed) != Tier::Interpreted) [[unlikely]] {
    // Interpreter code first (the native tier generates from it).
    if (!is_translated(*fn) && !translate_first_call(ex, inst, fn)) return false;
    if (std::atomic_ref<Tier>(tier).load(std::memory_order_relaxed) == Tier::Pending) {
      native = compile_on_call(*fn, inst->module, ex, checked);
    }
  }
  if (native != nullptr) {
    if (native(&ex, inst, fp)) return true;
    if (ex.pending) {
      std::exception_ptr e = std::move(ex.pending);
      ex.pending = nullptr;
      std::rethrow_exception(e);
    }
    return false;
  }
  const Cell* pc = fn->code.data();
  // Base and size of memory 0, kept at hand for its own load/store operations. A memory moves or
  // grows only through memory.grow or code that runs outside this function's straight-line code
  // (calls, host functions, the fuel callback), so they are reloaded after each of those. Only
  // functions that use them load them (their entry is `entry_m0`); elsewhere `mem0` stays null
  // and the reloads cost a test. A memory without pages has no base: `no_memory` stands in
  // (every access to it is out of bounds).
  static std::uint8_t no_memory;
  std::uint8_t* mem0 = nullptr;
  std::uint64_t mem0_size = 0;
#define LOAD_MEM0()                                                   \
  do {                                                                \
    const MemoryInst* const m0_ = inst->memories[0];                  \
    mem0 = m0_->base != nullptr ? m0_->base : &no_memory;             \
    mem0_size = m0_->size;                                            \
  } while (0)
#define RELOAD_MEM0()                 \
  do {                                \
    if (mem0 != nullptr) LOAD_MEM0(); \
  } while (0)
  goto* pc->label;

#include "interp_numeric.inc"
#include "interp_memory.inc"
#include "interp_control.inc"
#include "interp_gc.inc"

#undef RELOAD_MEM0
#undef LOAD_MEM0
stop:
  if (ex.outcome == OutcomeKind::Trap && !ex.throwing && ex.trace.size() < 64) {
    ex.trace.push_back({inst, fn->index, fn->module_offset(static_cast<std::size_t>(pc - fn->code.data()))});
  }
  return false;
}

std::string disassemble(const CompiledFunction& fn) {
  static const char* const names[] = {
#define WASM_EXEC_OP_NAME(name, family, opcode) #name,
#include "ops.def"
      WASM_EXEC_OPS(WASM_EXEC_OP_NAME)
#undef WASM_EXEC_OP_NAME
  };
  const void* const* labels = op_labels();
  std::string out;
  char buf[64];
  for (std::size_t i = 0; i < fn.code.size(); ++i) {
    const Cell c = fn.code[i];
    std::size_t op = 0;
    while (op < static_cast<std::size_t>(Op::count_) && labels[op] != c.label) ++op;
    if (op < static_cast<std::size_t>(Op::count_)) {
      std::snprintf(buf, sizeof buf, "%s%5zu %s", out.empty() ? "" : "\n", i, names[op]);
    } else if ((c.u >> 32) != 0 && (c.u >> 32) < 0x10000) {
      std::snprintf(buf, sizeof buf, " %u|%u", lo(c.u), hi(c.u));
    } else {
      std::snprintf(buf, sizeof buf, " %lld", static_cast<long long>(c.s));
    }
    out += buf;
  }
  return out;
}

const Cell* catch_exception(ExecState& ex, Instance* inst, const CompiledFunction* fn, std::size_t at,
                            std::uint64_t* fp) {
  const auto& hs = fn->handlers;
  std::int32_t h = -1;
  for (std::size_t i = hs.size(); i-- > 0;) {
    if (hs[i].start <= at && at < hs[i].end) {
      h = static_cast<std::int32_t>(i);
      break;
    }
  }
  ExnInst* const exn = ex.exception;
  while (h >= 0) {
    const Handler& handler = hs[static_cast<std::size_t>(h)];
    if (handler.delegate != -2) {
      h = handler.delegate;
      continue;
    }
    for (const CatchClause& c : handler.catches) {
      if (!c.all && inst->tags[c.tag] != exn->tag) continue;
      std::uint32_t slot = c.dest;
      if (!c.all) {
        for (std::uint64_t v : exn->payload) fp[slot++] = v;
      }
      if (c.ref) fp[slot] = reinterpret_cast<std::uintptr_t>(exn);
      if (c.exn_slot != ~0u) fp[c.exn_slot] = reinterpret_cast<std::uintptr_t>(exn);
      ex.throwing = false;
      ex.exception = nullptr;
      ex.outcome = OutcomeKind::Value;
      return fn->code.data() + c.target;
    }
    h = handler.parent;
  }
  return nullptr;
}

}  // namespace wasm::exec
