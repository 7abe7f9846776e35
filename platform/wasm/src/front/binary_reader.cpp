/*
 * Decodes WebAssembly binaries, both core modules and components, and edits their custom sections.
 * Everything rests on a bounds-checked Reader cursor whose offsets stay absolute even inside a
 * section. SectionWalker::open() consumes the preamble first, because the kind found there decides
 * which section ids next() accepts. The interface readers drive that walker and open a fresh
 * Reader over each import or export payload. Writing goes the other way: small append helpers
 * build sections in a byte vector, and the custom-section editors parse the whole input before
 * they copy from it. Failures travel as std::expected values carrying a FrontError.
 */
#include "wasm/binary_reader.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "support/utf8.h"
#include "try.h"

namespace wasm {

std::string_view debug_name(FrontErrorCode code) {
  switch (code) {
    case FrontErrorCode::Malformed: return "Malformed";
    case FrontErrorCode::Invalid: return "Invalid";
    case FrontErrorCode::Unsupported: return "Unsupported";
  }
  return "Unknown";
}

// The offset is printed in hex with its prefix, so offset 4 reads "at offset 0x4".
FrontError malformed(std::string_view what, std::size_t offset) {
  return FrontError(FrontErrorCode::Malformed, fmt::format("{} at offset {:#x}", what, offset));
}
FrontError invalid(std::string_view what, std::size_t offset) {
  return FrontError(FrontErrorCode::Invalid, fmt::format("{} at offset {:#x}", what, offset));
}
FrontError unsupported(std::string_view what, std::size_t offset) {
  return FrontError(FrontErrorCode::Unsupported, fmt::format("{} at offset {:#x}", what, offset));
}

// ---- Reader -------------------------------------------------------------------------------------


std::expected<std::uint32_t, FrontError> Reader::fixed_u32() {
  // The length is checked before any byte is touched, so a failed read leaves the position where
  // it was.
  if (remaining() < 4) return std::unexpected(end_error());
  std::uint32_t v = 0;
  // Bytes are stored least significant first, so the loop starts at the highest address and shifts
  // upward. This gives the same value on hosts of either byte order: 01 00 00 00 becomes 1.
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes_[pos_ + static_cast<std::size_t>(i)];
  pos_ += 4;
  return v;
}

std::expected<std::uint64_t, FrontError> Reader::fixed_u64() {
  if (remaining() < 8) return std::unexpected(end_error());
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes_[pos_ + static_cast<std::size_t>(i)];
  pos_ += 8;
  return v;
}

// Decodes a LEB128 integer of at most Bits bits, seven payload bits per byte, lowest group first.
// It may read past the window into the slack bytes behind it, so that a badly formed number is
// told apart from one cut off by the section end. With into_slack set, success can leave pos_
// beyond the window, and the caller must then bring it back.
template <class T, int Bits, bool Signed>
std::expected<T, FrontError> Reader::leb(bool into_slack) {
  // For 32 bits this gives 5 bytes with 4 payload bits in the last one; for 33 bits, 5 and 5; for
  // 64 bits, 10 and 1.
  constexpr int kMaxBytes = (Bits + 6) / 7;
  constexpr int kLastBits = Bits - 7 * (kMaxBytes - 1);  // payload bits used in the last byte
  const std::uint8_t* data = bytes_.data();
  // Reading up to this bound relies on slack_ counting bytes that really follow the window in the
  // same buffer.
  const std::size_t hard_end = bytes_.size() + slack_;
  std::size_t pos = pos_;
  std::uint64_t result = 0;
  int shift = 0;
  for (int i = 0; i < kMaxBytes; ++i) {
    if (pos >= hard_end) {
      pos_ = bytes_.size();
      return std::unexpected(end_error());
    }
    const std::uint8_t byte = data[pos++];
    if (i == kMaxBytes - 1) {
      if (byte & 0x80) return std::unexpected(error_at("integer representation too long", base_ + pos - 1));
      if constexpr (Signed) {
        // The sign bit and the unused bits above it must all agree, or the value does not fit. For
        // 32 bits the mask is 0x78, so a fifth byte of 0x7f or 0x07 passes while 0x08 is too
        // large.
        const std::uint8_t mask = static_cast<std::uint8_t>((0x7f << (kLastBits - 1)) & 0x7f);
        const std::uint8_t high = byte & mask;
        if (high != 0 && high != mask) return std::unexpected(error_at("integer too large", base_ + pos - 1));
      } else {
        // Bits above the payload must be zero. For 32 bits the mask is 0x70, so a fifth byte of
        // 0x0f passes and 0x10 is too large.
        const std::uint8_t mask = static_cast<std::uint8_t>((0x7f << kLastBits) & 0x7f);
        if (byte & mask) return std::unexpected(error_at("integer too large", base_ + pos - 1));
      }
    }
    result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  // This test comes after the loop so that an overlong or oversized encoding is reported as such,
  // even when it also crosses the window end.
  if (pos > bytes_.size() && !into_slack) {  // well-formed, but it runs past the window
    pos_ = bytes_.size();
    return std::unexpected(end_error());
  }
  pos_ = pos;
  if constexpr (Signed) {
    // Ten bytes bring shift to 70, where 64 - shift would be negative and the shift undefined; by
    // then all 64 bits are filled anyway. A single byte 0x7f has shift 7 and becomes -1.
    if (shift < 64) {
      // Sign-extend from the last payload bit read, then from Bits.
      result = static_cast<std::uint64_t>(static_cast<std::int64_t>(result << (64 - shift)) >> (64 - shift));
    }
    if constexpr (Bits < 64) {
      const std::int64_t v = static_cast<std::int64_t>(result << (64 - Bits)) >> (64 - Bits);
      return static_cast<T>(v);
    } else {
      return static_cast<T>(result);
    }
  } else {
    return static_cast<T>(result);
  }
}

std::expected<std::uint32_t, FrontError> Reader::u32_slow() { return leb<std::uint32_t, 32, false>(false); }
std::expected<std::uint64_t, FrontError> Reader::u64() { return leb<std::uint64_t, 64, false>(false); }
std::expected<std::int32_t, FrontError> Reader::s32() { return leb<std::int32_t, 32, true>(false); }
// A 33-bit value does not fit in 32 bits, so it is returned sign-extended in 64.
std::expected<std::int64_t, FrontError> Reader::s33() { return leb<std::int64_t, 33, true>(false); }
std::expected<std::int64_t, FrontError> Reader::s64() { return leb<std::int64_t, 64, true>(false); }

// Returns a view into the underlying buffer rather than a copy, so the buffer must outlive the
// result. Comparing n with remaining() avoids the overflow that adding n to the position could
// cause.
std::expected<Bytes, FrontError> Reader::bytes(std::size_t n) {
  if (n > remaining()) return std::unexpected(end_error());
  Bytes out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::expected<Bytes, FrontError> Reader::byte_vec() {
  // A length is out of bounds when it exceeds all the bytes left in the buffer (its own encoding
  // included); a length that only exceeds the current section is an unexpected end.
  const std::size_t at = offset();
  // Measured before the length is decoded, which is why the length's own bytes count. With 3 bytes
  // in the window and 10 behind it, left is 13: a length of 20 is out of bounds, while a length of
  // 5 is an unexpected end.
  const std::size_t left = remaining() + slack_;
  // The length may be decoded across the window end, since its value is needed to choose between
  // the two errors below.
  auto n = leb<std::uint32_t, 32, false>(true);
  if (!n) return std::unexpected(n.error());
  if (*n > left) {
    // Decoding may have stopped in the slack, so the position is pulled back to the window end
    // before the error is returned.
    pos_ = std::min(pos_, bytes_.size());
    return std::unexpected(error_at("length out of bounds", at));
  }
  // The position is tested first because remaining() has meaning only while the position lies
  // within the window.
  if (pos_ > bytes_.size() || *n > remaining()) {
    pos_ = bytes_.size();
    return std::unexpected(end_error());
  }
  return bytes(*n);
}

std::expected<std::string_view, FrontError> Reader::name() {
  auto b = byte_vec();
  if (!b) return std::unexpected(b.error());
  std::string_view s(reinterpret_cast<const char*>(b->data()), b->size());
  // The cursor already stands after the text, so subtracting its size makes the error point at the
  // first text byte, not at the length prefix.
  if (!support::utf8::valid(s)) return std::unexpected(error_at("malformed UTF-8 encoding", offset() - b->size()));
  return s;
}

// Reads an element count and refuses one that the remaining bytes could not hold, which lets
// callers reserve memory from it. With a minimum size of 2 and 9 bytes left, 4 passes and 5 fails.
// Dividing avoids overflow in a product, and a minimum of 0 turns the check off.
std::expected<std::uint32_t, FrontError> Reader::count(std::size_t min_element_size) {
  auto n = u32();
  if (!n) return std::unexpected(n.error());
  if (min_element_size > 0 && *n > remaining() / min_element_size) {
    return std::unexpected(end_error());
  }
  return *n;
}

std::expected<Reader, FrontError> Reader::sub(std::size_t n) {
  if (n > remaining()) return std::unexpected(error("length out of bounds"));
  // The child's slack is everything after its window: with 10 bytes remaining, n of 4 and 3 bytes
  // of own slack, it gets 9. Both this and the base offset must be computed before pos_ advances.
  Reader r(bytes_.subspan(pos_, n), offset(), remaining() - n + slack_);
  r.end_message_ = end_message_;
  pos_ += n;
  return r;
}

std::expected<void, FrontError> Reader::skip(std::size_t n) {
  if (n > remaining()) return std::unexpected(end_error());
  pos_ += n;
  return {};
}

// ---- Preamble -----------------------------------------------------------------------------------

std::expected<Preamble, FrontError> read_preamble(Reader& r) {
  // Both field offsets are saved before reading, so a mismatch is reported at the start of the
  // field and not after it.
  const std::size_t at = r.offset();
  auto magic = r.bytes(4);
  if (!magic) return std::unexpected(magic.error());
  if (std::memcmp(magic->data(), kMagic, 4) != 0) {
    return std::unexpected(r.error_at("magic header not detected", at));
  }
  const std::size_t vat = r.offset();
  auto version = r.fixed_u32();
  if (!version) return std::unexpected(version.error());
  Preamble p;
  if (*version == 1) {
    p.kind = BinaryKind::Module;
    p.version = 1;
    p.layer = 0;
    return p;
  }
  // The 32-bit field is split here: the low half holds the version and the high half the layer,
  // which is 1 for a component.
  if (*version == (std::uint32_t{1} << 16 | kComponentVersion)) {
    p.kind = BinaryKind::Component;
    p.version = kComponentVersion;
    p.layer = 1;
    return p;
  }
  return std::unexpected(r.error_at("unknown binary version", vat));
}

std::expected<Preamble, FrontError> read_preamble(Bytes bytes) {
  Reader r(bytes);
  return read_preamble(r);
}

// ---- Sections -----------------------------------------------------------------------------------

Reader Section::reader() const {
  // Passing the absolute offset and the slack keeps error positions relative to the whole binary
  // and lets byte_vec() tell a length beyond the buffer from one beyond the section.
  Reader r(payload, payload_offset, slack);
  r.set_end_message("unexpected end of section or function");
  return r;
}

// The walker is handed out only once the preamble has parsed, so next() can count on a known kind
// and a cursor at the first section id.
std::expected<SectionWalker, FrontError> SectionWalker::open(Bytes bytes, std::size_t base) {
  SectionWalker w;
  w.reader_ = Reader(bytes, base);
  auto p = read_preamble(w.reader_);
  if (!p) return std::unexpected(p.error());
  w.preamble_ = *p;
  return w;
}

// An empty optional marks the regular end of input, reached only at a section boundary; any
// truncation inside a section is an error instead.
std::expected<std::optional<Section>, FrontError> SectionWalker::next() {
  if (reader_.at_end()) return std::optional<Section>();
  Section s;
  s.offset = reader_.offset();
  auto id = reader_.u8();
  if (!id) return std::unexpected(id.error());
  const std::uint8_t max_id = preamble_.kind == BinaryKind::Module ? 13 : 12;
  if (*id > max_id) return std::unexpected(reader_.error_at("malformed section id", s.offset));
  s.id = *id;
  const std::size_t size_at = reader_.offset();
  // Taken before the size is read, so it includes the size field. With 5 bytes left and a one-byte
  // size, 6 is out of bounds, whereas 5 is an unexpected end because only 4 bytes follow.
  const std::size_t left = reader_.remaining();
  auto size = reader_.u32();
  if (!size) return std::unexpected(size.error());
  if (*size > left) return std::unexpected(reader_.error_at("length out of bounds", size_at));
  if (*size > reader_.remaining()) return std::unexpected(reader_.end_error());
  s.payload_offset = reader_.offset();
  auto payload = reader_.bytes(*size);
  if (!payload) return std::unexpected(payload.error());
  s.payload = *payload;
  // Must be read after the payload is consumed, so that it counts just the bytes behind this
  // section.
  s.slack = reader_.remaining();
  // Custom names are decoded during the walk, so a bad name fails every caller that reaches the
  // section, even one with no interest in custom sections.
  if (s.id == 0) {
    Reader r = s.reader();
    auto name = r.name();
    if (!name) {
      // A name running past the section is reported as a bad length, like any other vector.
      if (name.error().display().starts_with("unexpected end")) {
        return std::unexpected(r.error_at("unexpected end", s.payload_offset));
      }
      return std::unexpected(name.error());
    }
    s.custom_name = *name;
    s.custom_data = r.rest();
  }
  return std::optional<Section>(s);
}

// All or nothing: an error in a late section discards those already collected.
std::expected<std::vector<Section>, FrontError> list_sections(Bytes bytes, std::size_t base) {
  auto w = SectionWalker::open(bytes, base);
  if (!w) return std::unexpected(w.error());
  std::vector<Section> out;
  for (;;) {
    auto s = w->next();
    if (!s) return std::unexpected(s.error());
    if (!*s) break;
    out.push_back(**s);
  }
  return out;
}

// Returns the first match and stops, so sections after it are not checked. An absent name gives an
// empty optional, distinct from the error returned for a damaged binary.
std::expected<std::optional<Section>, FrontError> find_custom_section(Bytes bytes,
                                                                      std::string_view name) {
  auto w = SectionWalker::open(bytes);
  if (!w) return std::unexpected(w.error());
  for (;;) {
    auto s = w->next();
    if (!s) return std::unexpected(s.error());
    if (!*s) return std::optional<Section>();
    if ((*s)->is_custom() && (*s)->custom_name == name) return *s;
  }
}

// ---- Imports and exports ------------------------------------------------------------------------

std::string_view extern_kind_name(ExternKind kind) noexcept {
  switch (kind) {
    case ExternKind::Func: return "func";
    case ExternKind::Table: return "table";
    case ExternKind::Memory: return "memory";
    case ExternKind::Global: return "global";
    case ExternKind::Tag: return "tag";
  }
  return "?";
}

std::string_view component_sort_name(ComponentSort sort) noexcept {
  switch (sort) {
    case ComponentSort::CoreModule: return "module";
    case ComponentSort::Func: return "func";
    case ComponentSort::Value: return "value";
    case ComponentSort::Type: return "type";
    case ComponentSort::Component: return "component";
    case ComponentSort::Instance: return "instance";
  }
  return "?";
}

namespace {


// Skips a value type in any encoding (one byte, or 0x63/0x64 followed by a heap type).
std::expected<void, FrontError> skip_value_type(Reader& r) {
  WASM_TRY(b, r.u8());
  if (*b == 0x63 || *b == 0x64) WASM_TRY_VOID(r.s33());
  return {};
}

// Bit 0x04 selects 64-bit limits and bit 0x01 says a maximum follows the minimum. Flags of 0x05
// therefore mean two u64 reads, and flags of 0 a single u32.
std::expected<void, FrontError> skip_limits(Reader& r) {
  WASM_TRY(flags, r.u8());
  const bool wide = (*flags & 0x04) != 0;
  const int n = (*flags & 0x01) ? 2 : 1;
  for (int i = 0; i < n; ++i) {
    if (wide) {
      WASM_TRY_VOID(r.u64());
    } else {
      WASM_TRY_VOID(r.u32());
    }
  }
  return {};
}

// Consumes exactly one descriptor, since the next import's module name begins right after it.
// Reading too much or too little would shift every later entry.
std::expected<ExternKind, FrontError> skip_import_desc(Reader& r) {
  const std::size_t at = r.offset();
  WASM_TRY(kind, r.u8());
  switch (*kind) {
    case 0: WASM_TRY_VOID(r.u32()); return ExternKind::Func;
    case 1: WASM_TRY_VOID(skip_value_type(r)); WASM_TRY_VOID(skip_limits(r)); return ExternKind::Table;
    case 2: WASM_TRY_VOID(skip_limits(r)); return ExternKind::Memory;
    // A global is a value type followed by its mutability byte.
    case 3: WASM_TRY_VOID(skip_value_type(r)); WASM_TRY_VOID(r.u8()); return ExternKind::Global;
    case 4: WASM_TRY_VOID(r.u8()); WASM_TRY_VOID(r.u32()); return ExternKind::Tag;
    default: return std::unexpected(r.error_at("malformed import kind", at));
  }
}

}  // namespace

std::expected<ModuleInterface, FrontError> read_module_interface(Bytes bytes) {
  WASM_TRY(w, SectionWalker::open(bytes));
  if (w->preamble().kind != BinaryKind::Module) {
    // Offset 4 is where the version field starts, the field that separates modules from
    // components.
    return std::unexpected(malformed("expected a core module, found a component", 4));
  }
  ModuleInterface out;
  for (;;) {
    // Sections other than imports and exports are not decoded, but the walk still checks their ids
    // and sizes, so damage there fails the call.
    WASM_TRY(s, w->next());
    if (!*s) break;
    const Section& sec = **s;
    if (sec.id == static_cast<std::uint8_t>(SectionId::Import)) {
      Reader r = sec.reader();
      // Each entry takes at least one byte, so this bound keeps the reserve below from exceeding
      // the bytes left in the section.
      WASM_TRY(n, r.count(1));
      out.imports.reserve(*n);
      for (std::uint32_t i = 0; i < *n; ++i) {
        ImportName imp;
        WASM_TRY(m, r.name());
        WASM_TRY(nm, r.name());
        WASM_TRY(k, skip_import_desc(r));
        imp.module = *m;
        imp.name = *nm;
        imp.kind = *k;
        out.imports.push_back(imp);
      }
    } else if (sec.id == static_cast<std::uint8_t>(SectionId::Export)) {
      Reader r = sec.reader();
      WASM_TRY(n, r.count(1));
      out.exports.reserve(*n);
      for (std::uint32_t i = 0; i < *n; ++i) {
        ExportName exp;
        WASM_TRY(nm, r.name());
        const std::size_t at = r.offset();
        WASM_TRY(k, r.u8());
        // The range check has to precede the cast, which relies on ExternKind's values matching
        // the encoded codes 0 to 4.
        if (*k > 4) return std::unexpected(r.error_at("malformed export kind", at));
        WASM_TRY(idx, r.u32());
        exp.name = *nm;
        exp.kind = static_cast<ExternKind>(*k);
        exp.index = *idx;
        out.exports.push_back(exp);
      }
    }
  }
  return out;
}

namespace {

// importname' / exportname': a tag byte and a length-prefixed name.
std::expected<std::string_view, FrontError> component_extern_name(Reader& r) {
  // Both tag values lead to the same name encoding, so the tag is checked and then dropped.
  const std::size_t at = r.offset();
  WASM_TRY(tag, r.u8());
  if (*tag != 0x00 && *tag != 0x01) return std::unexpected(r.error_at("malformed name kind", at));
  return r.name();
}

std::expected<void, FrontError> skip_component_valtype(Reader& r) {
  // Peeks because outside the primitive range this byte is already the start of a signed LEB type
  // index and must be left for s33(). For example, 80 01 is index 128, spread over two bytes.
  auto b = r.peek();
  if (!b) return std::unexpected(r.end_error());
  if (*b >= 0x64 && *b <= 0x7f) {
    WASM_TRY_VOID(r.u8());
  } else {
    WASM_TRY_VOID(r.s33());
  }
  return {};
}

// Steps over one descriptor and returns its sort. Errors from the nested tag checks point at the
// descriptor's first byte, not at the inner tag.
std::expected<ComponentSort, FrontError> skip_externdesc(Reader& r) {
  const std::size_t at = r.offset();
  WASM_TRY(b, r.u8());
  switch (*b) {
    case 0x00: {
      // Core sorts take a second byte, and 0x11, the core module, is the one accepted here.
      WASM_TRY(b2, r.u8());
      if (*b2 != 0x11) return std::unexpected(r.error_at("malformed extern descriptor", at));
      WASM_TRY_VOID(r.u32());
      return ComponentSort::CoreModule;
    }
    case 0x01: WASM_TRY_VOID(r.u32()); return ComponentSort::Func;
    case 0x02: {
      WASM_TRY(vb, r.u8());
      if (*vb == 0x00) {
        WASM_TRY_VOID(r.u32());
      } else if (*vb == 0x01) {
        WASM_TRY_VOID(skip_component_valtype(r));
      } else {
        return std::unexpected(r.error_at("malformed value bound", at));
      }
      return ComponentSort::Value;
    }
    case 0x03: {
      WASM_TRY(tb, r.u8());
      // Bound 0x00 carries a type index; bound 0x01 stands alone with nothing after it.
      if (*tb == 0x00) {
        WASM_TRY_VOID(r.u32());
      } else if (*tb != 0x01) {
        return std::unexpected(r.error_at("malformed type bound", at));
      }
      return ComponentSort::Type;
    }
    case 0x04: WASM_TRY_VOID(r.u32()); return ComponentSort::Component;
    case 0x05: WASM_TRY_VOID(r.u32()); return ComponentSort::Instance;
    default: return std::unexpected(r.error_at("malformed extern descriptor", at));
  }
}

std::expected<ComponentSort, FrontError> read_sort(Reader& r) {
  const std::size_t at = r.offset();
  WASM_TRY(b, r.u8());
  if (*b == 0x00) {
    WASM_TRY(core, r.u8());
    if (*core == 0x11) return ComponentSort::CoreModule;
    return std::unexpected(r.error_at("malformed sort: only core modules can be exported", at));
  }
  // The cast relies on ComponentSort's values for the non-core sorts being equal to their encoded
  // bytes 1 to 5.
  if (*b >= 0x01 && *b <= 0x05) return static_cast<ComponentSort>(*b);
  return std::unexpected(r.error_at("malformed sort", at));
}

}  // namespace

// Entries are appended in binary order, across repeated import or export sections. Nested
// components remain opaque payloads of their own sections, so the result describes just the
// outermost one.
std::expected<ComponentInterface, FrontError> read_component_interface(Bytes bytes) {
  WASM_TRY(w, SectionWalker::open(bytes));
  if (w->preamble().kind != BinaryKind::Component) {
    return std::unexpected(malformed("expected a component, found a core module", 4));
  }
  ComponentInterface out;
  for (;;) {
    WASM_TRY(s, w->next());
    if (!*s) break;
    const Section& sec = **s;
    if (sec.id == static_cast<std::uint8_t>(ComponentSectionId::Import)) {
      Reader r = sec.reader();
      WASM_TRY(n, r.count(1));
      for (std::uint32_t i = 0; i < *n; ++i) {
        WASM_TRY(nm, component_extern_name(r));
        WASM_TRY(sort, skip_externdesc(r));
        out.imports.push_back({*nm, *sort});
      }
    } else if (sec.id == static_cast<std::uint8_t>(ComponentSectionId::Export)) {
      Reader r = sec.reader();
      WASM_TRY(n, r.count(1));
      for (std::uint32_t i = 0; i < *n; ++i) {
        WASM_TRY(nm, component_extern_name(r));
        WASM_TRY(sort, read_sort(r));
        // The exported item's index is read only to get past it.
        WASM_TRY_VOID(r.u32());
        WASM_TRY(has_desc, r.u8());
        if (*has_desc == 0x01) {
          // The descriptor's own sort is dropped; the export keeps the one from read_sort().
          WASM_TRY_VOID(skip_externdesc(r));
        } else if (*has_desc != 0x00) {
          return std::unexpected(r.error("malformed optional extern descriptor"));
        }
        out.exports.push_back({*nm, *sort});
      }
    }
  }
  return out;
}

// ---- Writing ------------------------------------------------------------------------------------

void write_u32_leb(std::vector<std::uint8_t>& out, std::uint32_t value) { write_u64_leb(out, value); }

// The loop body runs before the test so that zero still produces one byte, 00. A value of 300
// becomes ac 02: the low seven bits 2c with the continuation bit, then 2.
void write_u64_leb(std::vector<std::uint8_t>& out, std::uint64_t value) {
  do {
    std::uint8_t b = value & 0x7f;
    value >>= 7;
    if (value != 0) b |= 0x80;
    out.push_back(b);
  } while (value != 0);
}

void write_s64_leb(std::vector<std::uint8_t>& out, std::int64_t value) {
  for (;;) {
    const std::uint8_t b = value & 0x7f;
    value >>= 7;  // arithmetic shift
    // Encoding may stop once the rest is pure sign and bit 0x40 of this byte carries that same
    // sign, since a decoder extends from it. So -64 fits in the single byte 40, but 64 needs c0
    // 00.
    const bool done = (value == 0 && !(b & 0x40)) || (value == -1 && (b & 0x40));
    out.push_back(done ? b : static_cast<std::uint8_t>(b | 0x80));
    if (done) return;
  }
}

void write_name(std::vector<std::uint8_t>& out, std::string_view name) {
  write_u32_leb(out, static_cast<std::uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
}

// The payload size has to fit in 32 bits, because it is narrowed to the width of the size field.
void write_section(std::vector<std::uint8_t>& out, std::uint8_t id, Bytes payload) {
  out.push_back(id);
  write_u32_leb(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

void write_custom_section(std::vector<std::uint8_t>& out, std::string_view name, Bytes data) {
  // The payload is assembled separately because the section size precedes it and covers the name's
  // length prefix, whose width varies.
  std::vector<std::uint8_t> payload;
  // Five bytes is the longest LEB encoding of a 32-bit length.
  payload.reserve(name.size() + 5 + data.size());
  write_name(payload, name);
  payload.insert(payload.end(), data.begin(), data.end());
  write_section(out, 0, payload);
}

namespace {

// Largest value the 32-bit section size field can express.
constexpr std::size_t kMaxSectionSize = 0xffffffffu;

// Rebuilds the binary around custom sections called name. A null data pointer removes every match;
// otherwise the first match is replaced where it stands and later duplicates are dropped.
std::expected<std::vector<std::uint8_t>, FrontError> rewrite_custom(Bytes binary,
                                                                    std::string_view name,
                                                                    const Bytes* data) {
  if (!support::utf8::valid(name)) return std::unexpected(malformed("malformed UTF-8 encoding", 0));
  // Five extra bytes allow for the longest name length prefix, so the size written later cannot be
  // truncated.
  if (data != nullptr && data->size() + name.size() + 5 > kMaxSectionSize) {
    return std::unexpected(malformed("custom section too large", 0));
  }
  WASM_TRY(sections, list_sections(binary));
  std::vector<std::uint8_t> out;
  // The extra 16 covers the new section's id, size and name length, which take at most 11 bytes
  // together.
  out.reserve(binary.size() + (data ? data->size() + name.size() + 16 : 0));
  // Copies the magic and version, four bytes each. They are known to exist because list_sections()
  // has already succeeded on this input.
  out.insert(out.end(), binary.begin(), binary.begin() + 8);
  bool placed = false;
  for (const Section& s : *sections) {
    if (s.is_custom() && s.custom_name == name) {
      if (data != nullptr && !placed) {
        write_custom_section(out, name, *data);
        placed = true;
      }
      continue;
    }
    // Kept sections are copied verbatim, id and size field included, so an unusual but valid size
    // encoding survives. The offsets serve as indexes here, so they must count from the start of
    // binary.
    out.insert(out.end(), binary.begin() + static_cast<std::ptrdiff_t>(s.offset),
               binary.begin() + static_cast<std::ptrdiff_t>(s.end_offset()));
  }
  // With no match to take over, the new section goes at the end.
  if (data != nullptr && !placed) write_custom_section(out, name, *data);
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, FrontError> append_custom_section(Bytes binary,
                                                                           std::string_view name,
                                                                           Bytes data) {
  if (!support::utf8::valid(name)) return std::unexpected(malformed("malformed UTF-8 encoding", 0));
  // The list itself is not used; parsing to the end proves that the appended section will begin on
  // a section boundary. Existing sections with the same name are kept.
  WASM_TRY(sections, list_sections(binary));
  std::vector<std::uint8_t> out(binary.begin(), binary.end());
  write_custom_section(out, name, data);
  return out;
}

std::expected<std::vector<std::uint8_t>, FrontError> replace_custom_section(Bytes binary,
                                                                            std::string_view name,
                                                                            Bytes data) {
  // Passing the address keeps empty data distinct from removal: an empty span still writes a
  // section, with a name and no content.
  return rewrite_custom(binary, name, &data);
}

// When no section matches, the result is a plain copy of the input, not an error.
std::expected<std::vector<std::uint8_t>, FrontError> remove_custom_sections(Bytes binary,
                                                                            std::string_view name) {
  return rewrite_custom(binary, name, nullptr);
}

}  // namespace wasm
