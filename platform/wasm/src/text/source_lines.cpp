/*
 * Turns the DWARF line tables of a wasm module into address ranges that map code offsets to file,
 * line and column. SourceLines::from_module finds the debug sections and hands them to
 * LineProgramReader, which walks .debug_line unit by unit with a Cursor and fills files_ and
 * rows_. The rows are then sorted by start, which the binary search in lookup depends on. Row
 * addresses count from the start of the code section's payload, so lookup_module_offset subtracts
 * code_payload_ first.
 */
#include "wasm/text/source_lines.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "wasm/binary_reader.h"

namespace wasm::text {

namespace {

TextError bad(std::string_view what, std::size_t at) {
  return TextError(TextErrorCode::Malformed, fmt::format("malformed .debug_line: {} at offset 0x{:x}", what, at));
}

// A little-endian cursor over one DWARF section; every read is bounds-checked.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b, std::size_t pos = 0) : b_(b), pos_(pos) {}
  bool ok() const noexcept { return ok_; }
  std::size_t pos() const noexcept { return pos_; }
  bool at_end() const noexcept { return pos_ >= b_.size(); }
  std::size_t remaining() const noexcept { return b_.size() - std::min(pos_, b_.size()); }
  void seek(std::size_t p) { pos_ = p; }

  std::uint64_t fixed(int n) {
    if (b_.size() - std::min(pos_, b_.size()) < static_cast<std::size_t>(n)) return fail();
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t{b_[pos_ + i]} << (8 * i);
    pos_ += n;
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(fixed(1)); }
  // Seven bits per byte, lowest first, until a byte without the top bit: 0x80 0x01 gives 1 << 7 =
  // 128. Bits from shift 64 up are read but dropped, as so wide a shift is undefined.
  std::uint64_t uleb() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      if (pos_ >= b_.size()) return fail();
      const std::uint8_t byte = b_[pos_++];
      if (shift < 64) v |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return v;
    }
  }
  // Same byte layout as uleb, but bit 0x40 of the last byte is the sign: the single byte 0x7f
  // gives 127, then the bits from 7 up are set, which makes -1.
  std::int64_t sleb() {
    std::int64_t v = 0;
    int shift = 0;
    std::uint8_t byte = 0;
    do {
      if (pos_ >= b_.size()) return static_cast<std::int64_t>(fail());
      byte = b_[pos_++];
      if (shift < 64) v |= static_cast<std::int64_t>(std::uint64_t{byte & 0x7fu} << shift);
      shift += 7;
    } while (byte & 0x80);
    // Sign extension done on the unsigned bits: at a shift of 63 the signed form would overflow.
    if (shift < 64 && (byte & 0x40)) v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) | (~std::uint64_t{0} << shift));
    return v;
  }
  // The view points into the section without a copy. A string with no closing NUL fails the cursor
  // and comes back empty; ok() tells that from a string that really is empty.
  std::string_view cstr() {
    if (pos_ >= b_.size()) return fail(), std::string_view();
    const auto* start = reinterpret_cast<const char*>(b_.data() + pos_);
    const void* nul = std::memchr(start, 0, b_.size() - pos_);
    if (nul == nullptr) return fail(), std::string_view();
    std::string_view s(start, static_cast<const char*>(nul) - start);
    pos_ += s.size() + 1;
    return s;
  }
  void skip(std::uint64_t n) {
    if (n > b_.size() - std::min(pos_, b_.size())) fail();
    else pos_ += n;
  }

 private:
  // Failure sticks: seek does not clear it, and pos_ moves to the end so that loops over the data
  // stop. Callers can read several fields in a row and test ok() once before they use them.
  std::uint64_t fail() {
    ok_ = false;
    pos_ = b_.size();
    return 0;
  }
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Works on a cursor of its own, so a bad offset or an unterminated string gives an empty name and
// leaves the unit's cursor ok.
std::string_view str_at(std::span<const std::uint8_t> sec, std::uint64_t off) {
  if (off >= sec.size()) return {};
  Cursor c(sec, off);
  return c.cstr();
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (name.starts_with('/') || dir.empty()) return std::string(name);
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

}  // namespace

class LineProgramReader {
 public:
  LineProgramReader(SourceLines& out, std::span<const std::uint8_t> line, std::span<const std::uint8_t> str,
                    std::span<const std::uint8_t> line_str)
      : out_(out), line_(line), str_(str), line_str_(line_str) {}

  // Each successful unit call leaves the cursor at that unit's end, past at least its length
  // field, so the loop moves forward. The first error stops the read.
  std::expected<void, TextError> read_all() {
    Cursor c(line_);
    while (!c.at_end()) {
      if (auto r = unit(c); !r) return r;
    }
    return {};
  }

 private:
  // One attribute value of a v5 directory/file entry: a string or a number.
  struct Value {
    std::string_view str;
    std::uint64_t num = 0;
  };
  // Returns false only for a form it does not know, whose size is unknown too, so the values after
  // it could not be located. Running out of bytes still returns true and shows in c.ok(), which
  // entries tests.
  bool form(Cursor& c, std::uint64_t f, bool dwarf64, Value& v) {
    switch (f) {
      case 0x08: v.str = c.cstr(); return true;                                     // string
      case 0x0e: v.str = str_at(str_, c.fixed(dwarf64 ? 8 : 4)); return true;      // strp
      case 0x1f: v.str = str_at(line_str_, c.fixed(dwarf64 ? 8 : 4)); return true;  // line_strp
      case 0x0f: v.num = c.uleb(); return true;                                     // udata
      case 0x0b: v.num = c.fixed(1); return true;
      case 0x05: v.num = c.fixed(2); return true;
      case 0x06: v.num = c.fixed(4); return true;
      case 0x07: v.num = c.fixed(8); return true;
      case 0x1e: c.skip(16); return true;  // data16 (MD5)
      case 0x09: c.skip(c.uleb()); return true;  // block
      default: return false;
    }
  }

  // v5 entry lists: a format (content type, form pairs), then the entries.
  std::expected<std::vector<std::pair<std::string_view, std::uint64_t>>, TextError> entries(Cursor& c, bool dwarf64) {
    const std::uint8_t nformat = c.u8();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> format(nformat);
    for (auto& [type, f] : format) type = c.uleb(), f = c.uleb();
    const std::uint64_t count = c.uleb();
    if (!c.ok()) return std::unexpected(bad("truncated entry format", c.pos()));
    // Every form takes at least a byte: more entries than bytes left (or any entry without a
    // format) cannot be, and must not make the reader count to them.
    if (count > (format.empty() ? 0 : c.remaining())) return std::unexpected(bad("entry count beyond the unit", c.pos()));
    std::vector<std::pair<std::string_view, std::uint64_t>> out;
    for (std::uint64_t i = 0; i < count && c.ok(); ++i) {
      std::pair<std::string_view, std::uint64_t> e;
      for (const auto& [type, f] : format) {
        Value v;
        if (!form(c, f, dwarf64, v)) return std::unexpected(bad(fmt::format("unknown form 0x{:x}", f), c.pos()));
        if (type == 1) e.first = v.str;        // DW_LNCT_path
        else if (type == 2) e.second = v.num;  // DW_LNCT_directory_index
      }
      out.push_back(e);
    }
    if (!c.ok()) return std::unexpected(bad("truncated entries", c.pos()));
    return out;
  }

  std::expected<void, TextError> unit(Cursor& c) {
    const std::size_t unit_start = c.pos();
    std::uint64_t length = c.fixed(4);
    // 0xffffffff marks 64-bit DWARF: the real length follows in 8 bytes, and header_length and
    // string offsets widen to 8 bytes as well.
    const bool dwarf64 = length == 0xffffffff;
    if (dwarf64) length = c.fixed(8);
    const std::size_t body = c.pos();
    if (!c.ok() || length > line_.size() - body) return std::unexpected(bad("unit length out of bounds", unit_start));
    const std::size_t unit_end = body + length;
    const std::uint16_t version = static_cast<std::uint16_t>(c.fixed(2));
    if (version < 2 || version > 5) {
      c.seek(unit_end);  // a unit we can't read: skip it, keep the others
      return {};
    }
    if (version >= 5) {
      c.u8();  // address size
      c.u8();  // segment selector size
    }
    const std::uint64_t header_length = c.fixed(dwarf64 ? 8 : 4);
    // Lengths are checked against what is left before they move the cursor: a sum that wrapped
    // would move it backwards, and the program would be read again without end.
    if (!c.ok() || header_length > unit_end - std::min(c.pos(), unit_end))
      return std::unexpected(bad("header length out of bounds", unit_start));
    const std::size_t program = c.pos() + header_length;
    const std::uint8_t min_inst = c.u8();
    if (version >= 4) c.u8();  // maximum operations per instruction (1 outside VLIW)
    const bool default_is_stmt = c.u8() != 0;
    (void)default_is_stmt;
    const std::int8_t line_base = static_cast<std::int8_t>(c.u8());
    const std::uint8_t line_range = c.u8();
    const std::uint8_t opcode_base = c.u8();
    // Operand counts of opcodes 1 to opcode_base - 1, stored from index 0. An opcode_base of 0 has
    // its own case, as -1 would become a huge size.
    std::vector<std::uint8_t> std_lengths(opcode_base > 0 ? opcode_base - 1 : 0);
    for (auto& l : std_lengths) l = c.u8();
    if (!c.ok() || line_range == 0 || program > unit_end) return std::unexpected(bad("bad header", unit_start));

    // This unit's file table, as indices into the shared list of paths.
    std::vector<std::uint32_t> files;
    std::vector<std::string_view> dirs;
    // The name is copied into the shared list here. With 5 paths already there, the next file gets
    // shared index 5, stored under the unit's own number.
    auto add_file = [&](std::string_view dir, std::string_view name) {
      out_.files_.push_back(join_path(dir, name));
      files.push_back(static_cast<std::uint32_t>(out_.files_.size() - 1));
    };
    if (version >= 5) {
      auto d = entries(c, dwarf64);
      if (!d) return std::unexpected(d.error());
      for (const auto& e : *d) dirs.push_back(e.first);
      auto f = entries(c, dwarf64);
      if (!f) return std::unexpected(f.error());
      for (const auto& e : *f) add_file(e.second < dirs.size() ? dirs[e.second] : std::string_view(), e.first);
    } else {
      dirs.emplace_back();  // index 0: the compilation directory, not recorded here
      // An empty string ends the list. A failed read returns one too, which stops the loop, and
      // the ok() test after the file table reports it.
      for (auto d = c.cstr(); c.ok() && !d.empty(); d = c.cstr()) dirs.push_back(d);
      out_.files_.emplace_back();  // file indices start at 1
      files.push_back(static_cast<std::uint32_t>(out_.files_.size() - 1));
      for (auto name = c.cstr(); c.ok() && !name.empty(); name = c.cstr()) {
        const std::uint64_t dir = c.uleb();
        c.uleb();
        c.uleb();
        add_file(dir < dirs.size() ? dirs[dir] : std::string_view(), name);
      }
      if (!c.ok()) return std::unexpected(bad("truncated file table", c.pos()));
    }
    // header_length decides where the program starts, so header data that was not read above is
    // passed over.
    c.seek(program);

    // The state machine; rows of one sequence are kept until its end so dropped code is skipped.
    struct State {
      std::uint64_t address = 0;
      std::uint64_t file = 1, line = 1, column = 0;
    } s;
    struct Pending {
      std::uint64_t address, file, line, column;
    };
    std::vector<Pending> seq;
    auto emit = [&] { seq.push_back({s.address, s.file, s.line, s.column}); };
    // A row reaches up to the next row's address, and the last one up to the address at the
    // sequence's end: rows at 0x10 and 0x18 with the end at 0x20 give [0x10, 0x18) and [0x18,
    // 0x20). Rows that cover nothing, go backwards or end past 32 bits are left out.
    auto end_sequence = [&] {
      const bool dropped = seq.empty() || seq.front().address == 0 || seq.front().address >= 0xfffffff0u;
      for (std::size_t i = 0; !dropped && i < seq.size(); ++i) {
        const std::uint64_t end = i + 1 < seq.size() ? seq[i + 1].address : s.address;
        if (end <= seq[i].address || end > 0xffffffffu) continue;
        const std::uint32_t file = seq[i].file < files.size() ? files[seq[i].file] : 0;
        out_.rows_.push_back({static_cast<std::uint32_t>(seq[i].address), static_cast<std::uint32_t>(end), file,
                              static_cast<std::uint32_t>(seq[i].line), static_cast<std::uint32_t>(seq[i].column)});
      }
      seq.clear();
      s = State{};
    };
    while (c.ok() && c.pos() < unit_end) {
      const std::uint8_t op = c.u8();
      // This test must come before the switch: with an opcode_base of 10, opcodes 10 and 11 are
      // special opcodes, not the standard ones below.
      if (op >= opcode_base) {
        // A special opcode moves address and line together and adds a row. With opcode_base 13,
        // line_base -5 and line_range 14, opcode 75 gives adj 62: the address grows by 62 / 14 = 4
        // times min_inst, the line by -5 + 62 % 14 = 1.
        const std::uint8_t adj = op - opcode_base;
        s.address += static_cast<std::uint64_t>(adj / line_range) * min_inst;
        s.line += static_cast<std::int64_t>(line_base) + adj % line_range;
        emit();
        continue;
      }
      switch (op) {
        case 0: {
          // len counts the sub-opcode byte too, so a length of 5 leaves a 4-byte address. Seeking
          // to after steps over sub-opcodes not handled here.
          const std::uint64_t len = c.uleb();
          if (len == 0 || len > unit_end - std::min(c.pos(), unit_end)) return std::unexpected(bad("bad extended opcode", c.pos()));
          const std::size_t after = c.pos() + len;
          const std::uint8_t sub = c.u8();
          if (sub == 1) {
            end_sequence();
          } else if (sub == 2) {
            s.address = c.fixed(static_cast<int>(std::min<std::uint64_t>(len - 1, 8)));
          }
          c.seek(after);
          break;
        }
        case 1: emit(); break;
        case 2: s.address += c.uleb() * min_inst; break;
        case 3: s.line += c.sleb(); break;
        case 4: s.file = c.uleb(); break;
        case 5: s.column = c.uleb(); break;
        // Takes the address step of special opcode 255 but adds no row: with opcode_base 13 and
        // line_range 14, 242 / 14 = 17 times min_inst.
        case 8: s.address += static_cast<std::uint64_t>((255u - opcode_base) / line_range) * min_inst; break;
        case 9: s.address += c.fixed(2); break;
        case 6: case 7: case 10: case 11: break;
        default:
          // The header's operand counts let other standard opcodes be stepped over. op is at least
          // 1 and below opcode_base here, so the index is in range.
          for (std::uint8_t k = 0; k < std_lengths[op - 1]; ++k) c.uleb();
      }
    }
    if (!c.ok()) return std::unexpected(bad("truncated line program", unit_start));
    c.seek(unit_end);
    return {};
  }

  SourceLines& out_;
  std::span<const std::uint8_t> line_, str_, line_str_;
};

// Sections are collected before any is read, because the string sections may come after
// .debug_line. A module without line data gives an empty table, not an error, and lookups then
// find nothing.
std::expected<SourceLines, TextError> SourceLines::from_module(std::span<const std::uint8_t> module_bytes) {
  auto sections = list_sections(module_bytes);
  if (!sections) {
    return std::unexpected(TextError(TextErrorCode::Malformed, "cannot read the module's sections", sections.error()));
  }
  SourceLines out;
  std::span<const std::uint8_t> line, str, line_str;
  for (const auto& s : *sections) {
    if (s.id == static_cast<std::uint8_t>(SectionId::Code)) out.code_payload_ = static_cast<std::uint32_t>(s.payload_offset);
    if (!s.is_custom()) continue;
    if (s.custom_name == ".debug_line") line = s.custom_data;
    else if (s.custom_name == ".debug_str") str = s.custom_data;
    else if (s.custom_name == ".debug_line_str") line_str = s.custom_data;
  }
  if (line.empty()) return out;
  LineProgramReader reader(out, line, str, line_str);
  if (auto r = reader.read_all(); !r) return std::unexpected(r.error());
  std::sort(out.rows_.begin(), out.rows_.end(), [](const Row& a, const Row& b) { return a.start < b.start; });
  return out;
}

// upper_bound finds the first row that starts after the offset, so the row before it is the
// candidate. With rows [0x10, 0x18) and [0x20, 0x28), 0x14 finds the first; 0x05 lies before them
// and 0x1a in the gap, so both give nullopt.
std::optional<SourceLocation> SourceLines::lookup(std::uint32_t code_offset) const noexcept {
  auto it = std::upper_bound(rows_.begin(), rows_.end(), code_offset,
                             [](std::uint32_t off, const Row& r) { return off < r.start; });
  if (it == rows_.begin()) return std::nullopt;
  --it;
  if (code_offset >= it->end) return std::nullopt;
  // A row whose unit names no file (an empty file table, an index past it) has no file name.
  const std::string_view file = it->file < files_.size() ? std::string_view(files_[it->file]) : std::string_view();
  return SourceLocation{file, it->line, it->column};
}

// With the code payload at 0x50, module offset 0x64 becomes code offset 0x14. A code_payload_ of 0
// counts as no code section. The last test keeps the 32-bit cast from cutting the value.
std::optional<SourceLocation> SourceLines::lookup_module_offset(std::size_t module_offset) const noexcept {
  if (code_payload_ == 0 || module_offset < code_payload_ || module_offset - code_payload_ > 0xffffffffu) {
    return std::nullopt;
  }
  return lookup(static_cast<std::uint32_t>(module_offset - code_payload_));
}

}  // namespace wasm::text
