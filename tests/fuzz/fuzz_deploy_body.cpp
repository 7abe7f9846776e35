// The deploy-body readers must refuse or read any input without crashing, and a read list must
// be readable again from the pipeline's JSON form of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelv-file/json.h"
#include "kelv-file/deploy_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)kelv::file::parse_application_metadata_list(body);
  auto list = kelv::file::parse_non_compiled_application_list(body);
  if (list) {
    auto again = kelv::file::parse_non_compiled_application_list(kelv::file::to_json_text(*list));
    if (!again) std::abort();
  }
  return 0;
}
