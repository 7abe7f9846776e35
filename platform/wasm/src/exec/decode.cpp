// The execution side's module description, taken from the front's decoded and validated module
// (the engine's only decoder): index spaces, segments and bodies as spans of the original bytes,
// every type canonicalised engine-wide.
#include <string>

#include "cursor.h"
#include "module.h"

namespace wasm::exec {

// Reads one value type and reduces it to the kind of its slot. An unknown byte gives false and
// leaves `out` alone; so does an exhausted cursor, whose zero byte matches no case.
bool read_value_kind(Cursor& c, Value::Kind& out) {
  std::uint8_t b = c.u8();
  switch (b) {
    case 0x7f: out = Value::Kind::I32; return true;
    case 0x7e: out = Value::Kind::I64; return true;
    case 0x7d: out = Value::Kind::F32; return true;
    case 0x7c: out = Value::Kind::F64; return true;
    case 0x7b: out = Value::Kind::V128; return true;
    case 0x70: case 0x73: out = Value::Kind::FuncRef; return true;
    case 0x6f: case 0x72: out = Value::Kind::ExternRef; return true;
    case 0x69: case 0x74: out = Value::Kind::ExnRef; return true;
    case 0x6e: case 0x6d: case 0x6c: case 0x6b: case 0x6a: case 0x71: out = Value::Kind::AnyRef; return true;
    case 0x64: case 0x63: {
      // Every reference takes one slot; the translator needs no more than that.
      const std::int64_t ht = c.sleb(33);
      // A non-negative heap type is a concrete type index, reported as AnyRef without looking the
      // type up. A truncated heap type also lands here, as zero with `c.bad` set, so a true result
      // still needs that check.
      if (ht >= 0) {
        out = Value::Kind::AnyRef;
        return true;
      }
      // Abstract heap types are negative one-byte LEBs with the same codes as the shorthands
      // above, so the byte is read again: in 0x63 0x70 the step back lands on 0x70 and gives
      // FuncRef.
      c.p -= 1;
      return read_value_kind(c, out);
    }
    default: return false;
  }
}

// Replaces a module-local type index by 0 plus the canonical type's pointer: index 7 becomes index
// 0 with `m.types[7]`. Nullability is kept, and an index out of range gives a null pointer.
CanonType canon(const CompiledModule& m, ValType t) {
  if (!(t.is_ref() && t.heap().is_concrete())) return {t};
  const std::uint32_t i = t.heap().type_index();
  return {ValType::ref(HeapType::index(0), t.nullable()), i < m.types.size() ? m.types[i] : nullptr};
}

namespace {

ConstExpr expr(const Module& f, const wasm::ConstExpr& e) { return ConstExpr{f.span(e)}; }

}  // namespace

std::shared_ptr<CompiledModule> build_module(Module&& front) {
  auto out = std::make_shared<CompiledModule>();
  CompiledModule& m = *out;
  // The move comes first because the spans below must be taken from the module that `m` keeps, not
  // from the emptied argument.
  m.front = std::move(front);
  const Module& f = m.front;
  // Must be filled before the first `canon` call, which looks indices up here.
  m.types = canonical_types(f);
  m.func_types = f.funcs;
  m.imported_funcs = f.num_imported_funcs;
  m.imported_tables = f.num_imported_tables;
  m.imported_memories = f.num_imported_memories;
  m.imported_globals = f.num_imported_globals;
  m.imported_tags = f.num_imported_tags;
  std::uint32_t counts[5] = {};
  for (const Import& i : f.imports) {
    ImportDef d;
    d.module = i.module;
    d.name = i.name;
    d.kind = static_cast<std::uint8_t>(i.kind);
    // Numbers imports separately per kind: function, memory, function get 0, 0, 1. The bound keeps
    // an unexpected kind from writing past `counts`.
    d.index = d.kind < 5 ? counts[d.kind]++ : 0;
    m.imports.push_back(std::move(d));
  }
  for (const Table& t : f.tables) {
    TableDef d;
    d.elem_type = canon(m, t.type.elem);
    d.elem = value_kind(d.elem_type);
    d.min = t.type.limits.min;
    d.max = t.type.limits.max;
    d.is64 = t.type.limits.is64;
    if (t.init) d.init = expr(f, *t.init);
    m.tables.push_back(std::move(d));
  }
  for (const MemoryType& mt : f.memories) {
    m.memories.push_back(MemoryDef{mt.limits.min, mt.limits.max, mt.limits.is64, mt.limits.shared});
  }
  for (std::size_t i = 0; i < f.globals.size(); ++i) {
    const Global& g = f.globals[i];
    GlobalDef d;
    d.type = canon(m, g.type.type);
    d.kind = value_kind(d.type);
    d.mutable_ = g.type.mutable_;
    // Imported globals come first in the index space and have no initialiser here.
    if (i >= f.num_imported_globals) d.init = expr(f, g.init);
    m.globals.push_back(d);
  }
  for (const TagType& t : f.tags) m.tags.push_back(t.type_index);
  for (const Export& e : f.exports) m.exports.push_back(ExportDef{e.name, static_cast<std::uint8_t>(e.kind), e.index});
  m.start = f.start;
  for (const wasm::ElemSegment& e : f.elements) {
    ElemSegment d;
    // The cast needs both `SegmentMode` enums to number their modes alike.
    d.mode = static_cast<SegmentMode>(e.mode);
    d.table = e.table;
    if (e.mode == wasm::SegmentMode::Active) d.offset = expr(f, e.offset);
    d.kind = value_kind(canon(m, e.type));
    if (e.uses_exprs) {
      for (const auto& x : e.exprs) d.items.push_back(expr(f, x));
    } else {
      d.funcs = e.func_indices;
    }
    m.elems.push_back(std::move(d));
  }
  for (const wasm::DataSegment& d : f.data) {
    DataSegment s;
    s.mode = static_cast<SegmentMode>(d.mode);
    s.memory = d.memory;
    if (d.mode == wasm::SegmentMode::Active) s.offset = expr(f, d.offset);
    s.bytes = f.span(d.bytes);
    m.datas.push_back(s);
  }
  // Only defined functions have bodies: with two imported functions, `bodies[0]` belongs to
  // function 2.
  for (const Code& c : f.codes) m.bodies.push_back(f.span(c.body));
  if (f.names.module) m.module_name = *f.names.module;
  for (const auto& [index, name] : f.names.functions.entries) m.func_names[index] = name;
  return out;
}

}  // namespace wasm::exec
