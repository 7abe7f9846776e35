// The test helper of wasm/testing/host_state.h: it needs the instance state's definition, which is
// private to the component runtime.
#include "wasm/testing/host_state.h"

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

}  // namespace wasm::testing
