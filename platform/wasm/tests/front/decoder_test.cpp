/*
 * Checks the decoder on modules converted from text by wat2wasm, compiled by clang, or taken out
 * of a component built by jco. The first test decodes a module with many kinds of section,
 * compares the fields of the result with the text, and then passes the same object to validate.
 * The other tests mostly go through decode_and_validate, with features switched off, with input
 * cut short and with real binaries. Fixtures are optionals that are empty when a tool failed, so
 * they are tested before being dereferenced.
 */
#include "wasm/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.h"
#include "wasm/instr_reader.h"
#include "wasm/validator.h"
#include "support/testing/tools.h"

namespace wasm {
namespace {

// Function indices count imports first: $imp is 0, $work is 1 and the function exported as
// "second" is 2. Only defined functions have a body, so $work is function 1 but codes[0], and 3
// functions go with 2 bodies.
TEST(Decoder, ModuleStructure) {
  auto wasm = testing::wat_module("structure", R"((module $m
  (type $t (func (param i32 i64) (result f32)))
  (import "env" "imp" (func $imp (type $t)))
  (import "env" "g" (global i32))
  (memory $mem 1 4)
  (memory $other 2)
  (table 3 funcref)
  (tag $e (param i32))
  (global $mut (mut i64) (i64.const 5))
  (func $work (type $t) (local i32 i32) (local f64)
    f32.const 1)
  (func (export "second"))
  (start 2)
  (elem (i32.const 0) $work $imp)
  (elem declare func $work)
  (data (memory $other) (i32.const 8) "hi")
  (data "passive"))
)");
  if (!wasm) KELV_MISSING_TOOL("wat2wasm");
  const std::vector<std::uint8_t> xyz = {'x', 'y', 'z'};
  auto with_custom = append_custom_section(*wasm, "after-code", xyz);
  ASSERT_TRUE(with_custom);
  auto m = decode(*with_custom);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->types.size(), 3u);  // the tag's parameter type is a type of its own
  // A type declared outside an explicit recursion group forms a group of its own, so this count
  // equals the number of types.
  EXPECT_EQ(m->rec_groups.size(), 3u);
  EXPECT_EQ(m->num_imported_funcs, 1u);
  ASSERT_EQ(m->funcs.size(), 3u);
  EXPECT_EQ(m->func_type(1).params.size(), 2u);
  EXPECT_EQ(m->memories.size(), 2u);
  EXPECT_EQ(m->memories[0].limits.max, 4u);
  EXPECT_FALSE(m->memories[1].limits.max.has_value());
  EXPECT_EQ(m->tags.size(), 1u);
  EXPECT_EQ(m->globals.size(), 2u);
  EXPECT_EQ(m->num_imported_globals, 1u);
  EXPECT_TRUE(m->globals[1].type.mutable_);
  EXPECT_EQ(m->start, 2u);
  ASSERT_EQ(m->elements.size(), 2u);
  EXPECT_EQ(m->elements[0].mode, SegmentMode::Active);
  EXPECT_EQ(m->elements[0].size(), 2u);
  EXPECT_EQ(m->elements[1].mode, SegmentMode::Declarative);
  ASSERT_EQ(m->data.size(), 2u);
  EXPECT_EQ(m->data[0].memory, 1u);
  // The range takes its begin from one call and its end from another, so both spans must view the
  // same storage.
  EXPECT_EQ(std::string(m->span(m->data[0].bytes).begin(), m->span(m->data[0].bytes).end()), "hi");
  EXPECT_EQ(m->data[1].mode, SegmentMode::Passive);
  ASSERT_EQ(m->codes.size(), 2u);
  // Parameters are not counted here: two i32 and one f64 make 3. The list from local_types starts
  // with the parameters, so index 1 is the i64 parameter and index 4 the f64 local.
  EXPECT_EQ(m->codes[0].num_locals, 3u);
  const auto locals = m->local_types(1);
  ASSERT_EQ(locals.size(), 5u);
  EXPECT_EQ(locals[1], ValType::i64());
  EXPECT_EQ(locals[4], ValType::f64());
  // The expression of a body ends with `end`.
  EXPECT_EQ(m->span(m->codes[0].expr).back(), 0x0b);

  // Names for backtraces: name section first, then exports, then import names.
  EXPECT_EQ(m->names.module, "m");
  EXPECT_EQ(m->function_name(1), "work");
  EXPECT_EQ(m->function_name(0), "imp");
  bool found_custom = false;
  for (const auto& c : m->customs) {
    if (c.name == "after-code") {
      found_custom = true;
      // Data is the last non-custom section of the module, so the appended section is recorded as
      // following it.
      EXPECT_EQ(c.after_section, static_cast<std::uint8_t>(SectionId::Data));
      EXPECT_EQ(m->span(c.data).size(), 3u);
    }
  }
  EXPECT_TRUE(found_custom);

  // The streamed message is evaluated only when the assertion fails, so a passing run validates
  // once.
  ASSERT_TRUE(validate(*m)) << validate(*m).error().display();
  EXPECT_TRUE(m->validated);
}

TEST(Decoder, MalformedInputsAndFeatureSwitches) {
  auto simd = testing::wat_module("simd", R"((module (func (result v128) v128.const i32x4 1 2 3 4)))");
  auto two_mem = testing::wat_module("twomem", R"((module (memory 1) (memory 1)))");
  auto tail = testing::wat_module("tail", R"((module (func $f (return_call $f))))");
  if (!simd || !two_mem || !tail) KELV_MISSING_TOOL("wat2wasm");

  // Each switch is tested on the same bytes twice, refused with the feature off and accepted with
  // the defaults, which shows that the switch causes the refusal and not a bad fixture.
  Features no_simd;
  no_simd.simd = false;
  auto m = decode_and_validate(*simd, no_simd);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code(), FrontErrorCode::Unsupported);
  EXPECT_TRUE(decode_and_validate(*simd).has_value());

  Features single_memory;
  single_memory.multi_memory = false;
  auto mm = decode_and_validate(*two_mem, single_memory);
  ASSERT_FALSE(mm);
  EXPECT_TRUE(mm.error().display().starts_with("multiple memories"));
  EXPECT_TRUE(decode_and_validate(*two_mem).has_value());

  Features no_tail;
  no_tail.tail_calls = false;
  EXPECT_FALSE(decode_and_validate(*tail, no_tail).has_value());
  EXPECT_TRUE(decode_and_validate(*tail).has_value());

  // Components are not core modules.
  const std::vector<std::uint8_t> component = {0, 'a', 's', 'm', 0x0d, 0, 1, 0};
  // The magic is that of a core module; only the next four bytes differ, 0d 00 01 00 instead of 01
  // 00 00 00.
  EXPECT_FALSE(decode(component).has_value());

  // Every truncation of a real module inside a section fails cleanly.
  const auto& full = *simd;
  // A prefix that ends where a section starts holds only whole sections and can still be a valid
  // module, as the bare 8-byte header is. Those lengths are skipped.
  std::vector<std::size_t> boundaries;
  const auto sections = list_sections(full).value();
  for (const Section& s : sections) boundaries.push_back(s.offset);
  for (std::size_t n = 8; n < full.size(); ++n) {
    if (std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end()) continue;
    std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    auto r = decode_and_validate(cut);
    EXPECT_FALSE(r.has_value()) << n;
  }
}

TEST(Decoder, RealToolchainOutput) {
  auto c = testing::c_command_module();
  if (!c) KELV_MISSING_TOOL("clang-19");
  auto m = decode_and_validate(*c);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_GT(m->codes.size(), 10u);

  // The preview-1 adapter and the program inside a component built by jco are core modules too.
  auto comp = testing::c_command_component();
  if (!comp) KELV_MISSING_TOOL("clang-19", "jco");
  auto sections = list_sections(*comp);
  ASSERT_TRUE(sections);
  int modules = 0;
  for (const Section& s : *sections) {
    // The payload of such a section is a complete module with its own header, so it can be decoded
    // as it stands.
    if (s.id != static_cast<std::uint8_t>(ComponentSectionId::CoreModule)) continue;
    auto nested = decode_and_validate(s.payload);
    EXPECT_TRUE(nested) << nested.error().display();
    ++modules;
  }
  EXPECT_GE(modules, 2);
}

}  // namespace
}  // namespace wasm
