// Decoding of the module parts execution needs. Validation has already happened in the front;
// this pass only has to stay memory-safe on damaged input (an artefact gone bad) and say so.
#include <string>

#include "cursor.h"
#include "module.h"

namespace wasm::exec {

namespace {

ExecError damaged(const std::string& what) {
  return ExecError(ExecErrorCode::Unsupported, "cannot decode module for execution: " + what);
}

bool read_heap_kind(Cursor& c, Value::Kind& out) {
  std::int64_t ht = c.sleb(33);
  if (ht >= 0) {
    out = Value::Kind::FuncRef;  // a concrete type index: function references only for now
    return true;
  }
  switch (ht & 0x7f) {
    case 0x70: case 0x73: out = Value::Kind::FuncRef; return true;  // func, nofunc
    case 0x6f: case 0x72: out = Value::Kind::ExternRef; return true;  // extern, noextern
    case 0x69: case 0x74: out = Value::Kind::ExnRef; return true;    // exn, noexn
    default: return false;
  }
}

}  // namespace

bool read_value_kind(Cursor& c, Value::Kind& out) {
  std::uint8_t b = c.u8();
  switch (b) {
    case 0x7f: out = Value::Kind::I32; return true;
    case 0x7e: out = Value::Kind::I64; return true;
    case 0x7d: out = Value::Kind::F32; return true;
    case 0x7c: out = Value::Kind::F64; return true;
    case 0x7b: out = Value::Kind::V128; return true;
    case 0x70: out = Value::Kind::FuncRef; return true;
    case 0x6f: out = Value::Kind::ExternRef; return true;
    case 0x69: out = Value::Kind::ExnRef; return true;
    case 0x64: case 0x63: return read_heap_kind(c, out);
    default: return false;
  }
}

namespace {

bool read_limits(Cursor& c, std::uint64_t& min, std::optional<std::uint64_t>& max, bool& is64, bool& shared) {
  std::uint8_t flags = c.u8();
  is64 = (flags & 4) != 0;
  shared = (flags & 2) != 0;
  min = is64 ? c.uleb(64) : c.u32();
  if (flags & 1) max = is64 ? c.uleb(64) : c.u32();
  return !c.bad && flags <= 7;
}

bool read_table_type(Cursor& c, TableDef& t) {
  if (!read_value_kind(c, t.elem)) return false;
  bool shared = false;
  return read_limits(c, t.min, t.max, t.is64, shared);
}

// Skips one constant expression (through its `end`) and returns its span.
bool read_const_expr(Cursor& c, ConstExpr& out) {
  const std::uint8_t* start = c.p;
  for (;;) {
    std::uint8_t op = c.u8();
    if (c.bad) return false;
    switch (op) {
      case 0x0b: out.bytes = {start, static_cast<std::size_t>(c.p - start)}; return true;
      case 0x41: c.s32(); break;
      case 0x42: c.s64(); break;
      case 0x43: c.fixed32(); break;
      case 0x44: c.fixed64(); break;
      case 0x23: case 0xd2: c.u32(); break;
      case 0xd0: c.sleb(33); break;
      case 0x6a: case 0x6b: case 0x6c: case 0x7c: case 0x7d: case 0x7e: break;
      case 0xfd: {
        std::uint32_t sub = c.u32();
        if (sub != 12) return false;
        c.bytes(16);
        break;
      }
      default: return false;
    }
  }
}

bool read_name_section(Cursor c, CompiledModule& m) {
  while (!c.at_end() && !c.bad) {
    std::uint8_t id = c.u8();
    auto payload = c.bytes(c.u32());
    Cursor s(payload);
    if (id == 0) {
      m.module_name = std::string(s.name());
    } else if (id == 1) {
      std::uint32_t n = s.u32();
      for (std::uint32_t i = 0; i < n && !s.bad; ++i) {
        std::uint32_t idx = s.u32();
        m.func_names[idx] = std::string(s.name());
      }
    }
  }
  return true;
}

}  // namespace

std::expected<std::shared_ptr<CompiledModule>, ExecError> decode_module(std::span<const std::uint8_t> input) {
  auto m = std::make_shared<CompiledModule>();
  m->bytes.assign(input.begin(), input.end());
  Cursor c(m->bytes);
  if (c.fixed32() != 0x6d736100u || c.fixed32() != 1u) return std::unexpected(damaged("not a core module"));
  std::vector<std::uint32_t> defined_func_types;
  while (!c.at_end()) {
    std::uint8_t id = c.u8();
    std::uint32_t size = c.u32();
    auto payload = c.bytes(size);
    if (c.bad) return std::unexpected(damaged("section out of bounds"));
    Cursor s(payload);
    switch (id) {
      case 0: {
        std::string_view name = s.name();
        if (name == "name" && !s.bad) read_name_section(Cursor(s.p, s.end), *m);
        break;
      }
      case 1: {  // types
        std::uint32_t n = s.u32();
        for (std::uint32_t i = 0; i < n && !s.bad; ++i) {
          std::uint8_t form = s.u8();
          if (form == 0x4e || form == 0x50 || form == 0x4f) return std::unexpected(damaged("GC types are not executed yet"));
          if (form != 0x60) return std::unexpected(damaged("unknown type form"));
          std::vector<Value::Kind> params, results;
          std::uint32_t np = s.u32();
          for (std::uint32_t j = 0; j < np && !s.bad; ++j) {
            Value::Kind k;
            if (!read_value_kind(s, k)) return std::unexpected(damaged("unknown value type"));
            params.push_back(k);
          }
          std::uint32_t nr = s.u32();
          for (std::uint32_t j = 0; j < nr && !s.bad; ++j) {
            Value::Kind k;
            if (!read_value_kind(s, k)) return std::unexpected(damaged("unknown value type"));
            results.push_back(k);
          }
          m->types.push_back(intern_sig(params, results));
        }
        break;
      }
      case 2: {  // imports
        std::uint32_t n = s.u32();
        for (std::uint32_t i = 0; i < n && !s.bad; ++i) {
          ImportDef imp;
          imp.module = std::string(s.name());
          imp.name = std::string(s.name());
          imp.kind = s.u8();
          switch (imp.kind) {
            case 0:
              imp.index = m->imported_funcs++;
              m->func_types.push_back(s.u32());
              break;
            case 1: {
              TableDef t;
              if (!read_table_type(s, t)) return std::unexpected(damaged("bad table import"));
              imp.index = m->imported_tables++;
              m->tables.push_back(t);
              break;
            }
            case 2: {
              MemoryDef md;
              if (!read_limits(s, md.min, md.max, md.is64, md.shared)) return std::unexpected(damaged("bad memory import"));
              imp.index = m->imported_memories++;
              m->memories.push_back(md);
              break;
            }
            case 3: {
              GlobalDef g;
              if (!read_value_kind(s, g.kind)) return std::unexpected(damaged("bad global import"));
              g.mutable_ = s.u8() != 0;
              imp.index = m->imported_globals++;
              m->globals.push_back(g);
              break;
            }
            case 4:
              s.u8();
              imp.index = m->imported_tags++;
              m->tags.push_back(s.u32());
              break;
            default: return std::unexpected(damaged("unknown import kind"));
          }
          m->imports.push_back(std::move(imp));
        }
        break;
      }
      case 3: {
        std::uint32_t n = s.u32();
        for (std::uint32_t i = 0; i < n && !s.bad; ++i) m->func_types.push_back(s.u32());
        break;
      }
      case 4: {
        std::uint32_t n = s.u32();
        for (std::uint32_t i = 0; i < n && !s.bad; ++i) {
          TableDef t;
          if (s.peek() == 0x40) {
            s.u8();
            s.u8();
            if (!read_table_type(s, t)) return std::unexpected(damaged("bad table"));
            ConstExpr e;
            if (!read_const_expr(s, e)) return std::unexpected(damaged("bad table initialiser"));
            t.init = e;
          } else if (!read_table_type(s, t)) {
            return std::unexpected(damaged("bad table"));
          }
          m->tables.push_back(t);
        }
        break;
      }
      case 5: {
        std::uint32_t n = s.u32();
        for (std::uint32_t i = 0; i < n && !s.bad; ++i) {
          MemoryDef md;
          if (!read_limits(s, md.min, md.max, md.is64, md.shared)) return std::unexpected(damaged("bad memory"));
          m->memories.push_back(md);
        }
        break;
      }
      case 6: {
        std::uint32_t n = s.u32();
        for (std::uint32_t i = 0; i < n && !s.bad; ++i) {
          GlobalDef g;
          if (!read_value_kind(s, g.kind)) return std::unexpected(damaged("bad global"));
          g.mutable_ = s.u8() != 0;
          if (!read_const_expr(s, g.init)) return std::unexpected(damaged("bad global initialiser"));
          m->globals.push_back(g);
        }
        break;
      }
      case 7: {
        std::uint32_t n = s.u32();
        for (std::uint32_t i = 0; i < n && !s.bad; ++i) {
          ExportDef e;
          e.name = std::string(s.name());
          e.kind = s.u8();
          e.index = s.u32();
          m->exports.push_back(std::move(e));
        }
        break;
      }
      case 8: m->start = s.u32(); break;
      case 9: {
        std::uint32_t n = s.u32();
        for (std::uint32_t i = 0; i < n && !s.bad; ++i) {
          ElemSegment e;
          std::uint32_t flags = s.u32();
          if (flags > 7) return std::unexpected(damaged("bad element segment"));
          if ((flags & 1) == 0) {
            e.mode = SegmentMode::Active;
            if (flags & 2) e.table = s.u32();
            if (!read_const_expr(s, e.offset)) return std::unexpected(damaged("bad element offset"));
          } else {
            e.mode = (flags & 2) ? SegmentMode::Declarative : SegmentMode::Passive;
          }
          const bool exprs = (flags & 4) != 0;
          if (flags & 3) {
            if (exprs) {
              if (!read_value_kind(s, e.kind)) return std::unexpected(damaged("bad element type"));
            } else {
              s.u8();  // elemkind 0x00: funcref
            }
          }
          std::uint32_t count = s.u32();
          if (count > s.remaining()) return std::unexpected(damaged("element count out of bounds"));
          for (std::uint32_t j = 0; j < count && !s.bad; ++j) {
            ConstExpr item;
            if (exprs) {
              if (!read_const_expr(s, item)) return std::unexpected(damaged("bad element expression"));
            } else {
              // A bare function index: keep the LEB bytes; evaluation reads them as ref.func.
              const std::uint8_t* b = s.p;
              s.u32();
              item.bytes = {b, static_cast<std::size_t>(s.p - b)};
            }
            e.items.push_back(item);
          }
          if (!exprs) e.kind = Value::Kind::FuncRef;
          e.indices = !exprs;
          m->elems.push_back(std::move(e));
        }
        break;
      }
      case 10: {
        std::uint32_t n = s.u32();
        for (std::uint32_t i = 0; i < n && !s.bad; ++i) m->bodies.push_back(s.bytes(s.u32()));
        break;
      }
      case 11: {
        std::uint32_t n = s.u32();
        for (std::uint32_t i = 0; i < n && !s.bad; ++i) {
          DataSegment d;
          std::uint32_t flags = s.u32();
          if (flags == 1) {
            d.mode = SegmentMode::Passive;
          } else if (flags == 0 || flags == 2) {
            d.mode = SegmentMode::Active;
            if (flags == 2) d.memory = s.u32();
            if (!read_const_expr(s, d.offset)) return std::unexpected(damaged("bad data offset"));
          } else {
            return std::unexpected(damaged("bad data segment"));
          }
          d.bytes = s.bytes(s.u32());
          m->datas.push_back(d);
        }
        break;
      }
      case 12: s.u32(); break;
      case 13: {
        std::uint32_t n = s.u32();
        for (std::uint32_t i = 0; i < n && !s.bad; ++i) {
          s.u8();
          m->tags.push_back(s.u32());
        }
        break;
      }
      default: return std::unexpected(damaged("unknown section"));
    }
    if (s.bad) return std::unexpected(damaged("section " + std::to_string(id) + " is truncated"));
  }
  if (m->bodies.size() + m->imported_funcs != m->func_types.size()) {
    return std::unexpected(damaged("function and code sections disagree"));
  }
  for (auto t : m->func_types) {
    if (t >= m->types.size()) return std::unexpected(damaged("function type index out of range"));
  }
  for (auto t : m->tags) {
    if (t >= m->types.size()) return std::unexpected(damaged("tag type index out of range"));
  }
  return m;
}

}  // namespace wasm::exec
