// `.env` files: every line of any text is parsed or refused, substitutions across lines included,
// and nothing crashes. The process environment is not read: lookups answer from a fixed table.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelv-env/env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kelv::env::SubstitutionMap map;
  const kelv::env::EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/home/fuzz");
    if (name == "EMPTY") return std::string();
    return std::nullopt;
  };
  for (auto line : kelv::env::split_lines(text)) {
    auto entry = kelv::env::parse_dotenv(line, map, env);
    if (!entry) (void)entry.error().display();
  }
  (void)kelv::env::normalize_path(std::string(text));
  return 0;
}
