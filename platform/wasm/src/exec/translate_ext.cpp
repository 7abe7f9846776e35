// Translation of the exception-handling and SIMD instruction families.
#include "translator.h"

namespace wasm::exec::translator {

// Each case reads its immediates before it looks at `dead`, because the cursor has to move past
// them even when no code is emitted. Live code goes on to edit the operand stack, the control
// stack and the handler table in `out_.handlers`. A handler index kept in a control entry ties a
// `try` to its later `catch` and `delegate`.
std::expected<void, ExecError> Translator::exceptions(Cursor& c, std::uint8_t opcode, bool dead) {
  switch (opcode) {
    case 0x08: {  // throw
      const std::uint32_t tag = c.u32();
      const FuncSig* sig = tag_sig(tag);
      if (sig == nullptr) return std::unexpected(unsupported("bad tag index"));
      if (dead) return {};
      const std::size_t n = sig->params.size();
      // The thrown values must lie in consecutive slots, since the instruction carries only the
      // tag and the first slot. With 5 entries on the stack and a two-parameter tag, that is the
      // slot of entry 3.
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
      // Only a legacy `try` that has already reached a catch has filled its hidden slot, so other
      // labels are refused. The rethrow is then an ordinary `throw_ref` on that slot.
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
        // Kinds 0 and 1 carry a tag index; the other kinds go straight to the label, so reading a
        // tag for them would put the cursor out of step.
        cl.tag = cl.kind <= 1 ? c.u32() : 0;
        cl.depth = c.u32();
      }
      // The placeholder entry keeps the control stack balanced, so that the block's own `end` does
      // not close an outer block.
      if (dead) {
        Ctrl d;
        d.dead = true;
        d.unreachable = true;
        ctrls_.push_back(std::move(d));
        return {};
      }
      // Labels are resolved before `open_block` runs, so clause depths count from the block around
      // the `try_table`: depth 0 is the enclosing block, not the `try_table` itself.
      materialise_all();
      const std::int32_t h = new_handler();
      for (const auto& cl : clauses) {
        if (cl.kind > 3) return std::unexpected(unsupported("bad catch clause"));
        if (cl.kind <= 1 && tag_sig(cl.tag) == nullptr) return std::unexpected(unsupported("bad tag index"));
        Ctrl& target = label(cl.depth);
        CatchClause cc;
        cc.tag = cl.tag;
        // The kind splits into two flags: 0 gives neither, 1 gives `ref`, 2 gives `all`, and 3
        // gives both.
        cc.all = cl.kind >= 2;
        cc.ref = cl.kind == 1 || cl.kind == 3;
        cc.dest = slot_at(std::min(target.height, stack_.size()));
        auto& list = out_.handlers[h].catches;
        // A loop's entry is already emitted, so its position can be stored at once. Other labels
        // lie ahead, so a (handler, clause) pair is recorded for patching. The pair uses
        // `list.size()` before the push below, which is the index this clause is about to get.
        if (target.kind == CtrlKind::Loop) {
          cc.target = static_cast<std::uint32_t>(target.loop_pc);
        } else if (target.kind == CtrlKind::Func) {
          // Caught values are the function's results: they land in the frame's first slots and
          // the landing pad the function's end emits returns them.
          cc.dest = 0;
          target.catch_patches.emplace_back(static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(list.size()));
        } else {
          target.catch_patches.emplace_back(static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(list.size()));
        }
        list.push_back(cc);
      }
      open_block(CtrlKind::TryTable, std::move(params), std::move(results));
      ctrls_.back().handler = h;
      // The start is taken after `open_block`, so anything that call emits stays outside the
      // protected range.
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
      // Popping yields the last parameter first; inserting at the front restores declaration order
      // for the pushes below.
      for (std::size_t i = 0; i < params.size(); ++i) ps.insert(ps.begin(), pop());
      const std::uint32_t exn_slot = push(Value::Kind::ExnRef).home;
      std::vector<std::pair<std::uint32_t, Entry>> moves;
      for (const Entry& p : ps) moves.emplace_back(push(p.kind).home, p);
      // The hidden slot shifts the parameters upwards, so new homes overlap old ones and the moves
      // must run from the top down. With i32 parameters in slots 5 and 6, the exception takes 5,
      // and 6 is copied to 7 before 5 is copied to 6. The other order would overwrite the second
      // parameter. A V128 covers two slots, and its upper half moves first for the same reason.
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
      // A body that can fall through has to jump over the catch code. Its results are put in place
      // first, and the position of the zero offset is saved in `patches` to be filled in once the
      // end is known.
      if (!k.unreachable) {
        materialise_top(k.results.size());
        op(Op::br);
        k.patches.push_back(here());
        simm(0);
      }
      close_range(k.handler);
      // From here on `rethrow` accepts this block as a target and `delegate` passes over it.
      k.in_catch = true;
      CatchClause cc;
      cc.tag = tag;
      cc.all = opcode == 0x19;
      // Payload values are written from the block's base slot upwards. The stack is cut back to
      // the same height and the tag's parameters are pushed again, so the entries and the written
      // slots line up. `catch_all` pushes nothing.
      cc.dest = slot_at(std::min(k.height, stack_.size()));
      cc.target = static_cast<std::uint32_t>(here());
      cc.exn_slot = k.exn_slot;
      out_.handlers[k.handler].catches.push_back(cc);
      stack_.resize(std::min(stack_.size(), k.height));
      if (sig != nullptr) {
        for (auto t : sig->params) push(t);
      }
      // The catch body can be entered through the handler even when the code before it ended in a
      // throw or branch.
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
        // The scan starts at the labelled block and moves outwards. With 4 control entries and
        // depth 0, the first index tried is 2, just outside the `try` at 3. Blocks without a
        // handler are skipped, as are those already in their catch part, which no longer guard
        // their body. If none is found, the target stays -1.
        for (std::size_t i = ctrls_.size() - 1 - (depth + 1) + 1; i-- > 0;) {
          if (ctrls_[i].handler >= 0 && !ctrls_[i].in_catch) {
            target = ctrls_[i].handler;
            break;
          }
        }
      }
      // `delegate` also closes the `try`, so it finishes through `end_block` and takes no separate
      // `end`.
      out_.handlers[k.handler].delegate = target;
      return end_block();
    }
    default: return std::unexpected(unsupported("unknown exception instruction"));
  }
}

// Sub-opcodes are sorted by operand shape, and each shape pops its inputs, pushes its result and
// emits one cell through `simd_cell`. Groups with immediates come first, because those bytes must
// be consumed even in dead code.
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
    // Memory index and lane share one operand, with the lane in the upper 32 bits: memory 1 and
    // lane 3 give 0x300000001.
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
    // Both forms carry 16 immediate bytes, read as two 64-bit halves. Form 12 takes no operands,
    // while 13 also pops two vectors.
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
    // The table is indexed by `sub - 21`, so 29 reads entry 8, I64. Entries at the replace
    // positions are fillers that keep the index aligned, since a replace pushes V128.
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
  // This has to come before the sorting below, where a number matched by no list is treated as a
  // two-vector operation. The upper limit matters too, because the unary test accepts everything
  // from 248 up. Dead code is checked as well.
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
    // The shift count is on top of the stack, above the vector, but the cell takes the vector
    // first.
    Entry n = pop();
    Entry v = pop();
    Entry& r = push(V128);
    simd_cell(sub, r.home, v.at, n.at, 0, 0, 0);
  } else if (unary) {
    Entry v = pop();
    Entry& r = push(V128);
    simd_cell(sub, r.home, v.at, 0, 0, 0, 0);
  } else if (sub == 82) {
    // This is the one form with three vector inputs; the last one pushed goes into the third
    // operand.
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

}  // namespace wasm::exec::translator
