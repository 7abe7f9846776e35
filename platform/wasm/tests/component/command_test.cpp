// A C program built as a wasi:cli command component runs end to end: arguments, environment in
// order, stdout and stderr captured, exit status; failures reach the caller as distinct values.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "support/testing/tools.h"
#include "wasm/component/wasi.h"

namespace wasm::component {
namespace {

// The second argument picks how the program ends: "fail" returns 3, "trap" hits a trap and "spin"
// loops for good. The volatile counter keeps the compiler from dropping that loop.
const char* kHello = R"(#include <stdio.h>
#include <stdlib.h>
#include <string.h>
extern char** environ;
int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) printf("arg %d=%s\n", i, argv[i]);
  for (char** e = environ; *e; ++e) printf("env %s\n", *e);
  fprintf(stderr, "to stderr\n");
  if (argc > 1 && strcmp(argv[1], "fail") == 0) return 3;
  if (argc > 1 && strcmp(argv[1], "trap") == 0) __builtin_trap();
  if (argc > 1 && strcmp(argv[1], "spin") == 0) { volatile unsigned long n = 0; for (;;) ++n; }
  return 0;
}
)";

// Builds the program and its InstancePre once for the whole suite, since both can be shared, while
// each run gets its own store and instance. If the program could not be built, pre stays null, and
// the tests check for that before they use it.
struct Fixture : ::testing::Test {
  static void SetUpTestSuite() {
    bytes = testing::c_command("hello", kHello);
    if (bytes.empty()) return;
    Linker linker;
    add_wasi(linker);
    auto p = InstancePre::create(linker, bytes);
    ASSERT_TRUE(p) << p.error().full_display();
    pre = *p;
  }
  static void TearDownTestSuite() { pre.reset(); }

  struct Run {
    RunOutcome outcome;
    std::string out, err;
  };
  Run run(std::vector<std::string> args, std::optional<std::uint64_t> fuel = std::nullopt) {
    Run r;
    WasiConfig cfg;
    cfg.args = std::move(args);
    // The order is deliberately not alphabetical and A appears twice, so sorting the variables or
    // merging equal names would change the output.
    cfg.env = {{"KELV_APP_NAME", "demo"}, {"B", "2"}, {"A", "1"}, {"A", "again"}};
    // Both sinks write into r by reference, so r must stay in place until the command has
    // finished. Output is appended because it may arrive in several pieces.
    cfg.stdout_sink = [&](std::span<const std::uint8_t> b) { r.out.append(b.begin(), b.end()); };
    cfg.stderr_sink = [&](std::span<const std::uint8_t> b) { r.err.append(b.begin(), b.end()); };
    StoreConfig sc;
    sc.fuel = fuel;
    // Fuel belongs to the store, so a budget given to one run cannot affect another. With nullopt
    // the run has no budget.
    Store store(sc);
    auto inst = pre->instantiate(store, wasi_host_data(cfg));
    EXPECT_TRUE(inst) << inst.error().full_display();
    if (inst) r.outcome = run_command(**inst);
    return r;
  }

  static inline std::vector<std::uint8_t> bytes;
  static inline std::shared_ptr<const InstancePre> pre;
};

TEST_F(Fixture, RunsWithArgumentsEnvironmentAndCapturedOutput) {
  if (!pre) KELV_MISSING_TOOL("clang-19", "jco");
  // The argument with a space must arrive as one argument, and the last one checks that text
  // beyond ASCII survives.
  auto r = run({"hello", "x y", "ünï"});
  EXPECT_EQ(r.outcome.kind, RunOutcome::Kind::Ok) << r.outcome.trap.describe();
  EXPECT_EQ(r.outcome.exit_code, 0);
  EXPECT_EQ(r.out,
            "arg 0=hello\narg 1=x y\narg 2=ünï\n"
            "env KELV_APP_NAME=demo\nenv B=2\nenv A=1\nenv A=again\n");
  EXPECT_EQ(r.err, "to stderr\n");
  // The pre-instance serves many runs.
  auto again = run({"hello"});
  EXPECT_EQ(again.outcome.kind, RunOutcome::Kind::Ok);
  EXPECT_EQ(again.out.substr(0, 12), "arg 0=hello\n");
}

TEST_F(Fixture, ExportLookupMatchesCompatibleVersions) {
  if (!pre) KELV_MISSING_TOOL("clang-19", "jco");
  // The component exports wasi:cli/run@0.2.3.
  EXPECT_TRUE(pre->has_export("wasi:cli/run@0.2.6", "run"));
  EXPECT_TRUE(pre->has_export("wasi:cli/run@0.2.0", "run"));
  EXPECT_FALSE(pre->has_export("wasi:cli/run@0.3.0", "run"));
  Store store;
  // The same version rule must hold for lookups on a live instance, not just on the pre-instance.
  auto inst = pre->instantiate(store, wasi_host_data({}));
  ASSERT_TRUE(inst);
  EXPECT_NE((*inst)->export_func("wasi:cli/run@0.2.6", "run"), nullptr);
  EXPECT_EQ((*inst)->export_func("wasi:cli/run@1.0.0", "run"), nullptr);
  EXPECT_EQ((*inst)->export_func("wasi:cli/run@0.2.6", "walk"), nullptr);
}

TEST_F(Fixture, OutcomesAreDistinct) {
  if (!pre) KELV_MISSING_TOOL("clang-19", "jco");
  // A non-zero status from main leaves through wasi:cli/exit with an error status.
  auto failed = run({"hello", "fail"});
  EXPECT_EQ(failed.outcome.kind, RunOutcome::Kind::Exit);
  // The program returned 3, but wasi:cli/exit carries just success or failure, so the number is
  // lost and 1 is reported.
  EXPECT_EQ(failed.outcome.exit_code, 1);
  auto trapped = run({"hello", "trap"});
  EXPECT_EQ(trapped.outcome.kind, RunOutcome::Kind::Trap);
  EXPECT_EQ(trapped.outcome.trap.kind, wasm::TrapKind::Unreachable);
  // The loop never ends by itself, so the fuel limit is what stops it. The budget must also cover
  // start-up and printing, which come first.
  auto spun = run({"hello", "spin"}, 2'000'000);
  EXPECT_EQ(spun.outcome.kind, RunOutcome::Kind::OutOfFuel);
}

TEST_F(Fixture, UnsatisfiedImportsFailPreInstantiationByName) {
  if (!pre) KELV_MISSING_TOOL("clang-19", "jco");
  Linker empty;
  auto p = InstancePre::create(empty, bytes);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), ComponentErrorCode::LinkError);
  EXPECT_EQ(p.error().display(), "missing import: instance `wasi:cli/environment@0.2.3` is not defined by the host");

  Linker partial;
  add_wasi(partial);
  // Replaces the full streams interface with one that has only `input-stream`. The instance is now
  // found but incomplete, so the error has to name the absent resource and not the whole instance,
  // as it did above.
  partial.instances.erase("wasi:io/streams@0.2.6");
  partial.instance("wasi:io/streams@0.2.6").resource("input-stream");
  partial.trap_unknown_imports(false);
  auto q = InstancePre::create(partial, bytes);
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().display().find("the host does not define resource `output-stream`"), std::string::npos)
      << q.error().display();
}

}  // namespace
}  // namespace wasm::component
