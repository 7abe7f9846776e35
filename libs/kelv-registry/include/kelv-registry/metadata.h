// The records the registry keeps beside a stored component, and their JSON files.
//
// `registry_metadata.json` holds the component's standard metadata (`WasmMetadata`);
// `kelv_metadata.json` holds what a deploy needs to know about its inputs
// (`KelvRegistryMetadata`: environment values, files, secrets). Both are pretty-printed JSON
// (two blanks per level, keys in field order, no final line break). Only `kelv_metadata.json` is
// read back.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelv-config/input.h"
#include "kelv-config/metadata.h"
#include "kelv-registry/error.h"

namespace kelv::registry {

// The value type of an environment value or a secret: S8 ... String, Bool (13 names, written
// as the name).
using EnvValueType = config::ValueType;

struct EnvironmentValue {
  std::string name;
  EnvValueType type = EnvValueType::String;
  bool optional = false;
  std::optional<std::string> default_value;  // the declared default as text
  bool operator==(const EnvironmentValue&) const = default;
};

struct KelvRegistryMetadata {
  std::vector<EnvironmentValue> environment_values;  // ascending by name
  config::Files files;
  config::Secrets secrets;
  bool operator==(const KelvRegistryMetadata&) const = default;
};

// One declared environment value: its type, optional flag and default written as text (numbers
// in decimal, floats in the shortest form without exponent or ".0", a character as itself).
EnvironmentValue to_environment_value(const std::string& name, const config::Env& env);

// From a component's sections: the environment values in name order, the files and secrets.
KelvRegistryMetadata build_registry_metadata(const config::ComponentSections& sections);

// The JSON texts of the two files; the error is SerializeMetadataError with the JSON writer's
// text (a text that is not UTF-8 cannot be written).
RegistryResult<std::string> write_wasm_metadata_json(const config::WasmMetadata& metadata);
RegistryResult<std::string> write_registry_metadata_json(const KelvRegistryMetadata& metadata);

// Reads `kelv_metadata.json`: exactly one JSON value; unknown keys skipped, a repeated key
// refused; records also as arrays of their values. The error is SerializeMetadataError with the
// JSON reader's text.
RegistryResult<KelvRegistryMetadata> read_registry_metadata_json(std::string_view text);

}  // namespace kelv::registry
