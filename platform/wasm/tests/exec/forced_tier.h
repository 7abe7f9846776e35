// With KELV_TEST_OPTIMISING_TIER=always a test program runs with the optimising tier forced on
// every function it takes (platform/wasm/CMakeLists.txt registers the engine's tier, spec and
// differential suites and the component tests a second time that way). Included by one file of each test
// program; the setting is made during static initialisation, before any test compiles a module.
#pragma once

#include <cstdlib>
#include <string_view>

#include "exec/jit.h"

namespace wasm::test_support {

inline const bool forced_optimising_tier = [] {
  const char* v = std::getenv("KELV_TEST_OPTIMISING_TIER");
  if (v == nullptr || std::string_view(v) != "always") return false;
  exec::set_optimising_tier(exec::OptimisingTier::Always);
  return true;
}();

}  // namespace wasm::test_support
