// The core-module printer. Everything is appended to one string; nothing is rebuilt.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "text/printer_internal.h"
#include "wasm/decoder.h"
#include "wasm/instr_reader.h"
#include "wasm/module.h"

namespace wasm::text {

namespace {

#define TRY(var, expr)                                                                  \
  auto var##_r = (expr);                                                                \
  if (!var##_r) return std::unexpected(var##_r.error());                                \
  auto var = std::move(*var##_r)

// Accepts printable ASCII except space, the double quote, comma, semicolon and brackets. A name
// with any other byte would not read back as one `$id` token, so such names are left out of the
// text.
bool is_idchar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"': case ',': case ';': case '[': case ']': case '(': case ')': case '{': case '}': return false;
    default: return true;
  }
}

// `$names` of one index space: valid and unique names only.
std::vector<std::string> id_table(const NameMap& map, std::size_t size) {
  // A slot without a usable name stays empty, and the reference helpers then fall back to the
  // number.
  std::vector<std::string> ids(size);
  // The views point into the names held by `map.entries`, which outlives this set.
  std::unordered_set<std::string_view> used;
  for (const auto& [index, name] : map.entries) {
    if (index >= size || name.empty()) continue;
    bool ok = true;
    for (unsigned char c : name) ok = ok && is_idchar(c);
    // The first holder of a name keeps it, since a second `$f` would make references ambiguous.
    // With entries (0, "f"), (1, "f") and (2, "a b"), only slot 0 gets an id: slot 1 repeats the
    // name and slot 2 contains a space.
    if (!ok || used.contains(name)) continue;
    used.insert(name);
    ids[index] = "$" + name;
  }
  return ids;
}

// Walks a decoded module once and appends its text to the caller's string. The module, the options
// and the string are held by reference, so they must outlive the printer. `print()` fills the
// function ids before anything refers to a function; the section methods write their own
// parentheses and use the small helpers for types, references and immediates. Methods that read
// instruction bytes can fail, and the error then goes straight up, leaving the text written so far
// in the string.
class ModulePrinter {
 public:
  ModulePrinter(const Module& m, const PrintOptions& opts, std::string& out, int base, std::string_view keyword)
      : m_(m), opts_(opts), out_(out), base_(base), keyword_(keyword) {}

  std::expected<void, FrontError> print() {
    // Both branches leave exactly one slot per function, imported ones included. `imports()` and
    // `function()` index this table without a bounds check and rely on that.
    if (opts_.use_names) func_ids_ = id_table(m_.names.functions, m_.funcs.size());
    else func_ids_.assign(m_.funcs.size(), {});
    line(0);
    out_ += '(';
    out_ += keyword_;
    // The module name has to pass the same character test as other ids. If it fails, the module is
    // printed without a name.
    if (opts_.use_names && m_.names.module && !m_.names.module->empty()) {
      bool ok = true;
      for (unsigned char c : *m_.names.module) ok = ok && is_idchar(c);
      if (ok) out_ += " $" + *m_.names.module;
    }
    types();
    if (auto r = imports(); !r) return r;
    // Imports take the lowest numbers of each index space, so the defined items that follow start
    // at the imported count. With 2 imported functions, the first defined one is function 2.
    for (std::uint32_t f = m_.num_imported_funcs; f < m_.funcs.size(); ++f) {
      if (auto r = function(f); !r) return r;
    }
    for (std::uint32_t i = m_.num_imported_tables; i < m_.tables.size(); ++i) {
      line(1);
      // The number is written as a block comment, `(;3;)`. It helps a person find the item, but a
      // reader of the text numbers items by their order, so the order of printing must stay that
      // of the index space.
      fmt::format_to(std::back_inserter(out_), "(table (;{};) ", i);
      table_type(m_.tables[i].type);
      if (m_.tables[i].init) {
        out_ += ' ';
        if (auto r = const_expr(*m_.tables[i].init); !r) return r;
      }
      out_ += ')';
    }
    for (std::uint32_t i = m_.num_imported_memories; i < m_.memories.size(); ++i) {
      line(1);
      fmt::format_to(std::back_inserter(out_), "(memory (;{};) ", i);
      limits(m_.memories[i].limits);
      out_ += ')';
    }
    for (std::uint32_t i = m_.num_imported_tags; i < m_.tags.size(); ++i) {
      line(1);
      fmt::format_to(std::back_inserter(out_), "(tag (;{};) (type {}))", i, m_.tags[i].type_index);
    }
    for (std::uint32_t i = m_.num_imported_globals; i < m_.globals.size(); ++i) {
      line(1);
      fmt::format_to(std::back_inserter(out_), "(global (;{};) ", i);
      global_type(m_.globals[i].type);
      out_ += ' ';
      if (auto r = const_expr(m_.globals[i].init); !r) return r;
      out_ += ')';
    }
    for (const auto& e : m_.exports) {
      line(1);
      out_ += "(export ";
      quoted(e.name);
      fmt::format_to(std::back_inserter(out_), " ({} ", extern_kind_name(e.kind));
      // Ids are kept for functions and locals only; the other kinds are exported by number.
      if (e.kind == ExternKind::Func) func_ref(e.index);
      else fmt::format_to(std::back_inserter(out_), "{}", e.index);
      out_ += "))";
    }
    if (m_.start) {
      line(1);
      out_ += "(start ";
      func_ref(*m_.start);
      out_ += ')';
    }
    for (std::size_t i = 0; i < m_.elements.size(); ++i) {
      if (auto r = element(i); !r) return r;
    }
    for (std::size_t i = 0; i < m_.data.size(); ++i) {
      if (auto r = data(i); !r) return r;
    }
    // A custom section leaves only a line comment with its name and size; its bytes are not
    // reproduced.
    for (const auto& c : m_.customs) {
      line(1);
      out_ += ";; custom section ";
      quoted(c.name);
      fmt::format_to(std::back_inserter(out_), ", {} bytes", c.data.size);
    }
    // A line comment would swallow the closing parenthesis.
    if (!m_.customs.empty()) line(0);
    out_ += ")";
    return {};
  }

 private:
  // Starts a new line before the text rather than ending one after it, so the very first line gets
  // no leading newline. The indentation is (base + level) * indent: base 1, level 2 and indent 2
  // give 6 spaces.
  void line(int level) {
    if (!out_.empty()) out_ += '\n';
    out_.append(static_cast<std::size_t>((base_ + level) * opts_.indent), ' ');
  }

  // Writes a string literal. Control bytes and 0x7f become two hex digits, so a line feed is
  // `\0a`. Bytes from 0x80 up are copied as they are, which keeps UTF-8 names legible, unless
  // `escape_high` is set: then 0xff becomes `\ff`.
  void quoted(std::string_view s, bool escape_high = false) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += static_cast<char>(c);
      } else if (c >= 0x20 && c < 0x7f) {
        out_ += static_cast<char>(c);
      } else if (c >= 0x80 && !escape_high) {
        out_ += static_cast<char>(c);
      } else {
        out_ += '\\';
        out_ += kHex[c >> 4];
        out_ += kHex[c & 15];
      }
    }
    out_ += '"';
  }

  // An index beyond the table is printed as a number instead of being looked up, so a module with
  // a wrong reference can still be shown.
  void func_ref(std::uint32_t f) {
    if (f < func_ids_.size() && !func_ids_[f].empty()) out_ += func_ids_[f];
    else fmt::format_to(std::back_inserter(out_), "{}", f);
  }

  void val(ValType t) { out_ += to_string(t); }

  // The order is fixed by the text format: address type, minimum, maximum, `shared`. A 64-bit
  // memory with minimum 1 and maximum 2 gives `i64 1 2`; without a maximum the second number is
  // left out.
  void limits(const Limits& l) {
    if (l.is64) out_ += "i64 ";
    fmt::format_to(std::back_inserter(out_), "{}", l.min);
    if (l.max) fmt::format_to(std::back_inserter(out_), " {}", *l.max);
    if (l.shared) out_ += " shared";
  }
  void table_type(const TableType& t) {
    limits(t.limits);
    out_ += ' ';
    val(t.elem);
  }
  void global_type(const GlobalType& g) {
    if (g.mutable_) out_ += "(mut ";
    val(g.type);
    if (g.mutable_) out_ += ')';
  }

  void field(const FieldType& f) {
    if (f.mutable_) out_ += "(mut ";
    val(f.type);
    if (f.mutable_) out_ += ')';
  }

  void func_sig(const FuncType& f) {
    if (!f.params.empty()) {
      out_ += " (param";
      for (auto t : f.params) out_ += ' ', val(t);
      out_ += ')';
    }
    if (!f.results.empty()) {
      out_ += " (result";
      for (auto t : f.results) out_ += ' ', val(t);
      out_ += ')';
    }
  }

  // An array keeps its element type as the first entry of `fields`; the check avoids reading an
  // empty list.
  void composite(const CompositeType& c) {
    switch (c.kind) {
      case CompositeKind::Func:
        out_ += "(func";
        func_sig(c.func);
        out_ += ')';
        break;
      case CompositeKind::Struct:
        out_ += "(struct";
        for (const auto& f : c.fields) {
          out_ += " (field ";
          field(f);
          out_ += ')';
        }
        out_ += ')';
        break;
      case CompositeKind::Array:
        out_ += "(array ";
        if (!c.fields.empty()) field(c.fields[0]);
        out_ += ')';
        break;
    }
  }

  void sub_type(std::uint32_t i, int level) {
    const SubType& s = m_.types[i];
    line(level);
    fmt::format_to(std::back_inserter(out_), "(type (;{};) ", i);
    // A final type without supertypes has a short form with no `(sub ...)` around it. Everything
    // else needs the wrapper to keep its meaning: a type 4 that is open and extends type 3 gives
    // `(type (;4;) (sub 3 (struct ...)))`.
    const bool plain = s.final && s.supertypes.empty();
    if (!plain) {
      out_ += "(sub";
      if (s.final) out_ += " final";
      for (auto st : s.supertypes) fmt::format_to(std::back_inserter(out_), " {}", st);
      out_ += ' ';
    }
    composite(s.composite);
    if (!plain) out_ += ')';
    out_ += ')';
  }

  // A group of one is written without `(rec ...)`, which means the same in the text format. Any
  // other count keeps the wrapper, with its members one level deeper.
  void types() {
    for (const auto& g : m_.rec_groups) {
      if (g.count == 1) {
        sub_type(g.first, 1);
        continue;
      }
      line(1);
      out_ += "(rec";
      for (std::uint32_t i = g.first; i < g.first + g.count; ++i) sub_type(i, 2);
      out_ += ')';
    }
  }

  void type_use(std::uint32_t type_index) {
    fmt::format_to(std::back_inserter(out_), "(type {})", type_index);
    // The signature is spelled out after the index for the reader's benefit. An index that does
    // not name a function type has no signature to fetch, so it is printed alone.
    if (m_.is_func_type(type_index)) func_sig(m_.type_func(type_index));
  }

  std::expected<void, FrontError> imports() {
    // One counter per index space, because imports of all kinds are interleaved in a single list.
    // `nf` also selects the function's id.
    std::uint32_t nf = 0, nt = 0, nm = 0, ng = 0, ntag = 0;
    for (const auto& im : m_.imports) {
      line(1);
      out_ += "(import ";
      quoted(im.module);
      out_ += ' ';
      quoted(im.name);
      out_ += ' ';
      // Each case leaves its inner form open; the `))` after the switch closes that form and the
      // import together.
      switch (im.kind) {
        case ExternKind::Func:
          out_ += "(func ";
          if (!func_ids_[nf].empty()) out_ += func_ids_[nf] + " ";
          fmt::format_to(std::back_inserter(out_), "(;{};) ", nf);
          type_use(im.type_index);
          ++nf;
          break;
        case ExternKind::Table:
          fmt::format_to(std::back_inserter(out_), "(table (;{};) ", nt++);
          table_type(im.table);
          break;
        case ExternKind::Memory:
          fmt::format_to(std::back_inserter(out_), "(memory (;{};) ", nm++);
          limits(im.memory.limits);
          break;
        case ExternKind::Global:
          fmt::format_to(std::back_inserter(out_), "(global (;{};) ", ng++);
          global_type(im.global);
          break;
        case ExternKind::Tag:
          fmt::format_to(std::back_inserter(out_), "(tag (;{};) (type {})", ntag++, im.tag.type_index);
          break;
      }
      out_ += "))";
    }
    return {};
  }

  // Outside a function body `local_ids_` is empty, so an index there is printed as a number.
  void local_ref(std::uint32_t i) {
    if (i < local_ids_.size() && !local_ids_[i].empty()) out_ += local_ids_[i];
    else fmt::format_to(std::back_inserter(out_), "{}", i);
  }

  // Prints one defined function; `f` counts from the start of the index space, imports included.
  // The body is written flat, one instruction per line, with the indentation following the block
  // structure.
  std::expected<void, FrontError> function(std::uint32_t f) {
    const Code& code = m_.code(f);
    const std::uint32_t type_index = m_.funcs[f];
    // Null when the type index is not that of a function type. The function is then printed
    // without parameters or results, and its locals are numbered from 0.
    const FuncType* sig = m_.is_func_type(type_index) ? &m_.type_func(type_index) : nullptr;
    const std::size_t nparams = sig ? sig->params.size() : 0;
    // Drops the names of the previous function, which would otherwise show up here when this one
    // has no entry in the name map.
    local_ids_.clear();
    if (opts_.use_names) {
      for (const auto& [fi, map] : m_.names.locals) {
        if (fi == f) {
          // Parameters and locals share one index space, parameters first, so one table covers
          // both. With 2 parameters, slot 2 is the first declared local.
          local_ids_ = id_table(map, nparams + code.num_locals);
          break;
        }
      }
    }
    line(1);
    out_ += "(func ";
    if (!func_ids_[f].empty()) out_ += func_ids_[f] + " ";
    fmt::format_to(std::back_inserter(out_), "(;{};) (type {})", f, type_index);
    // Parameters are written one by one when named, grouped otherwise.
    auto run = [&](std::string_view kw, std::uint32_t first, std::span<const ValType> ts, int lvl) {
      // `open` is true while a group of unnamed entries still lacks its closing parenthesis. A
      // named entry closes such a group and stands alone: i32, i64 named `$x`, f32, f32 gives
      // `(param i32) (param $x i64) (param f32 f32)`.
      bool open = false;
      for (std::size_t k = 0; k < ts.size(); ++k) {
        const std::uint32_t idx = first + static_cast<std::uint32_t>(k);
        const bool named = idx < local_ids_.size() && !local_ids_[idx].empty();
        if (named || !open) {
          if (open) out_ += ')';
          // A negative level keeps the groups on the current line, as for parameters; locals pass
          // 2 and start a new line for each group.
          if (lvl >= 0) line(lvl);
          else out_ += ' ';
          out_ += '(';
          out_ += kw;
          if (named) out_ += " " + local_ids_[idx];
          open = !named;
          out_ += ' ';
          val(ts[k]);
          if (named) out_ += ')';
        } else {
          out_ += ' ';
          val(ts[k]);
        }
      }
      if (open) out_ += ')';
    };
    if (sig) {
      run("param", 0, sig->params, -1);
      if (!sig->results.empty()) {
        out_ += " (result";
        for (auto t : sig->results) out_ += ' ', val(t);
        out_ += ')';
      }
    }
    std::vector<ValType> locals;
    locals.reserve(code.num_locals);
    // The binary stores locals as runs of a count and a type. They are expanded to one entry each,
    // because names belong to single indices and may split a run.
    for (const auto& lr : code.locals) locals.insert(locals.end(), lr.count, lr.type);
    if (!locals.empty()) run("local", static_cast<std::uint32_t>(nparams), locals, 2);
    InstrReader ir(Reader(m_.span(code.expr), code.expr.offset), all_features());
    // Level 2 is the function's outermost code, one step inside `(func`.
    int level = 2;
    Instr in;
    while (!ir.at_end()) {
      if (auto r = ir.next(in); !r) return std::unexpected(r.error());
      switch (in.op) {
        case Op::End:
          // An `end` goes back to the level of the instruction that opened the block. A `block`
          // printed at 2 raises the level to 3, and its `end` brings it back to 2. The function's
          // own end takes it to 1 and prints nothing, since the closing parenthesis plays that
          // part.
          if (--level < 2) continue;  // the function's own end
          line(level);
          break;
        case Op::Else:
        case Op::Catch:
        case Op::CatchAll:
          // These divide a block without closing it: they line up with the opener, and the code
          // after them stays at the inner level.
          line(level - 1);
          break;
        case Op::Delegate:
          // `delegate` ends its `try` with no `end` to follow, so the level drops here.
          line(--level);
          break;
        default:
          line(level);
      }
      if (auto r = instr(in); !r) return r;
      // The level rises only after the opener itself has been printed, so that it stays at the
      // outer level.
      switch (in.op) {
        case Op::Block: case Op::Loop: case Op::If: case Op::Try: case Op::TryTable: ++level; break;
        default: break;
      }
    }
    out_ += ')';
    local_ids_.clear();
    return {};
  }

  // Works from the bits so that the sign and payload of a NaN survive. An exponent of all ones
  // means infinity or NaN: 0x7fc00000 has fraction 0x400000 and prints `nan`, 0x7fa00000 prints
  // `nan:0x200000`, and 0xff800000 prints `-inf`.
  void f32(std::uint32_t bits) {
    const bool neg = (bits >> 31) != 0;
    const std::uint32_t exp = (bits >> 23) & 0xff, frac = bits & 0x7fffff;
    if (exp == 0xff) {
      if (neg) out_ += '-';
      if (frac == 0) out_ += "inf";
      else if (frac == 0x400000) out_ += "nan";
      else fmt::format_to(std::back_inserter(out_), "nan:0x{:x}", frac);
      return;
    }
    float v;
    std::memcpy(&v, &bits, 4);
    char buf[64];
    // Gives the shortest decimal that reads back as the same float. It writes the sign itself,
    // also for negative zero, and adds no terminating null, hence the append up to `res.ptr`.
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }
  // Same method as `f32`, with 11 exponent bits and 52 fraction bits; plain `nan` is the pattern
  // where only the top fraction bit is set.
  void f64(std::uint64_t bits) {
    const bool neg = (bits >> 63) != 0;
    const std::uint64_t exp = (bits >> 52) & 0x7ff, frac = bits & 0xfffffffffffffull;
    if (exp == 0x7ff) {
      if (neg) out_ += '-';
      if (frac == 0) out_ += "inf";
      else if (frac == 0x8000000000000ull) out_ += "nan";
      else fmt::format_to(std::back_inserter(out_), "nan:0x{:x}", frac);
      return;
    }
    double v;
    std::memcpy(&v, &bits, 8);
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }

  // A block type of neither kind is the empty one, and nothing is printed for it.
  void block_type(const BlockType& bt) {
    if (bt.kind == BlockType::Kind::Value) {
      out_ += " (result ";
      val(bt.value);
      out_ += ')';
    } else if (bt.kind == BlockType::Kind::Type) {
      out_ += ' ';
      type_use(bt.type_index);
    }
  }

  // Leaves out whatever equals the default: memory 0, offset 0 and the instruction's natural
  // alignment.
  void memarg(const Instr& in) {
    if (in.mem.memory != 0) fmt::format_to(std::back_inserter(out_), " {}", in.mem.memory);
    if (in.mem.offset != 0) fmt::format_to(std::back_inserter(out_), " offset={}", in.mem.offset);
    if (in.mem.align != op_info(in.op).align) {
      // The alignment is held as an exponent but written as a byte count, so 3 becomes `align=8`.
      // The cap at 63 keeps the shift within the width of the type.
      fmt::format_to(std::back_inserter(out_), " align={}", std::uint64_t{1} << std::min<std::uint32_t>(in.mem.align, 63));
    }
  }

  void num(std::uint64_t v) { fmt::format_to(std::back_inserter(out_), " {}", v); }

  // Writes one instruction and its immediates, without a line break or parentheses around it.
  // Those are up to the caller: `function()` puts it on its own line, `const_expr()` folds it.
  std::expected<void, FrontError> instr(const Instr& in) {
    const OpInfo& info = op_info(in.op);
    switch (in.op) {
      // The opcode itself tells whether null is accepted, whereas the text says so in the
      // reference type. Both variants therefore share one mnemonic and differ in the type that
      // follows.
      case Op::RefTest: case Op::RefTestNull: case Op::RefCast: case Op::RefCastNull:
        out_ += (in.op == Op::RefTest || in.op == Op::RefTestNull) ? "ref.test " : "ref.cast ";
        val(ValType::ref(in.heap, in.op == Op::RefTestNull || in.op == Op::RefCastNull));
        return {};
      default: break;
    }
    out_ += info.name;
    switch (info.imm) {
      case ImmKind::None: break;
      case ImmKind::Block: block_type(in.block); break;
      case ImmKind::Label: case ImmKind::Type: case ImmKind::Global: case ImmKind::Table:
      case ImmKind::Tag: case ImmKind::Data: case ImmKind::Elem:
        num(in.a);
        break;
      case ImmKind::Memory:
        if (in.a != 0) num(in.a);
        break;
      case ImmKind::Local:
        out_ += ' ';
        local_ref(in.a);
        break;
      case ImmKind::Func:
        out_ += ' ';
        func_ref(in.a);
        break;
      case ImmKind::BrTable: {
        // Labels are decoded one at a time while printing, so an error can turn up halfway through
        // the list. The default label is kept apart in `in.a` and comes last in the text.
        LabelIter it(in);
        while (!it.done()) {
          auto l = it.next();
          if (!l) return std::unexpected(l.error());
          num(*l);
        }
        num(in.a);
        break;
      }
      case ImmKind::CallIndirect:
        // The table comes before the type and is omitted when it is 0.
        if (in.b != 0) num(in.b);
        out_ += ' ';
        type_use(in.a);
        break;
      case ImmKind::MemArg: memarg(in); break;
      case ImmKind::MemLane:
        memarg(in);
        num(in.lane);
        break;
      case ImmKind::Lane: num(in.lane); break;
      case ImmKind::I32: fmt::format_to(std::back_inserter(out_), " {}", in.i32); break;
      case ImmKind::I64: fmt::format_to(std::back_inserter(out_), " {}", in.i64); break;
      case ImmKind::F32: out_ += ' '; f32(in.f32); break;
      case ImmKind::F64: out_ += ' '; f64(in.f64); break;
      case ImmKind::V128: {
        out_ += " i32x4";
        for (int k = 0; k < 4; ++k) {
          std::uint32_t w;
          // Copies four bytes per word in host order: on a little-endian machine the bytes 01 00
          // 00 00 print as 0x00000001.
          std::memcpy(&w, in.v128.data() + 4 * k, 4);
          fmt::format_to(std::back_inserter(out_), " 0x{:08x}", w);
        }
        break;
      }
      case ImmKind::Shuffle:
        // `num` takes a 64-bit integer, so each byte is printed as a number and not as a
        // character.
        for (auto b : in.v128) num(b);
        break;
      case ImmKind::SelectT:
        out_ += " (result ";
        val(in.type);
        out_ += ')';
        break;
      case ImmKind::HeapType:
        out_ += ' ';
        out_ += to_string(in.heap);
        break;
      case ImmKind::TryTable: {
        block_type(in.block);
        CatchIter it(in);
        while (!it.done()) {
          auto c = it.next();
          if (!c) return std::unexpected(c.error());
          switch (c->kind) {
            case CatchKind::Catch: fmt::format_to(std::back_inserter(out_), " (catch {} {})", c->tag, c->label); break;
            case CatchKind::CatchRef: fmt::format_to(std::back_inserter(out_), " (catch_ref {} {})", c->tag, c->label); break;
            case CatchKind::CatchAll: fmt::format_to(std::back_inserter(out_), " (catch_all {})", c->label); break;
            case CatchKind::CatchAllRef: fmt::format_to(std::back_inserter(out_), " (catch_all_ref {})", c->label); break;
          }
        }
        break;
      }
      case ImmKind::MemoryInit:
        // The text names the memory first and the segment second, the reverse of `a` and `b`. A
        // single number is the segment, with memory 0 implied.
        if (in.b != 0) num(in.b);
        num(in.a);
        break;
      case ImmKind::MemoryCopy:
        // Both indices are written as soon as one is not 0, because a single number would not say
        // which of the two it is: 0 and 1 print as `0 1`.
        if (in.a != 0 || in.b != 0) num(in.a), num(in.b);
        break;
      case ImmKind::TableInit:
        if (in.b != 0) num(in.b);
        num(in.a);
        break;
      case ImmKind::TableCopy:
        if (in.a != 0 || in.b != 0) num(in.a), num(in.b);
        break;
      case ImmKind::TypeField: case ImmKind::TypeCount: case ImmKind::TypeData: case ImmKind::TypeElem:
      case ImmKind::TypeType:
        num(in.a);
        num(in.b);
        break;
      case ImmKind::BrOnCast:
        num(in.a);
        out_ += ' ';
        // Bit 0 of `in.b` makes the source type nullable and bit 1 the target type. A value of 2
        // means a non-null source and a nullable target.
        val(ValType::ref(in.heap, (in.b & 1) != 0));
        out_ += ' ';
        val(ValType::ref(in.heap2, (in.b & 2) != 0));
        break;
    }
    return {};
  }

  // Constant expressions are short: written folded on one line, `(i32.const 1) (i32.const 2) (i32.add)`.
  // An instruction that opens, divides or closes a block (which decoding lets through and
  // validation refuses) is written plain: folded, `(catch_all)` or `(end)` would read as a clause
  // or not at all.
  std::expected<void, FrontError> const_expr(const ConstExpr& e) {
    InstrReader ir(Reader(m_.span(e), e.range.offset), all_features());
    Instr in;
    bool first = true;
    while (!ir.at_end()) {
      if (auto r = ir.next(in); !r) return std::unexpected(r.error());
      // Only the last `end`, the one that closes the expression, is dropped. An earlier one
      // belongs to a nested block and is printed.
      if (in.op == Op::End && ir.at_end()) break;
      if (!first) out_ += ' ';
      first = false;
      const bool plain = in.op == Op::Block || in.op == Op::Loop || in.op == Op::If || in.op == Op::Else || in.op == Op::Try ||
                         in.op == Op::TryTable || in.op == Op::Catch || in.op == Op::CatchAll || in.op == Op::Delegate ||
                         in.op == Op::End;
      if (!plain) out_ += '(';
      if (auto r = instr(in); !r) return r;
      if (!plain) out_ += ')';
    }
    return {};
  }

  // A passive segment has no marker of its own: it prints neither `declare` nor an offset. Table 0
  // is the default and is left out.
  std::expected<void, FrontError> element(std::size_t i) {
    const ElemSegment& s = m_.elements[i];
    line(1);
    fmt::format_to(std::back_inserter(out_), "(elem (;{};)", i);
    if (s.mode == SegmentMode::Declarative) out_ += " declare";
    if (s.mode == SegmentMode::Active) {
      if (s.table != 0) fmt::format_to(std::back_inserter(out_), " (table {})", s.table);
      out_ += " (offset ";
      if (auto r = const_expr(s.offset); !r) return r;
      out_ += ')';
    }
    // A segment lists either function indices, after the word `func`, or constant expressions,
    // after the element type with an `(item ...)` around each.
    if (!s.uses_exprs) {
      out_ += " func";
      for (auto f : s.func_indices) out_ += ' ', func_ref(f);
    } else {
      out_ += ' ';
      val(s.type);
      for (const auto& e : s.exprs) {
        out_ += " (item ";
        if (auto r = const_expr(e); !r) return r;
        out_ += ')';
      }
    }
    out_ += ')';
    return {};
  }

  std::expected<void, FrontError> data(std::size_t i) {
    const DataSegment& d = m_.data[i];
    line(1);
    fmt::format_to(std::back_inserter(out_), "(data (;{};)", i);
    if (d.mode == SegmentMode::Active) {
      if (d.memory != 0) fmt::format_to(std::back_inserter(out_), " (memory {})", d.memory);
      out_ += " (offset ";
      if (auto r = const_expr(d.offset); !r) return r;
      out_ += ')';
    }
    out_ += ' ';
    const auto bytes = m_.span(d.bytes);
    // Segment bytes are arbitrary and need not be UTF-8, so the high ones are escaped too.
    quoted(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true);
    out_ += ')';
    return {};
  }

  const Module& m_;
  const PrintOptions& opts_;
  std::string& out_;
  int base_;
  std::string_view keyword_;
  // One entry per function, `$` included, or empty for a function shown by number.
  std::vector<std::string> func_ids_;
  // Ids of the function being printed, parameters before locals; empty between functions.
  std::vector<std::string> local_ids_;
};

#undef TRY

}  // namespace

// Used for decoding the module and again for reading its instructions, so that both steps accept
// the same set. Flags not named here keep their defaults.
Features all_features() {
  Features f;
  f.memory64 = true;
  f.threads = true;
  f.function_references = true;
  f.gc = true;
  return f;
}

// Keeps the original error inside the new one, next to the readable message.
TextError from_front(const FrontError& e) {
  return TextError(TextErrorCode::Malformed, "cannot print the binary: " + e.display(), e);
}

// Decodes everything before printing, so a decoding error leaves `out` as it was; an error in an
// instruction found later leaves partial text in it.
std::expected<void, TextError> print_module_into(std::span<const std::uint8_t> bytes, const PrintOptions& options,
                                                  std::string& out, int base_level, std::string_view keyword) {
  auto m = decode(bytes, all_features());
  if (!m) return std::unexpected(from_front(m.error()));
  ModulePrinter p(*m, options, out, base_level, keyword);
  if (auto r = p.print(); !r) return std::unexpected(from_front(r.error()));
  return {};
}

std::expected<std::string, TextError> print_module(std::span<const std::uint8_t> bytes, const PrintOptions& options) {
  std::string out;
  // A rough guess at the final size that saves regrowth; the string still grows if it needs more.
  out.reserve(bytes.size() * 4);
  if (auto r = print_module_into(bytes, options, out, 0); !r) return std::unexpected(r.error());
  // Line breaks are written before lines, so the last line gets its own here.
  out += '\n';
  return out;
}

}  // namespace wasm::text
