/*
 * Type-checks WebAssembly function bodies by running them over a stack of value types instead of
 * values. `validate` resets the per-function state, opens a frame for the function itself and
 * loops over the opcodes: common ones are handled in the loop, the others are decoded and passed
 * to `instr`, which hands table-typed ones to `generic`. Operand types live in `vals_` and open
 * blocks in `ctrls_`, where each frame records the stack height it may not pop below. Errors are
 * reported at `at_`, so it has to be set before a check can fail. The first error ends the run,
 * and the stack peaks reach `code` on success.
 */
#include "func_validator.h"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "try.h"
#include "wasm/decoder.h"
#include "type_rules.h"

namespace wasm {

// The fixed signatures of opcodes.def split once into popped and pushed types, so that typing an
// instruction does not scan its signature text every time. `a` (the memory's address type) is
// only known per instruction: its positions are marked in the masks.
struct FixedSig {
  std::uint8_t npop = 0, npush = 0;
  // Positions count from the left of the signature, so bit 0 is the deepest operand, not the top
  // of the stack.
  std::uint8_t pop_addr = 0, push_addr = 0;  // bit i: position i is the address type
  // Single-byte core instructions without immediates whose signature names no address type:
  // typed straight from the table by the body loop, without decoding an Instr.
  bool plain = false;
  // Other single-byte core instructions without immediates or with one index (br, br_if, call,
  // global.get...): decoded by the body loop itself (no prefix, no switched-off proposal, one
  // LEB at most) and handed to `instr`.
  enum class Simple : std::uint8_t { No, NoImmediate, OneIndex } simple = Simple::No;
  // Kept in signature order with the top of the stack last, so readers walk `pop` backwards and
  // `push` forwards. Address positions hold i32 as a filler, which must not be used without
  // looking at the mask.
  ValType pop[4];
  ValType push[2];
};

namespace {

// Any letter other than the five listed yields `addr`. Passing bottom as `addr` therefore tells
// whether a letter is an address position, since no listed letter maps to bottom.
ValType sig_type(char c, ValType addr) {
  switch (c) {
    case 'i': return ValType::i32();
    case 'l': return ValType::i64();
    case 'f': return ValType::f32();
    case 'd': return ValType::f64();
    case 'v': return ValType::v128();
    default: return addr;
  }
}

// Built once, on the first call, and indexed by opcode value. Opcodes whose signature has no colon
// keep zero counts and `plain` false; `instr` types those by hand.
const std::array<FixedSig, kOpTableSize>& fixed_sigs() {
  static const std::array<FixedSig, kOpTableSize> table = [] {
    std::array<FixedSig, kOpTableSize> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      const OpInfo& info = op_info(static_cast<Op>(i));
      // Entries from 0xfb up are left out because the body loop indexes this table with the raw
      // opcode byte, and prefix bytes need the full decoder.
      if (i < 0xfb && !info.name.empty() && info.feature == OpFeature::Mvp) {
        switch (info.imm) {
          case ImmKind::None: t[i].simple = FixedSig::Simple::NoImmediate; break;
          case ImmKind::Label:
          case ImmKind::Func:
          case ImmKind::Type:
          case ImmKind::Local:
          case ImmKind::Global:
          case ImmKind::Table:
          case ImmKind::Memory:
          case ImmKind::Tag:
          case ImmKind::Data:
          case ImmKind::Elem: t[i].simple = FixedSig::Simple::OneIndex; break;
          // Other immediates, such as block types or label lists, do not fit one index and stay
          // with the instruction reader.
          default: break;
        }
      }
      const std::string_view sig = info.signature;
      const std::size_t colon = sig.find(':');
      if (colon == std::string_view::npos) continue;
      FixedSig& f = t[i];
      // Guards the fixed arrays before anything is written: `ii:i` has its colon at 2 and one
      // result letter, within the four pops and two pushes available.
      if (colon > std::size(f.pop) || sig.size() - colon - 1 > std::size(f.push)) std::abort();  // opcodes.def changed shape
      for (std::size_t k = 0; k < colon; ++k) {
        // The bit is set before `npop` advances. For `ai:` the first letter sets bit 0 and stores
        // the i32 filler in `pop[0]`, the second stores i32 in `pop[1]`, leaving `npop` at 2 and
        // `pop_addr` at 1.
        if (sig_type(sig[k], ValType::bottom()) == ValType::bottom()) f.pop_addr |= 1u << f.npop;
        f.pop[f.npop++] = sig_type(sig[k], ValType::i32());
      }
      for (std::size_t k = colon + 1; k < sig.size(); ++k) {
        if (sig_type(sig[k], ValType::bottom()) == ValType::bottom()) f.push_addr |= 1u << f.npush;
        f.push[f.npush++] = sig_type(sig[k], ValType::i32());
      }
      // Has to follow both loops, since it reads the finished masks. A plain opcode is also marked
      // `simple` above; the body loop tests `plain` first.
      f.plain = i < 0xfb && info.imm == ImmKind::None && info.feature == OpFeature::Mvp && f.pop_addr == 0 &&
                f.push_addr == 0;
    }
    return t;
  }();
  return table;
}

// Bottom counts as acceptable because it stands for an operand of unreachable code whose type is
// unknown.
bool is_num_or_vec(ValType t) { return t.is_num() || t.kind() == ValKind::V128 || t.kind() == ValKind::Bottom; }

}  // namespace

// The position comes from `at_`, not from an argument, so a stale `at_` would blame an earlier
// instruction.
FrontError FuncValidator::fail(std::string_view what) const {
  return invalid(fmt::format("{} in function {}", what, func_index_), at_);
}

// Same text and position as `fail`, but for bodies whose structure is broken rather than their
// typing.
FrontError FuncValidator::fail_malformed(std::string_view what) const {
  return malformed(fmt::format("{} in function {}", what, func_index_), at_);
}

FrontError FuncValidator::mismatch(ValType expected, ValType got) const {
  return fail(fmt::format("type mismatch: expected {}, found {}", to_string(expected), to_string(got)));
}

std::span<const ValType> FuncValidator::params(const Ctrl& c) const {
  // Function parameters are locals, so the function's frame starts with an empty operand stack.
  if (c.kind == Kind::Func) return {};
  switch (c.bt.kind) {
    case BlockType::Kind::Empty:
    case BlockType::Kind::Value: return {};
    case BlockType::Kind::Type: return m_.type_func(c.bt.type_index).params;
  }
  return {};
}

// For a single-value block type the span points into `c` itself, so it is valid only as long as
// that frame object. Do not keep it across a change to `ctrls_` unless `c` is a separate copy.
std::span<const ValType> FuncValidator::results(const Ctrl& c) const {
  if (c.kind == Kind::Func) return func_->results;
  switch (c.bt.kind) {
    case BlockType::Kind::Empty: return {};
    case BlockType::Kind::Value: return std::span<const ValType>(&c.bt.value, 1);
    case BlockType::Kind::Type: return m_.type_func(c.bt.type_index).results;
  }
  return {};
}

// The frame's height is the floor: with two values on the stack and a height of 2, popping fails
// although the enclosing block has operands there. In an unreachable frame the same situation
// yields bottom and removes nothing, so any number of operands can be taken.
std::expected<ValType, FrontError> FuncValidator::pop() {
  const Ctrl& c = ctrls_.back();
  if (vals_.size() == c.height) {
    if (c.unreachable) return ValType::bottom();
    return std::unexpected(fail("type mismatch: operand stack is empty"));
  }
  const ValType t = vals_.back();
  vals_.pop_back();
  return t;
}

// Accepts any subtype of `expected` and returns the operand's own type, which may be narrower than
// what was asked for.
std::expected<ValType, FrontError> FuncValidator::pop_slow(ValType expected) {
  WASM_TRY(t, pop());
  if (!val_subtype(m_, *t, expected)) return std::unexpected(mismatch(expected, *t));
  // Unknown operands take the expected type (keeps select/ref typing precise).
  return t->kind() == ValKind::Bottom ? expected : *t;
}

// The last type belongs to the top of the stack, so for {i32, i64} the i64 is popped first.
std::expected<void, FrontError> FuncValidator::pop_all(std::span<const ValType> ts) {
  for (std::size_t i = ts.size(); i-- > 0;) WASM_TRY_VOID(pop(ts[i]));
  return {};
}

// Puts back `ts` rather than the types it found, so operands are widened to the label's types for
// the code that follows a branch not taken. In unreachable code, missing operands become real
// entries.
std::expected<void, FrontError> FuncValidator::check_top(std::span<const ValType> ts) {
  WASM_TRY_VOID(pop_all(ts));
  push_all(ts);
  return {};
}

std::expected<void, FrontError> FuncValidator::check_top_actual(std::span<const ValType> ts) {
  // Pops the label's types and pushes back what was actually there, so that unknown operands of
  // unreachable code stay unknown for the next target of a br_table.
  scratch_.clear();
  for (std::size_t i = ts.size(); i-- > 0;) {
    const bool unknown = vals_.size() == ctrls_.back().height;
    WASM_TRY(t, pop(ts[i]));
    scratch_.push_back(unknown ? ValType::bottom() : *t);
  }
  // `scratch_` is in pop order, so walking it backwards restores the stack: i32 below i64 was
  // saved as {i64, i32} and is pushed as i32, then i64.
  for (std::size_t i = scratch_.size(); i-- > 0;) push(scratch_[i]);
  return {};
}

// Callers must pop the block's parameters first. The height is taken before they are pushed back,
// which makes them operands of the new frame: with i64 below an i32 parameter, the caller pops the
// i32, the height becomes 1, and the push brings the stack to 2.
std::expected<void, FrontError> FuncValidator::push_ctrl(Kind kind, const BlockType& bt) {
  Ctrl c;
  c.kind = kind;
  c.bt = bt;
  c.height = static_cast<std::uint32_t>(vals_.size());
  c.init_height = static_cast<std::uint32_t>(inits_.size());
  ctrls_.push_back(c);
  if (ctrls_.size() > max_control_) max_control_ = static_cast<std::uint32_t>(ctrls_.size());
  push_all(params(ctrls_.back()));
  return {};
}

// Closes the innermost frame after checking that it holds exactly its results. An unreachable
// frame may lack results, since `pop` supplies bottom, but surplus values are an error there too.
std::expected<FuncValidator::Ctrl, FrontError> FuncValidator::pop_ctrl() {
  const Ctrl& c = ctrls_.back();
  WASM_TRY_VOID(pop_all(results(c)));
  if (vals_.size() != c.height) return std::unexpected(fail("type mismatch: values remain on the stack at the end of a block"));
  // Copied because `c` refers to the element that `pop_back` destroys, and callers still need its
  // kind and block type.
  Ctrl out = c;
  ctrls_.pop_back();
  // Locals set inside the block are not known to be set after it.
  while (inits_.size() > out.init_height) {
    // Code after the block must set such a local again before a `local.get` of it passes.
    inited_[inits_.back()] = 0;
    inits_.pop_back();
  }
  return out;
}

// Cuts the stack to the current frame's height and not to zero, because the values below belong to
// enclosing blocks that can still be reached. Only the innermost frame is marked, so the mark goes
// away when that frame is popped.
void FuncValidator::set_unreachable() {
  vals_.resize(ctrls_.back().height);
  ctrls_.back().unreachable = true;
}

// Must run before `params` or `results` sees the block type, as those look up the type index
// without checking it. A type index has to name a function type, while a reference value type only
// has to name an existing type.
std::expected<void, FrontError> FuncValidator::check_block_type(const BlockType& bt) {
  if (bt.kind == BlockType::Kind::Type && !m_.is_func_type(bt.type_index)) {
    return std::unexpected(fail(fmt::format("unknown type {}", bt.type_index)));
  }
  if (bt.kind == BlockType::Kind::Value && bt.value.is_ref() && bt.value.heap().is_concrete() &&
      bt.value.heap().type_index() >= m_.types.size()) {
    return std::unexpected(fail(fmt::format("unknown type {}", bt.value.heap().type_index())));
  }
  return {};
}

// Depth counts outwards from the innermost frame: with three frames, 0 gives index 2, 2 gives the
// function's own frame at index 0, and 3 is an error. The pointer is invalid once `ctrls_`
// changes.
std::expected<const FuncValidator::Ctrl*, FrontError> FuncValidator::label(std::uint32_t depth) {
  if (depth >= ctrls_.size()) return std::unexpected(fail(fmt::format("unknown label {}", depth)));
  return &ctrls_[ctrls_.size() - 1 - depth];
}

// Parameters take the lowest indices and declared locals follow, in the order `validate` lays them
// out.
std::expected<ValType, FrontError> FuncValidator::local(std::uint32_t index) {
  if (index >= locals_.size()) return std::unexpected(fail(fmt::format("unknown local {}", index)));
  return locals_[index];
}

// Doubles as the bounds check: callers index `m_.memories` directly once this has succeeded.
std::expected<ValType, FrontError> FuncValidator::addr_type(std::uint32_t memory) {
  if (memory >= m_.memories.size()) return std::unexpected(fail(fmt::format("unknown memory {}", memory)));
  return m_.memories[memory].limits.is64 ? ValType::i64() : ValType::i32();
}

// As with memories, success here is what allows callers to index `m_.tables` directly.
std::expected<ValType, FrontError> FuncValidator::table_addr_type(std::uint32_t table) {
  if (table >= m_.tables.size()) return std::unexpected(fail(fmt::format("unknown table {}", table)));
  return m_.tables[table].type.limits.is64 ? ValType::i64() : ValType::i32();
}

std::expected<const FuncType*, FrontError> FuncValidator::func_type_at(std::uint32_t type_index) {
  if (!m_.is_func_type(type_index)) return std::unexpected(fail(fmt::format("unknown type {}", type_index)));
  return &m_.type_func(type_index);
}

// Arguments are checked the same way for both forms. A tail call hands the callee's results
// straight to the caller's caller, so they must be subtypes of this function's results, one by
// one; nothing is pushed and the code after it is unreachable.
std::expected<void, FrontError> FuncValidator::check_call(const FuncType& ft, bool tail) {
  WASM_TRY_VOID(pop_all(ft.params));
  if (tail) {
    if (ft.results.size() != func_->results.size()) {
      return std::unexpected(fail("type mismatch: tail call results differ from the caller's"));
    }
    for (std::size_t i = 0; i < ft.results.size(); ++i) {
      if (!val_subtype(m_, ft.results[i], func_->results[i])) {
        return std::unexpected(fail("type mismatch: tail call results differ from the caller's"));
      }
    }
    set_unreachable();
  } else {
    push_all(ft.results);
  }
  return {};
}

std::expected<void, FrontError> FuncValidator::check_memarg(const Instr& in, const OpInfo& info) {
  // Comes first because the lines below index `m_.memories` with this number.
  WASM_TRY_VOID(addr_type(in.mem.memory));
  if (in.mem.memory != 0 && !f_.multi_memory) return std::unexpected(fail("multiple memories"));
  // Both sides are powers of two given as exponents, so a four-byte access allows at most 2.
  if (in.mem.align > info.align) return std::unexpected(fail("alignment must not be larger than natural"));
  // A 32-bit memory takes offsets up to 0xffffffff; a 64-bit one takes whatever the decoder could
  // read.
  if (!m_.memories[in.mem.memory].limits.is64 && in.mem.offset > 0xffffffffull) {
    return std::unexpected(fail("offset out of range"));
  }
  return {};
}

// Checks the immediate first, which also settles the address type, then applies the signature from
// the table. Without a memory immediate `addr` stays i32 and no position should need it.
std::expected<void, FrontError> FuncValidator::generic(const Instr& in, const OpInfo& info) {
  ValType addr = ValType::i32();
  if (info.imm == ImmKind::MemArg || info.imm == ImmKind::MemLane) {
    WASM_TRY_VOID(check_memarg(in, info));
    addr = m_.memories[in.mem.memory].limits.is64 ? ValType::i64() : ValType::i32();
    // Here `align` is the exponent of the lane's size in bytes: 2 means four-byte lanes, 16 >> 2 =
    // 4 of them, so lanes 0 to 3 pass.
    if (info.imm == ImmKind::MemLane && in.lane >= (16u >> info.align)) {
      return std::unexpected(fail("invalid lane index"));
    }
  } else if (info.imm == ImmKind::Memory) {
    WASM_TRY(a, addr_type(in.a));
    addr = *a;
  } else if (info.imm == ImmKind::Lane) {
    // For these opcodes `align` is the exponent of the lane count instead: 2 means 1 << 2 = 4
    // lanes.
    if (in.lane >= (1u << info.align)) return std::unexpected(fail("invalid lane index"));
  } else if (info.imm == ImmKind::Shuffle) {
    for (std::uint8_t lane : in.v128) {
      // A shuffle picks bytes from two 16-byte vectors laid end to end, hence indices 0 to 31.
      if (lane >= 32) return std::unexpected(fail("invalid lane index"));
    }
  }
  const FixedSig& sig = fixed_[static_cast<std::uint16_t>(in.op)];
  // For `ai:` on a 64-bit memory, position 1 pops i32, then position 0 has its mask bit set and
  // pops i64.
  for (std::size_t i = sig.npop; i-- > 0;) WASM_TRY_VOID(pop((sig.pop_addr >> i) & 1 ? addr : sig.pop[i]));
  for (std::size_t i = 0; i < sig.npush; ++i) push((sig.push_addr >> i) & 1 ? addr : sig.push[i]);
  return {};
}

std::expected<void, FrontError> FuncValidator::local_op(Op op, std::uint32_t index) {
  WASM_TRY(t, local(index));
  if (op == Op::LocalGet) {
    if (!inited_[index]) return std::unexpected(fail("uninitialized local"));
    push(*t);
    return {};
  }
  WASM_TRY_VOID(pop(*t));
  mark_inited(index);
  // Pushes the local's declared type, so a narrower operand type is lost after a tee.
  if (op == Op::LocalTee) push(*t);
  return {};
}

// Types one decoded instruction. Opcodes with a signature are settled by `generic`, so the switch
// serves those whose typing depends on the module, the frames or the operands. `done` is set by
// the `end` that closes the function and is otherwise left alone.
std::expected<void, FrontError> FuncValidator::instr(const Instr& in, bool& done) {
  const OpInfo& info = op_info(in.op);
  if (!info.signature.empty()) return generic(in, info);
  switch (in.op) {
    case Op::Unreachable: set_unreachable(); return {};
    case Op::Block:
    case Op::Loop:
    case Op::If:
    case Op::Try: {
      WASM_TRY_VOID(check_block_type(in.block));
      // The condition lies above the block's parameters, so it has to go first.
      if (in.op == Op::If) WASM_TRY_VOID(pop(ValType::i32()));
      // The real frame does not exist yet; this temporary one lets `params` resolve the block type
      // so the operands leave the enclosing frame before `push_ctrl` records its height.
      Ctrl probe;
      probe.bt = in.block;
      WASM_TRY_VOID(pop_all(params(probe)));
      const Kind k = in.op == Op::Block ? Kind::Block : in.op == Op::Loop ? Kind::Loop : in.op == Op::If ? Kind::If : Kind::Try;
      return push_ctrl(k, in.block);
    }
    case Op::Else: {
      if (ctrls_.back().kind != Kind::If) return std::unexpected(fail_malformed("else without matching if"));
      // Closing the first arm checks its results and forgets the locals it set; the new frame then
      // gets the parameters afresh. Its kind is `Else`, so a second else is rejected.
      WASM_TRY(c, pop_ctrl());
      return push_ctrl(Kind::Else, c->bt);
    }
    case Op::End: {
      WASM_TRY(c, pop_ctrl());
      if (c->kind == Kind::If) {
        // An if without else passes its parameters through as its results.
        const auto ps = params(*c);
        const auto rs = results(*c);
        // With no else arm, a type from nothing to i32 fails here (0 against 1), while i32 to i32
        // passes.
        if (ps.size() != rs.size()) return std::unexpected(fail("type mismatch: if without else must not change the stack"));
        for (std::size_t i = 0; i < ps.size(); ++i) {
          if (!val_subtype(m_, ps[i], rs[i])) return std::unexpected(fail("type mismatch: if without else must not change the stack"));
        }
      }
      // The function's own frame was just closed, so there is no enclosing frame to receive the
      // results.
      if (ctrls_.empty()) {
        done = true;
        return {};
      }
      push_all(results(*c));
      return {};
    }
    case Op::Catch: {
      const Kind k = ctrls_.back().kind;
      // A `CatchAll` frame is not accepted here, so no handler can follow a catch_all.
      if (k != Kind::Try && k != Kind::Catch) return std::unexpected(fail_malformed("catch without matching try"));
      if (in.a >= m_.tags.size()) return std::unexpected(fail(fmt::format("unknown tag {}", in.a)));
      WASM_TRY(c, pop_ctrl());
      WASM_TRY_VOID(push_ctrl(Kind::Catch, c->bt));
      vals_.resize(ctrls_.back().height);  // the try's parameters are not available to a handler
      // The handler starts with the values carried by the tag, above an otherwise empty frame.
      push_all(m_.type_func(m_.tags[in.a].type_index).params);
      return {};
    }
    case Op::CatchAll: {
      const Kind k = ctrls_.back().kind;
      if (k != Kind::Try && k != Kind::Catch) return std::unexpected(fail_malformed("catch_all without matching try"));
      WASM_TRY(c, pop_ctrl());
      WASM_TRY_VOID(push_ctrl(Kind::CatchAll, c->bt));
      vals_.resize(ctrls_.back().height);
      return {};
    }
    case Op::Delegate: {
      if (ctrls_.back().kind != Kind::Try) return std::unexpected(fail_malformed("delegate without matching try"));
      WASM_TRY(c, pop_ctrl());
      // Looked up after the try frame is gone, so depth 0 means the block around the try. Delegate
      // also closes the try, which is why the results are pushed as at an end.
      WASM_TRY_VOID(label(in.a));
      push_all(results(*c));
      return {};
    }
    case Op::Rethrow: {
      WASM_TRY(l, label(in.a));
      // Only a handler's frame has a caught exception to throw again.
      if ((*l)->kind != Kind::Catch && (*l)->kind != Kind::CatchAll) {
        return std::unexpected(fail("invalid rethrow label"));
      }
      set_unreachable();
      return {};
    }
    case Op::Throw: {
      if (in.a >= m_.tags.size()) return std::unexpected(fail(fmt::format("unknown tag {}", in.a)));
      WASM_TRY_VOID(pop_all(m_.type_func(m_.tags[in.a].type_index).params));
      set_unreachable();
      return {};
    }
    case Op::ThrowRef: {
      WASM_TRY_VOID(pop(ValType::exnref()));
      set_unreachable();
      return {};
    }
    case Op::TryTable: {
      WASM_TRY_VOID(check_block_type(in.block));
      CatchIter it(in);
      while (!it.done()) {
        WASM_TRY(clause, it.next());
        // Clause labels are resolved before the new frame is pushed, so depth 0 is the block
        // enclosing the try_table.
        WASM_TRY(l, label(clause->label));
        const auto want = label_types(**l);
        std::vector<ValType>& got = scratch_;  // reused: no allocation per instruction
        got.clear();
        if (clause->kind == CatchKind::Catch || clause->kind == CatchKind::CatchRef) {
          if (clause->tag >= m_.tags.size()) return std::unexpected(fail(fmt::format("unknown tag {}", clause->tag)));
          const auto& ps = m_.type_func(m_.tags[clause->tag].type_index).params;
          got.assign(ps.begin(), ps.end());
        }
        if (clause->kind == CatchKind::CatchRef || clause->kind == CatchKind::CatchAllRef) {
          // The exception reference follows the tag's values: a catch_ref on a tag carrying i32
          // delivers i32, then a non-null exn reference, and its label must take exactly those
          // two.
          got.push_back(ValType::ref(AbsHeapType::Exn, false));
        }
        if (got.size() != want.size()) return std::unexpected(fail("type mismatch: catch clause does not match its label"));
        for (std::size_t i = 0; i < got.size(); ++i) {
          if (!val_subtype(m_, got[i], want[i])) return std::unexpected(fail("type mismatch: catch clause does not match its label"));
        }
      }
      Ctrl probe;
      probe.bt = in.block;
      WASM_TRY_VOID(pop_all(params(probe)));
      return push_ctrl(Kind::TryTable, in.block);
    }
    case Op::Br: {
      WASM_TRY(l, label(in.a));
      WASM_TRY_VOID(pop_all(label_types(**l)));
      set_unreachable();
      return {};
    }
    case Op::BrIf: {
      WASM_TRY_VOID(pop(ValType::i32()));
      WASM_TRY(l, label(in.a));
      // The condition is already off the stack. The label's operands stay for the fall-through
      // path, now with the label's types.
      return check_top(label_types(**l));
    }
    case Op::BrTable: {
      WASM_TRY_VOID(pop(ValType::i32()));
      WASM_TRY(def, label(in.a));
      // The label in `in.a` sets the arity that each listed target must match, although the types
      // may differ between targets.
      const std::size_t arity = label_types(**def).size();
      LabelIter it(in);
      while (!it.done()) {
        WASM_TRY(depth, it.next());
        WASM_TRY(l, label(*depth));
        const auto ts = label_types(**l);
        if (ts.size() != arity) return std::unexpected(fail("type mismatch: br_table targets differ in arity"));
        WASM_TRY_VOID(check_top_actual(ts));
      }
      WASM_TRY_VOID(pop_all(label_types(**def)));
      set_unreachable();
      return {};
    }
    case Op::Return: {
      WASM_TRY_VOID(pop_all(func_->results));
      set_unreachable();
      return {};
    }
    case Op::Call:
    case Op::ReturnCall: {
      if (in.a >= m_.funcs.size()) return std::unexpected(fail(fmt::format("unknown function {}", in.a)));
      return check_call(m_.func_type(in.a), in.op == Op::ReturnCall);
    }
    case Op::CallIndirect:
    case Op::ReturnCallIndirect: {
      // `in.b` is the table and `in.a` the type. This call must come before the element type is
      // read, since it checks the table index.
      WASM_TRY(at, table_addr_type(in.b));
      if (!val_subtype(m_, m_.tables[in.b].type.elem, ValType::funcref())) {
        return std::unexpected(fail("type mismatch: call_indirect needs a table of functions"));
      }
      WASM_TRY(ft, func_type_at(in.a));
      // The table index lies above the call's arguments, so it is popped before `check_call` takes
      // them.
      WASM_TRY_VOID(pop(*at));
      return check_call(**ft, in.op == Op::ReturnCallIndirect);
    }
    case Op::CallRef:
    case Op::ReturnCallRef: {
      WASM_TRY(ft, func_type_at(in.a));
      // A nullable reference is accepted, because a null callee is a trap at run time and not a
      // typing error.
      WASM_TRY_VOID(pop(ValType::ref(HeapType::index(in.a), true)));
      return check_call(**ft, in.op == Op::ReturnCallRef);
    }
    case Op::Drop: WASM_TRY_VOID(pop()); return {};
    case Op::Select: {
      WASM_TRY_VOID(pop(ValType::i32()));
      WASM_TRY(t1, pop());
      WASM_TRY(t2, pop());
      if (!is_num_or_vec(*t1) || !is_num_or_vec(*t2)) return std::unexpected(fail("type mismatch: select needs a type annotation for references"));
      if (t1->kind() != ValKind::Bottom && t2->kind() != ValKind::Bottom && *t1 != *t2) {
        return std::unexpected(mismatch(*t1, *t2));
      }
      // A known type wins over an unknown one: i64 with bottom gives i64. If both are unknown, the
      // result stays bottom.
      push(t1->kind() == ValKind::Bottom ? *t2 : *t1);
      return {};
    }
    case Op::SelectT: {
      if (in.select_count != 1) return std::unexpected(fail("invalid result arity"));
      if (in.type.is_ref() && in.type.heap().is_concrete() && in.type.heap().type_index() >= m_.types.size())
        return std::unexpected(fail(fmt::format("unknown type {}", in.type.heap().type_index())));
      WASM_TRY_VOID(pop(ValType::i32()));
      WASM_TRY_VOID(pop(in.type));
      WASM_TRY_VOID(pop(in.type));
      push(in.type);
      return {};
    }
    case Op::LocalGet:
    case Op::LocalSet:
    case Op::LocalTee: return local_op(in.op, in.a);
    case Op::GlobalGet: {
      if (in.a >= m_.globals.size()) return std::unexpected(fail(fmt::format("unknown global {}", in.a)));
      push(m_.globals[in.a].type.type);
      return {};
    }
    case Op::GlobalSet: {
      if (in.a >= m_.globals.size()) return std::unexpected(fail(fmt::format("unknown global {}", in.a)));
      if (!m_.globals[in.a].type.mutable_) return std::unexpected(fail("immutable global"));
      WASM_TRY_VOID(pop(m_.globals[in.a].type.type));
      return {};
    }
    case Op::TableGet: {
      WASM_TRY(at, table_addr_type(in.a));
      WASM_TRY_VOID(pop(*at));
      push(m_.tables[in.a].type.elem);
      return {};
    }
    case Op::TableSet: {
      WASM_TRY(at, table_addr_type(in.a));
      WASM_TRY_VOID(pop(m_.tables[in.a].type.elem));
      WASM_TRY_VOID(pop(*at));
      return {};
    }
    case Op::TableSize: {
      WASM_TRY(at, table_addr_type(in.a));
      push(*at);
      return {};
    }
    case Op::TableGrow: {
      WASM_TRY(at, table_addr_type(in.a));
      // The number of new entries is on top and the value to fill them with is below it. The
      // result, the old size or -1, has the table's address type.
      WASM_TRY_VOID(pop(*at));
      WASM_TRY_VOID(pop(m_.tables[in.a].type.elem));
      push(*at);
      return {};
    }
    case Op::TableFill: {
      WASM_TRY(at, table_addr_type(in.a));
      WASM_TRY_VOID(pop(*at));
      WASM_TRY_VOID(pop(m_.tables[in.a].type.elem));
      WASM_TRY_VOID(pop(*at));
      return {};
    }
    case Op::TableCopy: {
      WASM_TRY(dt, table_addr_type(in.a));
      WASM_TRY(st, table_addr_type(in.b));
      // Entries move from table `in.b` to table `in.a`, so the source's element type has to be a
      // subtype of the destination's.
      if (!val_subtype(m_, m_.tables[in.b].type.elem, m_.tables[in.a].type.elem)) {
        return std::unexpected(fail("type mismatch: table element types differ"));
      }
      // The length has to suit the narrower table: from a 32-bit table into a 64-bit one, the pops
      // are an i32 length, an i32 source index and an i64 destination index.
      const ValType n = (*dt == ValType::i64() && *st == ValType::i64()) ? ValType::i64() : ValType::i32();
      WASM_TRY_VOID(pop(n));
      WASM_TRY_VOID(pop(*st));
      WASM_TRY_VOID(pop(*dt));
      return {};
    }
    case Op::TableInit: {
      WASM_TRY(at, table_addr_type(in.b));
      if (in.a >= m_.elements.size()) return std::unexpected(fail(fmt::format("unknown elem segment {}", in.a)));
      if (!val_subtype(m_, m_.elements[in.a].type, m_.tables[in.b].type.elem)) {
        return std::unexpected(fail("type mismatch: element segment does not fit the table"));
      }
      // The length and the offset into the segment are i32 for every table; only the destination
      // index follows the table's address type.
      WASM_TRY_VOID(pop(ValType::i32()));
      WASM_TRY_VOID(pop(ValType::i32()));
      WASM_TRY_VOID(pop(*at));
      return {};
    }
    case Op::ElemDrop:
      if (in.a >= m_.elements.size()) return std::unexpected(fail(fmt::format("unknown elem segment {}", in.a)));
      return {};
    case Op::MemoryInit: {
      WASM_TRY(at, addr_type(in.b));
      // The data section comes after the code in a module, so segment indices are checked against
      // the declared count. With neither a count nor data, `value_or(0)` makes every index
      // unknown.
      if (!m_.data_count && !m_.data.empty()) return std::unexpected(fail_malformed("data count section required"));
      if (in.a >= m_.data_count.value_or(0)) return std::unexpected(fail(fmt::format("unknown data segment {}", in.a)));
      WASM_TRY_VOID(pop(ValType::i32()));
      WASM_TRY_VOID(pop(ValType::i32()));
      WASM_TRY_VOID(pop(*at));
      return {};
    }
    case Op::DataDrop:
      if (!m_.data_count && !m_.data.empty()) return std::unexpected(fail_malformed("data count section required"));
      if (in.a >= m_.data_count.value_or(0)) return std::unexpected(fail(fmt::format("unknown data segment {}", in.a)));
      return {};
    case Op::MemoryCopy: {
      WASM_TRY(dt, addr_type(in.a));
      WASM_TRY(st, addr_type(in.b));
      // The same rule as for table.copy: i64 is used for the length only if both memories are
      // 64-bit.
      const ValType n = (*dt == ValType::i64() && *st == ValType::i64()) ? ValType::i64() : ValType::i32();
      WASM_TRY_VOID(pop(n));
      WASM_TRY_VOID(pop(*st));
      WASM_TRY_VOID(pop(*dt));
      return {};
    }
    case Op::RefNull: {
      if (in.heap.is_concrete() && in.heap.type_index() >= m_.types.size()) {
        return std::unexpected(fail(fmt::format("unknown type {}", in.heap.type_index())));
      }
      push(ValType::ref(in.heap, true));
      return {};
    }
    case Op::RefIsNull: {
      WASM_TRY(t, pop());
      if (!t->is_ref() && t->kind() != ValKind::Bottom) return std::unexpected(fail("type mismatch: ref.is_null needs a reference"));
      push(ValType::i32());
      return {};
    }
    case Op::RefFunc: {
      if (in.a >= m_.funcs.size()) return std::unexpected(fail(fmt::format("unknown function {}", in.a)));
      if (!declared_refs_[in.a]) return std::unexpected(fail("undeclared function reference"));
      // The precise, non-null type is what lets the result feed a `call_ref`, which pops a
      // reference to one particular type.
      if (f_.function_references || f_.gc) {
        push(ValType::ref(HeapType::index(m_.funcs[in.a]), false));
      } else {
        push(ValType::funcref());
      }
      return {};
    }
    case Op::RefAsNonNull: {
      WASM_TRY(t, pop());
      if (!t->is_ref() && t->kind() != ValKind::Bottom) return std::unexpected(fail("type mismatch: ref.as_non_null needs a reference"));
      // Bottom has no nullability to change, so it is passed on as it is.
      push(t->kind() == ValKind::Bottom ? *t : t->as_nullable(false));
      return {};
    }
    case Op::RefEq: {
      const ValType eqref = ValType::ref(AbsHeapType::Eq, true);
      WASM_TRY_VOID(pop(eqref));
      WASM_TRY_VOID(pop(eqref));
      push(ValType::i32());
      return {};
    }
    case Op::BrOnNull: {
      WASM_TRY(t, pop());
      if (!t->is_ref() && t->kind() != ValKind::Bottom) return std::unexpected(fail("type mismatch: br_on_null needs a reference"));
      WASM_TRY(l, label(in.a));
      // When the reference is null the branch is taken without it, so the label's types are
      // matched against the operands beneath. Falling through proves it non-null, and it goes back
      // on the stack as such.
      WASM_TRY_VOID(check_top(label_types(**l)));
      push(t->kind() == ValKind::Bottom ? *t : t->as_nullable(false));
      return {};
    }
    case Op::BrOnNonNull: {
      WASM_TRY(t, pop());
      if (!t->is_ref() && t->kind() != ValKind::Bottom) return std::unexpected(fail("type mismatch: br_on_non_null needs a reference"));
      WASM_TRY(l, label(in.a));
      const auto ts = label_types(**l);
      if (ts.empty()) return std::unexpected(fail("type mismatch: br_on_non_null target takes no reference"));
      const ValType nn = t->kind() == ValKind::Bottom ? *t : t->as_nullable(false);
      // The branch delivers the non-null reference as the label's last value. For a label taking
      // i32 and funcref, the reference is tested against funcref here and the i32 is checked
      // beneath it; the fall-through path keeps only the i32.
      if (!val_subtype(m_, nn, ts.back())) return std::unexpected(mismatch(ts.back(), nn));
      WASM_TRY_VOID(check_top(ts.first(ts.size() - 1)));
      return {};
    }
    default: break;
  }
  if (info.feature == OpFeature::Gc) return gc_instr(in, info);
  return std::unexpected(unsupported(fmt::format("{} is not supported by the validator yet", info.name), at_));
}

// Checks one body and can be called again for the next, since it resets all state it uses while
// the vectors can keep their storage. `func_index` must already be a valid index into the module's
// functions. On failure the peaks in `code` are left untouched.
std::expected<void, FrontError> FuncValidator::validate(std::uint32_t func_index, Code& code) {
  if (fixed_ == nullptr) fixed_ = fixed_sigs().data();
  func_index_ = func_index;
  func_ = &m_.func_type(func_index);
  locals_.clear();
  locals_.insert(locals_.end(), func_->params.begin(), func_->params.end());
  for (const LocalRun& run : code.locals) {
    if (run.type.is_ref() && run.type.heap().is_concrete() && run.type.heap().type_index() >= m_.types.size()) {
      // No instruction has been read yet, so the start of the body serves as the position; `at_`
      // would otherwise still belong to the previous function.
      at_ = code.body.offset;
      return std::unexpected(fail(fmt::format("unknown type {}", run.type.heap().type_index())));
    }
    locals_.insert(locals_.end(), run.count, run.type);
  }
  // Parameters count towards the limit too.
  if (locals_.size() > kMaxLocals) {
    at_ = code.body.offset;
    return std::unexpected(fail_malformed("too many locals"));
  }
  inited_.assign(locals_.size(), 1);
  // Starts past the parameters, which the caller has always supplied.
  for (std::size_t i = func_->params.size(); i < locals_.size(); ++i) {
    if (locals_[i].is_ref() && !locals_[i].nullable()) inited_[i] = 0;  // no default value
  }
  inits_.clear();
  vals_.clear();
  ctrls_.clear();
  max_stack_ = 0;
  max_control_ = 0;
  // Needs the stacks and peaks cleared first, as it records their sizes. The default block type
  // does not matter: `results` takes a function frame's types from `func_`.
  WASM_TRY_VOID(push_ctrl(Kind::Func, BlockType{}));

  Reader r(m_.span(code.expr), code.expr.offset);
  r.set_end_message("unexpected end of section or function");
  InstrReader ir(r, f_);
  // The loop reads through this reference and through `ir` by turns, so both must share one
  // position.
  Reader& rd = ir.reader();
  const FixedSig* const fixed = fixed_;
  Instr in;
  bool done = false;
  while (!done) {
    // Most instructions of a body are numeric ones without immediates: the same checks as
    // through the instruction reader and `generic`, without decoding an Instr.
    if (!rd.at_end()) [[likely]] {
      // Only peeks. A byte that no shortcut below claims must still be there for `ir.next`.
      const std::uint8_t byte = rd.all()[rd.position()];
      // Taken before the opcode is consumed, so that errors point at the instruction's first byte.
      const auto at = static_cast<std::uint32_t>(rd.offset());
      if (fixed[byte].plain) {
        at_ = at;
        (void)rd.u8();
        const FixedSig& sig = fixed[byte];
        for (std::size_t i = sig.npop; i-- > 0;) WASM_TRY_VOID(pop(sig.pop[i]));
        for (std::size_t i = 0; i < sig.npush; ++i) push(sig.push[i]);
        continue;
      }
      // The commonest with one immediate: local.get/set/tee and i32.const (read as the
      // instruction reader reads them, so malformed immediates get its errors).
      if (byte >= 0x20 && byte <= 0x22) {
        (void)rd.u8();
        WASM_TRY(index, rd.u32());
        at_ = at;
        WASM_TRY_VOID(local_op(byte == 0x20 ? Op::LocalGet : byte == 0x21 ? Op::LocalSet : Op::LocalTee, *index));
        continue;
      }
      if (byte == 0x41) {
        (void)rd.u8();
        // The constant's value has no bearing on typing; it is read to reject a malformed encoding
        // and to step over it.
        WASM_TRY_VOID(rd.s32());
        at_ = at;
        push(ValType::i32());
        continue;
      }
      if (fixed[byte].simple != FixedSig::Simple::No) {
        (void)rd.u8();
        if (fixed[byte].simple == FixedSig::Simple::OneIndex) {
          WASM_TRY(index, rd.u32());
          // `in` is reused between turns, so fields other than `a`, `op` and `offset` may be left
          // from an earlier instruction. Handlers of these opcodes must not read them.
          in.a = *index;
        }
        in.op = static_cast<Op>(byte);
        in.offset = at;
        at_ = at;
        WASM_TRY_VOID(instr(in, done));
        continue;
      }
      // Loads and stores of the core set (0x28-0x3e): only their memory immediate to read.
      if (byte >= 0x28 && byte <= 0x3e) {
        (void)rd.u8();
        WASM_TRY_VOID(ir.memarg(in.mem));
        in.op = static_cast<Op>(byte);
        in.offset = at;
        at_ = at;
        WASM_TRY_VOID(generic(in, op_info(in.op)));
        continue;
      }
    }
    // Reached when the bytes run out before the function's closing `end`, or when no shortcut
    // above applied.
    if (ir.at_end()) {
      // Said the way a streaming decoder would see it: another body follows, other sections
      // follow, or the module ends.
      at_ = static_cast<std::uint32_t>(ir.offset());
      const bool last = func_index + 1 == m_.funcs.size();
      if (!last) return std::unexpected(fail_malformed("END opcode expected"));
      if (code.body.end() < m_.bytes.size()) return std::unexpected(fail_malformed("section size mismatch"));
      return std::unexpected(fail_malformed("unexpected end of section or function"));
    }
    WASM_TRY_VOID(ir.next(in));
    at_ = in.offset;
    WASM_TRY_VOID(instr(in, done));
  }
  // The function's own `end` must be the last byte of its code; anything after it is rejected, not
  // ignored.
  if (!ir.at_end()) {
    at_ = static_cast<std::uint32_t>(ir.offset());
    return std::unexpected(fail_malformed("section size mismatch: operators after the end of the function"));
  }
  code.max_stack = max_stack_;
  // Includes the function's own frame, so it is at least 1.
  code.max_control = max_control_;
  return {};
}

}  // namespace wasm
