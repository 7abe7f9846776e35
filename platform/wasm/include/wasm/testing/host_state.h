// Test helper: an instance's state with no component behind it, so that tests of host interfaces
// (the engine's and those of libraries that add their own) call host functions the way a guest's
// calls reach them, with the per-instance state their interfaces registered.
//
//   wasm::testing::HostState state;
//   state.host_data() = wasi_host_data({});
//   CallContext cx = state.context();
//   (*linker.find_instance("wasi:io/streams@0.2.3")->funcs.at("[method]input-stream.read"))(cx, args);
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "wasm/component/runtime.h"
#include "wasm/component/val.h"

namespace wasm::testing {

class HostState {
 public:
  HostState();
  ~HostState();
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  // The per-instance state of the host interfaces, what instantiation fills in from the host data
  // it is given (`wasi_host_data`, `http_host_data`).
  component::InstancePre::HostData& host_data();
  // A context for one host call on this state (no core host context: nothing parks).
  component::CallContext context();

 private:
  std::unique_ptr<component::InstanceState> state_;
};

// The bytes of a `list<u8>` value, whichever form the lowering gave it (packed text or items).
std::vector<std::uint8_t> bytes_of(const component::Val& list);

}  // namespace wasm::testing
