// The configuration-file reader and the AppId parser: any input is refused or read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelv-runtime-conf/app_id.h"
#include "kelv-runtime-conf/file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kelv::runtime_conf::MapEnvironment env;
  (void)kelv::runtime_conf::parse_runtime_config(text, env);
  auto id = kelv::runtime_conf::AppId::from_text(text);
  if (id) {
    auto again = kelv::runtime_conf::AppId::from_text(id->text());
    if (!again || again->text() != id->text()) __builtin_trap();
  }
  return 0;
}
