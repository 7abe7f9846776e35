/*
 * Checks a decoded module against the WebAssembly validation rules and reports the first failure
 * as a FrontError. Types come first, because the later steps index them and compare them through
 * the canonical ids computed there. The module-level sections follow, checking constant
 * expressions on a small stack of types and collecting in declared_ the functions mentioned
 * outside bodies. Function bodies come last, since they read all of that, and may be spread over
 * several threads. The module is marked validated once the whole sequence has succeeded.
 */
#include "wasm/validator.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "func_validator.h"
#include "try.h"
#include "type_rules.h"
#include "wasm/decoder.h"
#include "wasm/instr_reader.h"

namespace wasm {

namespace {

// Pages are 64 KiB, so 65536 of them fill a 32-bit address space (4 GiB) and 2^48 of them a 64-bit
// one.
constexpr std::uint64_t kMaxPages32 = 65536;
constexpr std::uint64_t kMaxPages64 = std::uint64_t{1} << 48;

class ModuleValidator {
 public:
  // One flag per function, imported ones included, so declared_ is indexed by the module-wide
  // function index. The function list must be complete before construction.
  ModuleValidator(Module& m, const Features& f) : m_(m), f_(f), declared_(m.funcs.size(), false) {}

  // The order matters: types() fills the canonical ids used in comparisons, imports() checks the
  // global types that table initialisers read, and bodies() needs the finished declared_ flags.
  // Moving a step forward could make it index something unchecked.
  std::expected<void, FrontError> run() {
    WASM_TRY_VOID(types());
    WASM_TRY_VOID(imports());
    // Imports occupy the low indices and imports() has checked them, so the loop starts after
    // them. Later code can then look up the type of any function without testing it again.
    for (std::uint32_t i = m_.num_imported_funcs; i < m_.funcs.size(); ++i) {
      if (!m_.is_func_type(m_.funcs[i])) {
        return std::unexpected(invalid(fmt::format("unknown type {}", m_.funcs[i]), 0));
      }
    }
    WASM_TRY_VOID(tables());
    WASM_TRY_VOID(memories());
    for (std::uint32_t i = m_.num_imported_tags; i < m_.tags.size(); ++i) WASM_TRY_VOID(tag(m_.tags[i]));
    WASM_TRY_VOID(globals());
    WASM_TRY_VOID(exports());
    WASM_TRY_VOID(start());
    WASM_TRY_VOID(elements());
    WASM_TRY_VOID(datas());
    WASM_TRY_VOID(bodies());
    m_.validated = true;
    return {};
  }

 private:
  FrontError fail(std::string_view what, std::size_t at = 0) const { return invalid(what, at); }

  // Number types and abstract heap types pass as they are; only a concrete reference can name a
  // type that does not exist.
  std::expected<void, FrontError> val_type(ValType t, std::size_t at = 0) {
    if (t.is_ref() && t.heap().is_concrete() && t.heap().type_index() >= m_.types.size()) {
      return std::unexpected(fail(fmt::format("unknown type {}", t.heap().type_index()), at));
    }
    return {};
  }

  // Types may refer to earlier types and to types of their own recursion group only. Equivalent
  // types get one canonical id: a group's shape, with references into the group written as
  // relative positions and references out of it as the canonical ids of their targets.
  std::expected<void, FrontError> types() {
    // Maps a group's shape to the index of the first type in the first group that had it.
    std::unordered_map<std::string, std::uint32_t> canon;
    m_.type_canon.assign(m_.types.size(), 0);
    std::string key;
    for (const RecGroup& g : m_.rec_groups) {
      const std::uint32_t end = g.first + g.count;
      key.clear();
      const auto ref = [&](std::uint32_t index) -> std::expected<void, FrontError> {
        // Groups are handled in order, so an index before this group already has its canonical id,
        // and one at or past its end is a forward reference.
        if (index >= end) return std::unexpected(fail(fmt::format("unknown type {}", index)));
        const bool inside = index >= g.first;
        // In a group starting at 4 with two types, a reference to type 5 is written as r and 1. A
        // reference to type 2 whose canonical id is 0 is written as c and 0. The letter keeps the
        // two number spaces apart.
        const std::uint32_t v = inside ? index - g.first : m_.type_canon[index];
        key += inside ? 'r' : 'c';
        // Raw bytes have a fixed width, so numbers need no separator. The key does not outlive
        // this call, so byte order does not matter.
        key.append(reinterpret_cast<const char*>(&v), sizeof v);
        return {};
      };
      const auto val = [&](ValType t) -> std::expected<void, FrontError> {
        if (t.is_ref() && t.heap().is_concrete()) {
          key += t.nullable() ? 'N' : 'R';
          return ref(t.heap().type_index());
        }
        // Number types and abstract references depend on no type index, so their bit pattern
        // identifies them in any group.
        const std::uint32_t bits = t.bits();
        key += 'v';
        key.append(reinterpret_cast<const char*>(&bits), sizeof bits);
        return {};
      };
      for (std::uint32_t i = g.first; i < end; ++i) {
        const SubType& st = m_.types[i];
        key += st.final ? 'F' : 'O';
        key += static_cast<char>(st.composite.kind);
        for (std::uint32_t super : st.supertypes) {
          // Stricter than the test in ref: a supertype must come before the type itself, even
          // inside one group. Supertype chains therefore run strictly downwards and cannot loop.
          if (super >= i) return std::unexpected(fail(fmt::format("unknown type {}", super)));
          key += 'S';
          WASM_TRY_VOID(ref(super));
        }
        // The brackets mark where parameters, results and fields begin and end; without them [i32]
        // -> [] and [] -> [i32] would share a key.
        key += '(';
        for (ValType t : st.composite.func.params) WASM_TRY_VOID(val(t));
        key += ')';
        for (ValType t : st.composite.func.results) WASM_TRY_VOID(val(t));
        key += '[';
        for (const FieldType& ft : st.composite.fields) {
          key += ft.mutable_ ? 'm' : 'i';
          WASM_TRY_VOID(val(ft.type));
        }
        key += ']';
      }
      // try_emplace keeps an existing entry, so a repeated shape takes the ids of its first
      // occurrence. If the groups at 0 and 5 both hold the same two types, types 5 and 6 get ids 0
      // and 1.
      const auto it = canon.try_emplace(key, g.first).first;
      for (std::uint32_t i = 0; i < g.count; ++i) m_.type_canon[g.first + i] = it->second + i;
    }
    // Declared supertypes: not final, and matched by the sub type.
    for (std::uint32_t i = 0; i < m_.types.size(); ++i) {
      const SubType& st = m_.types[i];
      if (st.supertypes.size() > 1) return std::unexpected(fail(fmt::format("type {}: at most one supertype", i)));
      for (std::uint32_t super : st.supertypes) {
        if (m_.types[super].final || !composite_subtype(m_, st.composite, m_.types[super].composite)) {
          return std::unexpected(fail(fmt::format("sub type {} does not match its super type {}", i, super)));
        }
      }
    }
    return {};
  }

  // The minimum and the maximum are both held to the cap, so a small memory with an excessive
  // maximum is rejected too. Tables with 64-bit indices have no cap beyond the minimum not
  // exceeding the maximum.
  std::expected<void, FrontError> limits(const Limits& l, bool memory) {
    if (l.max && *l.max < l.min) return std::unexpected(fail("size minimum must not be greater than maximum"));
    if (memory) {
      const std::uint64_t cap = l.is64 ? kMaxPages64 : kMaxPages32;
      if (l.min > cap || (l.max && *l.max > cap)) {
        return std::unexpected(fail(l.is64 ? "memory size must be at most 2^48 pages"
                                           : "memory size must be at most 65536 pages (4GiB)"));
      }
      if (l.shared && !l.max) return std::unexpected(fail("shared memory must have maximum"));
    } else if (!l.is64 && (l.min > 0xffffffffull || (l.max && *l.max > 0xffffffffull))) {
      return std::unexpected(fail("table size must be at most 2^32-1"));
    }
    return {};
  }

  std::expected<void, FrontError> tag(const TagType& t) {
    // Must precede the next line, which reads the type as a function type.
    if (!m_.is_func_type(t.type_index)) return std::unexpected(fail(fmt::format("unknown type {}", t.type_index)));
    if (!m_.type_func(t.type_index).results.empty()) return std::unexpected(fail("non-empty tag result type"));
    return {};
  }

  // The later loops over tables, memories, tags and globals start past the imports and rely on
  // this step for them.
  std::expected<void, FrontError> imports() {
    for (const Import& imp : m_.imports) {
      switch (imp.kind) {
        case ExternKind::Func:
          if (!m_.is_func_type(imp.type_index)) return std::unexpected(fail(fmt::format("unknown type {}", imp.type_index)));
          break;
        case ExternKind::Table:
          WASM_TRY_VOID(val_type(imp.table.elem));
          WASM_TRY_VOID(limits(imp.table.limits, false));
          break;
        case ExternKind::Memory: WASM_TRY_VOID(limits(imp.memory.limits, true)); break;
        case ExternKind::Global: WASM_TRY_VOID(val_type(imp.global.type)); break;
        case ExternKind::Tag: WASM_TRY_VOID(tag(imp.tag)); break;
      }
    }
    return {};
  }

  std::expected<void, FrontError> tables() {
    for (std::uint32_t i = m_.num_imported_tables; i < m_.tables.size(); ++i) {
      const Table& t = m_.tables[i];
      WASM_TRY_VOID(val_type(t.type.elem));
      WASM_TRY_VOID(limits(t.type.limits, false));
      if (t.init) {
        // Tables precede globals: their initialisers see imported globals only.
        WASM_TRY_VOID(const_expr(*t.init, t.type.elem, m_.num_imported_globals));
      } else if (!t.type.elem.nullable()) {
        return std::unexpected(fail("type mismatch: a table of non-nullable references needs an initial value"));
      }
    }
    return {};
  }

  std::expected<void, FrontError> memories() {
    // The list includes imported memories, so one import plus one definition already needs the
    // feature.
    if (m_.memories.size() > 1 && !f_.multi_memory) return std::unexpected(fail("multiple memories"));
    for (std::uint32_t i = m_.num_imported_memories; i < m_.memories.size(); ++i) {
      WASM_TRY_VOID(limits(m_.memories[i].limits, true));
    }
    return {};
  }

  std::expected<void, FrontError> globals() {
    for (std::uint32_t i = m_.num_imported_globals; i < m_.globals.size(); ++i) {
      const Global& g = m_.globals[i];
      WASM_TRY_VOID(val_type(g.type.type));
      // Each initialiser sees the globals before it (imports and earlier definitions).
      WASM_TRY_VOID(const_expr(g.init, g.type.type, i));
    }
    return {};
  }

  std::expected<void, FrontError> exports() {
    // The set holds views of the export names, which stay unchanged while it exists. Names must be
    // unique across kinds: a function and a memory cannot share one.
    std::unordered_set<std::string_view> names;
    names.reserve(m_.exports.size());
    for (const Export& e : m_.exports) {
      if (!names.insert(e.name).second) return std::unexpected(fail("duplicate export name"));
      // Zero makes a kind not handled below fail the range test for any index.
      std::size_t limit = 0;
      switch (e.kind) {
        case ExternKind::Func: limit = m_.funcs.size(); break;
        case ExternKind::Table: limit = m_.tables.size(); break;
        case ExternKind::Memory: limit = m_.memories.size(); break;
        case ExternKind::Global: limit = m_.globals.size(); break;
        case ExternKind::Tag: limit = m_.tags.size(); break;
      }
      if (e.index >= limit) {
        const std::string_view kind = e.kind == ExternKind::Func ? "function" : extern_kind_name(e.kind);
        return std::unexpected(fail(fmt::format("unknown {} {}", kind, e.index)));
      }
      // An export counts as a mention outside the bodies, which is what the standard asks for
      // before a body may use ref.func on a function.
      if (e.kind == ExternKind::Func) declared_[e.index] = true;
    }
    return {};
  }

  std::expected<void, FrontError> start() {
    if (!m_.start) return {};
    // The index may name an imported function. Being the start function does not set the declared_
    // flag.
    if (*m_.start >= m_.funcs.size()) return std::unexpected(fail(fmt::format("unknown function {}", *m_.start)));
    const FuncType& ft = m_.func_type(*m_.start);
    if (!ft.params.empty() || !ft.results.empty()) return std::unexpected(fail("start function must have type [] -> []"));
    return {};
  }

  std::expected<void, FrontError> elements() {
    for (const ElemSegment& seg : m_.elements) {
      WASM_TRY_VOID(val_type(seg.type));
      // Segments of other modes have no table or offset to check, but their entries are still
      // checked and declared below.
      if (seg.mode == SegmentMode::Active) {
        if (seg.table >= m_.tables.size()) return std::unexpected(fail(fmt::format("unknown table {}", seg.table)));
        const TableType& tt = m_.tables[seg.table].type;
        // The offset has the table's index type: i64 for a 64-bit table, otherwise i32. All
        // globals are visible by now.
        WASM_TRY_VOID(const_expr(seg.offset, tt.limits.is64 ? ValType::i64() : ValType::i32(),
                                 static_cast<std::uint32_t>(m_.globals.size())));
        if (!val_subtype(m_, seg.type, tt.elem)) {
          return std::unexpected(fail("type mismatch: element segment does not fit the table"));
        }
      }
      for (std::uint32_t f : seg.func_indices) {
        if (f >= m_.funcs.size()) return std::unexpected(fail(fmt::format("unknown function {}", f)));
        declared_[f] = true;
      }
      for (const ConstExpr& e : seg.exprs) {
        WASM_TRY_VOID(const_expr(e, seg.type, static_cast<std::uint32_t>(m_.globals.size())));
      }
    }
    return {};
  }

  std::expected<void, FrontError> datas() {
    for (const DataSegment& d : m_.data) {
      // Other segments have no offset or target memory, so there is nothing to check.
      if (d.mode != SegmentMode::Active) continue;
      if (d.memory >= m_.memories.size()) return std::unexpected(fail(fmt::format("unknown memory {}", d.memory)));
      WASM_TRY_VOID(const_expr(d.offset, m_.memories[d.memory].limits.is64 ? ValType::i64() : ValType::i32(),
                               static_cast<std::uint32_t>(m_.globals.size())));
    }
    return {};
  }

  // Constant expressions: constants, ref.null, ref.func, global.get of an immutable visible global,
  // and (extended-const) integer add/sub/mul.
  std::expected<void, FrontError> const_expr(const ConstExpr& e, ValType expected, std::uint32_t visible_globals) {
    Reader r(m_.span(e), e.range.offset);
    InstrReader ir(r, f_);
    Instr in;
    // The stack is shared between calls, and a successful run leaves its result on it, so it has
    // to be emptied first.
    stack_.clear();
    // Both operands and the result of these integer operations have the same type, so one helper
    // serves all six.
    const auto bin = [&](ValType t) -> std::expected<void, FrontError> {
      if (!f_.extended_const) return std::unexpected(fail("constant expression required", in.offset));
      for (int k = 0; k < 2; ++k) {
        if (stack_.empty() || !val_subtype(m_, stack_.back(), t)) return std::unexpected(fail("type mismatch", in.offset));
        stack_.pop_back();
      }
      stack_.push_back(t);
      return {};
    };
    for (;;) {
      WASM_TRY_VOID(ir.next(in));
      switch (in.op) {
        case Op::I32Const: stack_.push_back(ValType::i32()); break;
        case Op::I64Const: stack_.push_back(ValType::i64()); break;
        case Op::F32Const: stack_.push_back(ValType::f32()); break;
        case Op::F64Const: stack_.push_back(ValType::f64()); break;
        case Op::V128Const: stack_.push_back(ValType::v128()); break;
        case Op::RefNull:
          if (in.heap.is_concrete() && in.heap.type_index() >= m_.types.size()) {
            return std::unexpected(fail(fmt::format("unknown type {}", in.heap.type_index()), in.offset));
          }
          stack_.push_back(ValType::ref(in.heap, true));
          break;
        case Op::RefFunc:
          if (in.a >= m_.funcs.size()) return std::unexpected(fail(fmt::format("unknown function {}", in.a), in.offset));
          // A ref.func here also declares the function for the bodies, one reason why constant
          // expressions are checked before them.
          declared_[in.a] = true;
          // With typed references the result is a non-null reference to the function's exact type;
          // without them it is plain funcref.
          stack_.push_back((f_.function_references || f_.gc) ? ValType::ref(HeapType::index(m_.funcs[in.a]), false)
                                                             : ValType::funcref());
          break;
        case Op::GlobalGet:
          if (in.a >= visible_globals) return std::unexpected(fail(fmt::format("unknown global {}", in.a), in.offset));
          // A mutable global could change before the expression is evaluated, so its value is not
          // constant.
          if (m_.globals[in.a].type.mutable_) return std::unexpected(fail("constant expression required", in.offset));
          stack_.push_back(m_.globals[in.a].type.type);
          break;
        case Op::I32Add:
        case Op::I32Sub:
        case Op::I32Mul: WASM_TRY_VOID(bin(ValType::i32())); break;
        case Op::I64Add:
        case Op::I64Sub:
        case Op::I64Mul: WASM_TRY_VOID(bin(ValType::i64())); break;
        case Op::RefI31:
          WASM_TRY_VOID(pop_const(ValType::i32(), in.offset));
          stack_.push_back(ValType::ref(AbsHeapType::I31, false));
          break;
        case Op::AnyConvertExtern:
        case Op::ExternConvertAny: {
          const bool to_any = in.op == Op::AnyConvertExtern;
          // The operand is tested against the nullable form, which accepts both kinds of
          // reference.
          if (stack_.empty() || !val_subtype(m_, stack_.back(), ValType::ref(to_any ? AbsHeapType::Extern : AbsHeapType::Any, true))) {
            return std::unexpected(fail("type mismatch", in.offset));
          }
          // Conversion keeps nullability: a non-null extern becomes a non-null any. It is read
          // before the stack top is overwritten.
          const bool nullable = stack_.back().nullable();
          stack_.back() = ValType::ref(to_any ? AbsHeapType::Any : AbsHeapType::Extern, nullable);
          break;
        }
        case Op::StructNew:
        case Op::StructNewDefault:
        case Op::ArrayNew:
        case Op::ArrayNewDefault:
        case Op::ArrayNewFixed: {
          const bool is_struct = in.op == Op::StructNew || in.op == Op::StructNewDefault;
          // The range test must come first, as the second condition indexes the type list.
          if (in.a >= m_.types.size() ||
              m_.types[in.a].composite.kind != (is_struct ? CompositeKind::Struct : CompositeKind::Array)) {
            return std::unexpected(fail(fmt::format("unknown type {}", in.a), in.offset));
          }
          const auto& fields = m_.types[in.a].composite.fields;
          // Packed i8 and i16 exist only inside fields; on the stack their values are i32.
          const auto unpack = [](ValType t) { return t.is_packed() ? ValType::i32() : t; };
          if (in.op == Op::StructNew) {
            // Operands were pushed in field order, so the last field is on top. For fields (i32,
            // f64) the f64 is popped first.
            for (std::size_t k = fields.size(); k-- > 0;) WASM_TRY_VOID(pop_const(unpack(fields[k].type), in.offset));
          } else if (in.op == Op::ArrayNew) {
            // The length was pushed after the element value, so it comes off first.
            WASM_TRY_VOID(pop_const(ValType::i32(), in.offset));
            WASM_TRY_VOID(pop_const(unpack(fields[0].type), in.offset));
          } else if (in.op == Op::ArrayNewDefault) {
            WASM_TRY_VOID(pop_const(ValType::i32(), in.offset));
          } else if (in.op == Op::ArrayNewFixed) {
            // The count comes from the instruction, so this limit also bounds the loop below.
            if (in.b > 10000) return std::unexpected(fail("array.new_fixed with too many operands", in.offset));
            for (std::uint32_t k = 0; k < in.b; ++k) WASM_TRY_VOID(pop_const(unpack(fields[0].type), in.offset));
          }
          stack_.push_back(ValType::ref(HeapType::index(in.a), false));
          break;
        }
        case Op::End:
          // Exactly one value must remain: two constants followed by end are rejected, as is an
          // empty expression.
          if (stack_.size() != 1 || !val_subtype(m_, stack_.back(), expected)) {
            return std::unexpected(fail("type mismatch in constant expression", in.offset));
          }
          return {};
        default: return std::unexpected(fail("constant expression required", in.offset));
      }
    }
  }

  // On failure the stack is left as it was; an empty stack counts as a type mismatch.
  std::expected<void, FrontError> pop_const(ValType t, std::size_t at) {
    if (stack_.empty() || !val_subtype(m_, stack_.back(), t)) return std::unexpected(fail("type mismatch", at));
    stack_.pop_back();
    return {};
  }

  // Function bodies are independent of each other once the module's other sections are
  // validated (a body reads the module and `declared_`, and writes only its own Code), so a large
  // module's bodies are validated by several threads. The outcome is the serial one: the error
  // of the lowest-index invalid body.
  std::expected<void, FrontError> bodies() {
    const std::size_t n = m_.codes.size();
    std::size_t code_bytes = 0;
    for (const Code& c : m_.codes) code_bytes += c.body.size;
    // Threads pay off only for large modules: below this, starting them costs more than they save.
    constexpr std::size_t kParallelBytes = 256 * 1024;
    constexpr std::size_t kChunk = 64;  // bodies a worker takes at once
    // hardware_concurrency may return 0 when the number is unknown.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    // No more workers than chunks, rounded up, and at most 16. With 100 bodies there are (100 +
    // 63) / 64 = 2 chunks, so at most two workers even on a larger machine. Up to 64 bodies stay
    // serial whatever their size.
    const std::size_t workers = code_bytes < kParallelBytes ? 1 : std::min<std::size_t>({hw, 16, (n + kChunk - 1) / kChunk});
    if (workers <= 1) {
      FuncValidator fv(m_, f_, declared_);
      // Going in index order and stopping at the first failure yields the lowest-index error
      // directly.
      for (std::uint32_t i = 0; i < n; ++i) WASM_TRY_VOID(fv.validate(m_.num_imported_funcs + i, m_.codes[i]));
      return {};
    }
    // Start of the next unclaimed chunk.
    std::atomic<std::size_t> next{0};
    // The lowest failing index found so far: workers skip bodies after it (they cannot matter).
    std::atomic<std::size_t> first_bad{n};
    std::mutex mu;
    std::optional<FrontError> error;  // of `first_bad`, under `mu`
    std::exception_ptr thrown;        // out of memory in a worker, thrown again here
    const auto work = [&] {
      try {
        // Each worker has its own FuncValidator, so no validator state is shared between threads.
        FuncValidator fv(m_, f_, declared_);
        for (;;) {
          // fetch_add gives each chunk to one worker. Relaxed order is enough because the counter
          // publishes no other data: the module was ready before the threads started.
          const std::size_t begin = next.fetch_add(kChunk, std::memory_order_relaxed);
          // Chunks are handed out in rising order, so a worker past the failure can stop for good.
          // With a failure at 130, chunk 192 is skipped, while chunk 64 still runs to its end
          // because it may hold an earlier failure.
          if (begin >= n || begin > first_bad.load(std::memory_order_relaxed)) return;
          const std::size_t end = std::min(n, begin + kChunk);
          for (std::size_t i = begin; i < end; ++i) {
            auto r = fv.validate(m_.num_imported_funcs + static_cast<std::uint32_t>(i), m_.codes[i]);
            if (r) continue;
            std::lock_guard lock(mu);
            // Tested under the lock so that first_bad and error change together. Otherwise a
            // slower worker with a higher index could replace the error of a lower one.
            if (i < first_bad.load(std::memory_order_relaxed)) {
              first_bad.store(i, std::memory_order_relaxed);
              error = std::move(r.error());
            }
            return;  // later bodies of this chunk come after the failure
          }
        }
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is kept for the
        // calling thread. The first one wins.
        std::lock_guard lock(mu);
        if (!thrown) thrown = std::current_exception();
        first_bad.store(0, std::memory_order_relaxed);  // stops the others
      }
    };
    {
      // The inner block makes the jthread destructors join here, before the locals captured by
      // reference are read or destroyed. After that, thrown and error can be read without the
      // lock.
      std::vector<std::jthread> pool;
      pool.reserve(workers - 1);
      // Starts at 1 because the calling thread is itself a worker.
      for (std::size_t w = 1; w < workers; ++w) {
        try {
          pool.emplace_back(work);
        } catch (const std::system_error&) {
          break;  // no more threads to be had: those started and this one do the rest
        }
      }
      work();
    }  // joins
    // Comes before error: after an exception the other workers stop early, so a recorded error
    // need not be the lowest-index one.
    if (thrown) std::rethrow_exception(thrown);
    if (error) return std::unexpected(std::move(*error));
    return {};
  }

  // Not const: validation writes the canonical ids, the validated flag and the Code of the bodies.
  Module& m_;
  Features f_;
  // Flags are packed bits, so writing two different ones can touch the same word. They must stay
  // unchanged while bodies() has threads running.
  std::vector<bool> declared_;
  // Operand types of the constant expression being checked, kept as a member to reuse its storage.
  std::vector<ValType> stack_;
};

}  // namespace

// On failure the module may already hold new canonical ids, but validated has not been set by this
// call.
std::expected<void, FrontError> validate(Module& module, const Features& features) {
  ModuleValidator v(module, features);
  return v.run();
}

std::expected<Module, FrontError> decode_and_validate(Bytes bytes, const Features& features) {
  WASM_TRY(m, decode(bytes, features));
  WASM_TRY_VOID(validate(*m, features));
  // m is the expected itself, so the module is moved out of it instead of being copied.
  return std::move(*m);
}

}  // namespace wasm
