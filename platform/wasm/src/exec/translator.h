// The translator's state (private to the execution tier): see translate.cpp for the design.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <cstdio>
#include <string>
#include <string_view>

#include "cursor.h"
#include "interp.h"
#include "module.h"

namespace wasm::exec::translator {

constexpr std::size_t kNone = ~std::size_t{0};

inline std::uint32_t width(Value::Kind k) { return k == Value::Kind::V128 ? 2 : 1; }
inline std::uint64_t pack(std::uint32_t a, std::uint32_t b) { return std::uint64_t(a) | (std::uint64_t(b) << 32); }

struct NumericInfo {
  Op op = Op::count_;
  Value::Kind result = Value::Kind::I32;
  bool binary = false;
  bool load = false;
  bool store = false;
};

// Opcode tables of the numeric, load and store families, built from the op list.
struct OpTables {
  std::array<NumericInfo, 256> plain{};
  std::array<NumericInfo, 32> prefixed{};  // 0xfc 0..7

  OpTables() {
    struct Row {
      const char* name;
      char family;
      unsigned opcode;
      Op op;
    };
    static const Row rows[] = {
#define WASM_EXEC_OP_ROW(name, family, opcode) {#name, #family[0], opcode, Op::name},
#include "ops.def"
        WASM_EXEC_OPS(WASM_EXEC_OP_ROW)
#undef WASM_EXEC_OP_ROW
    };
    for (const Row& r : rows) {
      if (r.family == 'C') continue;
      std::string_view n = r.name;
      NumericInfo info;
      info.op = r.op;
      info.binary = r.family == 'B';
      info.load = r.family == 'L';
      info.store = r.family == 'S';
      auto prefix = n.substr(0, 3);
      info.result = prefix == "i32"   ? Value::Kind::I32
                    : prefix == "i64" ? Value::Kind::I64
                    : prefix == "f32" ? Value::Kind::F32
                                      : Value::Kind::F64;
      auto rest = n.substr(4);
      for (std::string_view cmp : {"eqz", "eq", "ne", "lt_s", "lt_u", "gt_s", "gt_u", "le_s", "le_u", "ge_s", "ge_u",
                                   "lt", "gt", "le", "ge"}) {
        if (rest == cmp) info.result = Value::Kind::I32;
      }
      if (r.opcode >= 0xfc00) {
        prefixed[r.opcode - 0xfc00] = info;
      } else {
        plain[r.opcode] = info;
      }
    }
  }
};

inline const OpTables& op_tables() {
  static const OpTables tables;
  return tables;
}

inline ExecError unsupported(const std::string& what) { return ExecError(ExecErrorCode::Unsupported, what); }

enum class CtrlKind : std::uint8_t { Func, Block, Loop, If, Else, Try, TryTable };

struct Ctrl {
  CtrlKind kind = CtrlKind::Block;
  std::size_t height = 0;  // stack entries below the block's parameters
  std::vector<Value::Kind> params;
  std::vector<Value::Kind> results;
  std::size_t loop_pc = 0;
  std::vector<std::size_t> patches;  // cells holding forward distances to the end label
  std::size_t else_patch = kNone;
  bool unreachable = false;
  bool dead = false;  // opened inside unreachable code: translated to nothing
  std::int32_t handler = -1;     // try / try_table: its handler
  bool in_catch = false;         // legacy try: translating a catch body
  std::uint32_t exn_slot = 0;    // legacy try: hidden slot of the caught exception
  std::vector<std::pair<std::uint32_t, std::uint32_t>> catch_patches;  // (handler, clause) landing here
};

struct Entry {
  Value::Kind kind;
  std::uint32_t at;    // where the value is now
  std::uint32_t home;  // its own stack slot
  // A constant: its bits, how much it counted towards a frame slot, and the code size right
  // after the `const` operation that wrote it to its home (kNone when it aliases a slot).
  bool is_const = false;
  std::uint64_t bits = 0;
  std::uint32_t weight = 0;
  std::size_t const_end = kNone;
};

class Translator {
 public:
  Translator(const CompiledModule& m, std::uint32_t func_index, CompiledFunction& out,
             std::vector<std::uint64_t> const_values)
      : m_(m), func_(func_index), out_(out), labels_(op_labels()), const_values_(std::move(const_values)) {}

  // The `n` constants (slot bit patterns) used most often, most frequent first.
  std::vector<std::uint64_t> frequent_constants(std::size_t n) const {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> ranked;
    for (const auto& [value, count] : const_count_) {
      if (count != 0) ranked.emplace_back(count, value);
    }
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < ranked.size() && i < n; ++i) out.push_back(ranked[i].second);
    return out;
  }

  std::expected<void, ExecError> run(std::span<const std::uint8_t> body);

 private:
  // ---- emission ----
  std::size_t here() const { return code().size(); }
  std::vector<Cell>& code() { return out_.code; }
  const std::vector<Cell>& code() const { return out_.code; }
  void op(Op o) {
    Cell c;
    c.label = labels_[static_cast<std::size_t>(o)];
    code().push_back(c);
  }
  void imm(std::uint64_t v) {
    Cell c;
    c.u = v;
    code().push_back(c);
  }
  void simm(std::int64_t v) {
    Cell c;
    c.s = v;
    code().push_back(c);
  }
  void patch_to(std::size_t cell, std::size_t target) {
    code()[cell].s = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(cell);
  }
  void count_fuel() {
    if (fuel_cell_ != kNone) code()[fuel_cell_].s += 1;
  }
  void start_region(bool loop) {
    op(loop ? Op::loop_fuel : Op::fuel);
    fuel_cell_ = here();
    simm(0);
  }
  // Drops the `fuel` operation of a region that is about to end with nothing in it (no
  // instruction charged, no cell after it). Only before anything targets the current position.
  void elide_empty_region() {
    if (fuel_cell_ == kNone || fuel_cell_ + 1 != here() || code()[fuel_cell_].s != 0) return;
    if (code()[fuel_cell_ - 1].label != labels_[static_cast<std::size_t>(Op::fuel)]) return;
    code().resize(fuel_cell_ - 1);
    fuel_cell_ = kNone;
  }

  // ---- operand stack ----
  std::uint32_t slot_at(std::size_t index) const {
    if (index == 0) return nlocal_slots_;
    const Entry& e = stack_[index - 1];
    return e.home + width(e.kind);
  }
  std::uint32_t height() const { return slot_at(stack_.size()); }
  Entry& push(Value::Kind k) {
    std::uint32_t h = height();
    stack_.push_back(Entry{k, h, h});
    if (h + width(k) > max_slots_) max_slots_ = h + width(k);
    return stack_.back();
  }
  Entry pop() {
    if (stack_.empty()) {
      bad_ = true;
      return Entry{Value::Kind::I32, 0, 0};
    }
    Entry e = stack_.back();
    stack_.pop_back();
    return e;
  }
  void mov(std::uint32_t dst, std::uint32_t src, Value::Kind k) {
    if (dst == src) return;
    op(k == Value::Kind::V128 ? Op::mov2 : Op::mov);
    imm(pack(dst, src));
  }
  void materialise(Entry& e) {
    if (e.at != e.home) {
      mov(e.home, e.at, e.kind);
      e.at = e.home;
    }
  }
  void materialise_top(std::size_t n) {
    if (n > stack_.size()) {
      bad_ = true;
      return;
    }
    for (std::size_t i = stack_.size() - n; i < stack_.size(); ++i) materialise(stack_[i]);
  }
  void materialise_all() {
    for (auto& e : stack_) materialise(e);
  }
  void materialise_local(std::uint32_t slot, std::size_t skip_top = 0) {
    for (std::size_t i = 0; i + skip_top < stack_.size(); ++i) {
      if (stack_[i].at == slot) materialise(stack_[i]);
    }
  }

  // ---- control ----
  Ctrl& label(std::uint32_t depth) {
    if (depth >= ctrls_.size()) {
      bad_ = true;
      return ctrls_.front();
    }
    return ctrls_[ctrls_.size() - 1 - depth];
  }
  const std::vector<Value::Kind>& label_types(const Ctrl& c) const {
    return c.kind == CtrlKind::Loop ? c.params : c.results;
  }
  bool needs_moves(const Ctrl& c) const {
    if (c.kind == CtrlKind::Func) return true;  // a branch to the function's label is a return
    const auto& types = label_types(c);
    std::size_t n = types.size();
    if (n > stack_.size()) return false;
    std::uint32_t dst = slot_at(c.height);
    for (std::size_t i = stack_.size() - n; i < stack_.size(); ++i) {
      if (stack_[i].at != dst) return true;
      dst += width(stack_[i].kind);
    }
    return false;
  }
  void branch_moves(const Ctrl& c) {
    const auto& types = label_types(c);
    std::size_t n = types.size();
    if (n > stack_.size()) {
      bad_ = true;
      return;
    }
    std::uint32_t dst = slot_at(c.height);
    for (std::size_t i = stack_.size() - n; i < stack_.size(); ++i) {
      mov(dst, stack_[i].at, stack_[i].kind);
      dst += width(stack_[i].kind);
    }
  }
  // Emits a distance cell to the label of `c`.
  void jump_cell(Ctrl& c) {
    std::size_t cell = here();
    simm(0);
    if (c.kind == CtrlKind::Loop) {
      patch_to(cell, c.loop_pc);
    } else {
      c.patches.push_back(cell);
    }
  }
  void branch(Ctrl& c) {
    if (c.kind == CtrlKind::Func) {
      emit_return();
      return;
    }
    branch_moves(c);
    op(Op::br);
    jump_cell(c);
  }
  // Moves the results to the frame's first slots and returns. It leaves the translator's view
  // of the stack untouched, because it also serves conditional paths (br_if/br_table to the
  // function's label): aliases are first copied to their own scratch homes, so writing the
  // result slots cannot clobber a local that a later result still reads.
  void emit_return() {
    const std::size_t n = ctrls_.front().results.size();
    if (n > stack_.size()) {
      bad_ = true;
      return;
    }
    if (n == 1 && stack_.back().kind != Value::Kind::V128) {
      // One result: the operation that just computed it writes the result slot directly (it
      // reads its operands first, and nothing after it needs the frame).
      const Entry& e = stack_.back();
      if (e.at != 0) {
        if (last_def_.end == here() && e.at == e.home && e.home == last_def_.home) {
          Cell& c = code()[last_def_.cell];
          c.u = last_def_.low_half ? (c.u & ~std::uint64_t{0xffffffffu}) : 0;
          last_def_.end = kNone;
          last_cmp_.pos = kNone;
          last_add_.end = kNone;
        } else {
          mov(0, e.at, e.kind);
        }
      }
      op(Op::ret);
      return;
    }
    for (std::size_t i = stack_.size() - n; i < stack_.size(); ++i) {
      mov(stack_[i].home, stack_[i].at, stack_[i].kind);
    }
    std::uint32_t dst = 0;
    for (std::size_t i = stack_.size() - n; i < stack_.size(); ++i) {
      mov(dst, stack_[i].home, stack_[i].kind);
      dst += width(stack_[i].kind);
    }
    op(Op::ret);
  }
  void set_unreachable() {
    Ctrl& c = ctrls_.back();
    c.unreachable = true;
    if (stack_.size() > c.height) stack_.resize(c.height);
  }
  bool read_block_type(Cursor& c, std::vector<Value::Kind>& params, std::vector<Value::Kind>& results) {
    std::uint8_t b = c.peek();
    if (b == 0x40) {
      c.u8();
      return true;
    }
    if (b >= 0x63 && b <= 0x7f) {  // a value type (single negative byte); type indices are positive
      Value::Kind k;
      if (!read_value_kind(c, k)) return false;
      results.push_back(k);
      return true;
    }
    std::int64_t idx = c.sleb(33);
    if (idx < 0 || static_cast<std::size_t>(idx) >= m_.types.size() || m_.types[idx] == nullptr) return false;
    params = m_.types[idx]->params;
    results = m_.types[idx]->results;
    return true;
  }
  void open_block(CtrlKind kind, std::vector<Value::Kind> params, std::vector<Value::Kind> results) {
    Ctrl c;
    c.kind = kind;
    c.params = std::move(params);
    c.results = std::move(results);
    c.height = stack_.size() >= c.params.size() ? stack_.size() - c.params.size() : 0;
    ctrls_.push_back(std::move(c));
  }
  void call_sig(const FuncSig* sig, std::size_t extra, std::uint32_t& s) {
    std::size_t n = sig->params.size() + extra;
    materialise_top(n);
    s = slot_at(stack_.size() >= n ? stack_.size() - n : 0);
    for (std::size_t i = 0; i < n; ++i) pop();
  }
  void push_results(const FuncSig* sig) {
    for (auto k : sig->results) push(k);
  }

  std::int32_t current_handler() const {
    for (std::size_t i = ctrls_.size(); i-- > 0;) {
      if (ctrls_[i].handler >= 0 && !ctrls_[i].in_catch) return ctrls_[i].handler;
    }
    return -1;
  }
  std::int32_t new_handler() {
    Handler h;
    h.parent = current_handler();
    h.start = static_cast<std::uint32_t>(here());
    h.end = ~0u;
    out_.handlers.push_back(std::move(h));
    return static_cast<std::int32_t>(out_.handlers.size() - 1);
  }
  void close_range(std::int32_t h) {
    if (h >= 0 && out_.handlers[h].end == ~0u) out_.handlers[h].end = static_cast<std::uint32_t>(here());
  }
  const FuncSig* tag_sig(std::uint32_t tag) const {
    if (tag >= m_.tags.size() || m_.tags[tag] >= m_.types.size()) return nullptr;
    return m_.types[m_.tags[tag]];
  }
  // Pushes a constant: an alias of its frame slot when it has one, else a const operation.
  // Constants inside loops weigh more in the choice of the slotted ones.
  void constant(Value::Kind k, std::uint64_t bits) {
    std::uint32_t weight = 1;
    for (const Ctrl& c : ctrls_) {
      if (c.kind == CtrlKind::Loop && weight < (1u << 12)) weight *= 8;
    }
    const_count_[bits] += weight;
    if (auto it = const_slot_.find(bits); it != const_slot_.end()) {
      Entry& e = push(k);
      e.at = it->second;
      e.is_const = true;
      e.bits = bits;
      e.weight = weight;
      return;
    }
    Entry& r = push(k);
    op(k == Value::Kind::I32 || k == Value::Kind::F32 ? Op::const32 : Op::const64);
    const std::size_t cell = here();
    imm(r.home);
    imm(bits);
    r.is_const = true;
    r.bits = bits;
    r.weight = weight;
    r.const_end = here();
    note_def(cell, false, r.home);
  }
  // A constant that an operation takes as an immediate: it needs no slot, and its `const`
  // operation goes when nothing was emitted after it.
  void consume_constant(const Entry& e) {
    if (auto it = const_count_.find(e.bits); it != const_count_.end()) it->second -= std::min(it->second, e.weight);
    if (e.const_end != kNone && e.const_end == here()) {
      code().resize(here() - 3);
      last_def_.end = kNone;
      last_cmp_.pos = kNone;
      // An add or shift that ended where the constant began is the last operation again, so
      // `(i << s) + k` still folds into an access when k comes after the shift (or an access's
      // address after the add); any other is stale.
      if (last_add_.end != here()) last_add_.end = kNone;
      if (last_shl_.end != here()) last_shl_.end = kNone;
    }
  }
  // The i32.add of a constant emitted last, which a following memory access may fold into its
  // address computation.
  // `shift` > 0: the add's operand was `a << shift`, computed just before it (from `pos`).
  struct LastAdd {
    std::size_t pos = 0;
    std::size_t end = kNone;
    std::uint32_t d = 0, a = 0, k = 0, shift = 0;
  };
  LastAdd last_add_;
  LastAdd last_shl_;  // the i32.shl by a constant emitted last (`k`: the shift)
  // Where the last i32.add/i32.and of a constant begins: a br_if/if on its result (wherever a
  // local.tee put it) fuses with it while nothing follows it.
  std::size_t last_arith_ = kNone;
  std::size_t last_add2_ = kNone;  // where the last i32.add of two slots begins
  // The operation with an immediate operand for `o` when one operand is a constant; `swap` when
  // the constant is the first operand.
  static bool immediate_form(Op o, bool swap, Op& ri) {
    switch (o) {
#define WASM_RI(name, mirrored)                       \
  case Op::name:                                      \
    ri = swap ? Op::mirrored##_ri : Op::name##_ri;    \
    return true;
      WASM_RI(i32_add, i32_add) WASM_RI(i32_mul, i32_mul) WASM_RI(i32_and, i32_and) WASM_RI(i32_or, i32_or)
      WASM_RI(i32_xor, i32_xor) WASM_RI(i32_eq, i32_eq) WASM_RI(i32_ne, i32_ne)
      WASM_RI(i32_lt_s, i32_gt_s) WASM_RI(i32_lt_u, i32_gt_u) WASM_RI(i32_gt_s, i32_lt_s) WASM_RI(i32_gt_u, i32_lt_u)
      WASM_RI(i32_le_s, i32_ge_s) WASM_RI(i32_le_u, i32_ge_u) WASM_RI(i32_ge_s, i32_le_s) WASM_RI(i32_ge_u, i32_le_u)
      WASM_RI(i64_add, i64_add) WASM_RI(i64_mul, i64_mul) WASM_RI(i64_and, i64_and) WASM_RI(i64_or, i64_or)
      WASM_RI(i64_xor, i64_xor)
#undef WASM_RI
#define WASM_RI_RIGHT(name)      \
  case Op::name:                 \
    if (swap) return false;      \
    ri = Op::name##_ri;          \
    return true;
      WASM_RI_RIGHT(i32_shl) WASM_RI_RIGHT(i32_shr_s) WASM_RI_RIGHT(i32_shr_u) WASM_RI_RIGHT(i64_shl)
      WASM_RI_RIGHT(i64_shr_s) WASM_RI_RIGHT(i64_shr_u)
#undef WASM_RI_RIGHT
      case Op::i32_sub:  // x - k == x + (-k)
        if (swap) return false;
        ri = Op::i32_add_ri;
        return true;
      case Op::i64_sub:
        if (swap) return false;
        ri = Op::i64_add_ri;
        return true;
      default: return false;
    }
  }
  // Destination forwarding: when `local.set`/`local.tee` stores the value the operation just
  // emitted computed into its stack home, that operation writes the local directly instead.
  struct LastDef {
    std::size_t end = kNone;   // code size right after the defining operation
    std::size_t cell = 0;      // cell holding the destination slot
    bool low_half = true;      // destination in the low 32 bits of the cell (else the whole cell)
    std::uint32_t home = 0;
  };
  LastDef last_def_;
  void note_def(std::size_t cell, bool low_half, std::uint32_t home) { last_def_ = LastDef{here(), cell, low_half, home}; }
  // True when the value at the top (already popped into `e`) can be retargeted to `slot`.
  bool forward_to_local(const Entry& e, std::uint32_t slot, std::size_t skip_top) {
    if (last_def_.end != here() || e.at != e.home || e.home != last_def_.home || e.kind == Value::Kind::V128) return false;
    for (std::size_t i = 0; i + skip_top < stack_.size(); ++i) {
      if (stack_[i].at == slot) return false;  // an alias of the local must be saved first
    }
    Cell& c = code()[last_def_.cell];
    c.u = last_def_.low_half ? ((c.u & ~std::uint64_t{0xffffffffu}) | slot) : slot;
    last_def_.end = kNone;
    last_cmp_.pos = kNone;
    last_add_.end = kNone;
    last_shl_.end = kNone;
    return true;
  }
  // Compare-and-branch fusion: when the condition of a br_if/if was computed by the i32
  // comparison emitted just before, that comparison is replaced by one fused operation.
  struct LastCompare {
    std::size_t pos = kNone;
    Op op = Op::count_;
    std::uint32_t d = 0, a = 0, b = 0;  // b: the immediate for the `_ri` comparisons
    std::size_t cells = 0;
  };
  LastCompare last_cmp_;
  static bool fused_ops(Op cmp, Op& when_true, Op& when_false) {
    switch (cmp) {
#define WASM_FUSE(c)            \
  case Op::i32_##c:             \
    when_true = Op::brt_i32_##c;  \
    when_false = Op::brf_i32_##c; \
    return true;
      WASM_FUSE(eqz) WASM_FUSE(eq) WASM_FUSE(ne) WASM_FUSE(lt_s) WASM_FUSE(lt_u) WASM_FUSE(gt_s)
      WASM_FUSE(gt_u) WASM_FUSE(le_s) WASM_FUSE(le_u) WASM_FUSE(ge_s) WASM_FUSE(ge_u)
#undef WASM_FUSE
#define WASM_FUSE_RI(c)                \
  case Op::i32_##c##_ri:               \
    when_true = Op::brt_i32_##c##_ri;  \
    when_false = Op::brf_i32_##c##_ri; \
    return true;
      WASM_FUSE_RI(eq) WASM_FUSE_RI(ne) WASM_FUSE_RI(lt_s) WASM_FUSE_RI(lt_u) WASM_FUSE_RI(gt_s)
      WASM_FUSE_RI(gt_u) WASM_FUSE_RI(le_s) WASM_FUSE_RI(le_u) WASM_FUSE_RI(ge_s) WASM_FUSE_RI(ge_u)
#undef WASM_FUSE_RI
      default: return false;
    }
  }
  void note_compare(Op o, std::size_t pos, std::uint32_t d, std::uint32_t a, std::uint32_t b, std::size_t cells) {
    Op t, f;
    if (fused_ops(o, t, f)) last_cmp_ = LastCompare{pos, o, d, a, b, cells};
  }
  // Emits a conditional jump on `cond` (jump when true if `jump_if_true`) and returns the cell
  // that holds the distance, fusing the comparison that produced the condition when possible.
  std::size_t cond_jump(const Entry& cond, bool jump_if_true) {
    Op t, f;
    if (last_arith_ != kNone && last_arith_ + 3 == here() && cond.at == static_cast<std::uint32_t>(code()[last_arith_ + 1].u)) {
      const void* const label = code()[last_arith_].label;
      Op fused = Op::count_;
      if (label == labels_[static_cast<std::size_t>(Op::i32_add_ri)]) {
        fused = jump_if_true ? Op::i32_add_ri_brnz : Op::i32_add_ri_brz;
      } else if (label == labels_[static_cast<std::size_t>(Op::i32_and_ri)]) {
        fused = jump_if_true ? Op::i32_and_ri_brnz : Op::i32_and_ri_brz;
      }
      if (fused != Op::count_) {
        code()[last_arith_].label = labels_[static_cast<std::size_t>(fused)];
        last_arith_ = kNone;
        last_def_.end = kNone;
        std::size_t cell = here();
        simm(0);
        return cell;
      }
    }
    if (last_cmp_.pos != kNone && last_cmp_.pos + last_cmp_.cells == here() && cond.at == last_cmp_.d &&
        cond.home == last_cmp_.d && fused_ops(last_cmp_.op, t, f)) {
      code().resize(last_cmp_.pos);
      op(jump_if_true ? t : f);
      imm(pack(last_cmp_.a, last_cmp_.b));
      last_cmp_.pos = kNone;
      std::size_t cell = here();
      simm(0);
      return cell;
    }
    op(jump_if_true ? Op::br_if : Op::br_unless);
    imm(cond.at);
    std::size_t cell = here();
    simm(0);
    return cell;
  }
  std::expected<void, ExecError> end_block();
  std::expected<void, ExecError> exceptions(Cursor& c, std::uint8_t opcode, bool dead);
  // GC and reference instructions (translate_gc.cpp): the 0xfb family and ref.eq.
  std::expected<void, ExecError> gc(Cursor& c, std::uint8_t opcode, bool dead);
  void gc_cell(std::uint32_t sub, std::uint64_t a, std::uint64_t b, std::uint64_t cc) {
    op(Op::gc);
    imm(sub);
    imm(a);
    imm(b);
    imm(cc);
  }

  std::expected<void, ExecError> instruction(Cursor& c, std::uint8_t opcode);
  std::expected<void, ExecError> prefixed(Cursor& c);
  std::expected<void, ExecError> simd(Cursor& c);
  void simd_cell(std::uint32_t sub, std::uint32_t d, std::uint32_t a, std::uint32_t b, std::uint32_t cc,
                 std::uint64_t x, std::uint64_t y) {
    op(Op::simd);
    imm(sub);
    imm(pack(d, a));
    imm(pack(b, cc));
    imm(x);
    imm(y);
  }
  std::uint64_t memarg(Cursor& c, std::uint32_t& mem) {
    std::uint32_t align = c.u32();
    mem = 0;
    if (align & 0x40) mem = c.u32();
    std::uint64_t off = c.uleb(64);
    if (mem >= m_.memories.size()) bad_ = true;
    return off;
  }
  Value::Kind mem_index_kind(std::uint32_t mem) const {
    return mem < m_.memories.size() && m_.memories[mem].is64 ? Value::Kind::I64 : Value::Kind::I32;
  }
  Value::Kind table_index_kind(std::uint32_t t) const {
    return t < m_.tables.size() && m_.tables[t].is64 ? Value::Kind::I64 : Value::Kind::I32;
  }

  const CompiledModule& m_;
  std::uint32_t func_;
  CompiledFunction& out_;
  const void* const* labels_;
  std::vector<Entry> stack_;
  std::vector<Ctrl> ctrls_;
  std::vector<std::uint32_t> local_slot_;
  std::vector<Value::Kind> local_kind_;
  std::uint32_t nlocal_slots_ = 0;
  std::uint32_t max_slots_ = 0;
  std::size_t fuel_cell_ = kNone;
  bool bad_ = false;
  bool done_ = false;
  bool uses_mem0_ = false;  // emitted a short memory-0 access: the entry loads memory 0
  std::vector<std::uint64_t> const_values_;
  std::map<std::uint64_t, std::uint32_t> const_slot_;
  std::map<std::uint64_t, std::uint32_t> const_count_;
};


}  // namespace wasm::exec::translator
