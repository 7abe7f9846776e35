// Components as a stranger could deploy them, from arbitrary bytes: decoded, checked against the
// host interfaces, instantiated and their exports called (component_run.h).
#include <cstddef>
#include <cstdint>
#include <span>

#include "component_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::run_component(std::span<const std::uint8_t>(data, size));
  return 0;
}
