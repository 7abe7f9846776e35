// Validation of one function body (private to the front). One instance validates all functions
// of a module in turn, reusing its stacks.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "wasm/features.h"
#include "wasm/instr_reader.h"
#include "wasm/module.h"

namespace wasm {

struct FixedSig;  // an opcode's fixed signature, split into types (func_validator.cpp)

class FuncValidator {
 public:
  // `declared_refs[i]` says whether function i may be named by ref.func inside code.
  FuncValidator(const Module& m, const Features& f, const std::vector<bool>& declared_refs)
      : m_(m), f_(f), declared_refs_(declared_refs) {}

  // Validates defined function `func_index` and fills its facts into `code`.
  std::expected<void, FrontError> validate(std::uint32_t func_index, Code& code);

 private:
  enum class Kind : std::uint8_t { Func, Block, Loop, If, Else, Try, Catch, CatchAll, TryTable };
  struct Ctrl {
    Kind kind = Kind::Block;
    BlockType bt;
    std::uint32_t height = 0;
    bool unreachable = false;
    std::uint32_t init_height = 0;  // size of inits_ when the block was entered
  };

  std::span<const ValType> params(const Ctrl& c) const;
  std::span<const ValType> results(const Ctrl& c) const;
  std::span<const ValType> label_types(const Ctrl& c) const {
    return c.kind == Kind::Loop ? params(c) : results(c);
  }

  FrontError fail(std::string_view what) const;
  FrontError fail_malformed(std::string_view what) const;
  FrontError mismatch(ValType expected, ValType got) const;

  void push(ValType t) {
    vals_.push_back(t);
    if (vals_.size() > max_stack_) max_stack_ = static_cast<std::uint32_t>(vals_.size());
  }
  void push_all(std::span<const ValType> ts) {
    for (ValType t : ts) push(t);
  }
  std::expected<ValType, FrontError> pop();
  std::expected<ValType, FrontError> pop(ValType expected) {
    if (vals_.size() > ctrls_.back().height && vals_.back() == expected) [[likely]] {
      vals_.pop_back();
      return expected;
    }
    return pop_slow(expected);
  }
  std::expected<ValType, FrontError> pop_slow(ValType expected);
  std::expected<void, FrontError> pop_all(std::span<const ValType> ts);
  // Pops `ts` and pushes them back (branch operands that stay on the stack).
  std::expected<void, FrontError> check_top(std::span<const ValType> ts);
  std::expected<void, FrontError> check_top_actual(std::span<const ValType> ts);
  std::expected<void, FrontError> push_ctrl(Kind kind, const BlockType& bt);
  std::expected<Ctrl, FrontError> pop_ctrl();
  void set_unreachable();
  void mark_inited(std::uint32_t local) {
    if (!inited_[local]) {
      inited_[local] = 1;
      inits_.push_back(local);
    }
  }

  std::expected<void, FrontError> check_block_type(const BlockType& bt);
  std::expected<const Ctrl*, FrontError> label(std::uint32_t depth);
  std::expected<ValType, FrontError> local(std::uint32_t index);
  std::expected<ValType, FrontError> addr_type(std::uint32_t memory);
  std::expected<ValType, FrontError> table_addr_type(std::uint32_t table);
  std::expected<const FuncType*, FrontError> func_type_at(std::uint32_t type_index);
  std::expected<void, FrontError> check_call(const FuncType& ft, bool tail);
  std::expected<void, FrontError> check_memarg(const Instr& in, const OpInfo& info);

  std::expected<void, FrontError> generic(const Instr& in, const OpInfo& info);
  std::expected<void, FrontError> local_op(Op op, std::uint32_t index);  // local.get/set/tee
  std::expected<void, FrontError> instr(const Instr& in, bool& done);
  // GC instructions (func_validator_gc.cpp).
  std::expected<void, FrontError> gc_instr(const Instr& in, const OpInfo& info);
  std::expected<const CompositeType*, FrontError> composite_at(std::uint32_t type_index, CompositeKind kind);
  std::expected<void, FrontError> check_heap(HeapType h);

  const Module& m_;
  Features f_;
  const std::vector<bool>& declared_refs_;
  const FixedSig* fixed_ = nullptr;  // fixed signatures by opcode
  const FuncType* func_ = nullptr;
  std::uint32_t func_index_ = 0;
  std::uint32_t at_ = 0;  // offset of the instruction being validated

  std::vector<ValType> locals_;
  std::vector<ValType> vals_;
  std::vector<Ctrl> ctrls_;
  std::vector<ValType> scratch_;
  // Initialisation of non-defaultable locals: set flags and the locals set since each block began.
  std::vector<std::uint8_t> inited_;
  std::vector<std::uint32_t> inits_;
  std::uint32_t max_stack_ = 0;
  std::uint32_t max_control_ = 0;
};

}  // namespace wasm
