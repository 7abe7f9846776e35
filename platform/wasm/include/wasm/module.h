// A decoded core WebAssembly module.
//
// The module owns a copy of its bytes; code bodies, constant expressions, data segments and custom
// sections are byte ranges into them, so nothing is decoded twice and custom sections stay
// readable. Index spaces (functions, tables, memories, globals, tags) list imports first, then
// definitions, as the binary format numbers them.
//
// A module comes from `decode` (wasm/decoder.h). `validate` (wasm/validator.h) checks it and fills
// the per-function facts the translator needs (`Code::max_stack`, `Code::max_control`); until then
// `validated` is false and the module must not be run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/binary_reader.h"
#include "wasm/types.h"

namespace wasm {

// A range of the module's bytes.
struct Range {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t end() const noexcept { return offset + size; }
};

// A constant expression: its bytes (instructions and the final `end`).
struct ConstExpr {
  Range range;
};

struct Import {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::Func;
  std::uint32_t type_index = 0;  // Func: function type; Tag: the tag's type
  TableType table;               // Table
  MemoryType memory;             // Memory
  GlobalType global;             // Global
  TagType tag;                   // Tag
};

struct Export {
  std::string name;
  ExternKind kind = ExternKind::Func;
  std::uint32_t index = 0;
};

struct Table {
  TableType type;
  std::optional<ConstExpr> init;  // typed-reference tables may give an initial value
};

struct Global {
  GlobalType type;
  ConstExpr init;
};

enum class SegmentMode : std::uint8_t { Active, Passive, Declarative };

struct ElemSegment {
  SegmentMode mode = SegmentMode::Active;
  std::uint32_t table = 0;
  ConstExpr offset;  // Active only
  ValType type = ValType::funcref();
  // Exactly one of the two holds the items: function indices (the compact encodings) or
  // constant expressions (the expression encodings).
  std::vector<std::uint32_t> func_indices;
  std::vector<ConstExpr> exprs;
  bool uses_exprs = false;
  std::uint32_t size() const noexcept {
    return static_cast<std::uint32_t>(uses_exprs ? exprs.size() : func_indices.size());
  }
};

struct DataSegment {
  SegmentMode mode = SegmentMode::Active;  // Active or Passive
  std::uint32_t memory = 0;
  ConstExpr offset;  // Active only
  Range bytes;
};

// A run of locals of one type, as declared.
struct LocalRun {
  std::uint32_t count = 0;
  ValType type;
};

struct Code {
  Range body;                    // whole body after its size (locals and expression)
  Range expr;                    // the expression: instructions up to and including the final end
  std::vector<LocalRun> locals;  // declared locals (parameters not included)
  std::uint32_t num_locals = 0;  // total declared locals
  // Filled by validate():
  std::uint32_t max_stack = 0;    // highest operand-stack height (in values) within the body
  std::uint32_t max_control = 0;  // deepest block nesting (the function's own block counts)
};

struct CustomSection {
  std::string name;
  Range data;  // after the name
  // The section after which it appeared (0 before any known section), so that writers can keep it
  // in place.
  std::uint8_t after_section = 0;
};

struct NameMap {
  std::vector<std::pair<std::uint32_t, std::string>> entries;  // sorted by index
  const std::string* find(std::uint32_t index) const noexcept;
};

struct Names {
  std::optional<std::string> module;
  NameMap functions;
  std::vector<std::pair<std::uint32_t, NameMap>> locals;  // by function index
};

class Module {
 public:
  std::vector<std::uint8_t> bytes;

  std::vector<SubType> types;
  std::vector<RecGroup> rec_groups;
  std::vector<Import> imports;

  // Index spaces: the type index of every function; the types of every table, memory, global and
  // tag; imports first.
  std::vector<std::uint32_t> funcs;
  std::vector<Table> tables;
  std::vector<MemoryType> memories;
  std::vector<Global> globals;  // `init` is meaningful for definitions only
  std::vector<TagType> tags;
  std::uint32_t num_imported_funcs = 0;
  std::uint32_t num_imported_tables = 0;
  std::uint32_t num_imported_memories = 0;
  std::uint32_t num_imported_globals = 0;
  std::uint32_t num_imported_tags = 0;

  std::vector<Export> exports;
  std::optional<std::uint32_t> start;
  std::vector<ElemSegment> elements;
  std::vector<DataSegment> data;
  std::optional<std::uint32_t> data_count;
  std::vector<Code> codes;  // one per defined function (funcs[num_imported_funcs + i])

  std::vector<CustomSection> customs;
  Names names;

  // Filled by validate(): for each type, the index of the first type equivalent to it (same rec
  // group shape, iso-recursive equivalence), so equal ids mean equal types within this module.
  std::vector<std::uint32_t> type_canon;

  bool validated = false;

  Bytes span(Range r) const noexcept { return Bytes(bytes).subspan(r.offset, r.size); }
  Bytes span(const ConstExpr& e) const noexcept { return span(e.range); }

  // The function type of function `func_index` (precondition: index and type are in range and the
  // type is a function type, as validation guarantees).
  const FuncType& func_type(std::uint32_t func_index) const { return types[funcs[func_index]].composite.func; }
  const FuncType& type_func(std::uint32_t type_index) const { return types[type_index].composite.func; }
  bool is_func_type(std::uint32_t type_index) const noexcept {
    return type_index < types.size() && types[type_index].composite.kind == CompositeKind::Func;
  }
  const Code& code(std::uint32_t func_index) const { return codes[func_index - num_imported_funcs]; }

  // The name of a function for backtraces: from the name section, else an export name, else empty.
  std::string_view function_name(std::uint32_t func_index) const noexcept;

  // All local types of a defined function, parameters first (allocates; for the translator).
  std::vector<ValType> local_types(std::uint32_t func_index) const;
};

}  // namespace wasm
