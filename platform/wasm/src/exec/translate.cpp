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
#include "translator.h"

namespace wasm::exec {
namespace translator {

// The short memory-0 forms sit in pairs (plain, constant folded) in the order of the generic ones.
static_assert(static_cast<int>(Op::i64_store32_m0) - static_cast<int>(Op::i32_load_m0) ==
              3 * (static_cast<int>(Op::i64_store32) - static_cast<int>(Op::i32_load)));
static_assert(static_cast<int>(Op::i32_load_m0k) == static_cast<int>(Op::i32_load_m0) + 1);
static_assert(static_cast<int>(Op::i32_load_m0x) == static_cast<int>(Op::i32_load_m0) + 2);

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
  // Constants that live in frame slots (second pass): written once by the entry operation.
  const std::uint32_t local_slots = slots;
  for (std::size_t i = 0; i < const_values_.size(); ++i) const_slot_[const_values_[i]] = slots++;
  nlocal_slots_ = slots;
  max_slots_ = std::max(slots, sig->result_slots);
  out_.index = func_;
  // A few declared locals are zeroed through the value list (a copy loop, cheaper than a memset
  // call for small frames); many are cleared by memset.
  const std::uint32_t zero_slots = local_slots - param_slots;
  const bool inline_zeros = zero_slots <= 16;
  op(Op::entry);
  imm(pack(param_slots, inline_zeros ? 0 : zero_slots));
  const std::size_t frame_cell = here();
  imm(0);
  fuel_cell_ = here();  // the entry charges the function's first region itself
  simm(0);
  imm(const_values_.size() + (inline_zeros ? zero_slots : 0));
  if (inline_zeros) {
    for (std::uint32_t i = 0; i < zero_slots; ++i) imm(0);
  }
  for (std::uint64_t v : const_values_) imm(v);
  Ctrl f;
  f.kind = CtrlKind::Func;
  f.results = sig->results;
  ctrls_.push_back(std::move(f));
  while (!done_) {
    if (c.at_end() || c.bad || bad_) return std::unexpected(unsupported("malformed function body"));
    // Backtraces name the instruction that owns a cell: note where this one's cells begin (an
    // instruction that emitted nothing gives its place to the next one; marks past the end
    // belong to cells that a fusion took back).
    const auto cell = static_cast<std::uint32_t>(here());
    const auto offset = static_cast<std::uint32_t>(c.p - m_.bytes.data());
    auto& marks = out_.cell_offsets;
    while (!marks.empty() && marks.back().first > cell) marks.pop_back();
    if (!marks.empty() && marks.back().first == cell) {
      marks.back().second = offset;
    } else {
      marks.emplace_back(cell, offset);
    }
    std::uint8_t opcode = c.u8();
    auto r = instruction(c, opcode);
    if (!r) return r;
    if (c.bad || bad_) return std::unexpected(unsupported("malformed function body"));
  }
  // Frames also need room for the deepest callee's arguments, which the callee's own entry
  // check covers; here only our own slots count.
  code()[frame_cell].u = max_slots_;
  if (uses_mem0_) code()[0].label = labels_[static_cast<std::size_t>(Op::entry_m0)];
  out_.cell_offsets.shrink_to_fit();
  out_.frame_slots = max_slots_;
  return {};
}

std::expected<void, ExecError> Translator::instruction(Cursor& c, std::uint8_t opcode) {
  const bool dead = ctrls_.back().unreachable || ctrls_.back().dead;
  // Fuel counts the instructions that do work: nop, block, loop, else and end translate to
  // nothing (or to the region bookkeeping itself) and are free.
  const bool structural = opcode == 0x01 || opcode == 0x02 || opcode == 0x03 || opcode == 0x05 || opcode == 0x0b;
  if (!dead && !structural) count_fuel();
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
        const std::size_t before = here();
        materialise_all();
        if (here() != before) last_cmp_.pos = kNone;  // moves in between: no fusion
        open_block(CtrlKind::If, std::move(params), std::move(results));
        ctrls_.back().else_patch = cond_jump(cond, false);
        start_region(false);
      } else if (opcode == 0x03) {
        materialise_all();
        // The back edge brings other values: a constant parameter is one only on entry.
        for (Entry& e : stack_) e.is_const = false;
        elide_empty_region();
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
        const std::size_t cell = cond_jump(cond, true);
        if (target.kind == CtrlKind::Loop) {
          patch_to(cell, target.loop_pc);
        } else {
          target.patches.push_back(cell);
        }
      } else {
        const std::size_t skip = cond_jump(cond, false);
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
        if (forward_to_local(e, slot, 0)) return {};
        materialise_local(slot);
        mov(slot, e.at, e.kind);
      } else {
        if (stack_.empty()) return std::unexpected(unsupported("malformed function body"));
        if (stack_.back().at == slot) return {};
        if (forward_to_local(stack_.back(), slot, 1)) {
          stack_.back().at = slot;  // the value now lives in the local
          // A constant's `const` now fills the local: an operation taking the value as an
          // immediate must leave it in place.
          stack_.back().const_end = kNone;
          return {};
        }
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
      const std::int32_t v = c.s32();
      if (dead) return {};
      constant(Value::Kind::I32, static_cast<std::uint32_t>(v));
      return {};
    }
    case 0x42: {
      const std::int64_t v = c.s64();
      if (dead) return {};
      constant(Value::Kind::I64, static_cast<std::uint64_t>(v));
      return {};
    }
    case 0x43: {
      const std::uint32_t v = c.fixed32();
      if (dead) return {};
      constant(Value::Kind::F32, v);
      return {};
    }
    case 0x44: {
      const std::uint64_t v = c.fixed64();
      if (dead) return {};
      constant(Value::Kind::F64, v);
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
    case 0xd3: case 0xfb: return gc(c, opcode, dead);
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
    if (mem == 0 && !m_.memories.empty() && !m_.memories[0].is64 && offset <= 0xffffffffu) {
      // Memory 0 with 32-bit addresses: the short form, and an i32.add of a constant that
      // computed the address just before folds into the access.
      const auto fast = static_cast<Op>(static_cast<int>(Op::i32_load_m0) +
                                        3 * (static_cast<int>(info.op) - static_cast<int>(Op::i32_load)));
      Entry v{};
      if (info.store) v = pop();
      Entry a = pop();
      std::uint32_t addr = a.at;
      std::uint64_t imm2 = offset;
      Op o = fast;
      uses_mem0_ = true;
      std::uint32_t shift = 0;
      if (last_add_.end == here() && a.at == a.home && a.home == last_add_.d && v.at != last_add_.d) {
        code().resize(last_add_.pos);
        addr = last_add_.a;
        imm2 = pack(last_add_.k, static_cast<std::uint32_t>(offset));
        shift = last_add_.shift;
        o = static_cast<Op>(static_cast<int>(fast) + (shift != 0 ? 2 : 1));
      }
      last_add_.end = kNone;
      last_shl_.end = kNone;
      last_cmp_.pos = kNone;
      if (info.load) {
        Entry& r = push(info.result);
        op(o);
        const std::size_t cell = here();
        imm(pack(r.home, addr));
        imm(imm2);
        if (shift != 0) imm(shift);
        note_def(cell, true, r.home);
      } else {
        op(o);
        imm(pack(addr, v.at));
        imm(imm2);
        if (shift != 0) imm(shift);
      }
      return {};
    }
    if (info.load) {
      Entry a = pop();
      Entry& r = push(info.result);
      op(info.op);
      const std::size_t cell = here();
      imm(pack(r.home, a.at));
      imm(offset);
      imm(mem);
      note_def(cell, true, r.home);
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
    Op ri;
    const bool right = b.is_const && immediate_form(info.op, false, ri);
    if (right || (a.is_const && immediate_form(info.op, true, ri))) {
      const Entry& k = right ? b : a;
      const Entry& x = right ? a : b;
      consume_constant(k);
      std::uint64_t bits = k.bits;
      if (info.op == Op::i32_sub) bits = static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(bits));
      if (info.op == Op::i64_sub) bits = 0 - bits;
      Entry& r = push(info.result);
      if (ri == Op::i32_add_ri && last_add2_ != kNone && last_add2_ + 3 == here() &&
          code()[last_add2_].label == labels_[static_cast<std::size_t>(Op::i32_add)] && x.at == x.home &&
          x.home == static_cast<std::uint32_t>(code()[last_add2_ + 1].u) && r.home == x.home) {
        // (a + b) + k in one operation.
        code()[last_add2_].label = labels_[static_cast<std::size_t>(Op::i32_add3)];
        Cell& bk = code()[last_add2_ + 2];
        bk.u = pack(static_cast<std::uint32_t>(bk.u), static_cast<std::uint32_t>(bits));
        note_def(last_add2_ + 1, true, r.home);
        last_add2_ = kNone;
        last_cmp_.pos = kNone;
        last_add_.end = kNone;
        last_arith_ = kNone;
        return {};
      }
      const std::size_t pos = here();
      op(ri);
      imm(pack(r.home, x.at));
      imm(bits);
      note_compare(ri, pos, r.home, x.at, static_cast<std::uint32_t>(bits), 3);
      note_def(pos + 1, true, r.home);
      if (ri == Op::i32_add_ri || ri == Op::i32_and_ri) last_arith_ = pos;
      if (ri == Op::i32_add_ri) {
        last_add_ = LastAdd{pos, here(), r.home, x.at, static_cast<std::uint32_t>(bits), 0};
        // (i << s) + k: an access through it folds both (s in 1..3, the scales of arrays).
        if (last_shl_.end == pos && x.at == x.home && x.home == last_shl_.d) {
          last_add_.pos = last_shl_.pos;
          last_add_.a = last_shl_.a;
          last_add_.shift = last_shl_.k;
        }
      } else if (ri == Op::i32_shl_ri && (bits & 31) >= 1 && (bits & 31) <= 3) {
        last_shl_ = LastAdd{pos, here(), r.home, x.at, static_cast<std::uint32_t>(bits & 31), 0};
      }
      return {};
    }
    Entry& r = push(info.result);
    const std::size_t pos = here();
    if (info.op == Op::i32_add) last_add2_ = pos;
    op(info.op);
    imm(pack(r.home, a.at));
    imm(b.at);
    note_compare(info.op, pos, r.home, a.at, b.at, 3);
    note_def(pos + 1, true, r.home);
  } else {
    Entry a = pop();
    Entry& r = push(info.result);
    const std::size_t pos = here();
    op(info.op);
    imm(pack(r.home, a.at));
    note_compare(info.op, pos, r.home, a.at, 0, 2);
    note_def(pos + 1, true, r.home);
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
    // Catch clauses aimed at the function's label: their values are already in the result slots.
    if (!ctrls_.back().catch_patches.empty()) {
      for (auto [h, c] : ctrls_.back().catch_patches) out_.handlers[h].catches[c].target = static_cast<std::uint32_t>(here());
      op(Op::ret);
    }
    done_ = true;
    return {};
  }
  Ctrl k = std::move(ctrls_.back());
  ctrls_.pop_back();
  if (!k.unreachable) materialise_top(k.results.size());
  const bool joined = !k.patches.empty() || k.else_patch != kNone || !k.catch_patches.empty();
  if (joined || k.kind == CtrlKind::Loop) elide_empty_region();  // a new region starts here
  close_range(k.handler);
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

}  // namespace translator

void prepare_functions(CompiledModule& module) {
  // Translating every body at load made loading a large module cost what translating all of it
  // costs (most of a second and most of its memory for 13444 functions), though most functions
  // of such a module never run. Each is translated on its first call instead.
  module.functions.resize(module.bodies.size());
  for (std::size_t i = 0; i < module.functions.size(); ++i) {
    module.functions[i].index = module.imported_funcs + static_cast<std::uint32_t>(i);
    module.functions[i].untranslated = 1;
    module.functions[i].tier = Tier::Untranslated;  // the native tier makes it `Pending`
  }
}

std::expected<CompiledFunction, ExecError> translate_function(const CompiledModule& module, std::uint32_t index) {
  const std::size_t defined = index - module.imported_funcs;
  // First pass: find the constants the body uses most; the second pass keeps up to 16 of them
  // in frame slots filled at entry, so loops do not re-materialise them.
  std::vector<std::uint64_t> consts;
  {
    CompiledFunction scratch;
    translator::Translator probe(module, index, scratch, {});
    if (probe.run(module.bodies[defined])) consts = probe.frequent_constants(16);
  }
  CompiledFunction out;
  translator::Translator t(module, index, out, std::move(consts));
  auto r = t.run(module.bodies[defined]);
  if (!r) {
    return std::unexpected(ExecError(ExecErrorCode::Unsupported,
                                     "function " + std::to_string(index) + ": " + r.error().display()));
  }
  out.code.shrink_to_fit();
  out.cell_offsets.shrink_to_fit();
  return out;
}

std::expected<void, ExecError> translate_on_call(const CompiledModule& module, const CompiledFunction& fn) {
  if (is_translated(fn)) return {};
  std::lock_guard lock(module.translate_locks[fn.index % module.translate_locks.size()]);
  if (is_translated(fn)) return {};  // another thread translated it while this one waited
  auto out = translate_function(module, fn.index);
  if (!out) return std::unexpected(out.error());
  // Only this thread writes these fields, and no thread reads them before the release below
  // (the others wait on the lock or see `untranslated` set). The native tier's fields (`native`,
  // `tier`) are not touched.
  auto& dst = const_cast<CompiledFunction&>(fn);
  dst.code = std::move(out->code);
  dst.handlers = std::move(out->handlers);
  dst.frame_slots = out->frame_slots;
  dst.cell_offsets = std::move(out->cell_offsets);
  std::atomic_ref<std::uint8_t>(dst.untranslated).store(0, std::memory_order_release);
  // Interpreted from now on, unless the native tier has it (`Pending` and later states stay).
  Tier untranslated = Tier::Untranslated;
  std::atomic_ref<Tier>(dst.tier).compare_exchange_strong(untranslated, Tier::Interpreted, std::memory_order_release);
  return {};
}

}  // namespace wasm::exec

namespace wasm {

std::size_t translated_function_count(const exec::CompiledModule& module) noexcept {
  std::size_t n = 0;
  for (const auto& f : module.functions) n += exec::is_translated(f) ? 1 : 0;
  return n;
}

}  // namespace wasm
