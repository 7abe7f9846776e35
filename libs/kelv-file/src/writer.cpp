/*
 * Serialises an application into one byte image: a version byte, the table length as eight bytes,
 * the address table, then the field blobs. Each field is encoded on its own first, because the
 * table needs the blob sizes and stands before them. A non-finite environment float or a field
 * that fails to encode ends the call with an encode error.
 */
#include <fmt/format.h>

#include <cmath>

#include "encoding.h"
#include "kelv-file/records.h"

namespace kelv::file {

namespace {

// Non-finite floats have no JSON form, so a runtime would refuse the deploy that carries them;
// the package refuses them up front instead of storing a value that cannot travel.
std::optional<std::string> non_finite_value(const EnvMap& env) {
  for (const auto& [name, value] : env) {
    const bool bad = (value.kind() == EnvKind::F32 && !std::isfinite(std::get<float>(value.value))) ||
                     (value.kind() == EnvKind::F64 && !std::isfinite(std::get<double>(value.value)));
    if (bad) return name;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, KelvFileError> KelvApplication::to_bytes() const {
  if (auto name = non_finite_value(application_env_table.env))
    return std::unexpected(
        record_encode_error(fmt::format("environment value `{}` is not a finite number and cannot be stored", *name)));

  std::vector<std::vector<std::uint8_t>> blobs;
  blobs.reserve(11);
  std::string error;
  // Every field gets a fresh encoder, so its blob can be decoded alone from its table entry.
  auto add = [&](const auto& field) {
    detail::Encoder e;
    if (!detail::encode(e, field, error)) return false;
    blobs.push_back(std::move(e.out()));
    return true;
  };
  // The order here is the order of the table entries, which carry no field names, so a reader must
  // expect the same order. The && chain stops at the first failure and leaves that field's message
  // in `error`.
  const bool ok = add(correlation_id) && add(name) && add(application_version) && add(application_env_table.env) &&
                  add(capabilities) && add(triggers) && add(scaling) && add(regions) && add(target_triple) &&
                  add(compiled_application) && add(target_wasi_version);
  if (!ok) return std::unexpected(record_encode_error(error));

  std::vector<AddressTableEntry> table;
  // Offsets count from the start of the blob area, not of the file: blobs of 2, 2 and 1 bytes get
  // offsets 0, 2 and 4.
  std::uint64_t offset = 0;
  for (const auto& blob : blobs) {
    table.push_back({blob.size(), offset});
    offset += blob.size();
  }
  detail::Encoder table_encoder;
  (void)detail::encode(table_encoder, table, error);
  const auto& table_bytes = table_encoder.out();

  std::vector<std::uint8_t> out;
  // After the loop `offset` is the total size of the blobs; 9 is the version byte plus the eight
  // length bytes.
  out.reserve(9 + table_bytes.size() + offset);
  out.push_back(static_cast<std::uint8_t>(FileVersion::V1));
  const std::uint64_t n = table_bytes.size();
  // Least significant byte first, whatever the host's byte order: a table of 23 bytes is written
  // as 0x17 and seven zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), table_bytes.begin(), table_bytes.end());
  for (const auto& blob : blobs) out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

}  // namespace kelv::file
