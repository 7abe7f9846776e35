// Trap backtraces of a C program built with DWARF name the source file and line of each frame;
// the same program built without debug info keeps the plain backtrace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "wasm/instance.h"
#include "wasm/store.h"
#include "support/testing/tools.h"

namespace {

using namespace wasm;

// Line numbers below refer to this text (line 1 is "__attribute__").
constexpr const char* kProgram = R"c(__attribute__((noinline)) int crash(int why) {
  if (why > 2)
    __builtin_trap();
  return why;
}

__attribute__((export_name("run"))) int run(int x) {
  int r = crash(x);
  return r + 1;
}
)c";

// Builds the program once per build folder; unoptimised, because clang runs wasm-opt on optimised
// links, which drops the DWARF sections. Empty when the toolchain is missing.
std::vector<std::uint8_t> build_program(bool debug) {
  const auto dir = std::filesystem::path(KELV_BINARY_DIR) / "wasm-exec-fixtures";
  std::filesystem::create_directories(dir);
  const auto out = dir / (debug ? "crash-g.wasm" : "crash.wasm");
  if (!std::filesystem::exists(out)) {
    const auto src_dir = dir / ("src-" + std::to_string(::getpid()));  // parallel tests don't share it
    std::filesystem::create_directories(src_dir);
    const auto src = src_dir / "crash.c";
    std::ofstream(src) << kProgram;
    const auto tmp = out.string() + "." + std::to_string(::getpid());
    const std::string cmd = std::string("clang-19 ") + (debug ? "-g " : "-Wl,--strip-debug ") +
                            "-O0 --target=wasm32-wasi --sysroot=/usr -nostartfiles -Wl,--no-entry '" + src.string() +
                            "' -o '" + tmp + "' 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    std::filesystem::remove_all(src_dir);
    if (rc != 0) return {};
    std::filesystem::rename(tmp, out);
  }
  std::ifstream f(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

CallResult run_crash(const CompiledModulePtr& m, std::int32_t x, bool details = true) {
  Store store(StoreConfig{.backtrace_details = details});
  auto inst = instantiate(store, m, {});
  EXPECT_TRUE(inst.has_value());
  if (!inst) return {};
  return call(store, (*inst)->export_func("run"), std::vector{Value::i32(static_cast<std::uint32_t>(x))});
}

TEST(SourceLinesBacktrace, FramesNameFileAndLine) {
  const auto bytes = build_program(true);
  if (bytes.empty()) KELV_MISSING_TOOL("clang-19");
  auto m = compile_module(bytes);
  ASSERT_TRUE(m.has_value()) << m.error().display();

  // Several threads trap at once: the line tables are built once, whoever traps first.
  std::vector<CallResult> results(4);
  {
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&r, &m] { r = run_crash(*m, 5); });
  }
  for (const auto& r : results) {
    ASSERT_EQ(r.kind, OutcomeKind::Trap);
    EXPECT_EQ(r.trap.kind, TrapKind::Unreachable);
    ASSERT_GE(r.trap.backtrace.size(), 2u) << r.trap.describe();
    struct Expect {
      const char* function;
      std::uint32_t line;
    };
    const Expect expected[] = {{"crash", 3}, {"run", 8}};  // the trap, then the call
    for (std::size_t i = 0; i < std::size(expected); ++i) {
      const auto& f = r.trap.backtrace[i];
      EXPECT_EQ(f.function_name, expected[i].function);
      EXPECT_TRUE(f.file.ends_with("crash.c")) << f.file;
      EXPECT_EQ(f.line, expected[i].line) << expected[i].function;
      EXPECT_GT(f.column, 0u);
    }
    const auto text = r.trap.describe();
    EXPECT_NE(text.find("crash.c:3:"), std::string::npos) << text;
    EXPECT_NE(text.find("crash.c:8:"), std::string::npos) << text;
  }

  // The module still runs normally when nothing traps.
  auto ok = run_crash(*m, 1);
  ASSERT_EQ(ok.kind, OutcomeKind::Value);
  EXPECT_EQ(ok.values.at(0).as_i32(), 2u);
}

TEST(SourceLinesBacktrace, LinesOnlyWhenTheStoreAsksForThem) {
  const auto bytes = build_program(true);
  if (bytes.empty()) KELV_MISSING_TOOL("clang-19");
  auto m = compile_module(bytes);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  auto plain = run_crash(*m, 5, false);
  ASSERT_EQ(plain.kind, OutcomeKind::Trap);
  ASSERT_GE(plain.trap.backtrace.size(), 2u);
  for (const auto& f : plain.trap.backtrace) {
    EXPECT_TRUE(f.file.empty()) << f.file;
    EXPECT_EQ(f.line, 0u);
  }
  EXPECT_EQ(plain.trap.backtrace[0].function_name, "crash");
  EXPECT_EQ(plain.trap.describe().find("crash.c:"), std::string::npos) << plain.trap.describe();
  // The same module in a store that asks for details still gets them.
  auto detailed = run_crash(*m, 5, true);
  ASSERT_GE(detailed.trap.backtrace.size(), 1u);
  EXPECT_EQ(detailed.trap.backtrace[0].line, 3u);
}

TEST(SourceLinesBacktrace, ModuleWithoutDebugInfoKeepsThePlainBacktrace) {
  const auto bytes = build_program(false);
  if (bytes.empty()) KELV_MISSING_TOOL("clang-19");
  auto m = compile_module(bytes);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  auto r = run_crash(*m, 5);
  ASSERT_EQ(r.kind, OutcomeKind::Trap);
  ASSERT_GE(r.trap.backtrace.size(), 2u);
  for (const auto& f : r.trap.backtrace) {
    EXPECT_TRUE(f.file.empty()) << f.file;
    EXPECT_EQ(f.line, 0u);
  }
  EXPECT_EQ(r.trap.backtrace[0].function_name, "crash");
  const auto text = r.trap.describe();
  EXPECT_EQ(text.find(".c:"), std::string::npos) << text;
  EXPECT_NE(text.find("crash (func "), std::string::npos) << text;
}

}  // namespace
