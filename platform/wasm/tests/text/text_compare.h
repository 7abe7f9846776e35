// Test helper: structural equality of two decoded modules (what the text format can express:
// types, imports, definitions, exports, segments and instruction streams; not custom sections,
// names or the choice of LEB128 padding and segment encodings).
#pragma once

#include <string>

#include "wasm/decoder.h"
#include "wasm/instr_reader.h"
#include "wasm/module.h"

namespace wasm::text::testing {

// Turns four flags on over the default Features. instr_diff gives this set to both of its readers,
// and the script tests decode and validate with it.
inline Features all_on() {
  Features f;
  f.memory64 = f.threads = f.function_references = f.gc = true;
  return f;
}

// Empty when equal, else where they differ.
inline std::string instr_diff(const Module& a, Range ra, const Module& b, Range rb) {
  // Each reader runs over its own module's bytes, from that range's offset. Where an instruction
  // lies isn't compared, so the same body at different places in two binaries counts as equal.
  InstrReader x(Reader(a.span(ra), ra.offset), all_on()), y(Reader(b.span(rb), rb.offset), all_on());
  Instr i, j;
  int n = 0;
  while (!x.at_end() && !y.at_end()) {
    if (!x.next(i) || !y.next(j)) return "undecodable instruction";
    // The immediates are compared without asking which of them the opcode uses. The std::equal
    // form with four iterators checks lengths too, so the lists 1 2 and 1 2 3 differ.
    const bool same = i.op == j.op && i.a == j.a && i.b == j.b && i.lane == j.lane && i.mem.align == j.mem.align &&
                      i.mem.memory == j.mem.memory && i.mem.offset == j.mem.offset && i.block.kind == j.block.kind &&
                      i.block.value == j.block.value && i.block.type_index == j.block.type_index && i.i32 == j.i32 &&
                      i.i64 == j.i64 && i.f32 == j.f32 && i.f64 == j.f64 && i.v128 == j.v128 && i.type == j.type &&
                      i.heap == j.heap && i.heap2 == j.heap2 && i.count == j.count &&
                      std::equal(i.vec.begin(), i.vec.end(), j.vec.begin(), j.vec.end());
    if (!same) return "instruction " + std::to_string(n) + " (" + std::string(op_name(i.op)) + " vs " + std::string(op_name(j.op)) + ")";
    ++n;
  }
  // The loop stops when either side runs out. With three instructions against four, all three may
  // match, yet y isn't at its end and that is a difference. Two empty ranges are equal.
  return x.at_end() && y.at_end() ? "" : "instruction count";
}

// Expands the runs of locals into one entry per local, so that grouping doesn't matter: runs of 2
// and 1 i32 give the same list as one run of 3.
inline std::vector<ValType> flat_locals(const Code& c) {
  std::vector<ValType> out;
  for (const auto& r : c.locals) out.insert(out.end(), r.count, r.type);
  return out;
}

// Stops at the first difference and names it. Sizes are compared before the loops over k, as these
// index b with positions taken from a.
inline std::string module_diff(const Module& a, const Module& b) {
  // Types come first because later checks compare type indices, in tags and block types, and an
  // index means the same on both sides only when the type lists agree.
  if (a.types != b.types) return "types";
  if (a.rec_groups.size() != b.rec_groups.size()) return "rec groups";
  if (a.imports.size() != b.imports.size()) return "imports";
  for (std::size_t k = 0; k < a.imports.size(); ++k) {
    const auto &x = a.imports[k], &y = b.imports[k];
    if (x.module != y.module || x.name != y.name || x.kind != y.kind) return "import " + std::to_string(k);
  }
  if (a.funcs != b.funcs) return "function types";
  if (a.tables.size() != b.tables.size() || a.memories.size() != b.memories.size() ||
      a.globals.size() != b.globals.size() || a.tags.size() != b.tags.size())
    return "index space sizes";
  for (std::size_t k = 0; k < a.tables.size(); ++k) {
    if (a.tables[k].type.elem != b.tables[k].type.elem || a.tables[k].type.limits != b.tables[k].type.limits)
      return "table " + std::to_string(k);
    // Presence must agree first: the next step tests only a's initialiser, then reads b's as well.
    if (a.tables[k].init.has_value() != b.tables[k].init.has_value()) return "table init " + std::to_string(k);
    if (a.tables[k].init) {
      if (auto d = instr_diff(a, a.tables[k].init->range, b, b.tables[k].init->range); !d.empty()) return "table init: " + d;
    }
  }
  for (std::size_t k = 0; k < a.memories.size(); ++k)
    if (a.memories[k].limits != b.memories[k].limits) return "memory " + std::to_string(k);
  for (std::size_t k = 0; k < a.globals.size(); ++k) {
    if (a.globals[k].type.type != b.globals[k].type.type || a.globals[k].type.mutable_ != b.globals[k].type.mutable_)
      return "global " + std::to_string(k);
    // Imported globals come first and have no initialiser to compare: with two of them, k = 2 is
    // the first one walked. The import kinds matched above, so a's count holds for b too.
    if (k >= a.num_imported_globals) {
      if (auto d = instr_diff(a, a.globals[k].init.range, b, b.globals[k].init.range); !d.empty()) return "global init: " + d;
    }
  }
  for (std::size_t k = 0; k < a.tags.size(); ++k)
    if (a.tags[k].type_index != b.tags[k].type_index) return "tag " + std::to_string(k);
  if (a.exports.size() != b.exports.size()) return "exports";
  for (std::size_t k = 0; k < a.exports.size(); ++k)
    if (a.exports[k].name != b.exports[k].name || a.exports[k].kind != b.exports[k].kind ||
        a.exports[k].index != b.exports[k].index)
      return "export " + std::to_string(k);
  if (a.start != b.start) return "start";
  if (a.elements.size() != b.elements.size()) return "elements";
  for (std::size_t k = 0; k < a.elements.size(); ++k) {
    const auto &x = a.elements[k], &y = b.elements[k];
    // Function indices type a segment (ref func); the same functions as ref.func expressions
    // may be written with funcref.
    const bool same_type = x.type == y.type || (x.uses_exprs != y.uses_exprs && x.type.as_nullable(true) == y.type.as_nullable(true));
    if (x.mode != y.mode || x.size() != y.size() || !same_type) return "element " + std::to_string(k);
    if (x.mode == SegmentMode::Active) {
      if (x.table != y.table) return "element table " + std::to_string(k);
      if (auto d = instr_diff(a, x.offset.range, b, y.offset.range); !d.empty()) return "element offset: " + d;
    }
    // Items are compared like with like: index lists as a whole, expressions one by one as
    // instruction streams. When the forms differ, the checks above on mode, size and type decide.
    if (x.uses_exprs == y.uses_exprs) {
      if (!x.uses_exprs && x.func_indices != y.func_indices) return "element items " + std::to_string(k);
      for (std::size_t e = 0; x.uses_exprs && e < x.exprs.size(); ++e)
        if (auto d = instr_diff(a, x.exprs[e].range, b, y.exprs[e].range); !d.empty()) return "element item: " + d;
    }
  }
  if (a.data.size() != b.data.size()) return "data";
  for (std::size_t k = 0; k < a.data.size(); ++k) {
    const auto &x = a.data[k], &y = b.data[k];
    if (x.mode != y.mode || x.memory != y.memory) return "data " + std::to_string(k);
    auto bx = a.span(x.bytes), by = b.span(y.bytes);
    if (!std::equal(bx.begin(), bx.end(), by.begin(), by.end())) return "data bytes " + std::to_string(k);
    if (x.mode == SegmentMode::Active)
      if (auto d = instr_diff(a, x.offset.range, b, y.offset.range); !d.empty()) return "data offset: " + d;
  }
  if (a.codes.size() != b.codes.size()) return "codes";
  for (std::size_t k = 0; k < a.codes.size(); ++k) {
    if (flat_locals(a.codes[k]) != flat_locals(b.codes[k])) return "locals of function " + std::to_string(k);
    // k counts only functions with a body, so the imports are added to get the function index:
    // with 2 imports, the first body is reported as function 2.
    if (auto d = instr_diff(a, a.codes[k].expr, b, b.codes[k].expr); !d.empty())
      return "body of function " + std::to_string(k + a.num_imported_funcs) + ": " + d;
  }
  return "";
}

}  // namespace wasm::text::testing
