// The text reader on arbitrary text, as a script and as a module: nothing may crash, hang or read
// out of bounds. A module it reads and the front decodes is printed, and the printed text must
// read again (the printer and the reader agree on everything the reader can produce).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wasm/decoder.h"
#include "wasm/text/printer.h"
#include "wasm/text/reader.h"
#include "wasm/text/wast.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)wasm::text::read_wast(text);
  auto bytes = wasm::text::read_module(text);
  if (!bytes) return 0;
  wasm::Features all;
  all.function_references = true;
  all.gc = true;
  all.memory64 = true;
  if (!wasm::decode(*bytes, all)) return 0;
  auto printed = wasm::text::print_module(*bytes);
  if (!printed) std::abort();
  if (!wasm::text::read_module(*printed)) std::abort();
  return 0;
}
