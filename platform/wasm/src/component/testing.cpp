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
  const auto& plan = pre.data->plans.at(pre.data->component.get());
  return plan.recipe ? plan.recipe->steps.size() : 0;
}

}  // namespace wasm::testing
