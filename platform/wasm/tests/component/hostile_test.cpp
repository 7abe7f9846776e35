// The classes of hostile components that once crashed the host: each must end with a clear
// refusal (before any guest code runs) or a trap of the call, never take the process down. The
// cases are shared with the module host's tests (wasm/testing/hostile.h).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "../exec/forced_tier.h"
#include "fixtures.h"
#include "wasm/component/http.h"
#include "wasm/component/runtime.h"
#include "wasm/component/wasi.h"
#include "wasm/testing/hostile.h"

namespace wasm::component {
namespace {

// Instantiates as an execution whose store yields on its fuel: the execution must park at each
// yield (instantiation does not run to its end on the resuming thread) until the interrupt,
// given between two resumes, ends it.
void expect_parks_until_interrupted(wasm::Store& store, const InstancePre& pre, const std::string& expected) {
  store.set_fuel_yield(10000, [](wasm::Store& s) { s.running_execution()->yield(); });
  std::optional<std::expected<std::unique_ptr<ComponentInstance>, ComponentError>> made;
  auto execution = wasm::Execution::start_host(store, [&](wasm::HostContext&) {
    made.emplace(pre.instantiate(store, wasi_host_data({})));
    return std::optional<wasm::Trap>();
  });
  ASSERT_TRUE(execution);
  constexpr int kParks = 20;
  int parks = 0;
  while (!(*execution)->resume()) {
    if (++parks == kParks) store.interrupt();
    ASSERT_LE(parks, kParks + 1) << "the interrupt did not end the instantiation";
  }
  EXPECT_EQ(parks, kParks);
  ASSERT_TRUE((*execution)->result().ok()) << (*execution)->result().trap.message;
  ASSERT_TRUE(made);
  ASSERT_FALSE(*made) << "instantiated";
  EXPECT_NE(made->error().full_display().find(expected), std::string::npos) << made->error().full_display();
}

TEST(Hostile, EveryCrashClassEndsWithAClearErrorOrTrap) {
  Linker linker;
  add_wasi(linker);
  add_wasi_http(linker);
  const auto cases = wasm::testing::hostile_cases();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    auto bytes = testing::wat_component("hostile-" + std::to_string(k), c.text);
    ASSERT_FALSE(bytes.empty()) << "jco could not assemble the case";
    auto pre = InstancePre::create(linker, bytes);
    wasm::Store store;  // no fuel limit
    if (c.stage == wasm::testing::HostileCase::Stage::Yields) {
      ASSERT_TRUE(pre) << pre.error().full_display();
      expect_parks_until_interrupted(store, **pre, c.expected);
      continue;
    }
    const bool spins = c.stage == wasm::testing::HostileCase::Stage::Interrupted;
    // What a time-out would do: interrupt the store from another thread while the guest runs.
    std::jthread deadline;
    if (spins)
      deadline = std::jthread([&store] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        store.interrupt();
      });
    std::string refusal;
    std::unique_ptr<ComponentInstance> instance;
    if (!pre) {
      refusal = pre.error().full_display();
    } else if (auto inst = (*pre)->instantiate(store, wasi_host_data({})); !inst) {
      refusal = inst.error().full_display();
    } else {
      instance = std::move(*inst);
    }
    if (spins) {
      ASSERT_TRUE(pre) << pre.error().full_display();
      std::string ended = refusal;
      if (instance) {
        const Func* run = instance->export_func("", "run");
        ASSERT_NE(run, nullptr);
        auto out = instance->call(*run, {});
        EXPECT_EQ(out.kind, Outcome::Interrupted);
        ended = out.trap.message;
      }
      EXPECT_NE(ended.find(c.expected), std::string::npos) << ended;
      continue;
    }
    if (c.stage == wasm::testing::HostileCase::Stage::Refused) {
      ASSERT_FALSE(refusal.empty()) << "accepted";
      EXPECT_NE(refusal.find(c.expected), std::string::npos) << refusal;
      continue;
    }
    ASSERT_TRUE(refusal.empty()) << refusal;
    auto inst = &instance;
    const Func* run = (*inst)->export_func("", "run");
    ASSERT_NE(run, nullptr);
    auto out = (*inst)->call(*run, {});
    EXPECT_EQ(out.kind, Outcome::Trap);
    EXPECT_NE(out.trap.message.find(c.expected), std::string::npos) << out.trap.message;
  }
}

}  // namespace
}  // namespace wasm::component
