// The hostile components of the engine's crash classes (wasm/testing/hostile.h), taken the way the
// runtime takes an application: loaded, linked against every host interface, instantiated in an
// application store and called. Each must end with a clear error or a trap of the call.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "kelv-module-host/engine.h"
#include "kelv-module-host/loaders.h"
#include "kelv-module-host/store.h"
#include "support/testing/fixture_build.h"
#include "wasm/testing/hostile.h"

namespace {

using namespace kelv::module_host;

// Writes the text to a .wat file in the build folder and has jco parse it into the temporary path
// that build_fixture hands to the callback, which reports success by jco's exit status. Callers
// take an empty result as a failed assembly. The name becomes a file name and part of a
// single-quoted shell command, so it must hold no quote or slash; the tests pass names such as
// case-0.
std::vector<std::uint8_t> assemble(const std::string& name, const std::string& text) {
  const std::string dir = std::string(KELV_BINARY_DIR) + "/module_host_hostile";
  std::system(("mkdir -p '" + dir + "'").c_str());
  const std::string src = dir + "/" + name + ".wat";
  const std::string jco = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules/.bin/jco";
  return support::testing::build_fixture(dir + "/" + name + ".wasm", text, [&](const std::string& tmp) {
    std::ofstream(src) << text;
    return std::system(("'" + jco + "' parse '" + src + "' -o '" + tmp + "' >/dev/null 2>&1").c_str()) == 0;
  });
}

// Instantiated as the runtime drives it, with the store's own time slice: the instantiation parks
// at every slice until the interrupt, given between two resumes, ends it.
void expect_parks_until_interrupted(AppStore& store, const LoadedModule& module, const std::string& expected) {
  // An ASSERT in this helper returns from the helper alone: the failure is recorded, but the
  // calling test goes on to its next case.
  auto pending = start_component_instantiation(store, module);
  ASSERT_TRUE(pending) << pending.error().full_display();
  constexpr int kParks = 3;
  int parks = 0;
  // resume gives false for a park and true once the instantiation has ended. Parks 1 and 2 just go
  // on, park 3 sends the interrupt, and the next resume should give true with parks still at 3. A
  // fourth park fails the EXPECT_EQ below, and a fifth stops the loop here, so an interrupt that
  // has no effect cannot hang the test.
  while (!(*pending)->resume()) {
    if (++parks == kParks) store.store().interrupt();
    ASSERT_LE(parks, kParks + 1) << "the interrupt did not end the instantiation";
  }
  EXPECT_EQ(parks, kParks);
  // The outcome is taken after resume has given true. An interrupted instantiation must give an
  // error with the expected text, not an instance.
  auto made = (*pending)->take();
  ASSERT_FALSE(made) << "instantiated";
  EXPECT_NE(made.error().full_display().find(expected), std::string::npos) << made.error().full_display();
}

// Each case takes the same path, and its stage decides where it must end: parked and interrupted
// in instantiation (Yields), interrupted in instantiation or in the call (Interrupted), refused
// before the call (Refused), or, for the remaining cases, trapped in the call of run.
TEST(Hostile, EveryCrashClassEndsWithAClearErrorOrTrapThroughTheModuleHost) {
  auto e = create_engine_handle().value();
  const auto cases = wasm::testing::hostile_cases();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    auto bytes = assemble("case-" + std::to_string(k), c.text);
    ASSERT_FALSE(bytes.empty()) << "jco could not assemble the case";
    auto record = LoadedModuleRecord::from_parts(e, "hostile", bytes, {}, {}, {}, {});
    // Holds the text of the first step that failed: load, link or, further down, instantiation. If
    // loading or linking fails, module stays null, so it may be dereferenced only while refusal is
    // empty or after it has been asserted.
    std::string refusal;
    LoadedModulePtr module;
    if (!record) {
      refusal = record.error().full_display();
    } else if (auto prepared = link_and_prepare(e, *record); !prepared) {
      refusal = prepared.error().full_display();
    } else {
      module = *prepared;
    }
    auto app = kelv::runtime_conf::AppId::create("eu", "org", "proj", "hostile", "p", "1.0.0", "h").value();
    // A guest that spins gets no fuel limit (an application's default): only the interrupt, as
    // its time-out sends it from another thread, ends it.
    const bool spins = c.stage == wasm::testing::HostileCase::Stage::Interrupted;
    if (c.stage == wasm::testing::HostileCase::Stage::Yields) {
      ASSERT_TRUE(module) << refusal;
      // This store gets neither a fuel limit nor a thread that interrupts it, since the helper
      // itself sends the interrupt between two resumes.
      auto store = create_store(e, app, {}, {}, nullptr, std::nullopt, StoreSettings{.region = "eu"}, std::nullopt,
                                std::nullopt)
                       .value();
      expect_parks_until_interrupted(*store, *module, c.expected);
      continue;
    }
    // Cases that must be refused or trap run on bounded fuel. Spinning ones leave it empty, so
    // that running out of fuel cannot end them in place of the interrupt.
    std::optional<std::int64_t> fuel;
    if (!spins) fuel = 100'000'000;
    auto store = create_store(e, app, {}, {}, nullptr, std::nullopt, StoreSettings{.region = "eu"}, fuel, std::nullopt)
                     .value();
    // Declared after the store and so destroyed before it: the jthread joins in its destructor, on
    // continue and on a failed ASSERT too, which keeps the captured store pointer valid until
    // interrupt has been sent.
    std::jthread deadline;
    if (spins)
      deadline = std::jthread([s = &store->store()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        s->interrupt();
      });
    // The call inside decltype is not evaluated, it just names the result type, so a null module
    // does no harm here. The real call runs below, once refusal is known to be empty.
    decltype(instantiate_component(*store, *module)) inst;
    if (refusal.empty()) {
      inst = instantiate_component(*store, *module);
      if (!inst) refusal = inst.error().full_display();
    }
    if (spins) {
      // With a module present, refusal was empty before the instantiation, so inst holds a real
      // result from here on.
      ASSERT_TRUE(module) << refusal;
      // The interrupt can strike in a start function, where instantiation fails and refusal has
      // the text, or later in run, where the trap message replaces it. Either way the expected
      // text must appear.
      std::string ended = refusal;
      if (inst) {
        const auto* run = (*inst)->export_func("", "run");
        ASSERT_NE(run, nullptr);
        auto out = (*inst)->call(*run, {});
        EXPECT_EQ(out.kind, wasm::component::Outcome::Interrupted);
        ended = out.trap.message;
      }
      EXPECT_NE(ended.find(c.expected), std::string::npos) << ended;
      continue;
    }
    // An error from loading, linking or instantiation counts as a refusal; the test does not tell
    // which of them gave it, beyond the text it looks for.
    if (c.stage == wasm::testing::HostileCase::Stage::Refused) {
      ASSERT_FALSE(refusal.empty()) << "accepted";
      EXPECT_NE(refusal.find(c.expected), std::string::npos) << refusal;
      continue;
    }
    // What remains must instantiate without error and trap only when run is called, so an early
    // refusal fails the case here.
    ASSERT_TRUE(refusal.empty()) << refusal;
    const auto* run = (*inst)->export_func("", "run");
    ASSERT_NE(run, nullptr);
    auto out = (*inst)->call(*run, {});
    EXPECT_EQ(out.kind, wasm::component::Outcome::Trap);
    EXPECT_NE(out.trap.message.find(c.expected), std::string::npos) << out.trap.message;
  }
}

// The guests that spin (in a start function, in a loop, in tail calls alone) end at their store's
// deadline with no other thread to interrupt them: the check points read it.
TEST(Hostile, SpinningGuestsEndAtTheirStoresDeadlineAlone) {
  auto e = create_engine_handle().value();
  const auto cases = wasm::testing::hostile_cases();
  int spinners = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    // Only the spinning cases are taken. The file name still uses k, the index in the full list,
    // so a case has the same fixture name as in the test above.
    if (c.stage != wasm::testing::HostileCase::Stage::Interrupted) continue;
    ++spinners;
    SCOPED_TRACE(c.name);
    auto bytes = assemble("case-" + std::to_string(k), c.text);
    ASSERT_FALSE(bytes.empty()) << "jco could not assemble the case";
    auto record = LoadedModuleRecord::from_parts(e, "hostile", bytes, {}, {}, {}, {});
    ASSERT_TRUE(record) << record.error().full_display();
    auto module = link_and_prepare(e, *record);
    ASSERT_TRUE(module) << module.error().full_display();
    auto app = kelv::runtime_conf::AppId::create("eu", "org", "proj", "hostile", "p", "1.0.0", "h").value();
    auto store = create_store(e, app, {}, {}, nullptr, std::nullopt, StoreSettings{.region = "eu"}, std::nullopt,
                              std::nullopt)
                     .value();
    const auto began = std::chrono::steady_clock::now();
    // Set before the instantiation, because a guest that spins in its start function never gets as
    // far as the call. No fuel limit is given either, which leaves the deadline as the one thing
    // that ends the guest.
    store->set_deadline(began + std::chrono::milliseconds(200));
    std::string ended;
    auto inst = instantiate_component(*store, **module);
    if (!inst) {
      ended = inst.error().full_display();
    } else {
      const auto* run = (*inst)->export_func("", "run");
      ASSERT_NE(run, nullptr);
      auto out = (*inst)->call(*run, {});
      EXPECT_EQ(out.kind, wasm::component::Outcome::Interrupted);
      ended = out.trap.message;
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_NE(ended.find(c.expected), std::string::npos) << ended;
    EXPECT_TRUE(store->deadline_passed());
    // The lower bound shows that the guest really ran up to its deadline and was not stopped early
    // by some other error.
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::seconds(30));  // only stops a hung run
  }
  // Guards against a vacuous pass: if the case list lost its spinning guests, the loop would skip
  // everything and check nothing.
  EXPECT_GE(spinners, 2);
}

// Only guest code needs a fiber to park on: a component whose core modules have no start function
// is instantiated at once on the caller's stack, one with them (its own or a nested component's)
// on an execution, whose start functions' outcome `take` then gives.
TEST(Instantiation, OnlyAComponentWithStartFunctionsIsInstantiatedOnAnExecution) {
  // on_execution is checked twice, against the flag found when the module is prepared and against
  // the pending instantiation itself. failure is a part of the error text that take must give.
  struct Case {
    const char* name;
    std::string text;
    bool on_execution;
    std::string failure;  // empty: instantiated
  };
  // Wraps a core module in a component that instantiates it and lifts its export f as run, so the
  // text passed in must export a function f without parameters or results.
  const auto one = [](const std::string& core_module) {
    return "(component\n  (core module $m " + core_module +
           ")\n  (core instance $i (instantiate $m))\n  (func (export \"run\") (canon lift (core func $i \"f\")))\n)\n";
  };
  const Case cases[] = {
      {"no start function", one("(func (export \"f\"))"), false, ""},
      {"a start function that returns",
       one("(global $g (mut i32) (i32.const 0)) (func $s (global.set $g (i32.const 1))) (start $s) (func (export \"f\"))"),
       true, ""},
      {"a start function that traps", one("(func $s unreachable) (start $s) (func (export \"f\"))"), true,
       "unreachable"},
      {"a nested component's start function", R"((component
  (component $c
    (core module $m (func $s) (start $s) (func (export "f")))
    (core instance $i (instantiate $m))
    (func (export "run") (canon lift (core func $i "f"))))
  (instance $x (instantiate $c))
  (export "run" (func $x "run"))))",
       true, ""},
  };
  auto e = create_engine_handle().value();
  auto app = kelv::runtime_conf::AppId::create("eu", "org", "proj", "starts", "p", "1.0.0", "h").value();
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = assemble("starts-" + std::to_string(k++), c.text);
    ASSERT_FALSE(bytes.empty()) << "jco could not assemble the case";
    auto record = LoadedModuleRecord::from_parts(e, "starts", bytes, {}, {}, {}, {});
    ASSERT_TRUE(record) << record.error().full_display();
    auto module = link_and_prepare(e, *record);
    ASSERT_TRUE(module) << module.error().full_display();
    EXPECT_EQ((*module)->runs_start_functions, c.on_execution);  // found once, as the module is prepared
    auto store = create_store(e, app, {}, {}, nullptr, std::nullopt, StoreSettings{.region = "eu"}, std::nullopt,
                              std::nullopt)
                     .value();
    // The same two calls serve both ways of instantiating. One resume must finish each case, as
    // none of these start functions parks, and a trap in a start function shows in take, not as an
    // error of the start.
    auto pending = start_component_instantiation(*store, **module);
    ASSERT_TRUE(pending) << pending.error().full_display();
    EXPECT_EQ((*pending)->on_execution(), c.on_execution);
    EXPECT_TRUE((*pending)->resume());
    auto made = (*pending)->take();
    if (c.failure.empty()) {
      ASSERT_TRUE(made) << made.error().full_display();
      EXPECT_NE((*made)->export_func("", "run"), nullptr);
    } else {
      ASSERT_FALSE(made) << "instantiated";
      EXPECT_NE(made.error().full_display().find(c.failure), std::string::npos) << made.error().full_display();
    }
  }
}

TEST(Hostile, DeeplyNestedModuleTextIsRefusedByTheLoader) {
  auto e = create_engine_handle().value();
  for (const auto& c : wasm::testing::hostile_texts()) {
    SCOPED_TRACE(c.name);
    // The text goes to the loader as it is, without jco, so it is the loader's own handling of
    // module text that must give the error.
    const std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
    auto loaded = load_module_bytes(e, bytes);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().full_display().find(c.expected), std::string::npos) << loaded.error().full_display();
  }
}

}  // namespace
