// OpenAPI specifications as JSON text: any text is read into the syntax model or refused with an
// error, and nothing crashes, hangs or runs out of stack. No base folder is given, so references
// to files are refused and the file system is never read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "openapi-parser/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kelv::ast::Ast tree;
  auto parsed = kelv::openapi::parse_from_json(tree, text, std::nullopt, "fuzz.json");
  if (!parsed) (void)parsed.error().display();
  return 0;
}
