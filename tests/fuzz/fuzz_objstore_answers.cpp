// The answers of S3 and Azure Blob services as the object-store clients read them: any status,
// error-code header and XML body becomes a readable error (or "no such key"), never a crash.
// The first two bytes are the status, the next one the length of the x-ms-error-code header.
#include <cstddef>
#include <cstdint>
#include <string>

#include "objstore/objstore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  net::http::ClientResponse res;
  res.status = static_cast<unsigned>(data[0]) * 256 + data[1];
  std::size_t header = data[2];
  data += 3;
  size -= 3;
  if (header > size) header = size;
  if (header > 0) res.headers.set("x-ms-error-code", std::string(reinterpret_cast<const char*>(data), header));
  res.body.assign(reinterpret_cast<const char*>(data + header), size - header);
  (void)objstore::s3_missing_key(res);
  (void)objstore::s3_service_error("GetObject", res).display();
  (void)objstore::azure_service_error("Get Blob", res).display();
  return 0;
}
