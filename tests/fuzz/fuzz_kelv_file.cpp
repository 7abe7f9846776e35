// Package reader: any input is either refused with an error or read into a record that writes
// back into a package which reads back to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kelv-file/json.h"
#include "kelv-file/listing.h"
#include "kelv-file/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelv::file::KelvApplication;
  auto app = KelvApplication::from_bytes(std::span<const std::uint8_t>(data, size));
  if (!app) return 0;
  (void)kelv::file::to_json_text(*app);
  (void)kelv::file::format_application_metadata(*app);
  auto first = app->to_bytes();
  if (!first) return 0;  // e.g. a non-finite float, which the writer refuses
  auto again = KelvApplication::from_bytes(*first);
  if (!again) std::abort();
  auto second = again->to_bytes();
  if (!second || *second != *first) std::abort();
  return 0;
}
