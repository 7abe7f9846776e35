// Test helper: how the instances of a pre-instantiated component are made.
#pragma once

#include <cstddef>

#include "wasm/component/runtime.h"

namespace wasm::testing {

// How many steps the recipes have that a fresh instance of `pre` follows for its core definitions
// (the component's and its nested components'); 0 when there are none and every definition is
// resolved on demand.
std::size_t recipe_steps(const component::InstancePre& pre);

}  // namespace wasm::testing
