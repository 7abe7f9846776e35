// A small, safe reader of WebAssembly binaries (core modules and components).
//
// `Reader` is a cursor over a byte span that never reads past its end: every length it reads is
// checked against the bytes present before anything is taken, and every read returns either the
// value or a `FrontError` whose sentence starts with the fault ("unexpected end", "integer too
// large", "length out of bounds", "malformed UTF-8 encoding", ...). Offsets in errors are absolute
// (relative to the outermost binary) because sub-readers carry their base offset.
//
// On top of the cursor: the preamble (module or component, version, layer), a section walker that
// yields each section's id, offset, size and payload (custom sections with their name), the
// imports and exports of a core module, the top-level imports and exports of a component, and a
// writer that appends or replaces custom sections without touching anything else.
//
// Thread safety: all functions are pure over the bytes they are given; a `Reader` is a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/front_error.h"

namespace wasm {

using Bytes = std::span<const std::uint8_t>;

class Reader {
 public:
  Reader() = default;
  // `base` is the absolute offset of bytes[0] in the outermost binary (for error offsets).
  explicit Reader(Bytes bytes, std::size_t base = 0) : bytes_(bytes), base_(base) {}
  // `slack` bytes that follow the window in the same buffer may be looked at (never consumed) to
  // classify a LEB128 that runs past the window: an over-long or too large number is reported as
  // such, a well-formed one as "unexpected end".
  Reader(Bytes bytes, std::size_t base, std::size_t slack) : bytes_(bytes), base_(base), slack_(slack) {}

  std::size_t offset() const noexcept { return base_ + pos_; }  // absolute
  std::size_t position() const noexcept { return pos_; }        // relative to this reader
  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == bytes_.size(); }
  Bytes rest() const noexcept { return bytes_.subspan(pos_); }
  Bytes all() const noexcept { return bytes_; }
  std::size_t base() const noexcept { return base_; }

  // The text used when the reader runs out ("unexpected end" by default; section readers use
  // "unexpected end of section or function"); the fault stays recognisable by its first words.
  void set_end_message(std::string_view message) noexcept { end_message_ = message; }

  std::expected<std::uint8_t, FrontError> u8() {
    if (pos_ < bytes_.size()) [[likely]] return bytes_[pos_++];
    return std::unexpected(end_error());
  }
  std::optional<std::uint8_t> peek() const noexcept {
    return pos_ < bytes_.size() ? std::optional<std::uint8_t>(bytes_[pos_]) : std::nullopt;
  }
  // Little-endian fixed-width values (float bit patterns, the version word).
  std::expected<std::uint32_t, FrontError> fixed_u32();
  std::expected<std::uint64_t, FrontError> fixed_u64();

  // LEB128 with the binary format's rules: at most ceil(N/7) bytes ("integer representation too
  // long" otherwise) and the unused bits of the last byte zero for unsigned or a sign extension
  // for signed ("integer too large" otherwise).
  std::expected<std::uint32_t, FrontError> u32() {
    if (pos_ < bytes_.size() && bytes_[pos_] < 0x80) [[likely]] return bytes_[pos_++];
    return u32_slow();
  }
  std::expected<std::uint64_t, FrontError> u64();
  std::expected<std::int32_t, FrontError> s32();
  std::expected<std::int64_t, FrontError> s33();
  std::expected<std::int64_t, FrontError> s64();

  // `n` raw bytes ("unexpected end" if fewer remain).
  std::expected<Bytes, FrontError> bytes(std::size_t n);
  // A length-prefixed byte vector whose length must fit in what remains ("length out of bounds").
  std::expected<Bytes, FrontError> byte_vec();
  // A length-prefixed UTF-8 name ("malformed UTF-8 encoding" if it is not valid UTF-8).
  std::expected<std::string_view, FrontError> name();
  // A vector count, refused early when it could not possibly fit: each element takes at least
  // `min_element_size` bytes ("length out of bounds" / "unexpected end").
  std::expected<std::uint32_t, FrontError> count(std::size_t min_element_size = 1);

  // A reader over the next `n` bytes, advancing this one past them ("length out of bounds").
  std::expected<Reader, FrontError> sub(std::size_t n);
  std::expected<void, FrontError> skip(std::size_t n);

  FrontError error(std::string_view what) const { return malformed(what, offset()); }
  FrontError error_at(std::string_view what, std::size_t absolute) const {
    return malformed(what, absolute);
  }
  FrontError end_error() const { return malformed(end_message_, offset()); }

 private:
  template <class T, int Bits, bool Signed>
  std::expected<T, FrontError> leb(bool into_slack);
  std::expected<std::uint32_t, FrontError> u32_slow();

  Bytes bytes_;
  std::size_t base_ = 0;
  std::size_t slack_ = 0;
  std::size_t pos_ = 0;
  std::string_view end_message_ = "unexpected end";
};

// ---- Preamble ---------------------------------------------------------------------------------

enum class BinaryKind : std::uint8_t { Module, Component };

struct Preamble {
  BinaryKind kind = BinaryKind::Module;
  std::uint16_t version = 1;  // 1 for modules; 0x0d for components
  std::uint16_t layer = 0;    // 0 for modules; 1 for components
};

inline constexpr std::uint8_t kMagic[4] = {0x00, 0x61, 0x73, 0x6d};
inline constexpr std::uint16_t kComponentVersion = 0x0d;

// Reads the 8-byte preamble: "magic header not detected", "unknown binary version" (including
// component layers of other versions than this reader understands).
std::expected<Preamble, FrontError> read_preamble(Reader& r);
std::expected<Preamble, FrontError> read_preamble(Bytes bytes);

// ---- Sections ---------------------------------------------------------------------------------

// Section ids of core modules.
enum class SectionId : std::uint8_t {
  Custom = 0, Type = 1, Import = 2, Function = 3, Table = 4, Memory = 5, Global = 6,
  Export = 7, Start = 8, Element = 9, Code = 10, Data = 11, DataCount = 12, Tag = 13,
};

// Section ids of components.
enum class ComponentSectionId : std::uint8_t {
  Custom = 0, CoreModule = 1, CoreInstance = 2, CoreType = 3, Component = 4, Instance = 5,
  Alias = 6, Type = 7, Canon = 8, Start = 9, Import = 10, Export = 11, Value = 12,
};

struct Section {
  std::uint8_t id = 0;
  std::size_t offset = 0;          // absolute offset of the id byte
  std::size_t payload_offset = 0;  // absolute offset of the first payload byte
  Bytes payload;                   // whole payload (for custom sections: name included)
  // Custom sections only: the name and the bytes after it.
  std::string_view custom_name;
  Bytes custom_data;
  std::size_t slack = 0;  // bytes of the binary after the payload

  std::size_t size() const noexcept { return payload.size(); }
  std::size_t end_offset() const noexcept { return payload_offset + payload.size(); }
  bool is_custom() const noexcept { return id == 0; }
  // A reader over the payload, with absolute offsets and the section end message.
  Reader reader() const;
};

// Walks the sections of one binary, after its preamble. Each `next()` gives the next section or
// nothing at the end; it checks the section id is one the binary's kind knows ("malformed section
// id") and that the declared size fits ("length out of bounds" / "unexpected end"). It does not
// check section order: that is the decoder's business.
class SectionWalker {
 public:
  // `bytes` is the whole binary, `base` its absolute offset (non-zero for nested binaries).
  static std::expected<SectionWalker, FrontError> open(Bytes bytes, std::size_t base = 0);

  const Preamble& preamble() const noexcept { return preamble_; }
  std::expected<std::optional<Section>, FrontError> next();
  std::size_t offset() const noexcept { return reader_.offset(); }

 private:
  Reader reader_;
  Preamble preamble_;
};

// All sections of a binary (a convenience over `SectionWalker`).
std::expected<std::vector<Section>, FrontError> list_sections(Bytes bytes, std::size_t base = 0);

// The first custom section of that name, if any.
std::expected<std::optional<Section>, FrontError> find_custom_section(Bytes bytes,
                                                                      std::string_view name);

// ---- Imports and exports ----------------------------------------------------------------------

// Kinds of core imports and exports, numbered as in the binary format.
enum class ExternKind : std::uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3, Tag = 4 };

std::string_view extern_kind_name(ExternKind kind) noexcept;

struct ImportName {
  std::string_view module;
  std::string_view name;
  ExternKind kind = ExternKind::Func;
};

struct ExportName {
  std::string_view name;
  ExternKind kind = ExternKind::Func;
  std::uint32_t index = 0;
};

struct ModuleInterface {
  std::vector<ImportName> imports;
  std::vector<ExportName> exports;
};

// The imports and exports of a core module (names view into `bytes`).
std::expected<ModuleInterface, FrontError> read_module_interface(Bytes bytes);

// Sorts of component items, as the binary format numbers them (core sorts are one level down).
enum class ComponentSort : std::uint8_t {
  CoreModule,  // 0x00 0x11
  Func = 1, Value = 2, Type = 3, Component = 4, Instance = 5,
};

std::string_view component_sort_name(ComponentSort sort) noexcept;

struct ComponentItemName {
  std::string_view name;  // e.g. "wasi:cli/run@0.2.6" or a plain kebab name
  ComponentSort sort = ComponentSort::Func;
};

struct ComponentInterface {
  std::vector<ComponentItemName> imports;
  std::vector<ComponentItemName> exports;
};

// The top-level imports and exports of a component (not those of nested components).
std::expected<ComponentInterface, FrontError> read_component_interface(Bytes bytes);

// ---- Writing ----------------------------------------------------------------------------------

void write_u32_leb(std::vector<std::uint8_t>& out, std::uint32_t value);
void write_u64_leb(std::vector<std::uint8_t>& out, std::uint64_t value);
void write_s64_leb(std::vector<std::uint8_t>& out, std::int64_t value);
void write_name(std::vector<std::uint8_t>& out, std::string_view name);
// A whole section: id, size, payload.
void write_section(std::vector<std::uint8_t>& out, std::uint8_t id, Bytes payload);
void write_custom_section(std::vector<std::uint8_t>& out, std::string_view name, Bytes data);

// A copy of the module or component with a custom section `name` appended at the end.
std::expected<std::vector<std::uint8_t>, FrontError> append_custom_section(Bytes binary,
                                                                           std::string_view name,
                                                                           Bytes data);
// A copy where the custom sections named `name` (top level only) are removed and one new custom
// section with `data` takes the place of the first of them (or is appended if there was none).
// Every other section is copied byte for byte.
std::expected<std::vector<std::uint8_t>, FrontError> replace_custom_section(Bytes binary,
                                                                            std::string_view name,
                                                                            Bytes data);
// A copy without the custom sections named `name` (top level only).
std::expected<std::vector<std::uint8_t>, FrontError> remove_custom_sections(Bytes binary,
                                                                            std::string_view name);

}  // namespace wasm
