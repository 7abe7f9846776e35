#include "kelv-module-host/binaryen.h"
#include "kelv-module-host/loaders.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace kelv::module_host;

TEST(Binaryen, OptimisesValidModulesAndRefusesTheRest) {
  auto e = create_engine_handle().value();
  auto wasm = mh_test::wat(R"((module
    (func $unused (result i32) (i32.add (i32.const 1) (i32.const 2)))
    (func (export "f") (result i32) (i32.add (i32.const 40) (i32.const 2)))
    (memory 1) (func (export "fill") (memory.fill (i32.const 0) (i32.const 0) (i32.const 8)))))");
  ASSERT_FALSE(wasm.empty());
  auto out = optimize_module_bytes(e, wasm);
  ASSERT_TRUE(out) << out.error().full_display();
  EXPECT_LT(out->size(), wasm.size());
  EXPECT_TRUE(load_artefact(e, *out));  // still a module the engine runs

  auto garbage = optimize_module_bytes(e, std::vector<std::uint8_t>{0, 0x61, 0x73, 0x6d, 1, 0, 0, 0, 0xff, 0xff});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().code(), ModuleHostErrorCode::WasmOptimizationError);
  EXPECT_EQ(garbage.error().display(), "Failed to read module");

  // Valid for the engine, but uses a feature outside the optimiser's set (SIMD): refused.
  auto simd = mh_test::wat(R"((module (func (export "v") (result v128) (v128.const i32x4 1 2 3 4))))");
  auto refused = optimize_module_bytes(e, simd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Failed to validate wasm: error validating input");

  // Text of a module: two spaces per level, and it reads back into a module the engine loads.
  auto text = module_to_wat(e, wasm);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_TRUE(text->starts_with("(module")) << *text;
  EXPECT_NE(text->find("\n  (func"), std::string::npos) << *text;
  auto back = load_module_bytes(e, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  EXPECT_TRUE(back) << back.error().display();

  auto bad_text = std::string_view("(module (func (result i32) i32.const))");
  auto refused_text =
      load_module_bytes(e, std::span(reinterpret_cast<const std::uint8_t*>(bad_text.data()), bad_text.size()));
  ASSERT_FALSE(refused_text);
  EXPECT_EQ(refused_text.error().code(), ModuleHostErrorCode::UnknownError);

  auto garbage_text = module_to_wat(e, std::vector<std::uint8_t>{0, 0x61, 0x73, 0x6d, 1, 0, 0, 0, 0xff});
  ASSERT_FALSE(garbage_text);
  EXPECT_EQ(garbage_text.error().code(), ModuleHostErrorCode::UnknownError);
}

}  // namespace
