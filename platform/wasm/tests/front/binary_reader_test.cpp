/*
 * Feeds hand-made byte sequences and toolchain-built binaries to the WebAssembly binary reader and
 * checks either the decoded result or the start of the error text. The cases climb from LEB
 * integers through names, sub-readers and preambles to section lists, interfaces and the rewriting
 * of custom sections. Expected messages are matched as prefixes, so rewording the opening of a
 * reader message breaks a test while detail added after it does not. The tests share no state and
 * can run in any order.
 */
#include "wasm/binary_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "support/testing/tools.h"

namespace wasm {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// A success turns into the text "<ok>", which matches none of the expected prefixes, so a reader
// that wrongly accepts its input fails the check without error() being called on a value.
std::string error_of(const auto& result) {
  return result ? std::string("<ok>") : result.error().display();
}

// Brings the results of the different integer readers to one type so that a single table can hold
// them. Errors pass through unchanged. A u64 above INT64_MAX wraps, which is why the row for
// UINT64_MAX expects -1.
template <class T>
std::expected<std::int64_t, FrontError> widen(std::expected<T, FrontError> v) {
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int64_t>(*v);
}

TEST(BinaryReader, LebLimits) {
  struct Case {
    ByteVec bytes;
    int kind;  // 0 u32, 1 s32, 2 s33, 3 u64, 4 s64
    std::int64_t value;
    const char* error;  // nullptr: ok
  };
  // The last permitted byte has fewer value bits than seven, and the rest must be zero, or copies
  // of the sign for signed kinds. For u32 the fifth byte carries bits 28 to 31, so 0x0f fits and
  // 0x1f does not. For s33 it also carries bit 32, the sign: 0x70 sets it with its extension and
  // gives -(2^32), while 0x1f sets it without the extension and is refused.
  const std::vector<Case> cases = {
      {{0x00}, 0, 0, nullptr},
      {{0xe5, 0x8e, 0x26}, 0, 624485, nullptr},
      {{0xff, 0xff, 0xff, 0xff, 0x0f}, 0, 0xffffffff, nullptr},
      {{0x80, 0x80, 0x80, 0x80, 0x00}, 0, 0, nullptr},            // padded zero is fine
      {{0xff, 0xff, 0xff, 0xff, 0x1f}, 0, 0, "integer too large"},  // bit 32 set
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0, 0, "integer representation too long"},
      {{0x80, 0x80}, 0, 0, "unexpected end"},
      {{}, 0, 0, "unexpected end"},
      {{0x7f}, 1, -1, nullptr},
      {{0xff, 0xff, 0xff, 0xff, 0x7f}, 1, -1, nullptr},
      {{0x80, 0x80, 0x80, 0x80, 0x78}, 1, INT32_MIN, nullptr},
      {{0xff, 0xff, 0xff, 0xff, 0x0f}, 1, -1, "integer too large"},  // sign bit without extension
      {{0xff, 0xff, 0xff, 0xff, 0x4f}, 1, 0, "integer too large"},
      {{0x80, 0x80, 0x80, 0x80, 0x70}, 2, -(std::int64_t{1} << 32), nullptr},
      {{0xff, 0xff, 0xff, 0xff, 0x0f}, 2, 0xffffffffLL, nullptr},
      {{0xff, 0xff, 0xff, 0xff, 0x1f}, 2, 0, "integer too large"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 3, -1, nullptr},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x03}, 3, 0, "integer too large"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, 4, INT64_MIN, nullptr},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x41}, 4, 0, "integer too large"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 4, 0,
       "integer representation too long"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Reader r(c.bytes);
    // Starts as an error, because a default-constructed expected would hold 0 and a row whose kind
    // the switch does not handle could then pass as a valid zero.
    std::expected<std::int64_t, FrontError> got = std::unexpected(FrontError(FrontErrorCode::Malformed, ""));
    switch (c.kind) {
      case 0: got = widen(r.u32()); break;
      case 1: got = widen(r.s32()); break;
      case 2: got = r.s33(); break;
      case 3: got = widen(r.u64()); break;
      case 4: got = r.s64(); break;
    }
    if (c.error == nullptr) {
      // The assertion must come before *got, which is undefined on an error. It also leaves the
      // whole test, so later rows do not run after a failure here.
      ASSERT_TRUE(got.has_value()) << "case " << i << ": " << got.error().display();
      EXPECT_EQ(*got, c.value) << "case " << i;
      // Padding has to be consumed too: the five-byte zero must leave nothing unread.
      EXPECT_TRUE(r.at_end()) << "case " << i;
    } else {
      ASSERT_FALSE(got.has_value()) << "case " << i;
      EXPECT_TRUE(got.error().display().starts_with(c.error)) << "case " << i << ": " << got.error().display();
      EXPECT_EQ(got.error().code(), FrontErrorCode::Malformed);
    }
  }
}

TEST(BinaryReader, LebRoundTrip) {
  // 63 and -64 are the ends of what one signed LEB byte can hold, since its bit 6 is the sign. 64
  // therefore takes two bytes, 0xc0 0x00; written as 0x40 alone it would read back as -64.
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{63}, std::int64_t{64},
                         std::int64_t{-64}, std::int64_t{-65}, INT64_MAX, INT64_MIN}) {
    ByteVec out;
    write_s64_leb(out, v);
    Reader r(out);
    EXPECT_EQ(r.s64().value(), v);
    EXPECT_TRUE(r.at_end());
  }
  // Unsigned LEB has no sign bit, so the step to a second byte lies between 127 and 128 instead.
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128}, UINT64_MAX}) {
    ByteVec out;
    write_u64_leb(out, v);
    Reader r(out);
    EXPECT_EQ(r.u64().value(), v);
  }
}

TEST(BinaryReader, NamesAndLengths) {
  // Length bigger than what remains is refused before anything is read.
  ByteVec big = {0xff, 0xff, 0xff, 0xff, 0x0f, 'a'};
  // The five length bytes decode to 0xffffffff while a single byte follows.
  Reader r1(big);
  EXPECT_TRUE(error_of(r1.name()).starts_with("length out of bounds"));

  const std::vector<std::pair<ByteVec, bool>> names = {
      {{2, 0xc3, 0xa9}, true},         // é
      {{2, 0xc0, 0x80}, false},        // overlong NUL
      {{3, 0xed, 0xa0, 0x80}, false},  // surrogate
      {{4, 0xf4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {{1, 0x80}, false},              // lone continuation
      {{2, 0xe2, 0x82}, false},        // truncated sequence
      {{4, 0xf0, 0x9f, 0x98, 0x80}, true},
  };
  for (const auto& [bytes, ok] : names) {
    Reader r(bytes);
    auto n = r.name();
    EXPECT_EQ(n.has_value(), ok) << error_of(n);
    if (!ok) {
      EXPECT_TRUE(error_of(n).starts_with("malformed UTF-8 encoding"));
    }
  }

  // count() refuses counts that can't fit in the bytes present.
  ByteVec cnt = {0x80, 0x80, 0x04, 1, 2};
  // The count decodes to 4 << 14 = 65536, with two bytes left.
  Reader r2(cnt);
  EXPECT_FALSE(r2.count(1).has_value());

  // Sub-readers keep absolute offsets and stay within their window.
  ByteVec data = {1, 2, 3, 4, 5};
  // The second argument is the offset of the first byte. After skip(1) the sub-reader starts at
  // 101 and sees only the values 2 and 3. Taking it also moves the parent past those bytes, so the
  // parent reads 4 next and has one byte left when sub(5) is refused.
  Reader r3(data, 100);
  ASSERT_TRUE(r3.skip(1));
  auto sub = r3.sub(2);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->offset(), 101u);
  EXPECT_EQ(sub->u8().value(), 2);
  EXPECT_EQ(sub->u8().value(), 3);
  EXPECT_FALSE(sub->u8().has_value());
  EXPECT_EQ(r3.u8().value(), 4);
  EXPECT_FALSE(r3.sub(5).has_value());
}

TEST(BinaryReader, Preamble) {
  // Wrong magic is reported even when the version is missing as well, as the four-byte row shows.
  // Version and layer are accepted only as a pair: 0x0d with layer 0 and 0x0c with layer 1 are
  // both refused.
  const std::vector<std::pair<ByteVec, const char*>> cases = {
      {{}, "unexpected end"},
      {{0x00, 0x61, 0x73}, "unexpected end"},
      {{'a', 's', 'm', 0}, "magic header not detected"},
      {{0, 'a', 's', 'm'}, "unexpected end"},
      {{0, 'a', 's', 'm', 1, 0, 0}, "unexpected end"},
      {{0, 'a', 's', 'm', 2, 0, 0, 0}, "unknown binary version"},
      {{0, 'a', 's', 'm', 0x0d, 0, 0, 0}, "unknown binary version"},
      {{0, 'a', 's', 'm', 0x0c, 0, 1, 0}, "unknown binary version"},
  };
  for (const auto& [bytes, err] : cases) {
    auto p = read_preamble(Bytes(bytes));
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().display().starts_with(err)) << p.error().display();
  }
  ByteVec module = {0, 'a', 's', 'm', 1, 0, 0, 0};
  EXPECT_EQ(read_preamble(Bytes(module))->kind, BinaryKind::Module);
  ByteVec component = {0, 'a', 's', 'm', 0x0d, 0, 1, 0};
  auto p = read_preamble(Bytes(component));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, BinaryKind::Component);
  EXPECT_EQ(p->layer, 1);
}

TEST(BinaryReader, SectionsCheckedAgainstBytesPresent) {
  const ByteVec header = {0, 'a', 's', 'm', 1, 0, 0, 0};
  auto with = [&](ByteVec tail) {
    ByteVec b = header;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // A bare preamble is a valid binary with no sections.
  EXPECT_TRUE(list_sections(with({})).value().empty());
  EXPECT_TRUE(error_of(list_sections(with({0x0e, 0x00}))).starts_with("malformed section id"));
  EXPECT_TRUE(error_of(list_sections(with({0x01, 0x05, 0x00}))).starts_with("length out of bounds"));
  EXPECT_TRUE(error_of(list_sections(with({0x01}))).starts_with("unexpected end"));
  // A custom section must hold at least the length of its name, so an empty payload is an error.
  // In the next row the name claims 5 bytes and must be stopped by the end of its section.
  EXPECT_TRUE(error_of(list_sections(with({0x00, 0x00}))).starts_with("unexpected end"));
  EXPECT_TRUE(error_of(list_sections(with({0x00, 0x02, 0x05, 'a'}))).starts_with("length out of bounds"));
  EXPECT_TRUE(error_of(list_sections(with({0x00, 0x02, 0x01, 0xff}))).starts_with("malformed UTF-8"));

  // The custom section starts at 8, after the preamble. Its id and size take two bytes, so the
  // payload starts at 10; the name uses three of its four bytes and leaves 0x07 as data.
  const ByteVec two = with({0x00, 0x04, 0x02, 'h', 'i', 0x07, 0x01, 0x00});
  auto ok = list_sections(two);
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].custom_name, "hi");
  EXPECT_EQ((*ok)[0].custom_data.size(), 1u);
  EXPECT_EQ((*ok)[0].offset, 8u);
  EXPECT_EQ((*ok)[0].payload_offset, 10u);
  EXPECT_EQ((*ok)[1].id, 1);
  EXPECT_EQ((*ok)[1].size(), 0u);

  // Every truncation of a valid module inside a section fails cleanly (never reads past the
  // end); cuts at section boundaries (8 and 14) are whole binaries.
  ByteVec full = with({0x00, 0x04, 0x02, 'h', 'i', 0x07, 0x01, 0x03, 0x01, 0x60, 0x00});
  ASSERT_TRUE(list_sections(full).has_value());
  // Cuts shorter than 8 bytes break the preamble and must fail too. The uncut binary is checked
  // above, so n stops before full.size().
  for (std::size_t n = 0; n < full.size(); ++n) {
    ByteVec cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(list_sections(cut).has_value(), n == 8 || n == 14) << n;
  }
}

TEST(BinaryReader, RealCoreModule) {
  auto wasm = testing::wat_module("iface", R"((module
  (import "env" "f" (func (param i32)))
  (import "env" "mem" (memory 1 2))
  (import "env" "t" (table 1 funcref))
  (import "env" "g" (global (mut i64)))
  (func (export "run") (result i32) i32.const 7)
  (global (export "answer") i32 (i32.const 42)))
)");
  if (!wasm) KELV_MISSING_TOOL("wat2wasm");
  auto iface = read_module_interface(*wasm);
  ASSERT_TRUE(iface) << iface.error().display();
  ASSERT_EQ(iface->imports.size(), 4u);
  EXPECT_EQ(iface->imports[0].module, "env");
  EXPECT_EQ(iface->imports[1].name, "mem");
  EXPECT_EQ(iface->imports[1].kind, ExternKind::Memory);
  EXPECT_EQ(iface->imports[2].kind, ExternKind::Table);
  EXPECT_EQ(iface->imports[3].kind, ExternKind::Global);
  ASSERT_EQ(iface->exports.size(), 2u);
  EXPECT_EQ(iface->exports[0].name, "run");
  EXPECT_EQ(iface->exports[0].index, 1u);  // after the imported function
  EXPECT_EQ(iface->exports[1].kind, ExternKind::Global);

  auto c = testing::c_command_module();
  if (!c) KELV_MISSING_TOOL("clang-19");
  auto ci = read_module_interface(*c);
  ASSERT_TRUE(ci) << ci.error().display();
  bool has_fd_write = false;
  // The flag is accumulated with |= so that later imports cannot clear a match.
  for (const auto& imp : ci->imports) has_fd_write |= imp.module == "wasi_snapshot_preview1" && imp.name == "fd_write";
  EXPECT_TRUE(has_fd_write);
  bool has_start = false;
  for (const auto& exp : ci->exports) has_start |= exp.name == "_start";
  EXPECT_TRUE(has_start);
  // The component reader must refuse a core module, even a well-formed one.
  EXPECT_FALSE(read_component_interface(*c).has_value());
}

TEST(BinaryReader, RealComponent) {
  auto comp = testing::c_command_component();
  if (!comp) KELV_MISSING_TOOL("clang-19", "jco");
  auto pre = read_preamble(Bytes(*comp));
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->kind, BinaryKind::Component);
  auto iface = read_component_interface(*comp);
  ASSERT_TRUE(iface) << iface.error().display();
  bool imports_stdout = false;
  // The prefix stops at 0.2, so a toolchain that emits another 0.2 patch release still passes.
  for (const auto& imp : iface->imports) imports_stdout |= imp.name.starts_with("wasi:cli/stdout@0.2");
  EXPECT_TRUE(imports_stdout);
  bool exports_run = false;
  for (const auto& exp : iface->exports) {
    exports_run |= exp.name.starts_with("wasi:cli/run@0.2") && exp.sort == ComponentSort::Instance;
  }
  EXPECT_TRUE(exports_run);

  // Nested core modules are whole binaries inside their section.
  auto sections = list_sections(*comp);
  ASSERT_TRUE(sections);
  int modules = 0;
  for (const Section& s : *sections) {
    if (s.id != static_cast<std::uint8_t>(ComponentSectionId::CoreModule)) continue;
    ++modules;
    // Passing payload_offset makes nested offsets count from the start of the component. Without
    // it they would restart near zero and could not be compared with the bounds of the outer
    // section.
    auto nested = list_sections(s.payload, s.payload_offset);
    ASSERT_TRUE(nested) << nested.error().display();
    for (const Section& n : *nested) {
      EXPECT_GE(n.offset, s.payload_offset);
      EXPECT_LE(n.end_offset(), s.end_offset());
    }
  }
  // Also proves that the nested checks above ran; a listing with no core modules would otherwise
  // pass unnoticed.
  EXPECT_GE(modules, 2);
}

TEST(BinaryReader, WritesCustomSections) {
  auto comp = testing::c_command_component();
  // Without the tools, a bare component preamble stands in, so the writing functions are tested
  // either way.
  ByteVec base = comp ? *comp : ByteVec{0, 'a', 's', 'm', 0x0d, 0, 1, 0};
  const ByteVec data1 = {1, 2, 3};
  auto appended = append_custom_section(base, "kelv-test", data1);
  ASSERT_TRUE(appended);
  auto found = find_custom_section(*appended, "kelv-test");
  // There are two layers to check: the outer one is a failed parse, the inner one a section that
  // is absent.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(ByteVec((*found)->custom_data.begin(), (*found)->custom_data.end()), data1);

  const ByteVec data2(300, 0xab);  // size needs a two-byte LEB
  auto replaced = replace_custom_section(*appended, "kelv-test", data2);
  ASSERT_TRUE(replaced);
  // The sum is id, size field, name length, the nine bytes of the name, then the data. The payload
  // is 1 + 9 + 300 = 310 bytes, above 127, hence the two-byte size. The old section's bytes must
  // be gone for the total to match.
  EXPECT_EQ(replaced->size(), base.size() + 1 + 2 + 1 + 9 + data2.size());
  auto all = list_sections(*replaced).value();
  int count = 0;
  for (const auto& s : all) count += s.is_custom() && s.custom_name == "kelv-test";
  EXPECT_EQ(count, 1);
  // Everything before the replaced section is byte for byte the original.
  EXPECT_TRUE(std::equal(base.begin(), base.end(), replaced->begin()));
  auto iface_before = read_component_interface(base);
  auto iface_after = read_component_interface(*replaced);
  // Compares only whether both parses succeed, because the bare preamble may stand in for a real
  // component here.
  ASSERT_EQ(iface_before.has_value(), iface_after.has_value());

  auto removed = remove_custom_sections(*replaced, "kelv-test");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, base);

  const ByteVec broken = {0, 'a', 's', 'm', 1, 0, 0, 0, 0x01, 0x09};
  // Section 1 claims 9 bytes and has none. Appending must refuse such input, since the new
  // section's bytes would otherwise be taken for the missing payload.
  EXPECT_FALSE(append_custom_section(broken, "x", data1).has_value());
}

}  // namespace
}  // namespace wasm
