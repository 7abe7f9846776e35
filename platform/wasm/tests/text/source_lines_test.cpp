#include "wasm/text/source_lines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "text_tools.h"
#include "wasm/decoder.h"
#include "wasm/instr_reader.h"
#include "wasm/testing/spec_suite.h"
#include "support/testing/tools.h"

namespace wasm::text {
namespace {

// Line numbers below refer to this text (line 1 is "#include").
constexpr const char* kProgram = R"c(#include <stdio.h>
static int counter;
__attribute__((noinline)) int add_numbers(int a, int b) {
  counter += a;
  return a + b;
}

__attribute__((noinline)) void crash(int why) {
  if (why > 2)
    __builtin_trap();
  counter = why;
}

int main(int argc, char** argv) {
  (void)argv;
  crash(argc);
  printf("%d\n", add_numbers(argc, 2));
  return 0;
}
)c";

// Builds the program once per build folder with DWARF 4 or 5 line tables (unoptimised: clang runs
// wasm-opt on optimised links, which drops or mangles the DWARF sections).
std::vector<std::uint8_t> build_program(int dwarf_version) {
  const auto dir = std::filesystem::path(KELV_BINARY_DIR) / "wasm-text-fixtures";
  std::filesystem::create_directories(dir);
  const auto out = dir / ("prog-dwarf" + std::to_string(dwarf_version) + ".wasm");
  if (!std::filesystem::exists(out)) {
    const auto src_dir = dir / ("src-" + std::to_string(::getpid()));  // parallel tests don't share it
    std::filesystem::create_directories(src_dir);
    const auto src = src_dir / "prog.c";
    std::ofstream(src) << kProgram;
    const auto tmp = out.string() + "." + std::to_string(::getpid());
    const std::string cmd = "clang-19 -g -gdwarf-" + std::to_string(dwarf_version) +
                            " -O0 --target=wasm32-wasi --sysroot=/usr '" + src.string() + "' -o '" + tmp +
                            "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    std::filesystem::rename(tmp, out);
  }
  return wasm::testing::read_file_bytes(out);
}

std::uint32_t function_index(const Module& m, std::string_view name) {
  for (const auto& [index, n] : m.names.functions.entries)
    if (n == name) return index;
  return ~0u;
}

class SourceLinesC : public ::testing::TestWithParam<int> {};

TEST_P(SourceLinesC, FunctionOffsetsMapToTheirLines) {
  const auto bytes = build_program(GetParam());
  if (bytes.empty()) KELV_MISSING_TOOL("clang-19");
  auto lines = SourceLines::from_module(bytes);
  ASSERT_TRUE(lines.has_value()) << lines.error().display();
  ASSERT_FALSE(lines->empty());
  Features f;
  auto m = decode(bytes, f);
  ASSERT_TRUE(m.has_value());

  // The trap instruction of crash() is on line 10; add_numbers' addition on lines 4-5.
  struct Case {
    const char* function;
    Op op;
    std::uint32_t first_line, last_line;
  };
  for (const Case& c : {Case{"crash", Op::Unreachable, 10, 10}, Case{"add_numbers", Op::I32Add, 3, 5}}) {
    const std::uint32_t fi = function_index(*m, c.function);
    ASSERT_NE(fi, ~0u) << c.function;
    const Code& code = m->code(fi);
    InstrReader ir(Reader(m->span(code.expr), code.expr.offset), f);
    Instr in;
    bool found = false;
    while (!ir.at_end() && !found) {
      ASSERT_TRUE(ir.next(in).has_value());
      if (in.op != c.op) continue;
      found = true;
      auto loc = lines->lookup_module_offset(in.offset);
      ASSERT_TRUE(loc.has_value()) << c.function;
      EXPECT_TRUE(loc->file.ends_with("prog.c")) << loc->file;
      EXPECT_GE(loc->line, c.first_line) << c.function;
      EXPECT_LE(loc->line, c.last_line) << c.function;
      // The same place by code-section offset.
      auto again = lines->lookup(static_cast<std::uint32_t>(in.offset - lines->code_section_payload()));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->line, loc->line);
    }
    EXPECT_TRUE(found) << c.function;
  }
  // Outside the code section there is nothing to find.
  EXPECT_FALSE(lines->lookup_module_offset(0).has_value());
  EXPECT_FALSE(lines->lookup(0xfffffff0u).has_value());
}

INSTANTIATE_TEST_SUITE_P(Dwarf, SourceLinesC, ::testing::Values(4, 5));

TEST(SourceLines, ModuleWithoutDebugInfoIsEmpty) {
  std::string log;
  auto bin = testing::wat2wasm("(module (func nop))", log);
  ASSERT_FALSE(bin.empty()) << log;
  auto lines = SourceLines::from_module(bin);
  ASSERT_TRUE(lines.has_value());
  EXPECT_TRUE(lines->empty());
  EXPECT_FALSE(lines->lookup(3).has_value());
}

TEST(SourceLines, TruncatedLineTableIsRefused) {
  // A module whose .debug_line claims more bytes than it has, and one cut inside the header.
  for (const std::vector<std::uint8_t>& payload : {std::vector<std::uint8_t>{0x40, 0, 0, 0, 4, 0},
                                                   std::vector<std::uint8_t>{0x06, 0, 0, 0, 4, 0, 9, 0, 0, 0}}) {
    std::vector<std::uint8_t> bin = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
    std::vector<std::uint8_t> section;
    write_name(section, ".debug_line");
    section.insert(section.end(), payload.begin(), payload.end());
    bin.push_back(0);
    write_u32_leb(bin, static_cast<std::uint32_t>(section.size()));
    bin.insert(bin.end(), section.begin(), section.end());
    auto lines = SourceLines::from_module(bin);
    ASSERT_FALSE(lines.has_value());
    EXPECT_EQ(lines.error().code(), TextErrorCode::Malformed);
    EXPECT_NE(lines.error().display().find(".debug_line"), std::string::npos);
  }
}

// A module whose `.debug_line` holds one unit of `version` with `rest` after its unit length
// and version fields.
std::vector<std::uint8_t> module_with_unit(std::uint16_t version, const std::vector<std::uint8_t>& rest) {
  std::vector<std::uint8_t> unit = {static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(version >> 8)};
  unit.insert(unit.end(), rest.begin(), rest.end());
  std::vector<std::uint8_t> section;
  write_name(section, ".debug_line");
  for (int k = 0; k < 4; ++k) section.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * k)));
  section.insert(section.end(), unit.begin(), unit.end());
  std::vector<std::uint8_t> bin = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0};
  write_u32_leb(bin, static_cast<std::uint32_t>(section.size()));
  bin.insert(bin.end(), section.begin(), section.end());
  return bin;
}

TEST(SourceLines, EntryCountsBeyondTheUnitAreRefused) {
  // DWARF 5: no directory entry format, then four billion directories (found by fuzzing: the
  // reader counted up to them, growing its list without reading a byte).
  const std::vector<std::uint8_t> header = {4, 0,                      // address size, selector size
                                            1, 1, 1, 0xfb, 14, 13,     // instruction and line parameters
                                            0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1,
                                            0, 0xff, 0xff, 0xff, 0xff, 0x0f,  // directories
                                            0, 0};                            // files
  std::vector<std::uint8_t> rest = {header[0], header[1]};
  const std::uint32_t header_length = static_cast<std::uint32_t>(header.size() - 2);
  for (int k = 0; k < 4; ++k) rest.push_back(static_cast<std::uint8_t>(header_length >> (8 * k)));
  rest.insert(rest.end(), header.begin() + 2, header.end());
  auto lines = SourceLines::from_module(module_with_unit(5, rest));
  ASSERT_FALSE(lines.has_value());
  EXPECT_NE(lines.error().display().find("entry count beyond the unit"), std::string::npos) << lines.error().display();
}

TEST(SourceLines, LengthsThatWouldWrapAreRefused) {
  // DWARF 4: an extended opcode whose length is 2^64 - 1 (found by fuzzing: the sum wrapped, the
  // cursor went back and the program was read again without end).
  const std::vector<std::uint8_t> rest = {20, 0, 0, 0,  // header length
                                          1, 1, 1, 0xfb, 14, 13, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0,
                                          0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 1};
  auto lines = SourceLines::from_module(module_with_unit(4, rest));
  ASSERT_FALSE(lines.has_value());
  EXPECT_NE(lines.error().display().find("bad extended opcode"), std::string::npos) << lines.error().display();
}

TEST(SourceLines, SignedOperandsOfAnyWidthAreRead) {
  // A DWARF 4 line program whose advance_line operand is nine bytes wide with its sign bit at
  // bit 63 (found by fuzzing: sign extension overflowed), then one row and the end.
  std::vector<std::uint8_t> header = {1, 1, 1, 0xfb, 14, 13, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1,
                                      0,                         // no include directories
                                      'a', '.', 'c', 0, 0, 0, 0,  // one file
                                      0};
  std::vector<std::uint8_t> program = {3, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40,  // advance_line
                                       1,                                                          // copy
                                       0, 1, 1};                                                   // end_sequence
  std::vector<std::uint8_t> unit = {4, 0};  // version
  for (int k = 0; k < 4; ++k) unit.push_back(static_cast<std::uint8_t>(header.size() >> (8 * k)));
  unit.insert(unit.end(), header.begin(), header.end());
  unit.insert(unit.end(), program.begin(), program.end());
  std::vector<std::uint8_t> payload;
  for (int k = 0; k < 4; ++k) payload.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * k)));
  payload.insert(payload.end(), unit.begin(), unit.end());
  std::vector<std::uint8_t> bin = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  std::vector<std::uint8_t> section;
  write_name(section, ".debug_line");
  section.insert(section.end(), payload.begin(), payload.end());
  bin.push_back(0);
  write_u32_leb(bin, static_cast<std::uint32_t>(section.size()));
  bin.insert(bin.end(), section.begin(), section.end());
  auto lines = SourceLines::from_module(bin);
  ASSERT_TRUE(lines.has_value()) << lines.error().display();
}

TEST(SourceLines, RowsOfAUnitWithoutFilesHaveNoFileName) {
  // DWARF 5 with empty directory and file tables and one row at 0x10 (found by fuzzing: the
  // lookup read the first path of an empty list).
  const std::vector<std::uint8_t> header = {4, 0,                   // address size, selector size
                                            1, 1, 1, 0xfb, 14, 13,  // instruction and line parameters
                                            0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1,
                                            0, 0,                   // no directories
                                            0, 0};                  // no files
  const std::vector<std::uint8_t> program = {0, 5, 2, 0x10, 0, 0, 0,  // set_address 0x10
                                             1,                        // copy
                                             2, 4,                     // advance_pc 4
                                             0, 1, 1};                 // end_sequence
  std::vector<std::uint8_t> rest = {header[0], header[1]};
  const std::uint32_t header_length = static_cast<std::uint32_t>(header.size() - 2);
  for (int k = 0; k < 4; ++k) rest.push_back(static_cast<std::uint8_t>(header_length >> (8 * k)));
  rest.insert(rest.end(), header.begin() + 2, header.end());
  rest.insert(rest.end(), program.begin(), program.end());
  auto lines = SourceLines::from_module(module_with_unit(5, rest));
  ASSERT_TRUE(lines.has_value()) << lines.error().display();
  const auto at = lines->lookup(0x12);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->file, "");
  EXPECT_EQ(at->line, 1u);
  EXPECT_FALSE(lines->lookup(0x14).has_value());
}

}  // namespace
}  // namespace wasm::text
