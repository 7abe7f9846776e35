/*
 * Turns the bytes of a core WebAssembly module into a Module by walking its sections once, in
 * order, and filling the Module's tables as it goes. Expressions and payloads are kept as offset
 * ranges into the Module's own copy of the bytes; initializer expressions are stepped through to
 * find their end, function bodies are just measured. Imported entities go into the same vectors as
 * defined ones, ahead of them, so an index in the file is an index into the vector. The first
 * error ends the walk, and function bodies already read are then searched for an earlier one.
 * Indices are stored as read, without a check that they refer to something.
 */
#include "wasm/decoder.h"

#include <algorithm>

#include <fmt/format.h>

#include "try.h"
#include "wasm/instr_reader.h"

namespace wasm {

namespace {

// The position of each known section in the required order (tags sit between memories and
// globals, the data count before the code).
int section_rank(std::uint8_t id) {
  // Ids do not follow the file order: the data count has id 12 and code has id 10, yet their ranks
  // are 11 and 12. An unknown id gets 0, which the caller's comparison with the last rank then
  // refuses.
  switch (static_cast<SectionId>(id)) {
    case SectionId::Type: return 1;
    case SectionId::Import: return 2;
    case SectionId::Function: return 3;
    case SectionId::Table: return 4;
    case SectionId::Memory: return 5;
    case SectionId::Tag: return 6;
    case SectionId::Global: return 7;
    case SectionId::Export: return 8;
    case SectionId::Start: return 9;
    case SectionId::Element: return 10;
    case SectionId::DataCount: return 11;
    case SectionId::Code: return 12;
    case SectionId::Data: return 13;
    case SectionId::Custom: return 0;
  }
  return 0;
}

// Holds the Module being filled by reference, so after a failure run() can still look at what was
// decoded before it. Meant for one run per Module, since the section methods append to its
// vectors.
class Decoder {
 public:
  Decoder(Module& m, const Features& f) : m_(m), f_(f) {}

  // A later fault of the encoding may hide an earlier one inside a code body (bodies are only
  // decoded by the validator); report the earliest, as a streaming decoder would.
  std::expected<void, FrontError> run() {
    auto result = sections();
    // A true result means success, so a well-formed module returns here without its bodies being
    // decoded. The scan below runs just for a failed walk that had already stored at least one
    // body.
    if (result || m_.codes.empty()) return result;
    Instr in;
    // Bodies were stored in file order and before the point of failure, so the first fault found
    // here lies earlier in the file than the one in result.
    for (const Code& c : m_.codes) {
      Reader r(m_.span(c.expr), c.expr.offset, m_.bytes.size() - c.expr.end());
      r.set_end_message("unexpected end of section or function");
      InstrReader ir(r, f_);
      while (!ir.at_end()) {
        auto ok = ir.next(in);
        if (!ok) {
          // The message text takes part in the decision: an error that starts with "unexpected
          // end", such as the one set above, does not replace the section error. Rewording those
          // messages changes which error is reported. Unsupported features are passed over too,
          // and the scan goes on with the next body.
          if (ok.error().code() == FrontErrorCode::Malformed && !ok.error().display().starts_with("unexpected end")) {
            return std::unexpected(ok.error());
          }
          break;
        }
      }
    }
    return result;
  }

 private:
  std::expected<void, FrontError> sections() {
    WASM_TRY(walker, SectionWalker::open(Bytes(m_.bytes)));
    if (walker->preamble().kind != BinaryKind::Module) {
      // Offset 4 is the version field, right after the four magic bytes.
      return std::unexpected(malformed("unknown binary version: this is a component, not a core module", 4));
    }
    int last_rank = 0;
    std::uint8_t last_id = 0;
    bool saw_function = false, saw_code = false;
    for (;;) {
      WASM_TRY(next, walker->next());
      if (!*next) break;
      const Section& s = **next;
      if (s.id != 0) {
        const int rank = section_rank(s.id);
        // Strictly rising ranks refuse a repeated section as well as a misplaced one. Since
        // last_rank starts at 0, an unknown section of rank 0 fails here even when it comes first,
        // so the switch below sees known ids.
        if (rank <= last_rank) {
          return std::unexpected(malformed("unexpected content after last section", s.offset));
        }
        last_rank = rank;
        // Custom sections leave this alone, so it names the last non-custom section, or 0 when
        // there was none yet.
        last_id = s.id;
      }
      Reader r = s.reader();
      switch (static_cast<SectionId>(s.id)) {
        // Custom sections are read from s and not from r, so r is still at its start; continue
        // skips the end check below, which would otherwise fail.
        case SectionId::Custom: WASM_TRY_VOID(custom(s, last_id)); continue;
        case SectionId::Type: WASM_TRY_VOID(types(r)); break;
        case SectionId::Import: WASM_TRY_VOID(imports(r)); break;
        case SectionId::Function: saw_function = true; WASM_TRY_VOID(functions(r)); break;
        case SectionId::Table: WASM_TRY_VOID(tables(r)); break;
        case SectionId::Memory: WASM_TRY_VOID(memories(r)); break;
        case SectionId::Tag: WASM_TRY_VOID(tags(r)); break;
        case SectionId::Global: WASM_TRY_VOID(globals(r)); break;
        case SectionId::Export: WASM_TRY_VOID(exports(r)); break;
        case SectionId::Start: {
          WASM_TRY(idx, r.u32());
          m_.start = *idx;
          break;
        }
        case SectionId::Element: WASM_TRY_VOID(elements(r)); break;
        case SectionId::DataCount: {
          WASM_TRY(n, r.u32());
          m_.data_count = *n;
          break;
        }
        case SectionId::Code: saw_code = true; WASM_TRY_VOID(codes(r)); break;
        case SectionId::Data: WASM_TRY_VOID(datas(r)); break;
      }
      // Each decoder must use up its payload exactly. Bytes left over mean that the declared
      // section size and the contents disagree.
      if (!r.at_end()) return std::unexpected(malformed("section size mismatch", r.offset()));
    }
    (void)saw_function;
    (void)saw_code;
    // funcs holds imports first, then defined functions, and just the defined ones have bodies.
    // With 2 imports and 3 defined functions, funcs has 5 entries and 3 bodies are needed. Each
    // imported function adds to both funcs and the counter, so the subtraction cannot wrap.
    // Checking after the loop also catches a module where one of the two sections is absent.
    if (m_.codes.size() != m_.funcs.size() - m_.num_imported_funcs) {
      return std::unexpected(malformed("function and code section have inconsistent lengths", m_.bytes.size()));
    }
    // The data count is optional. When it is given without a data section it has to be 0.
    if (m_.data_count && *m_.data_count != m_.data.size()) {
      return std::unexpected(malformed("data count and data section have inconsistent lengths", m_.bytes.size()));
    }
    return {};
  }

 private:
  // The narrowing keeps the value because decode() refuses modules of more than 0xffffffff bytes.
  std::uint32_t off(const Reader& r) const { return static_cast<std::uint32_t>(r.offset()); }

  std::expected<void, FrontError> custom(const Section& s, std::uint8_t after) {
    CustomSection c;
    c.name = std::string(s.custom_name);
    // The data is the tail of the section behind its name, so its start is found by counting back
    // from the section's end.
    c.data = Range{static_cast<std::uint32_t>(s.end_offset() - s.custom_data.size()),
                   static_cast<std::uint32_t>(s.custom_data.size())};
    c.after_section = after;
    if (c.name == "name") names(Reader(s.custom_data, c.data.offset));  // best effort
    m_.customs.push_back(std::move(c));
    return {};
  }

  // The name section is advisory: a damaged one is ignored from the damage on.
  void names(Reader r) {
    while (!r.at_end()) {
      auto id = r.u8();
      if (!id) return;
      auto size = r.u32();
      if (!size) return;
      // Takes the whole subsection out of r, so the loop goes on at the next one however much of
      // sub gets read. Subsections with other ids are skipped this way.
      auto sub = r.sub(*size);
      if (!sub) return;
      if (*id == 0) {
        auto n = sub->name();
        if (n) m_.names.module = std::string(*n);
      } else if (*id == 1) {
        // The result is dropped on purpose of best effort: entries read before a fault stay in the
        // map, and the next subsection is still tried.
        read_name_map(*sub, m_.names.functions);
      } else if (*id == 2) {
        auto n = sub->count(1);
        if (!n) return;
        for (std::uint32_t i = 0; i < *n; ++i) {
          auto idx = sub->u32();
          if (!idx) return;
          NameMap map;
          // Unlike the function names above, a local map that fails to read is discarded whole,
          // and reading of names stops.
          if (!read_name_map(*sub, map)) return;
          m_.names.locals.emplace_back(*idx, std::move(map));
        }
      }
    }
  }

  // Appends index and name pairs to map and sorts them by index once all are read. On false, the
  // map keeps the pairs read so far in file order.
  static bool read_name_map(Reader& r, NameMap& map) {
    auto n = r.count(1);
    if (!n) return false;
    map.entries.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
      auto idx = r.u32();
      if (!idx) return false;
      auto name = r.name();
      if (!name) return false;
      map.entries.emplace_back(*idx, std::string(*name));
    }
    // Stability keeps duplicates in file order: indices 5, 2, 5 with names a, b, c become 2 b, 5
    // a, 5 c.
    std::stable_sort(map.entries.begin(), map.entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return true;
  }

  // ---- types ----

  std::expected<void, FrontError> composite(Reader& r, CompositeType& c) {
    const std::size_t at = r.offset();
    WASM_TRY(form, r.u8());
    // The form is a one-byte LEB128 number; a set high bit would announce a further byte, which
    // gets its own message instead of "malformed type".
    if (*form & 0x80) return std::unexpected(r.error_at("integer representation too long", at));
    switch (*form) {
      case 0x60: {
        c.kind = CompositeKind::Func;
        WASM_TRY(np, r.count(1));
        c.func.params.reserve(*np);
        for (std::uint32_t i = 0; i < *np; ++i) {
          WASM_TRY(t, read_val_type(r, f_));
          c.func.params.push_back(*t);
        }
        WASM_TRY(nr, r.count(1));
        c.func.results.reserve(*nr);
        for (std::uint32_t i = 0; i < *nr; ++i) {
          WASM_TRY(t, read_val_type(r, f_));
          c.func.results.push_back(*t);
        }
        return {};
      }
      case 0x5f:
      case 0x5e: {
        if (!f_.gc) return std::unexpected(unsupported("struct and array types need GC", at));
        c.kind = *form == 0x5f ? CompositeKind::Struct : CompositeKind::Array;
        // An array has exactly one element type and no count in the file, so it shares the field
        // loop with n = 1. A struct reads its count, which may be 0.
        std::uint32_t n = 1;
        if (*form == 0x5f) {
          WASM_TRY(cnt, r.count(1));
          n = *cnt;
        }
        c.fields.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
          FieldType ft;
          WASM_TRY(t, read_storage_type(r, f_));
          // Taken after the storage type, so the error points at the mutability byte and not at
          // the start of the field.
          const std::size_t mat = r.offset();
          WASM_TRY(mut, r.u8());
          if (*mut > 1) return std::unexpected(r.error_at("malformed mutability", mat));
          ft.type = *t;
          ft.mutable_ = *mut == 1;
          c.fields.push_back(ft);
        }
        return {};
      }
      default: return std::unexpected(r.error_at("malformed type", at));
    }
  }

  std::expected<void, FrontError> sub_type(Reader& r, std::uint32_t group) {
    SubType st;
    st.rec_group = group;
    // At the end of input the peek matches neither byte, and composite() then reports the missing
    // form.
    auto b = r.peek();
    if (b == 0x50 || b == 0x4f) {
      const std::size_t at = r.offset();
      if (!f_.gc) return std::unexpected(unsupported("sub types need GC", at));
      (void)r.u8();
      // 0x4f marks a final sub type and 0x50 an open one. A bare composite type skips this block
      // and keeps SubType's default.
      st.final = *b == 0x4f;
      WASM_TRY(n, r.count(1));
      for (std::uint32_t i = 0; i < *n; ++i) {
        WASM_TRY(idx, r.u32());
        st.supertypes.push_back(*idx);
      }
    }
    WASM_TRY_VOID(composite(r, st.composite));
    // Stored after the composite has been read in full, so a type's index is its place in the
    // vector and a failed type leaves no entry.
    m_.types.push_back(std::move(st));
    return {};
  }

  std::expected<void, FrontError> types(Reader& r) {
    WASM_TRY(n, r.count(1));
    // n counts recursion groups, not types. This check bounds the reserve; the one at the end of
    // each round covers groups that add several types.
    if (*n > kMaxTypes) return std::unexpected(malformed("too many types", r.offset()));
    m_.types.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
      const auto group = static_cast<std::uint32_t>(m_.rec_groups.size());
      // Records the index of the group's first type, so it must be built before sub_type()
      // appends. A plain type followed by a group of three gives {0, 1} and {1, 3}.
      RecGroup g{static_cast<std::uint32_t>(m_.types.size()), 0};
      if (r.peek() == 0x4e) {
        const std::size_t at = r.offset();
        if (!f_.gc) return std::unexpected(unsupported("recursion groups need GC", at));
        (void)r.u8();
        WASM_TRY(k, r.count(1));
        for (std::uint32_t j = 0; j < *k; ++j) WASM_TRY_VOID(sub_type(r, group));
        g.count = *k;
      } else {
        WASM_TRY_VOID(sub_type(r, group));
        g.count = 1;
      }
      if (m_.types.size() > kMaxTypes) return std::unexpected(malformed("too many types", r.offset()));
      m_.rec_groups.push_back(g);
    }
    return {};
  }

  // ---- entity types ----

  std::expected<Limits, FrontError> limits(Reader& r, bool memory) {
    const std::size_t at = r.offset();
    WASM_TRY(flags, r.u8());
    // Bit 0 says a maximum follows, bit 1 shared, bit 2 a 64-bit index. Shared is accepted for
    // memories with threads enabled, not for tables. With threads on and memory64 off, a memory
    // allows 0x03, so flags 0x05 are malformed.
    const std::uint8_t allowed = static_cast<std::uint8_t>(0x01 | (memory && f_.threads ? 0x02 : 0) |
                                                           (f_.memory64 ? 0x04 : 0));
    if (*flags & ~allowed) return std::unexpected(r.error_at("malformed limits flags", at));
    Limits l;
    l.shared = (*flags & 0x02) != 0;
    l.is64 = (*flags & 0x04) != 0;
    // Sizes are read as 64-bit numbers whatever the index type; the validator checks the range.
    WASM_TRY(mn, r.u64());
    l.min = *mn;
    if (*flags & 0x01) {
      WASM_TRY(mx, r.u64());
      l.max = *mx;
    }
    return l;
  }

  std::expected<ValType, FrontError> ref_type(Reader& r) {
    const std::size_t at = r.offset();
    auto t = read_val_type(r, f_);
    if (!t) {
      // A malformed value type is reported as a malformed reference type, at its first byte. Other
      // errors, such as a disabled feature, pass through unchanged so that their cause is not
      // lost. A well-formed type that is no reference, such as i32, gets the same message below.
      if (t.error().code() == FrontErrorCode::Malformed) {
        return std::unexpected(r.error_at("malformed reference type", at));
      }
      return std::unexpected(t.error());
    }
    if (!t->is_ref()) return std::unexpected(r.error_at("malformed reference type", at));
    return *t;
  }

  std::expected<TableType, FrontError> table_type(Reader& r) {
    TableType t;
    WASM_TRY(rt, ref_type(r));
    WASM_TRY(l, limits(r, false));
    t.elem = *rt;
    t.limits = *l;
    return t;
  }

  std::expected<GlobalType, FrontError> global_type(Reader& r) {
    GlobalType g;
    WASM_TRY(t, read_val_type(r, f_));
    const std::size_t at = r.offset();
    WASM_TRY(mut, r.u8());
    if (*mut > 1) return std::unexpected(r.error_at("malformed mutability", at));
    g.type = *t;
    g.mutable_ = *mut == 1;
    return g;
  }

  std::expected<TagType, FrontError> tag_type(Reader& r) {
    const std::size_t at = r.offset();
    // Either form of exception handling enables tags. The check comes before any read, so a
    // disabled feature is reported even if the tag's own bytes are damaged.
    if (!f_.exceptions && !f_.legacy_exceptions) return std::unexpected(unsupported("tags need exception handling", at));
    TagType t;
    WASM_TRY(attr, r.u8());
    WASM_TRY(idx, r.u32());
    t.attribute = *attr;
    t.type_index = *idx;
    return t;
  }

  std::expected<void, FrontError> imports(Reader& r) {
    WASM_TRY(n, r.count(1));
    m_.imports.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
      Import imp;
      WASM_TRY(mod, r.name());
      WASM_TRY(name, r.name());
      imp.module = std::string(*mod);
      imp.name = std::string(*name);
      const std::size_t at = r.offset();
      WASM_TRY(kind, r.u8());
      // Each case fills the Import, appends the entity to the index space it shares with defined
      // ones, and raises the matching import counter. The three must stay in step: the counter
      // marks where the defined entities begin.
      switch (*kind) {
        case 0: {
          WASM_TRY(idx, r.u32());
          imp.kind = ExternKind::Func;
          imp.type_index = *idx;
          m_.funcs.push_back(*idx);
          ++m_.num_imported_funcs;
          break;
        }
        case 1: {
          WASM_TRY(t, table_type(r));
          imp.kind = ExternKind::Table;
          imp.table = *t;
          m_.tables.push_back(Table{*t, std::nullopt});
          ++m_.num_imported_tables;
          break;
        }
        case 2: {
          WASM_TRY(l, limits(r, true));
          imp.kind = ExternKind::Memory;
          imp.memory = MemoryType{*l};
          m_.memories.push_back(imp.memory);
          ++m_.num_imported_memories;
          break;
        }
        case 3: {
          WASM_TRY(g, global_type(r));
          imp.kind = ExternKind::Global;
          imp.global = *g;
          // The empty expression is a placeholder, as an imported global has no initializer here.
          m_.globals.push_back(Global{*g, ConstExpr{}});
          ++m_.num_imported_globals;
          break;
        }
        case 4: {
          WASM_TRY(t, tag_type(r));
          imp.kind = ExternKind::Tag;
          imp.tag = *t;
          imp.type_index = t->type_index;
          m_.tags.push_back(*t);
          ++m_.num_imported_tags;
          break;
        }
        default: return std::unexpected(r.error_at("malformed import kind", at));
      }
      m_.imports.push_back(std::move(imp));
    }
    return {};
  }

  std::expected<void, FrontError> functions(Reader& r) {
    WASM_TRY(n, r.count(1));
    if (*n > kMaxFunctions) return std::unexpected(malformed("too many functions", r.offset()));
    // Imported functions are already in the vector, so their number is added to the capacity.
    m_.funcs.reserve(m_.funcs.size() + *n);
    for (std::uint32_t i = 0; i < *n; ++i) {
      WASM_TRY(idx, r.u32());
      m_.funcs.push_back(*idx);
    }
    return {};
  }

  std::expected<void, FrontError> tables(Reader& r) {
    WASM_TRY(n, r.count(1));
    for (std::uint32_t i = 0; i < *n; ++i) {
      Table t;
      // A table with an initializer starts with 0x40 0x00, and 0x40 is no reference type, so one
      // byte of lookahead tells the two forms apart. The plain form leaves init unset.
      if (r.peek() == 0x40) {
        const std::size_t at = r.offset();
        (void)r.u8();
        WASM_TRY(zero, r.u8());
        if (*zero != 0x00) return std::unexpected(r.error_at("malformed table", at));
        WASM_TRY(tt, table_type(r));
        t.type = *tt;
        WASM_TRY(e, const_expr(r));
        t.init = *e;
      } else {
        WASM_TRY(tt, table_type(r));
        t.type = *tt;
      }
      m_.tables.push_back(t);
    }
    return {};
  }

  std::expected<void, FrontError> memories(Reader& r) {
    WASM_TRY(n, r.count(1));
    for (std::uint32_t i = 0; i < *n; ++i) {
      WASM_TRY(l, limits(r, true));
      m_.memories.push_back(MemoryType{*l});
    }
    return {};
  }

  std::expected<void, FrontError> tags(Reader& r) {
    WASM_TRY(n, r.count(1));
    for (std::uint32_t i = 0; i < *n; ++i) {
      WASM_TRY(t, tag_type(r));
      m_.tags.push_back(*t);
    }
    return {};
  }

  // A constant expression: instructions up to the `end` that closes it.
  std::expected<ConstExpr, FrontError> const_expr(Reader& r) {
    const auto start = off(r);
    InstrReader ir(r, f_);
    Instr in;
    int depth = 0;
    for (;;) {
      WASM_TRY_VOID(ir.next(in));
      switch (in.op) {
        case Op::Block:
        case Op::Loop:
        case Op::If:
        case Op::Try:
        case Op::TryTable: ++depth; break;
        case Op::End:
          // Nested blocks raise depth, so their `end` lowers it again and the one met at 0 closes
          // the expression. For block, end, end the depth goes 1, 0, and the second `end` returns.
          if (depth-- == 0) {
            // Hands the position reached back to the caller, who reads on right behind the
            // expression. It must come before the length is computed: i32.const 5 and its `end`
            // take 3 bytes, and the range includes the `end`.
            r = ir.reader();
            return ConstExpr{Range{start, off(r) - start}};
          }
          break;
        default: break;
      }
    }
  }

  std::expected<void, FrontError> globals(Reader& r) {
    WASM_TRY(n, r.count(1));
    for (std::uint32_t i = 0; i < *n; ++i) {
      WASM_TRY(g, global_type(r));
      WASM_TRY(e, const_expr(r));
      m_.globals.push_back(Global{*g, *e});
    }
    return {};
  }

  std::expected<void, FrontError> exports(Reader& r) {
    WASM_TRY(n, r.count(1));
    m_.exports.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
      Export e;
      WASM_TRY(name, r.name());
      const std::size_t at = r.offset();
      WASM_TRY(kind, r.u8());
      // The cast below relies on ExternKind having the same numbers as the file, 0 to 4 in the
      // order used by imports(). A new kind needs both places changed.
      if (*kind > 4) return std::unexpected(r.error_at("malformed export kind", at));
      WASM_TRY(idx, r.u32());
      e.name = std::string(*name);
      e.kind = static_cast<ExternKind>(*kind);
      e.index = *idx;
      m_.exports.push_back(std::move(e));
    }
    return {};
  }

  std::expected<void, FrontError> elements(Reader& r) {
    WASM_TRY(n, r.count(1));
    m_.elements.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
      ElemSegment seg;
      const std::size_t at = r.offset();
      WASM_TRY(flags, r.u32());
      if (*flags > 7) return std::unexpected(r.error_at("malformed elements segment kind", at));
      // Bit 0 clear means active. Bit 1 then says a table index is given; with bit 0 set it tells
      // declarative from passive. Bit 2 selects expressions over function indices. Flags 5 is thus
      // passive with a reference type and expressions, flags 3 declarative with an element kind
      // and indices.
      const bool passive_or_declarative = (*flags & 0x01) != 0;
      const bool explicit_table = (*flags & 0x02) != 0;
      seg.uses_exprs = (*flags & 0x04) != 0;
      if (!passive_or_declarative) {
        seg.mode = SegmentMode::Active;
        if (explicit_table) {
          WASM_TRY(t, r.u32());
          seg.table = *t;
        }
        // The order of reads follows the file: table index, offset, then the element type or kind,
        // then the items.
        WASM_TRY(e, const_expr(r));
        seg.offset = *e;
      } else {
        seg.mode = explicit_table ? SegmentMode::Declarative : SegmentMode::Passive;
      }
      // Flags 0 and 4 imply funcref; the others give an element kind or a reference type.
      if (passive_or_declarative || explicit_table) {
        if (seg.uses_exprs) {
          WASM_TRY(t, ref_type(r));
          seg.type = *t;
        } else {
          const std::size_t kat = r.offset();
          WASM_TRY(kind, r.u8());
          // Zero, meaning functions, is the one kind accepted, so nothing needs storing; the type
          // is set below.
          if (*kind != 0x00) return std::unexpected(r.error_at("malformed element kind", kat));
        }
      }
      WASM_TRY(count, r.count(1));
      if (seg.uses_exprs) {
        seg.exprs.reserve(*count);
        for (std::uint32_t j = 0; j < *count; ++j) {
          WASM_TRY(e, const_expr(r));
          seg.exprs.push_back(*e);
        }
      } else {
        // Function indices are never null: the segment's type is (ref func).
        seg.type = ValType::ref(AbsHeapType::Func, false);
        seg.func_indices.reserve(*count);
        for (std::uint32_t j = 0; j < *count; ++j) {
          WASM_TRY(idx, r.u32());
          seg.func_indices.push_back(*idx);
        }
      }
      m_.elements.push_back(std::move(seg));
    }
    return {};
  }

  std::expected<void, FrontError> codes(Reader& r) {
    WASM_TRY(n, r.count(1));
    m_.codes.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
      Code c;
      WASM_TRY(size, r.u32());
      // Checked ahead of sub() so that an oversized body gets this message.
      if (*size > r.remaining()) return std::unexpected(r.error("length out of bounds"));
      WASM_TRY(body, r.sub(*size));
      // Covers the local declarations and the instructions, without the size field. The expr range
      // further down is the part behind the locals.
      c.body = Range{off(*body), *size};
      WASM_TRY(runs, body->count(1));
      // Kept in 64 bits so that adding 32-bit counts cannot wrap round below the limit; the check
      // after each run stops the sum early.
      std::uint64_t total = 0;
      c.locals.reserve(*runs);
      for (std::uint32_t j = 0; j < *runs; ++j) {
        WASM_TRY(cnt, body->u32());
        total += *cnt;
        if (total > kMaxLocals) return std::unexpected(body->error("too many locals"));
        WASM_TRY(t, read_val_type(*body, f_));
        // Empty runs are dropped, though their type must still be read and valid. Runs of 2 i32, 0
        // f32 and 1 i64 leave two entries and num_locals 3.
        if (*cnt > 0) c.locals.push_back(LocalRun{*cnt, *t});
      }
      c.num_locals = static_cast<std::uint32_t>(total);
      // Whatever is left of the body is taken as instructions, undecoded.
      c.expr = Range{off(*body), static_cast<std::uint32_t>(body->remaining())};
      m_.codes.push_back(std::move(c));
    }
    return {};
  }

  std::expected<void, FrontError> datas(Reader& r) {
    WASM_TRY(n, r.count(1));
    m_.data.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
      DataSegment d;
      const std::size_t at = r.offset();
      WASM_TRY(flags, r.u32());
      if (*flags > 2) return std::unexpected(r.error_at("malformed data segment kind", at));
      // Flags 1 is passive, with no memory or offset. Flags 0 and 2 are active, and 2 names its
      // memory where 0 keeps the default.
      if (*flags == 1) {
        d.mode = SegmentMode::Passive;
      } else {
        if (*flags == 2) {
          WASM_TRY(mem, r.u32());
          d.memory = *mem;
        }
        WASM_TRY(e, const_expr(r));
        d.offset = *e;
      }
      WASM_TRY(bytes, r.byte_vec());
      // The reader now stands behind the bytes, so their size is taken off to get the start: at
      // offset 120 after 20 bytes, the range begins at 100.
      d.bytes = Range{static_cast<std::uint32_t>(r.offset() - bytes->size()),
                      static_cast<std::uint32_t>(bytes->size())};
      m_.data.push_back(d);
    }
    return {};
  }

  Module& m_;
  Features f_;
};

}  // namespace

std::expected<Module, FrontError> decode(std::vector<std::uint8_t>&& bytes, const Features& features) {
  // Positions in the Module are 32-bit, so a larger input could not be addressed.
  if (bytes.size() > 0xffffffffu) return std::unexpected(malformed("module too large", 0));
  Module m;
  // The bytes must be in place before decoding starts, as the sections are read from m.bytes.
  // Ranges hold offsets and not pointers, so they stay valid when the Module is moved to the
  // caller.
  m.bytes = std::move(bytes);
  Decoder d(m, features);
  WASM_TRY_VOID(d.run());
  return m;
}

std::expected<Module, FrontError> decode(Bytes bytes, const Features& features) {
  // Copies the input because the Module owns its bytes; the temporary vector selects the overload
  // above, and the caller's buffer is not needed afterwards.
  return decode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), features);
}

}  // namespace wasm
