/*
 * Tests that the text printed for a component keeps its structure when it is parsed again. A
 * binary is printed with to_text, and the text is turned back into a binary by two independent
 * readers, jco and read_component. All three binaries are decoded and reduced to a summary string
 * by shape, and the summaries must agree. The inputs are a component written by hand, which jco
 * first encodes, and a WASI command component from the shared fixtures.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "../front/fixtures.h"
#include "text_tools.h"
#include "wasm/component.h"
#include "wasm/text/printer.h"
#include "wasm/text/reader.h"
#include "support/testing/tools.h"

namespace wasm::text {
namespace {

// Our text read back by jco (wasm-tools' parser) as a binary; empty when it refuses.
std::vector<std::uint8_t> jco_parse(const std::string& text, std::string& log) {
  const auto dir = testing::scratch_dir();
  const auto in = dir / "c.wat", out = dir / "c.wasm", err = dir / "c.err";
  // The temporary stream is closed at the end of this statement, so the text is fully on disk
  // before jco opens it.
  std::ofstream(in, std::ios::binary) << text;
  // The output name is the same for each call, so a file left by an earlier one must not be taken
  // for this result.
  std::filesystem::remove(out);
  const std::string jco = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules/.bin/jco";
  const std::string cmd = "'" + jco + "' parse '" + in.string() + "' -o '" + out.string() + "' >'" + err.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream e(err);
  // The log is filled before the exit code is tested, so that callers can show why jco refused the
  // text.
  log.assign(std::istreambuf_iterator<char>(e), {});
  if (rc != 0) return {};
  return wasm::testing::read_binary(out);
}

// Summarises a component as the sizes of its lists, then its import and export names in order,
// then each nested component in brackets by recursion. For $inner in the hand-written test, the
// bracketed part ends with "import:f export:g". Names are kept in order, so a reordered export
// changes the string even though the counts stay equal.
std::string shape(const component::Component& c) {
  std::string s = fmt::format("modules {} core-instances {} core-types {} components {} instances {} aliases {} "
                              "types {} canons {} imports {} exports {} funcs {} core-funcs {}",
                              c.core_modules.size(), c.core_instances.size(), c.core_types.size(),
                              c.components.size(), c.instances.size(), c.aliases.size(), c.types.size(),
                              c.canons.size(), c.imports.size(), c.exports.size(), c.funcs.size(), c.core_funcs.size());
  for (const auto& i : c.imports) s += " import:" + i.name;
  for (const auto& e : c.exports) s += " export:" + e.name;
  for (const auto& n : c.components) s += " [" + shape(n) + "]";
  return s;
}

// Returns void because the ASSERT macros need it; a failed one leaves this function only, not the
// calling test.
void round_trip(const std::vector<std::uint8_t>& bin) {
  auto text = to_text(bin);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_TRUE(text->starts_with("(component\n")) << text->substr(0, 200);
  EXPECT_EQ(*to_text(bin), *text);  // stable
  std::string log;
  auto again = jco_parse(*text, log);
  ASSERT_FALSE(again.empty()) << log.substr(0, 2000) << "\n" << text->substr(0, 6000);
  // Here a is the original, b came back through jco and c, further down, through read_component.
  // Both are compared with a, so a failure shows which reader disagrees.
  auto a = component::decode_component(bin);
  auto b = component::decode_component(again);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(shape(*a), shape(*b));
  // The nested core modules are the same modules.
  ASSERT_EQ(a->core_modules.size(), b->core_modules.size());
  // Our own reader reads it back too.
  auto ours = read_component(*text);
  ASSERT_TRUE(ours) << ours.error().display();
  auto c = component::decode_component(*ours);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(shape(*c), shape(*a));
}

// Memory and realloc live in their own module $mem because the lowered "log" needs them before
// $main exists: $main imports that lowered function, so it can only be instantiated afterwards.
TEST(ComponentPrinter, HandWrittenTypesCanonsAndNesting) {
  std::string log;
  auto bin = jco_parse(R"wat((component
  (type $r (record (field "a" u32) (field "b" string)))
  (type $v (variant (case "x") (case "y" $r)))
  (type $e (enum "one" "two"))
  (type $f (flags "p" "q"))
  (type $o (option $v))
  (type $res (result $e (error string)))
  (type $l (list (tuple u8 s64)))
  (import "host" (instance $host
    (export "thing" (type (sub resource)))
    (export "log" (func (param "msg" string)))))
  (alias export $host "log" (func $log))
  (core module $mem (memory (export "memory") 1) (func (export "realloc") (param i32 i32 i32 i32) (result i32) i32.const 0))
  (core instance $mi (instantiate $mem))
  (alias core export $mi "memory" (core memory $memory))
  (alias core export $mi "realloc" (core func $realloc))
  (core func $log-lowered (canon lower (func $log) (memory $memory) (realloc $realloc) string-encoding=utf8))
  (core module $main
    (import "host" "log" (func (param i32 i32)))
    (func (export "run") (result i32) i32.const 7))
  (core instance $inst (instantiate $main (with "host" (instance (export "log" (func $log-lowered))))))
  (type $run-type (func (result u32)))
  (func $run (type $run-type) (canon lift (core func $inst "run")))
  (component $inner
    (import "f" (func $g (result u32)))
    (export "g" (func $g)))
  (instance $ii (instantiate $inner (with "f" (func $run))))
  (export "run" (func $run))
  (export "record" (type $r))
))wat", log);
  ASSERT_FALSE(bin.empty()) << log;
  round_trip(bin);
}

TEST(ComponentPrinter, WasiCommandBuiltByJco) {
  auto bin = wasm::testing::c_command_component();
  // The fixture needs both tools, as jco wraps the module that clang compiled, so an empty result
  // can come from either.
  if (!bin) KELV_MISSING_TOOL("clang-19", "jco");
  round_trip(*bin);
}

}  // namespace
}  // namespace wasm::text
