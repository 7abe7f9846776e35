/*
 * Checks that the text printed for a core module is laid out as expected and still means the same
 * module. Most tests go from bytes to text with `print_module`, back to bytes with wabt's
 * `wat2wasm` or our `read_module`, and then compare. After wabt the decoded modules are compared,
 * where an empty `module_diff` means no difference; after our own reader the bytes themselves must
 * match. The parameterized test at the end does the wabt round trip for the modules of the
 * official suite's scripts.
 */
#include "wasm/text/printer.h"

#include <gtest/gtest.h>

#include <string>

#include "text_compare.h"
#include "text_tools.h"
#include "wasm/testing/spec_suite.h"
#include "support/testing/tools.h"
#include "wasm/text/reader.h"

namespace wasm::text {
namespace {

using testing::wat2wasm;

// A refused text records a failure with wabt's log and returns an empty vector, so the calling
// test carries on. `names` is handed to `wat2wasm`; with its default the identifiers reach the
// printer.
std::vector<std::uint8_t> compile(const std::string& wat, bool names = true) {
  std::string log;
  auto bin = wat2wasm(wat, log, names);
  EXPECT_FALSE(bin.empty()) << log;
  return bin;
}

TEST(Printer, NamesIndentationAndSections) {
  const auto bin = compile(R"wat(
(module
  (type $t (func (param i32 i32) (result i32)))
  (import "env" "log" (func $log (param i32)))
  (memory 1 2)
  (global $g (mut i32) (i32.const 7))
  (table 2 funcref)
  (func $add (export "add") (type $t) (param $a i32) (param $b i32) (result i32) (local $tmp i64) (local i32 i32)
    (block (result i32)
      (if (local.get $a) (then (call $log (i32.const 1))) (else nop))
      (i32.add (local.get $a) (local.get $b))))
  (elem (i32.const 0) $add $log)
  (data (i32.const 8) "hi\"\\\00\ff"))
)wat");
  auto text = print_module(bin);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  const std::string& t = *text;
  EXPECT_TRUE(t.starts_with("(module\n  (type (;0;) (func (param i32 i32) (result i32)))\n")) << t;
  // The imported function comes first in the index space, so `$log` is 0 and `$add` is 1. Its type
  // is 1 because `$t` holds 0 and `(param i32)` has no definition in the source.
  EXPECT_NE(t.find("  (import \"env\" \"log\" (func $log (;0;) (type 1) (param i32)))\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  (func $add (;1;) (type 0) (param $a i32) (param $b i32) (result i32)\n"
                   "    (local $tmp i64)\n"
                   "    (local i32 i32)\n"
                   "    block (result i32)\n"),
            std::string::npos) << t;
  // The folded `if` comes out flat: its condition is printed before it, the arms are indented one
  // step further, and an explicit `end` closes it.
  EXPECT_NE(t.find("      if\n        i32.const 1\n        call $log\n      else\n        nop\n      end\n"),
            std::string::npos) << t;
  EXPECT_NE(t.find("  (global (;0;) (mut i32) (i32.const 7))"), std::string::npos) << t;
  EXPECT_NE(t.find("  (export \"add\" (func $add))"), std::string::npos) << t;
  EXPECT_NE(t.find("  (elem (;0;) (offset (i32.const 0)) func $add $log)"), std::string::npos) << t;
  // The quote and the backslash get a backslash, while the bytes 00 and ff, which are not
  // printable, become two hex digits each.
  EXPECT_NE(t.find("  (data (;0;) (offset (i32.const 8)) \"hi\\\"\\\\\\00\\ff\")"), std::string::npos) << t;
  EXPECT_NE(t.find(";; custom section \"name\""), std::string::npos) << t;
  EXPECT_TRUE(t.ends_with("bytes\n)\n")) << t;
  // Stable: the same bytes give the same text.
  EXPECT_EQ(*print_module(bin), t);
  // And the text means the same module.
  auto again = decode(compile(t, false), testing::all_on());
  auto orig = decode(bin, testing::all_on());
  ASSERT_TRUE(again && orig);
  EXPECT_EQ(testing::module_diff(*orig, *again), "");
}

TEST(Printer, ConstantsAndImmediates) {
  const auto bin = compile(R"wat(
(module
  (memory 1)
  (func (result f64)
    f32.const nan:0x200000 drop
    f32.const -inf drop
    f32.const 0x1p-149 drop
    f64.const -0 drop
    i64.const -9223372036854775808 drop
    v128.const i8x16 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 255 drop
    i32.const 0 i64.load32_u offset=16 align=2 drop
    i32.const 0 v128.const i32x4 0 0 0 0 v128.load8_lane offset=1 3 drop
    f64.const 0.1))
)wat", false);
  auto text = print_module(bin);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  // Values print in one fixed form, however the source wrote them. 0x1p-149 becomes the short
  // decimal 1e-45, and the sixteen i8 lanes become four little-endian i32 lanes: 1 2 3 4 gives
  // 0x04030201, and 13 14 15 255 gives 0xff0f0e0d. `align=2` has to be printed, as the natural
  // alignment of a 32-bit load is 4.
  for (const char* want : {"f32.const nan:0x200000", "f32.const -inf", "f32.const 1e-45", "f64.const -0",
                           "i64.const -9223372036854775808", "v128.const i32x4 0x04030201 0x08070605 0x0c0b0a09 0xff0f0e0d",
                           "i64.load32_u offset=16 align=2", "v128.load8_lane offset=1 3", "f64.const 0.1"}) {
    EXPECT_NE(text->find(want), std::string::npos) << want << "\n" << *text;
  }
  auto again = decode(compile(*text, false), testing::all_on());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(testing::module_diff(*decode(bin, testing::all_on()), *again), "");
}

// Decoding lets any instruction into a constant expression (validation refuses most): those that
// open, divide or close a block must print as text that reads back to the same module.
TEST(Printer, ConstantExpressionsWithBlockInstructionsReadBack) {
  // The offsets leave blocks open, or divide or close blocks that were not opened, so the printer
  // can't count on matched pairs when it writes them.
  for (const char* offset : {"(i32.const 1) catch_all", "(i32.const 1) block end", "(i32.const 1) else",
                             "(i32.const 1) try catch_all end", "(i32.const 1) loop (i32.const 2) end"}) {
    const std::string text = std::string("(module (memory 1) (data (offset ") + offset + ")))";
    const auto bytes = read_module(text);
    ASSERT_TRUE(bytes) << text << ": " << bytes.error().display();
    const auto printed = print_module(*bytes);
    ASSERT_TRUE(printed) << text << ": " << printed.error().display();
    const auto again = read_module(*printed);
    ASSERT_TRUE(again) << *printed << ": " << again.error().display();
    EXPECT_EQ(*again, *bytes) << *printed;
  }
}

TEST(Printer, RefusesGarbageWithCause) {
  const std::vector<std::uint8_t> junk = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x05};
  auto text = to_text(junk);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().code(), TextErrorCode::Malformed);
  // The refusal has to carry an underlying cause as well as its own code.
  EXPECT_FALSE(text.error().cause_chain().empty());
  EXPECT_FALSE(to_text(std::vector<std::uint8_t>{1, 2, 3}).has_value());
}

// Every module of the official suite: our text, read back by wabt, is the same module.
class PrinterSpec : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(PrinterSpec, WabtReadsTheSameModule) {
  auto script = wasm::testing::load_spec_script(GetParam());
  if (!script) KELV_MISSING_TOOL("wast2json");
  int checked = 0, wabt_refused = 0;
  for (const auto& cmd : script->commands) {
    if (cmd.type != "module" || !cmd.has_binary_module()) continue;
    const auto bytes = cmd.module_bytes();
    auto orig = decode(bytes, testing::all_on());
    // A module our decoder refuses has nothing to be compared with, so it is passed over and not
    // counted in `checked`.
    if (!orig) continue;
    const std::string where = script->name + ".wast:" + std::to_string(cmd.line);
    auto text = print_module(bytes);
    ASSERT_TRUE(text.has_value()) << where << ": " << text.error().display();
    std::string log;
    auto bin = wat2wasm(*text, log);
    if (bin.empty()) {
      // wabt 1.0.32's parser limits memory offsets to 32 bits even for 64-bit memories.
      if (log.find("offset must be less than or equal to 0xffffffff") != std::string::npos) continue;
      ++wabt_refused;
      // Reported without ending the test, so one refused text doesn't hide the rest of the script.
      ADD_FAILURE() << where << ": wat2wasm refused our text:\n" << log.substr(0, 600);
      continue;
    }
    auto again = decode(bin, testing::all_on());
    ASSERT_TRUE(again.has_value()) << where;
    EXPECT_EQ(testing::module_diff(*orig, *again), "") << where << "\n" << text->substr(0, 2000);
    ++checked;
  }
  RecordProperty("checked", checked);
  RecordProperty("wabt_refused", wabt_refused);
}

// Makes one test for each script file. gtest needs the names made here to be unique and free of
// characters such as dots and dashes.
INSTANTIATE_TEST_SUITE_P(Suite, PrinterSpec, ::testing::ValuesIn(wasm::testing::spec_wast_files()),
                         [](const auto& info) { return wasm::testing::spec_script_name(info.param); });

}  // namespace
}  // namespace wasm::text
