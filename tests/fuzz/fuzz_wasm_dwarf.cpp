// DWARF line tables as a deployed module carries them: the input is the payload of a module's
// `.debug_line` section (and, when its first byte is odd, half of it goes to `.debug_line_str`),
// read into a line table and looked up. A refusal is fine; a crash, a hang or a sanitizer report
// is a finding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "wasm/text/source_lines.h"

namespace {

void leb(std::vector<std::uint8_t>& out, std::size_t n) {
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    out.push_back(b | (n ? 0x80 : 0));
  } while (n);
}

void custom(std::vector<std::uint8_t>& out, std::string_view name, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> body;
  leb(body, name.size());
  body.insert(body.end(), name.begin(), name.end());
  body.insert(body.end(), payload.begin(), payload.end());
  out.push_back(0);
  leb(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  std::vector<std::uint8_t> module = {0, 'a', 's', 'm', 1, 0, 0, 0};
  if (data[0] & 1) {
    custom(module, ".debug_line", in.first(in.size() / 2));
    custom(module, ".debug_line_str", in.subspan(in.size() / 2));
  } else {
    custom(module, ".debug_line", in);
  }
  auto lines = wasm::text::SourceLines::from_module(module);
  if (!lines) return 0;
  for (std::uint32_t offset : {0u, 1u, 100u, 0x1000u, 0xffffffffu}) (void)lines->lookup(offset);
  return 0;
}
