/*
 * Puts small modules through the optimiser and the wasm-to-text conversion and checks both the
 * results and the refusals. Output is judged by feeding it back: optimised bytes and printed text
 * must load into the engine again, and text written to a file must equal the text returned in
 * memory. Failures are pinned by error code or by message wording. Standard output is captured
 * around the calls that report a size, because that line is part of the tested behaviour.
 */
#include "kelv-module-host/binaryen.h"
#include "kelv-module-host/loaders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "test_support.h"

namespace {

using namespace kelv::module_host;

TEST(Binaryen, OptimisesValidModulesAndRefusesTheRest) {
  auto e = create_engine_handle().value();
  // The uncalled function and the constant sums give the optimiser something to remove, so the
  // size check below can demand a strict decrease. The memory.fill makes sure that a module with a
  // bulk memory instruction is accepted.
  auto wasm = mh_test::wat(R"((module
    (func $unused (result i32) (i32.add (i32.const 1) (i32.const 2)))
    (func (export "f") (result i32) (i32.add (i32.const 40) (i32.const 2)))
    (memory 1) (func (export "fill") (memory.fill (i32.const 0) (i32.const 0) (i32.const 8)))))");
  ASSERT_FALSE(wasm.empty());
  auto out = optimize_module_bytes(e, wasm);
  ASSERT_TRUE(out) << out.error().full_display();
  EXPECT_LT(out->size(), wasm.size());
  EXPECT_TRUE(load_artefact(e, *out));  // still a module the engine runs

  // The first eight bytes are a well-formed wasm header, the magic and version 1, so reading has
  // to fail on the 0xff bytes that follow it.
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
  // A line break, two spaces and an opening bracket show that a function is printed one level
  // inside the module.
  EXPECT_NE(text->find("\n  (func"), std::string::npos) << *text;
  auto back = load_module_bytes(e, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  EXPECT_TRUE(back) << back.error().display();

  // i32.const lacks its operand, so the text cannot be parsed. Loading reports UnknownError for
  // it, while the optimiser reports WasmOptimizationError for the same text in the next test.
  auto bad_text = std::string_view("(module (func (result i32) i32.const))");
  auto refused_text =
      load_module_bytes(e, std::span(reinterpret_cast<const std::uint8_t*>(bad_text.data()), bad_text.size()));
  ASSERT_FALSE(refused_text);
  EXPECT_EQ(refused_text.error().code(), ModuleHostErrorCode::UnknownError);

  auto garbage_text = module_to_wat(e, std::vector<std::uint8_t>{0, 0x61, 0x73, 0x6d, 1, 0, 0, 0, 0xff});
  ASSERT_FALSE(garbage_text);
  EXPECT_EQ(garbage_text.error().code(), ModuleHostErrorCode::UnknownError);
}

// The debug view: the size line, the optimised text on standard output and in a file, and a
// module given as text.
TEST(Binaryen, SizeLineTextAndFileOfTheOptimisedModule) {
  auto e = create_engine_handle().value();
  const std::string source = R"((module
    (func $unused (result i32) (i32.add (i32.const 1) (i32.const 2)))
    (func (export "f") (result i32) (i32.add (i32.const 40) (i32.const 2)))))";
  auto wasm = mh_test::wat(source);
  ASSERT_FALSE(wasm.empty());

  testing::internal::CaptureStdout();
  auto optimised = optimize_and_report_size(e, wasm);
  const std::string line = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(optimised) << optimised.error().full_display();
  // The number must be the size of the returned bytes, not of the input.
  EXPECT_EQ(line, "Optimized size (bytes): " + std::to_string(optimised->size()) + "\n");

  testing::internal::CaptureStdout();
  auto text = optimized_module_to_wat(e, wasm);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
  ASSERT_TRUE(text) << text.error().full_display();
  // Two separate optimiser runs are compared here, so this holds only while equal input gives
  // equal output.
  EXPECT_EQ(*text, *module_to_wat(e, *optimised));
  EXPECT_TRUE(text->starts_with("(module")) << *text;
  EXPECT_NE(text->find("(export \"f\""), std::string::npos) << *text;
  EXPECT_EQ(text->find("i32.const 1"), std::string::npos) << *text;  // the unused function is gone

  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("kelv-wat-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Content is put in place first, so the full comparison below fails if the write appends or
  // leaves a remainder behind.
  std::ofstream(dir / "out.wat") << "an older, longer text that must not survive";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(write_optimized_wat(e, wasm, dir / "out.wat"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
  std::ifstream in(dir / "out.wat", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *text);

  testing::internal::CaptureStdout();
  // The parent folder does not exist and is not created for the caller, so the write fails
  // although the optimisation succeeded.
  auto missing = write_optimized_wat(e, wasm, dir / "no-such-folder" / "out.wat");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), line);  // printed before the write failed
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ModuleHostErrorCode::IoError);
  std::filesystem::remove_all(dir);

  // Text input is read by the engine's text reader first and gives the same optimised module.
  auto from_text =
      optimize_module_bytes(e, std::span(reinterpret_cast<const std::uint8_t*>(source.data()), source.size()));
  ASSERT_TRUE(from_text) << from_text.error().full_display();
  EXPECT_EQ(*from_text, *optimised);
  const std::string bad = "(module (func (result i32) i32.const))";
  testing::internal::CaptureStdout();
  auto refused = optimize_and_report_size(e, std::span(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()));
  // Refused input prints no size line, since there is no optimised module to measure.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ModuleHostErrorCode::WasmOptimizationError);
  EXPECT_EQ(refused.error().display(), "Failed to read module");
}

}  // namespace
