/*
 * Checks the reader of core module text: what abbreviations expand to, which messages malformed
 * text gets, how deep nesting may go, and that it agrees with other tools. The small tests read a
 * text with `read_module`, then decode the bytes and look at the module's fields, or compare the
 * bytes with those of a plainer spelling. The suite tests compare whole modules with
 * `module_diff`: one takes its modules from wast2json's output, the other from our own script
 * reader `read_wast`, and both also send the printer's text back through the reader.
 */
#include "wasm/text/reader.h"

#include <gtest/gtest.h>

#include "wasm/testing/hostile.h"

#include <map>
#include <set>
#include <string>

#include "text_compare.h"
#include "wasm/testing/spec_suite.h"
#include "wasm/text/printer.h"
#include "wasm/text/wast.h"
#include "wasm/validator.h"
#include "support/testing/tools.h"

namespace wasm::text {
namespace {

// A failed decode is recorded and an empty Module returned, so the calling test goes on to its own
// checks.
Module must_decode(const std::vector<std::uint8_t>& bytes) {
  auto m = decode(bytes, testing::all_on());
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
  return m ? std::move(*m) : Module{};
}

TEST(Reader, AbbreviationsNamesAndFoldedForms) {
  auto bin = read_module(R"wat((module $m
  (type $pair (func (param i32 i32) (result i32)))
  (import "env" "log" (func $log (param i32)))
  (memory (export "mem") (data "ab\00\u{e9}"))
  (global $g (mut i64) (i64.const -1))
  (table $t 2 funcref)
  (func $add (export "add") (type $pair) (local $tmp i32)
    (local.set $tmp (i32.add (local.get 0) (local.get 1)))
    (block $out (result i32)
      (br_if $out (local.get $tmp) (i32.eqz (local.get $tmp)))
      (if (result i32) (local.get $tmp) (then (i32.const 1)) (else (call $log (i32.const 2)) (i32.const 3))))
  )
  (func $flat (param f32) (result f32)
    local.get 0
    f32.const 0x1.8p1
    f32.mul
    block $b
      i32.const 0
      br_table $b 0 $b
    end $b)
  (elem (table $t) (i32.const 0) func $add $flat)
  (start $flat2)
  (func $flat2))
)wat");
  ASSERT_TRUE(bin.has_value()) << bin.error().display();
  Module m = must_decode(*bin);
  EXPECT_EQ(m.types.size(), 4u);  // $pair, then implicit (i32)->(), (f32)->f32, ()->()
  EXPECT_EQ(m.imports.size(), 1u);
  // Imports count here: `$log` is 0, followed by `$add` 1, `$flat` 2 and `$flat2` 3. The export,
  // start and element indices checked below follow from this order.
  EXPECT_EQ(m.funcs.size(), 4u);
  // The memory gives no size, so it comes from the inline data: 5 bytes round up to one 64 KiB
  // page.
  EXPECT_EQ(m.memories[0].limits.min, 1u);
  ASSERT_EQ(m.data.size(), 1u);
  EXPECT_EQ(m.data[0].bytes.size, 5u);  // "ab", NUL, U+00E9 in two bytes
  ASSERT_EQ(m.exports.size(), 2u);
  EXPECT_EQ(m.exports[0].name, "mem");
  EXPECT_EQ(m.exports[1].name, "add");
  EXPECT_EQ(m.exports[1].index, 1u);
  EXPECT_EQ(m.start, 3u);
  ASSERT_EQ(m.elements.size(), 1u);
  EXPECT_EQ(m.elements[0].func_indices, (std::vector<std::uint32_t>{1, 2}));
}

TEST(Reader, ErrorsNameLineAndColumn) {
  struct Case {
    const char* text;
    const char* want;
  };
  for (const Case& c : {Case{"(module\n  (func (i32.add (local.get $x))))", "2:29: unknown local $x"},
                        Case{"(module (func i32.const 99999999999))", "1:25: constant out of range"},
                        Case{"(module (func (br $nowhere)))", "unknown label $nowhere"},
                        Case{"(module (func foo.bar))", "1:15: unknown operator \"foo.bar\""},
                        Case{"(module (func)", "1:1: unclosed \"(\""},
                        Case{"(module (data \"\\q\"))", "unknown escape"},
                        Case{"(module (func $f) (func $f))", "duplicate identifier $f"},
                        // a segment's memory or table use without its index
                        Case{"(module (memory 1) (data (memory) \"\"))", "1:26: expected (memory <index>)"},
                        Case{"(module (table 1 funcref) (elem (table) (i32.const 0) func))", "1:33: expected (table <index>)"}}) {
    auto r = read_module(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code(), TextErrorCode::Syntax);
    EXPECT_NE(r.error().display().find(c.want), std::string::npos) << r.error().display();
  }
}

TEST(Reader, NestingIsBoundedWithoutRecursion) {
  // The same texts go through the module reader and the script reader, and both must stop with the
  // expected message instead of exhausting the stack.
  for (const auto& c : wasm::testing::hostile_texts()) {
    SCOPED_TRACE(c.name);
    auto m = read_module(c.text);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().display().find(c.expected), std::string::npos) << m.error().display();
    auto w = read_wast(c.text);
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().display().find(c.expected), std::string::npos) << w.error().display();
  }
  // Up to the bound, folded blocks read and validate.
  std::string ok = "(module (func ";
  // 990 blocks inside `(module (func` make 992 open lists. The next line closes the blocks and
  // then those two.
  for (int k = 0; k < 990; ++k) ok += "(block ";
  ok += std::string(990, ')') + "))";
  EXPECT_TRUE(read_module(ok)) << read_module(ok).error().display();
}

TEST(Reader, QuotedIdentifiersAnnotationsAndLineEnds) {
  // `$"..."` names the same thing as the plain id with the same UTF-8 text; annotations with any
  // payload vanish; a line comment ends at LF, CR or CR LF.
  auto quoted = read_module(
      "(module (@custom \"x\" (after code) , ; ] [ }} (@nested (;c;) \")\"))\n"
      "  (func $\"a b\" (result i32) (i32.const 1))\n"
      "  (func $\"\\u{41}\" (result i32) (call $\"a\\20b\"))\n"
      "  (func (export \"f\") (result i32) (call $A) ;; one\r\n drop (call $\"A\")\n"
      "    block $\"l\" br $l end $\"l\" ;; two\r i32.const 5 i32.add))");
  // If a lone CR did not end the `;; two` comment, the rest of the text would belong to it,
  // closing parentheses included, and the module would be refused as unclosed.
  ASSERT_TRUE(quoted.has_value()) << quoted.error().display();
  auto plain = read_module(R"((module
  (func $ab (result i32) (i32.const 1))
  (func $A (result i32) (call $ab))
  (func (export "f") (result i32) (call $A) drop (call $A) block $l br $l end i32.const 5 i32.add)))");
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  // The plain text calls the first function `$ab`, because a plain identifier can't hold a space.
  // The bytes still have to match, so identifiers leave no trace in the output.
  EXPECT_EQ(*quoted, *plain);

  struct Case {
    const char* text;
    const char* want;
  };
  // The literals here are not raw: `\t` and `\x01` put a real tab and a real control character
  // into the text, while `\\ef` reaches the reader as an escape for one byte that is not UTF-8 by
  // itself.
  for (const Case& c : {Case{"(module (func $\"\"))", "empty identifier"},
                        Case{"(module (func $\"\\ef\"))", "malformed UTF-8"},
                        Case{"(module (func $\"a\tb\"))", "illegal character"},
                        Case{"(module (func $f) (func $\"f\"))", "duplicate identifier"},
                        Case{"(module (@))", "empty annotation id"},
                        Case{"(module (@ x))", "empty annotation id"},
                        Case{"(module (@\"\"))", "empty annotation id"},
                        Case{"(module (@x (y)", "unclosed annotation"},
                        Case{"(module (@x \x01))", "illegal character"},
                        Case{"(module (@x \"))", "unclosed string"},
                        Case{"(module (@x)))", "unexpected \")\""},
                        Case{"(module (func $(@a)))", "empty identifier"},
                        Case{"(module (global (import \"a\") i32))", "malformed import"}}) {
    auto r = read_module(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().display().find(c.want), std::string::npos) << c.text << ": " << r.error().display();
  }
}

TEST(Reader, CompactElementSegmentsHoldNonNullFunctionReferences) {
  // Function indices are `(ref func)`: they fit a table of non-null references, active or by
  // `table.init`, while expression segments keep the type they name.
  auto bin = read_module(R"((module
  (func $f)
  (table $t 2 (ref func) (ref.func $f))
  (elem (table $t) (i32.const 0) func $f)
  (elem $p func $f $f)
  (elem $e funcref (ref.func $f))
  (func (table.init $t $p (i32.const 0) (i32.const 0) (i32.const 2)))))");
  ASSERT_TRUE(bin.has_value()) << bin.error().display();
  Module m = must_decode(*bin);
  ASSERT_EQ(m.elements.size(), 3u);
  // The `false` stands for not nullable. The third segment names `funcref` itself and so keeps the
  // nullable type.
  EXPECT_EQ(m.elements[0].type, ValType::ref(AbsHeapType::Func, false));
  EXPECT_EQ(m.elements[1].type, ValType::ref(AbsHeapType::Func, false));
  EXPECT_EQ(m.elements[2].type, ValType::funcref());
  // Validation is the real test of the types: a `funcref` segment may hold null and would not fit
  // the `(ref func)` table, neither as the active segment nor through `table.init`.
  auto v = validate(m, testing::all_on());
  EXPECT_TRUE(v.has_value()) << v.error().display();
}

// Every module of the official suite, two ways: the script's own text read by us gives the module
// wast2json made, and our printer's text read back by us gives the same module again.
class ReaderSpec : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(ReaderSpec, SameModulesAsTheConverter) {
  auto script = wasm::testing::load_spec_script(GetParam());
  if (!script) KELV_MISSING_TOOL("wast2json");
  // Opened as binary so that line ends arrive unchanged.
  std::ifstream in(GetParam(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Maps a form's first line to its text, to find the source of a converted command by line
  // number. The views point into `text`, which has to outlive them. Of two forms that start on one
  // line, the later one stays.
  std::map<int, std::string_view> forms;
  for (const auto& f : wasm::testing::detail::top_level_forms(text))
    forms[f.first_line] = std::string_view(text).substr(f.begin, f.end - f.begin);
  int checked = 0;
  for (const auto& cmd : script->commands) {
    if (cmd.type != "module" || !cmd.has_binary_module()) continue;
    const auto bytes = cmd.module_bytes();
    auto orig = decode(bytes, testing::all_on());
    if (!orig) continue;
    const std::string where = script->name + ".wast:" + std::to_string(cmd.line);
    // When no form starting with `(module` is found on the command's line, this half is left out,
    // and the module is still checked through its printed text below.
    if (auto it = forms.find(cmd.line); it != forms.end() && it->second.starts_with("(module")) {
      auto ours = read_module(it->second);
      if (!ours) {
        ADD_FAILURE() << where << ": " << ours.error().display();
      } else if (auto m = decode(*ours, testing::all_on()); !m) {
        ADD_FAILURE() << where << ": our binary doesn't decode: " << m.error().display();
      } else {
        EXPECT_EQ(testing::module_diff(*orig, *m), "") << where;
      }
    }
    // Starts from the converter's bytes and not from `ours`, so a fault in reading the script's
    // text can't affect the printer's half.
    auto printed = print_module(bytes);
    ASSERT_TRUE(printed.has_value()) << where;
    auto again = read_module(*printed);
    ASSERT_TRUE(again.has_value()) << where << ": " << again.error().display() << "\n" << printed->substr(0, 3000);
    auto m2 = decode(*again, testing::all_on());
    ASSERT_TRUE(m2.has_value()) << where << ": " << m2.error().display();
    EXPECT_EQ(testing::module_diff(*orig, *m2), "") << where << " (printed text)";
    ++checked;
  }
  RecordProperty("checked", checked);
}

// The modules wast2json cannot convert (newer proposals; the converter leaves their forms out)
// through our own script reader: every module that decodes prints, and the printed text reads
// back to the same module. Together with the test above, every module of the suite makes the
// round trip.
TEST_P(ReaderSpec, PrintedTextOfUnconvertedModulesReadsBack) {
  std::set<int> left_out;  // lines of the forms the converter dropped
  const auto converted = wasm::testing::load_spec_script(GetParam());
  if (converted) {
    for (const auto& cmd : converted->commands)
      if (cmd.type == "skipped") left_out.insert(cmd.line);
    // `converted` is empty when the script could not be converted; then nothing is skipped and the
    // loop below takes every binary module that decodes.
    if (left_out.empty()) GTEST_SKIP() << "every module is checked against the converter above";
  }
  std::ifstream in(GetParam(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto script = read_wast(text);
  ASSERT_TRUE(script.has_value()) << script.error().display();
  const std::string name = wasm::testing::spec_script_name(GetParam());
  int checked = 0;
  for (const auto& c : script->commands) {
    if ((c.type != "module" && c.type != "module_definition") || c.module_type != "binary") continue;
    // With a converted script, just the forms that wast2json dropped are checked here, matched by
    // their line.
    if (converted && !left_out.contains(c.line)) continue;
    auto orig = decode(c.module_bytes, testing::all_on());
    if (!orig) continue;
    const std::string where = name + ".wast:" + std::to_string(c.line);
    auto printed = print_module(c.module_bytes);
    ASSERT_TRUE(printed.has_value()) << where;
    auto again = read_module(*printed);
    ASSERT_TRUE(again.has_value()) << where << ": " << again.error().display() << "\n" << printed->substr(0, 3000);
    auto m2 = decode(*again, testing::all_on());
    ASSERT_TRUE(m2.has_value()) << where << ": " << m2.error().display();
    EXPECT_EQ(testing::module_diff(*orig, *m2), "") << where << " (printed text)";
    ++checked;
  }
  RecordProperty("checked", checked);
}

// Both tests of the fixture run for each script file, under the same name.
INSTANTIATE_TEST_SUITE_P(Suite, ReaderSpec, ::testing::ValuesIn(wasm::testing::spec_wast_files()),
                         [](const auto& info) { return wasm::testing::spec_script_name(info.param); });

}  // namespace
}  // namespace wasm::text
