// Components from their text: mutations of well-formed component text (the seeds are the
// reference suite's components) mostly stay components, so this explores valid-but-odd
// components where mutated bytes mostly fail to decode. The text is read by our reader (a refusal
// ends the run), then decoded, checked against the host interfaces, instantiated and its exports
// called with zero-like arguments under small fuel and memory limits (component_run.h).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "component_run.h"
#include "wasm/text/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = wasm::text::read_component(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!bytes) return 0;
  fuzz::run_component(*bytes);
  return 0;
}
