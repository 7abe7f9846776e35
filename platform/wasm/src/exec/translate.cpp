// Translation of validated function bodies into the interpreter's cell arrays.
//
// The wasm operand stack disappears here: every stack position gets a fixed frame slot (its
// "home": locals first, then the stack), so each operation names its operand and result slots
// directly. A `local.get` emits nothing: the stack entry just remembers that its value lives in
// the local's slot, and consumers read it from there. Such aliases are written to their home
// before anything could change the local (local.set/tee), before control flow merges (block
// starts, branches carry values by explicit moves) and before calls (arguments must be
// contiguous, because the callee's frame begins at the first argument).
//
// Fuel: each straight-line region starts with a `fuel` operation carrying the number of wasm
// instructions in it; loop headers and the function entry use `loop_fuel`, which also looks at
// the interrupt flag.
#include <array>
#include <string>
#include <string_view>

#include "cursor.h"
#include "interp.h"
#include "module.h"

namespace wasm::exec {

namespace {

constexpr std::size_t kNone = ~std::size_t{0};

std::uint32_t width(Value::Kind k) { return k == Value::Kind::V128 ? 2 : 1; }
std::uint64_t pack(std::uint32_t a, std::uint32_t b) { return std::uint64_t(a) | (std::uint64_t(b) << 32); }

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

const OpTables& op_tables() {
  static const OpTables tables;
  return tables;
}

ExecError unsupported(const std::string& what) { return ExecError(ExecErrorCode::Unsupported, what); }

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
};

class Translator {
 public:
  Translator(const CompiledModule& m, std::uint32_t func_index, CompiledFunction& out)
      : m_(m), func_(func_index), out_(out), labels_(op_labels()) {}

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
    if (b == 0x7f || b == 0x7e || b == 0x7d || b == 0x7c || b == 0x7b || b == 0x70 || b == 0x6f || b == 0x69 ||
        b == 0x64 || b == 0x63) {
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
  std::expected<void, ExecError> end_block();
  std::expected<void, ExecError> exceptions(Cursor& c, std::uint8_t opcode, bool dead);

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
};

std::expected<void, ExecError> Translator::run(std::span<const std::uint8_t> body) {
  const FuncSig* sig = m_.func_sig(func_);
  Cursor c(body);
  std::uint32_t param_slots = 0;
  for (auto k : sig->params) {
    local_slot_.push_back(param_slots);
    local_kind_.push_back(k);
    param_slots += width(k);
  }
  std::uint32_t slots = param_slots;
  std::uint32_t groups = c.u32();
  for (std::uint32_t g = 0; g < groups && !c.bad; ++g) {
    std::uint32_t n = c.u32();
    Value::Kind k;
    if (!read_value_kind(c, k)) return std::unexpected(unsupported("unknown local type"));
    if (n > 100000 || local_slot_.size() + n > 100000) return std::unexpected(unsupported("too many locals"));
    for (std::uint32_t i = 0; i < n; ++i) {
      local_slot_.push_back(slots);
      local_kind_.push_back(k);
      slots += width(k);
    }
  }
  nlocal_slots_ = slots;
  max_slots_ = std::max(slots, sig->result_slots);
  out_.index = func_;
  op(Op::entry);
  imm(pack(param_slots, slots));
  const std::size_t frame_cell = here();
  imm(0);
  start_region(true);
  Ctrl f;
  f.kind = CtrlKind::Func;
  f.results = sig->results;
  ctrls_.push_back(std::move(f));
  while (!done_) {
    if (c.at_end() || c.bad || bad_) return std::unexpected(unsupported("malformed function body"));
    std::uint8_t opcode = c.u8();
    auto r = instruction(c, opcode);
    if (!r) return r;
    if (c.bad || bad_) return std::unexpected(unsupported("malformed function body"));
  }
  // Frames also need room for the deepest callee's arguments, which the callee's own entry
  // check covers; here only our own slots count.
  code()[frame_cell].u = max_slots_;
  out_.frame_slots = max_slots_;
  return {};
}

std::expected<void, ExecError> Translator::instruction(Cursor& c, std::uint8_t opcode) {
  const bool dead = ctrls_.back().unreachable || ctrls_.back().dead;
  if (!dead) count_fuel();
  switch (opcode) {
    case 0x00:  // unreachable
      if (dead) return {};
      op(Op::unreachable);
      set_unreachable();
      return {};
    case 0x01: return {};  // nop
    case 0x02:
    case 0x03:
    case 0x04: {  // block, loop, if
      std::vector<Value::Kind> params, results;
      if (!read_block_type(c, params, results)) return std::unexpected(unsupported("bad block type"));
      if (dead) {
        Ctrl d;
        d.dead = true;
        d.unreachable = true;
        d.kind = opcode == 0x04 ? CtrlKind::If : CtrlKind::Block;
        d.height = stack_.size();
        ctrls_.push_back(std::move(d));
        return {};
      }
      if (opcode == 0x04) {
        Entry cond = pop();
        materialise_all();
        open_block(CtrlKind::If, std::move(params), std::move(results));
        op(Op::br_unless);
        imm(cond.at);
        ctrls_.back().else_patch = here();
        simm(0);
        start_region(false);
      } else if (opcode == 0x03) {
        materialise_all();
        open_block(CtrlKind::Loop, std::move(params), std::move(results));
        ctrls_.back().loop_pc = here();
        start_region(true);
      } else {
        materialise_all();
        open_block(CtrlKind::Block, std::move(params), std::move(results));
      }
      return {};
    }
    case 0x05: {  // else
      Ctrl& k = ctrls_.back();
      if (k.dead) return {};
      if (k.kind != CtrlKind::If) return std::unexpected(unsupported("else without if"));
      if (!k.unreachable) {
        materialise_top(k.results.size());
        op(Op::br);
        k.patches.push_back(here());
        simm(0);
      }
      patch_to(k.else_patch, here());
      k.else_patch = kNone;
      k.kind = CtrlKind::Else;
      k.unreachable = false;
      stack_.resize(std::min(stack_.size(), k.height));
      for (auto t : k.params) push(t);
      start_region(false);
      return {};
    }
    case 0x0b: return end_block();  // end
    case 0x0c: {  // br
      std::uint32_t depth = c.u32();
      if (dead) return {};
      branch(label(depth));
      set_unreachable();
      return {};
    }
    case 0x0d: {  // br_if
      std::uint32_t depth = c.u32();
      if (dead) return {};
      Entry cond = pop();
      Ctrl& target = label(depth);
      if (!needs_moves(target)) {
        op(Op::br_if);
        imm(cond.at);
        jump_cell(target);
      } else {
        op(Op::br_unless);
        imm(cond.at);
        std::size_t skip = here();
        simm(0);
        branch(target);
        patch_to(skip, here());
      }
      return {};
    }
    case 0x0e: {  // br_table
      std::uint32_t n = c.u32();
      if (n > c.remaining()) return std::unexpected(unsupported("bad br_table"));
      std::vector<std::uint32_t> depths(n + 1);
      for (auto& d : depths) d = c.u32();
      if (dead) return {};
      Entry idx = pop();
      op(Op::br_table);
      imm(idx.at);
      imm(n);
      std::size_t first = here();
      for (std::uint32_t i = 0; i <= n; ++i) simm(0);
      for (std::uint32_t i = 0; i <= n; ++i) {
        Ctrl& target = label(depths[i]);
        if (!needs_moves(target)) {
          if (target.kind == CtrlKind::Loop) {
            patch_to(first + i, target.loop_pc);
          } else {
            target.patches.push_back(first + i);
          }
        } else {
          patch_to(first + i, here());
          branch(target);
        }
      }
      set_unreachable();
      return {};
    }
    case 0x0f:  // return
      if (dead) return {};
      emit_return();
      set_unreachable();
      return {};
    case 0x10:
    case 0x12: {  // call, return_call
      std::uint32_t idx = c.u32();
      if (idx >= m_.func_types.size()) return std::unexpected(unsupported("bad function index"));
      if (dead) return {};
      const FuncSig* sig = m_.func_sig(idx);
      std::uint32_t s;
      call_sig(sig, 0, s);
      op(opcode == 0x12 ? Op::return_call : Op::call);
      imm(idx);
      imm(s);
      if (opcode == 0x12) {
        set_unreachable();
      } else {
        push_results(sig);
      }
      return {};
    }
    case 0x11:
    case 0x13: {  // call_indirect, return_call_indirect
      std::uint32_t type = c.u32();
      std::uint32_t table = c.u32();
      if (type >= m_.types.size() || m_.types[type] == nullptr || table >= m_.tables.size()) {
        return std::unexpected(unsupported("bad call_indirect"));
      }
      if (dead) return {};
      const FuncSig* sig = m_.types[type];
      std::uint32_t s;
      call_sig(sig, 1, s);
      op(opcode == 0x13 ? Op::return_call_indirect : Op::call_indirect);
      imm(pack(table, type));
      imm(s);
      if (opcode == 0x13) {
        set_unreachable();
      } else {
        push_results(sig);
      }
      return {};
    }
    case 0x14:
    case 0x15: {  // call_ref, return_call_ref
      std::uint32_t type = c.u32();
      if (type >= m_.types.size() || m_.types[type] == nullptr) return std::unexpected(unsupported("bad call_ref"));
      if (dead) return {};
      const FuncSig* sig = m_.types[type];
      std::uint32_t s;
      call_sig(sig, 1, s);
      op(opcode == 0x15 ? Op::return_call_ref : Op::call_ref);
      imm(type);
      imm(s);
      if (opcode == 0x15) {
        set_unreachable();
      } else {
        push_results(sig);
      }
      return {};
    }
    case 0x1a:  // drop
      if (dead) return {};
      pop();
      return {};
    case 0x1b:
    case 0x1c: {  // select
      if (opcode == 0x1c) {
        std::uint32_t n = c.u32();
        for (std::uint32_t i = 0; i < n && !c.bad; ++i) {
          Value::Kind k;
          if (!read_value_kind(c, k)) return std::unexpected(unsupported("bad select type"));
        }
      }
      if (dead) return {};
      Entry cond = pop();
      Entry b = pop();
      Entry a = pop();
      Entry& r = push(a.kind);
      op(a.kind == Value::Kind::V128 ? Op::select2 : Op::select);
      imm(pack(r.home, a.at));
      imm(pack(b.at, cond.at));
      return {};
    }
    case 0x20: {  // local.get
      std::uint32_t i = c.u32();
      if (i >= local_slot_.size()) return std::unexpected(unsupported("bad local index"));
      if (dead) return {};
      Entry& e = push(local_kind_[i]);
      e.at = local_slot_[i];
      return {};
    }
    case 0x21:
    case 0x22: {  // local.set, local.tee
      std::uint32_t i = c.u32();
      if (i >= local_slot_.size()) return std::unexpected(unsupported("bad local index"));
      if (dead) return {};
      const std::uint32_t slot = local_slot_[i];
      if (opcode == 0x21) {
        Entry e = pop();
        if (e.at == slot) return {};
        materialise_local(slot);
        mov(slot, e.at, e.kind);
      } else {
        if (stack_.empty()) return std::unexpected(unsupported("malformed function body"));
        if (stack_.back().at == slot) return {};
        materialise_local(slot, 1);
        mov(slot, stack_.back().at, stack_.back().kind);
      }
      return {};
    }
    case 0x23:
    case 0x24: {  // global.get, global.set
      std::uint32_t g = c.u32();
      if (g >= m_.globals.size()) return std::unexpected(unsupported("bad global index"));
      if (dead) return {};
      const Value::Kind k = m_.globals[g].kind;
      const bool wide = k == Value::Kind::V128;
      if (opcode == 0x23) {
        Entry& r = push(k);
        op(wide ? Op::global_get2 : Op::global_get);
        imm(pack(r.home, g));
      } else {
        Entry e = pop();
        op(wide ? Op::global_set2 : Op::global_set);
        imm(pack(e.at, g));
      }
      return {};
    }
    case 0x25:
    case 0x26: {  // table.get, table.set
      std::uint32_t t = c.u32();
      if (t >= m_.tables.size()) return std::unexpected(unsupported("bad table index"));
      if (dead) return {};
      if (opcode == 0x25) {
        Entry e = pop();
        Entry& r = push(m_.tables[t].elem);
        mov(r.home, e.at, e.kind);
        op(Op::table_get);
        imm(pack(r.home, t));
      } else {
        std::uint32_t s;
        materialise_top(2);
        s = slot_at(stack_.size() - 2);
        pop();
        pop();
        op(Op::table_set);
        imm(pack(s, t));
      }
      return {};
    }
    case 0x3f:
    case 0x40: {  // memory.size, memory.grow
      std::uint32_t mem = c.u32();
      if (mem >= m_.memories.size()) return std::unexpected(unsupported("bad memory index"));
      if (dead) return {};
      const Value::Kind k = mem_index_kind(mem);
      if (opcode == 0x3f) {
        Entry& r = push(k);
        op(Op::memory_size);
        imm(pack(r.home, mem));
      } else {
        Entry e = pop();
        Entry& r = push(k);
        mov(r.home, e.at, k);
        op(Op::memory_grow);
        imm(pack(r.home, mem));
      }
      return {};
    }
    case 0x41: {
      std::int32_t v = c.s32();
      if (dead) return {};
      Entry& r = push(Value::Kind::I32);
      op(Op::const32);
      imm(r.home);
      imm(static_cast<std::uint32_t>(v));
      return {};
    }
    case 0x42: {
      std::int64_t v = c.s64();
      if (dead) return {};
      Entry& r = push(Value::Kind::I64);
      op(Op::const64);
      imm(r.home);
      imm(static_cast<std::uint64_t>(v));
      return {};
    }
    case 0x43: {
      std::uint32_t v = c.fixed32();
      if (dead) return {};
      Entry& r = push(Value::Kind::F32);
      op(Op::const32);
      imm(r.home);
      imm(v);
      return {};
    }
    case 0x44: {
      std::uint64_t v = c.fixed64();
      if (dead) return {};
      Entry& r = push(Value::Kind::F64);
      op(Op::const64);
      imm(r.home);
      imm(v);
      return {};
    }
    case 0xd0: {  // ref.null
      Value::Kind k = Value::Kind::FuncRef;
      std::int64_t ht = c.sleb(33);
      if (ht < 0) {
        switch (ht & 0x7f) {
          case 0x6f: case 0x72: k = Value::Kind::ExternRef; break;
          case 0x69: case 0x74: k = Value::Kind::ExnRef; break;
          default: break;
        }
      }
      if (dead) return {};
      Entry& r = push(k);
      op(Op::ref_null);
      imm(r.home);
      return {};
    }
    case 0xd1: {  // ref.is_null
      if (dead) return {};
      Entry e = pop();
      Entry& r = push(Value::Kind::I32);
      op(Op::ref_is_null);
      imm(pack(r.home, e.at));
      return {};
    }
    case 0xd2: {  // ref.func
      std::uint32_t f = c.u32();
      if (f >= m_.func_types.size()) return std::unexpected(unsupported("bad function index"));
      if (dead) return {};
      Entry& r = push(Value::Kind::FuncRef);
      op(Op::ref_func);
      imm(pack(r.home, f));
      return {};
    }
    case 0xd4: {  // ref.as_non_null
      if (dead) return {};
      if (stack_.empty()) return std::unexpected(unsupported("malformed function body"));
      op(Op::ref_as_non_null);
      imm(stack_.back().at);
      return {};
    }
    case 0xd5:
    case 0xd6: {  // br_on_null, br_on_non_null
      std::uint32_t depth = c.u32();
      if (dead) return {};
      Ctrl& target = label(depth);
      if (opcode == 0xd5) {
        // The reference stays on the stack when not null; the label takes what is below it.
        Entry ref = pop();
        if (needs_moves(target)) {
          op(Op::br_on_non_null);
          imm(ref.at);
          std::size_t skip = here();
          simm(0);
          branch(target);
          patch_to(skip, here());
        } else {
          op(Op::br_on_null);
          imm(ref.at);
          jump_cell(target);
        }
        stack_.push_back(ref);
      } else {
        materialise_top(1);
        Entry ref = stack_.back();
        op(Op::br_on_null);
        imm(ref.at);
        std::size_t skip = here();
        simm(0);
        branch(target);
        patch_to(skip, here());
        pop();
      }
      return {};
    }
    case 0x06: case 0x07: case 0x08: case 0x09: case 0x0a: case 0x18: case 0x19: case 0x1f:
      return exceptions(c, opcode, dead);
    case 0xfc: return prefixed(c);
    case 0xfd: return simd(c);
    default: break;
  }
  const OpTables& tables = op_tables();
  const NumericInfo& info = tables.plain[opcode];
  if (info.op == Op::count_) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "instruction 0x%02x is not supported by the interpreter", opcode);
    return std::unexpected(unsupported(buf));
  }
  if (info.load || info.store) {
    std::uint32_t mem;
    std::uint64_t offset = memarg(c, mem);
    if (dead) return {};
    if (info.load) {
      Entry a = pop();
      Entry& r = push(info.result);
      op(info.op);
      imm(pack(r.home, a.at));
      imm(offset);
      imm(mem);
    } else {
      Entry v = pop();
      Entry a = pop();
      op(info.op);
      imm(pack(a.at, v.at));
      imm(offset);
      imm(mem);
    }
    return {};
  }
  if (dead) return {};
  if (info.binary) {
    Entry b = pop();
    Entry a = pop();
    Entry& r = push(info.result);
    op(info.op);
    imm(pack(r.home, a.at));
    imm(b.at);
  } else {
    Entry a = pop();
    Entry& r = push(info.result);
    op(info.op);
    imm(pack(r.home, a.at));
  }
  return {};
}

std::expected<void, ExecError> Translator::prefixed(Cursor& c) {
  const bool dead = ctrls_.back().unreachable || ctrls_.back().dead;
  std::uint32_t sub = c.u32();
  if (sub < 8) {
    if (dead) return {};
    const NumericInfo& info = op_tables().prefixed[sub];
    Entry a = pop();
    Entry& r = push(info.result);
    op(info.op);
    imm(pack(r.home, a.at));
    return {};
  }
  auto three = [&](std::uint32_t& s) {
    materialise_top(3);
    s = slot_at(stack_.size() >= 3 ? stack_.size() - 3 : 0);
    pop();
    pop();
    pop();
  };
  switch (sub) {
    case 8: {  // memory.init
      std::uint32_t seg = c.u32();
      std::uint32_t mem = c.u32();
      if (seg >= m_.datas.size() || mem >= m_.memories.size()) return std::unexpected(unsupported("bad memory.init"));
      if (dead) return {};
      std::uint32_t s;
      three(s);
      op(Op::memory_init);
      imm(pack(s, mem));
      imm(seg);
      return {};
    }
    case 9: {
      std::uint32_t seg = c.u32();
      if (seg >= m_.datas.size()) return std::unexpected(unsupported("bad data.drop"));
      if (dead) return {};
      op(Op::data_drop);
      imm(seg);
      return {};
    }
    case 10: {
      std::uint32_t dst = c.u32();
      std::uint32_t src = c.u32();
      if (dst >= m_.memories.size() || src >= m_.memories.size()) return std::unexpected(unsupported("bad memory.copy"));
      if (dead) return {};
      std::uint32_t s;
      three(s);
      op(Op::memory_copy);
      imm(s);
      imm(pack(dst, src));
      return {};
    }
    case 11: {
      std::uint32_t mem = c.u32();
      if (mem >= m_.memories.size()) return std::unexpected(unsupported("bad memory.fill"));
      if (dead) return {};
      std::uint32_t s;
      three(s);
      op(Op::memory_fill);
      imm(pack(s, mem));
      return {};
    }
    case 12: {  // table.init seg table
      std::uint32_t seg = c.u32();
      std::uint32_t t = c.u32();
      if (seg >= m_.elems.size() || t >= m_.tables.size()) return std::unexpected(unsupported("bad table.init"));
      if (dead) return {};
      std::uint32_t s;
      three(s);
      op(Op::table_init);
      imm(pack(s, t));
      imm(seg);
      return {};
    }
    case 13: {
      std::uint32_t seg = c.u32();
      if (seg >= m_.elems.size()) return std::unexpected(unsupported("bad elem.drop"));
      if (dead) return {};
      op(Op::elem_drop);
      imm(seg);
      return {};
    }
    case 14: {  // table.copy dst src
      std::uint32_t dst = c.u32();
      std::uint32_t src = c.u32();
      if (dst >= m_.tables.size() || src >= m_.tables.size()) return std::unexpected(unsupported("bad table.copy"));
      if (dead) return {};
      std::uint32_t s;
      three(s);
      op(Op::table_copy);
      imm(s);
      imm(pack(dst, src));
      return {};
    }
    case 15: {  // table.grow
      std::uint32_t t = c.u32();
      if (t >= m_.tables.size()) return std::unexpected(unsupported("bad table.grow"));
      if (dead) return {};
      materialise_top(2);
      std::uint32_t s = slot_at(stack_.size() - 2);
      pop();
      pop();
      Entry& r = push(table_index_kind(t));
      (void)r;
      op(Op::table_grow);
      imm(pack(s, t));
      return {};
    }
    case 16: {  // table.size
      std::uint32_t t = c.u32();
      if (t >= m_.tables.size()) return std::unexpected(unsupported("bad table.size"));
      if (dead) return {};
      Entry& r = push(table_index_kind(t));
      op(Op::table_size);
      imm(pack(r.home, t));
      return {};
    }
    case 17: {  // table.fill
      std::uint32_t t = c.u32();
      if (t >= m_.tables.size()) return std::unexpected(unsupported("bad table.fill"));
      if (dead) return {};
      std::uint32_t s;
      three(s);
      op(Op::table_fill);
      imm(pack(s, t));
      return {};
    }
    default: return std::unexpected(unsupported("prefixed instruction 0xfc " + std::to_string(sub) + " is not supported"));
  }
}

std::expected<void, ExecError> Translator::end_block() {
  if (ctrls_.back().dead) {
    ctrls_.pop_back();
    return {};
  }
  if (ctrls_.back().kind == CtrlKind::Func) {
    if (!ctrls_.back().unreachable) emit_return();
    done_ = true;
    return {};
  }
  Ctrl k = std::move(ctrls_.back());
  ctrls_.pop_back();
  if (!k.unreachable) materialise_top(k.results.size());
  close_range(k.handler);
  const bool joined = !k.patches.empty() || k.else_patch != kNone || !k.catch_patches.empty();
  for (auto cell : k.patches) patch_to(cell, here());
  if (k.else_patch != kNone) patch_to(k.else_patch, here());
  for (auto [h, c] : k.catch_patches) out_.handlers[h].catches[c].target = static_cast<std::uint32_t>(here());
  stack_.resize(std::min(stack_.size(), k.height));
  if (k.kind == CtrlKind::Try) {
    // Drop the hidden exception slot below the block: results move down by one slot.
    if (!stack_.empty()) stack_.pop_back();
    for (auto t : k.results) push(t);
    std::uint32_t src = k.exn_slot + 1;
    for (auto t : k.results) {
      mov(src - 1, src, t);
      if (t == Value::Kind::V128) mov(src, src + 1, Value::Kind::I64);
      src += width(t);
    }
  } else {
    for (auto t : k.results) push(t);
  }
  if (joined || k.kind == CtrlKind::Loop) start_region(false);
  return {};
}

std::expected<void, ExecError> Translator::exceptions(Cursor& c, std::uint8_t opcode, bool dead) {
  switch (opcode) {
    case 0x08: {  // throw
      const std::uint32_t tag = c.u32();
      const FuncSig* sig = tag_sig(tag);
      if (sig == nullptr) return std::unexpected(unsupported("bad tag index"));
      if (dead) return {};
      const std::size_t n = sig->params.size();
      materialise_top(n);
      const std::uint32_t s = slot_at(stack_.size() >= n ? stack_.size() - n : 0);
      op(Op::throw_);
      imm(pack(tag, s));
      set_unreachable();
      return {};
    }
    case 0x0a: {  // throw_ref
      if (dead) return {};
      Entry e = pop();
      op(Op::throw_ref);
      imm(e.at);
      set_unreachable();
      return {};
    }
    case 0x09: {  // rethrow
      const std::uint32_t depth = c.u32();
      if (dead) return {};
      Ctrl& target = label(depth);
      if (target.kind != CtrlKind::Try || !target.in_catch) return std::unexpected(unsupported("bad rethrow"));
      op(Op::throw_ref);
      imm(target.exn_slot);
      set_unreachable();
      return {};
    }
    case 0x1f: {  // try_table
      std::vector<Value::Kind> params, results;
      if (!read_block_type(c, params, results)) return std::unexpected(unsupported("bad block type"));
      struct Clause {
        std::uint8_t kind;
        std::uint32_t tag;
        std::uint32_t depth;
      };
      std::vector<Clause> clauses(c.u32());
      if (clauses.size() > c.remaining()) return std::unexpected(unsupported("bad try_table"));
      for (auto& cl : clauses) {
        cl.kind = c.u8();
        cl.tag = cl.kind <= 1 ? c.u32() : 0;
        cl.depth = c.u32();
      }
      if (dead) {
        Ctrl d;
        d.dead = true;
        d.unreachable = true;
        ctrls_.push_back(std::move(d));
        return {};
      }
      materialise_all();
      const std::int32_t h = new_handler();
      for (const auto& cl : clauses) {
        if (cl.kind > 3) return std::unexpected(unsupported("bad catch clause"));
        if (cl.kind <= 1 && tag_sig(cl.tag) == nullptr) return std::unexpected(unsupported("bad tag index"));
        Ctrl& target = label(cl.depth);
        CatchClause cc;
        cc.tag = cl.tag;
        cc.all = cl.kind >= 2;
        cc.ref = cl.kind == 1 || cl.kind == 3;
        cc.dest = slot_at(std::min(target.height, stack_.size()));
        auto& list = out_.handlers[h].catches;
        if (target.kind == CtrlKind::Loop) {
          cc.target = static_cast<std::uint32_t>(target.loop_pc);
        } else if (target.kind == CtrlKind::Func) {
          return std::unexpected(unsupported("catch to the function label is not supported"));
        } else {
          target.catch_patches.emplace_back(static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(list.size()));
        }
        list.push_back(cc);
      }
      open_block(CtrlKind::TryTable, std::move(params), std::move(results));
      ctrls_.back().handler = h;
      out_.handlers[h].start = static_cast<std::uint32_t>(here());
      return {};
    }
    case 0x06: {  // try (legacy)
      std::vector<Value::Kind> params, results;
      if (!read_block_type(c, params, results)) return std::unexpected(unsupported("bad block type"));
      if (dead) {
        Ctrl d;
        d.dead = true;
        d.unreachable = true;
        d.kind = CtrlKind::Try;
        ctrls_.push_back(std::move(d));
        return {};
      }
      materialise_all();
      // A hidden slot below the parameters keeps the caught exception for `rethrow`.
      std::vector<Entry> ps;
      for (std::size_t i = 0; i < params.size(); ++i) ps.insert(ps.begin(), pop());
      const std::uint32_t exn_slot = push(Value::Kind::ExnRef).home;
      std::vector<std::pair<std::uint32_t, Entry>> moves;
      for (const Entry& p : ps) moves.emplace_back(push(p.kind).home, p);
      for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
        if (it->second.kind == Value::Kind::V128) {
          mov(it->first + 1, it->second.home + 1, Value::Kind::I64);
          mov(it->first, it->second.home, Value::Kind::I64);
        } else {
          mov(it->first, it->second.home, it->second.kind);
        }
      }
      const std::int32_t h = new_handler();
      open_block(CtrlKind::Try, std::move(params), std::move(results));
      ctrls_.back().handler = h;
      ctrls_.back().exn_slot = exn_slot;
      return {};
    }
    case 0x07:
    case 0x19: {  // catch, catch_all
      const std::uint32_t tag = opcode == 0x07 ? c.u32() : 0;
      Ctrl& k = ctrls_.back();
      if (k.dead) return {};
      if (k.kind != CtrlKind::Try) return std::unexpected(unsupported("catch outside try"));
      const FuncSig* sig = opcode == 0x07 ? tag_sig(tag) : nullptr;
      if (opcode == 0x07 && sig == nullptr) return std::unexpected(unsupported("bad tag index"));
      if (!k.unreachable) {
        materialise_top(k.results.size());
        op(Op::br);
        k.patches.push_back(here());
        simm(0);
      }
      close_range(k.handler);
      k.in_catch = true;
      CatchClause cc;
      cc.tag = tag;
      cc.all = opcode == 0x19;
      cc.dest = slot_at(std::min(k.height, stack_.size()));
      cc.target = static_cast<std::uint32_t>(here());
      cc.exn_slot = k.exn_slot;
      out_.handlers[k.handler].catches.push_back(cc);
      stack_.resize(std::min(stack_.size(), k.height));
      if (sig != nullptr) {
        for (auto t : sig->params) push(t);
      }
      k.unreachable = false;
      start_region(false);
      return {};
    }
    case 0x18: {  // delegate
      const std::uint32_t depth = c.u32();
      Ctrl& k = ctrls_.back();
      if (k.dead) {
        ctrls_.pop_back();
        return {};
      }
      if (k.kind != CtrlKind::Try) return std::unexpected(unsupported("delegate outside try"));
      close_range(k.handler);
      // The label counts from the block around the try.
      std::int32_t target = -1;
      if (depth + 1 < ctrls_.size()) {
        for (std::size_t i = ctrls_.size() - 1 - (depth + 1) + 1; i-- > 0;) {
          if (ctrls_[i].handler >= 0 && !ctrls_[i].in_catch) {
            target = ctrls_[i].handler;
            break;
          }
        }
      }
      out_.handlers[k.handler].delegate = target;
      return end_block();
    }
    default: return std::unexpected(unsupported("unknown exception instruction"));
  }
}

std::expected<void, ExecError> Translator::simd(Cursor& c) {
  const bool dead = ctrls_.back().unreachable || ctrls_.back().dead;
  const std::uint32_t sub = c.u32();
  using K = Value::Kind;
  constexpr K V128 = K::V128;
  auto memory_form = [&](bool has_lane, bool store, bool result) -> std::expected<void, ExecError> {
    std::uint32_t mem;
    const std::uint64_t offset = memarg(c, mem);
    const std::uint64_t lane = has_lane ? c.u8() : 0;
    if (dead) return {};
    Entry v{V128, 0, 0};
    if (has_lane || store) v = pop();
    Entry addr = pop();
    const std::uint64_t y = mem | (lane << 32);
    if (result) {
      Entry& r = push(V128);
      simd_cell(sub, r.home, addr.at, v.at, 0, offset, y);
    } else {
      simd_cell(sub, 0, addr.at, v.at, 0, offset, y);
    }
    return {};
  };
  if (sub <= 10 || sub == 92 || sub == 93) return memory_form(false, false, true);
  if (sub == 11) return memory_form(false, true, false);
  if (sub >= 84 && sub <= 87) return memory_form(true, false, true);
  if (sub >= 88 && sub <= 91) return memory_form(true, true, false);
  if (sub == 12 || sub == 13) {
    const std::uint64_t lo = c.fixed64(), hi = c.fixed64();
    if (dead) return {};
    if (sub == 12) {
      Entry& r = push(V128);
      simd_cell(sub, r.home, 0, 0, 0, lo, hi);
    } else {
      Entry b = pop();
      Entry a = pop();
      Entry& r = push(V128);
      simd_cell(sub, r.home, a.at, b.at, 0, lo, hi);
    }
    return {};
  }
  if (sub >= 21 && sub <= 34) {
    const std::uint8_t lane = c.u8();
    if (dead) return {};
    static const K extract_kind[] = {K::I32, K::I32, K::I32 /*23 replace*/, K::I32, K::I32, K::I32 /*26*/, K::I32,
                                     K::I32 /*28*/, K::I64, K::I64 /*30*/, K::F32, K::F32 /*32*/, K::F64, K::F64};
    const bool replace = sub == 23 || sub == 26 || sub == 28 || sub == 30 || sub == 32 || sub == 34;
    if (replace) {
      Entry scalar = pop();
      Entry v = pop();
      Entry& r = push(V128);
      simd_cell(sub, r.home, v.at, scalar.at, 0, lane, 0);
    } else {
      Entry v = pop();
      Entry& r = push(extract_kind[sub - 21]);
      simd_cell(sub, r.home, v.at, 0, 0, lane, 0);
    }
    return {};
  }
  if (sub > 255 || sub == 154 || sub == 162 || sub == 165 || sub == 166 || sub == 175 || sub == 176 ||
      (sub >= 178 && sub <= 180) || sub == 187 || sub == 194 || sub == 197 || sub == 198 || sub == 207 ||
      sub == 208 || (sub >= 210 && sub <= 212) || sub == 226 || sub == 238) {
    return std::unexpected(unsupported("SIMD instruction 0xfd " + std::to_string(sub) + " is not supported"));
  }
  if (dead) return {};
  if (sub >= 15 && sub <= 20) {  // splat
    Entry s = pop();
    Entry& r = push(V128);
    simd_cell(sub, r.home, s.at, 0, 0, 0, 0);
    return {};
  }
  const bool test = sub == 83 || sub == 99 || sub == 100 || sub == 131 || sub == 132 || sub == 163 || sub == 164 ||
                    sub == 195 || sub == 196;
  const bool shift = (sub >= 107 && sub <= 109) || (sub >= 139 && sub <= 141) || (sub >= 171 && sub <= 173) ||
                     (sub >= 203 && sub <= 205);
  const bool unary = sub == 77 || (sub >= 94 && sub <= 98) || (sub >= 103 && sub <= 106) || sub == 116 ||
                     sub == 117 || sub == 122 || (sub >= 124 && sub <= 129) || (sub >= 135 && sub <= 138) ||
                     sub == 148 || sub == 160 || sub == 161 || (sub >= 167 && sub <= 170) || sub == 192 ||
                     sub == 193 || (sub >= 199 && sub <= 202) || sub == 224 || sub == 225 || sub == 227 ||
                     sub == 236 || sub == 237 || sub == 239 || sub >= 248;
  if (test) {
    Entry v = pop();
    Entry& r = push(K::I32);
    simd_cell(sub, r.home, v.at, 0, 0, 0, 0);
  } else if (shift) {
    Entry n = pop();
    Entry v = pop();
    Entry& r = push(V128);
    simd_cell(sub, r.home, v.at, n.at, 0, 0, 0);
  } else if (unary) {
    Entry v = pop();
    Entry& r = push(V128);
    simd_cell(sub, r.home, v.at, 0, 0, 0, 0);
  } else if (sub == 82) {
    Entry m = pop();
    Entry b = pop();
    Entry a = pop();
    Entry& r = push(V128);
    simd_cell(sub, r.home, a.at, b.at, m.at, 0, 0);
  } else {
    Entry b = pop();
    Entry a = pop();
    Entry& r = push(V128);
    simd_cell(sub, r.home, a.at, b.at, 0, 0, 0);
  }
  return {};
}

}  // namespace

std::expected<void, ExecError> translate_module(CompiledModule& module) {
  module.functions.resize(module.bodies.size());
  for (std::size_t i = 0; i < module.bodies.size(); ++i) {
    const std::uint32_t index = module.imported_funcs + static_cast<std::uint32_t>(i);
    Translator t(module, index, module.functions[i]);
    auto r = t.run(module.bodies[i]);
    if (!r) {
      return std::unexpected(ExecError(ExecErrorCode::Unsupported,
                                       "function " + std::to_string(index) + ": " + r.error().display()));
    }
  }
  return {};
}

}  // namespace wasm::exec
