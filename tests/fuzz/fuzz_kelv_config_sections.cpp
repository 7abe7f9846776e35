// Component binaries: both metadata readers refuse or read any input without crashing; the
// section-by-section copy of a readable binary reads back to the same metadata and copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kelv-config/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelv::config;
  std::span<const std::uint8_t> binary(data, size);
  auto metadata = read_component_metadata(binary);
  if (metadata) (void)format_component_metadata(*metadata);
  auto sections = read_kelv_sections(binary);
  if (!sections) return 0;
  auto again = read_kelv_sections(sections->first);
  if (!again || again->first != sections->first) std::abort();
  if (!(again->second.env == sections->second.env) || !(again->second.triggers == sections->second.triggers))
    std::abort();
  auto written = apply_package_metadata(binary, StandardMetadata{"fuzz", "1"});
  if (written) {
    auto read = read_package_metadata_of(*written);
    if (read && read->inner_name != "fuzz") std::abort();
  }
  return 0;
}
