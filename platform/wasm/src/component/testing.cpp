// The test helpers of wasm/testing/host_state.h and recipe.h: they need the instance state's and
// the plan's definitions, which are private to the component runtime.
#include "wasm/testing/host_state.h"
#include "wasm/testing/recipe.h"

#include "internal.h"
#include "wasi_state.h"

namespace wasm::testing {

HostState::HostState() : state_(std::make_unique<component::InstanceState>()) {}
HostState::~HostState() = default;

component::InstancePre::HostData& HostState::host_data() { return state_->host_data; }

component::CallContext HostState::context() {
  component::CallContext cx;
  cx.state = state_.get();
  return cx;
}

std::vector<std::uint8_t> bytes_of(const component::Val& list) { return component::bytes_of(list); }

std::size_t recipe_steps(const component::InstancePre& pre) {
  std::size_t n = 0;
  for (const auto& [component, plan] : pre.data->plans)
    if (plan.recipe) n += plan.recipe->steps.size();
  return n;
}

}  // namespace wasm::testing
