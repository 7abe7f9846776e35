// The kelv custom sections of a built component, and the standard metadata derived from its
// component definition.
//
// Payload envelope of every kelv section (the bytes after the section name):
//   offset 0  u16 LE  1   version, first number
//   offset 2  u16 LE  0   version, second number
//   offset 4  u8      1   data format (1 = JSON; nothing else is defined)
//   offset 5  ...         compact JSON text of the record, no length prefix, no terminator
// Framing (`KelvSection::encode`): 0x00, LEB128 size, LEB128 name length, name, payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-config/component.h"
#include "kelv-config/error.h"
#include "kelv-config/input.h"
#include "kelv-config/scaling.h"
#include "kelv-config/trigger.h"

namespace kelv::config {

// `Env` ("kelv-env") is a recognised name that this system neither writes nor interprets.
enum class KelvSectionKind : std::uint8_t { EnvMetadata, Env, Secrets, Files, Trigger, Scaling, Capability };

// "kelv-env-metadata", "kelv-env", "kelv-secrets", "kelv-files", "kelv-trigger", "kelv-scaling",
// "kelv-capability".
std::string_view section_name(KelvSectionKind kind) noexcept;
// The data-type name of version errors: "Environment", "Secrets", "Files", "Triggers",
// "Scaling", "Capabilities".
std::string_view data_type_name(KelvSectionKind kind) noexcept;
// The kind of an exact section name (byte for byte).
std::optional<KelvSectionKind> section_kind(std::string_view name) noexcept;

struct KelvSection {
  KelvSectionKind kind = KelvSectionKind::EnvMetadata;
  Bytes data;  // the record's compact JSON text

  // Appends the framed custom section (header included) to `binary`.
  void encode(Bytes& binary) const;
};

// The section of each input map (its JSON writer's text); JsonError when writing fails.
Result<KelvSection> env_table_section(const EnvValues& env);
Result<KelvSection> secret_table_section(const Secrets& secrets);
Result<KelvSection> files_table_section(const Files& files);

// The build step's input sections: appends kelv-env-metadata, kelv-secrets and kelv-files, in
// this order and each only when its map is not empty, to `binary`.
Result<void> append_input_sections(Bytes& binary, const Input& input);

// Payload readers of the sections this system only reads (the input maps: input.h).
Result<std::vector<Trigger>> read_trigger_section(std::span<const std::uint8_t> payload);
Result<Scaling> read_scaling_section(std::span<const std::uint8_t> payload);
Result<Capabilities> read_capability_section(std::span<const std::uint8_t> payload);

// The standard metadata to write into a built component.
struct StandardMetadata {
  std::string name;
  std::string version;
  std::optional<std::string> authors;
  std::optional<std::string> description;
  std::optional<std::string> homepage;
  std::optional<std::string> licenses;
  std::optional<std::string> revision;
  std::optional<std::string> source;
  bool operator==(const StandardMetadata&) const = default;
};

// Name and version, then the metadata texts in the order author, description, homepage
// (absolute URL, else MalformedURL), licenses (SPDX expression, else InvalidLicense), revision,
// source (absolute URL, else MalformedURL); the first failure ends the derivation.
Result<StandardMetadata> build_package_metadata(std::string name, std::string version,
                                                std::optional<Metadata> metadata);
inline Result<StandardMetadata> read_package_metadata(const RawComponent& component) {
  return build_package_metadata(component.name, component.version, component.metadata);
}

// The checks used above and by the metadata readers: none when valid, else the reason.
std::optional<std::string> url_error(std::string_view url);
std::optional<std::string> license_error(std::string_view expression);

}  // namespace kelv::config
