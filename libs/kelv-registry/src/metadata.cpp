/*
 * Turns a component's declared inputs into registry metadata, writes that and the wasm metadata as
 * JSON text, and reads the registry metadata back. The writers build an insertion-ordered JSON
 * tree and hand it to dump(), which turns a serialisation failure into a RegistryError. Reading
 * starts at registry_spec(), which passes nested values to the other record specs, down to
 * read_type() for type names. Writers and specs must agree on key names and nesting, or metadata
 * that was stored can no longer be loaded.
 */
#include "kelv-registry/metadata.h"

#include <nlohmann/json.hpp>

#include <array>

#include "kelv-config/env_kinds.h"
#include "kelv-config/reader.h"

namespace kelv::registry {

namespace reader = config::reader;
using Json = nlohmann::ordered_json;

// Flattens one declared variable: the default is kept as text beside its type, so a U16 default of
// 8080 becomes "8080" with type U16. Without a default the field stays unset, which the writer
// later shows as null.
EnvironmentValue to_environment_value(const std::string& name, const config::Env& env) {
  EnvironmentValue out;
  out.name = name;
  out.type = config::to_value_type(env.value.type());
  out.optional = env.optional;
  if (const auto& value = env.value.default_value()) out.default_value = config::scalar_text(*value);
  return out;
}

// The entries follow the iteration order of `sections.env`, and that order is what ends up in the
// JSON list. Files and secrets are copied over as they are.
KelvRegistryMetadata build_registry_metadata(const config::ComponentSections& sections) {
  KelvRegistryMetadata out;
  for (const auto& [name, env] : sections.env) out.environment_values.push_back(to_environment_value(name, env));
  out.files = sections.files;
  out.secrets = sections.secrets;
  return out;
}

namespace {

// An unset text becomes an explicit null, so its key is still present in the output.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// nlohmann's dump() throws when a string is not valid UTF-8. Catching it here lets the writers
// report such metadata as a SerializeMetadataError instead of letting an exception escape.
RegistryResult<std::string> dump(const Json& json) {
  try {
    return json.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(RegistryError::serialize(e.what()));
  }
}

}  // namespace

// The keys appear in the text in the order they are assigned here, because `Json` is the
// insertion-ordered variant; moving a line changes the stored file.
RegistryResult<std::string> write_wasm_metadata_json(const config::WasmMetadata& metadata) {
  Json json = Json::object();
  json["is_component"] = metadata.is_component;
  json["inner_name"] = optional_text(metadata.inner_name);
  // Absent producers and an empty producer list stay distinct: the first is written as null, the
  // second as [].
  if (metadata.producers) {
    Json producers = Json::array();
    for (const config::ProducerField& field : *metadata.producers) {
      Json values = Json::object();
      for (const auto& [name, version] : field.values) values[name] = version;
      // Each producer field is a two-element list rather than an object, for example ["language",
      // {"C11": ""}].
      producers.push_back(Json::array({field.name, std::move(values)}));
    }
    json["producers"] = std::move(producers);
  } else {
    json["producers"] = nullptr;
  }
  json["authors"] = optional_text(metadata.authors);
  json["description"] = optional_text(metadata.description);
  json["licenses"] = optional_text(metadata.licenses);
  json["source"] = optional_text(metadata.source);
  json["homepage"] = optional_text(metadata.homepage);
  json["revision"] = optional_text(metadata.revision);
  json["version"] = optional_text(metadata.version);
  return dump(json);
}

// Builds the three parts separately and joins them at the end. With empty metadata the result
// still has all three keys, so it meets the required fields of registry_spec().
RegistryResult<std::string> write_registry_metadata_json(const KelvRegistryMetadata& metadata) {
  Json values = Json::array();
  for (const EnvironmentValue& value : metadata.environment_values) {
    Json item = Json::object();
    item["name"] = value.name;
    item["type"] = std::string(config::type_name(value.type));
    item["optional"] = value.optional;
    item["default_value"] = optional_text(value.default_value);
    values.push_back(std::move(item));
  }
  Json files = Json::object();
  // Each file is wrapped in an object of its own, giving "f": {"output_path": "/x"}, the shape
  // file_spec() reads.
  for (const auto& [name, file] : metadata.files) files[name] = Json::object({{"output_path", file.output_path}});
  Json secrets = Json::object();
  for (const auto& [name, secret] : metadata.secrets) {
    secrets[name] = Json::object({{"type", std::string(config::type_name(secret.type))}});
  }
  Json json = Json::object();
  json["environment_values"] = std::move(values);
  // The map sits one level deeper, under a second "files" key, to match files_spec(); "secrets"
  // below is nested in the same way for secrets_spec().
  json["files"] = Json::object({{"files", std::move(files)}});
  json["secrets"] = Json::object({{"secrets", std::move(secrets)}});
  return dump(json);
}

namespace {

// A type is one of the 13 names exactly; other spellings are refused.
reader::ReadResult<EnvValueType> read_type(const reader::Value& value) {
  if (value.kind != reader::Kind::String) return std::unexpected(reader::invalid_type(value, "a string"));
  if (auto type = config::value_type_from_name(value.text)) return *type;
  // The error carries the accepted names and the position of the offending value.
  return std::unexpected(reader::unknown_variant(value.text, config::kEnvKindNames, value.pos));
}

// The flag after each key says whether it is required, so only "default_value" may be left out.
// The order of the fields matters too: in the array form values are matched by position, so ["A",
// "Bool", true, "true"] fills name, type, optional and default_value.
const reader::RecordSpec<EnvironmentValue>& environment_value_spec() {
  // Built on the first call and kept for the life of the program, which is why a reference can be
  // returned.
  static const reader::RecordSpec<EnvironmentValue> spec{
      .name = "EnvironmentValue",
      .fields = {{"name", true, reader::into(&EnvironmentValue::name, reader::read_string)},
                 {"type", true, reader::into(&EnvironmentValue::type, read_type)},
                 {"optional", true, reader::into(&EnvironmentValue::optional, reader::read_bool)},
                 {"default_value", false,
                  [](const reader::Value& v, EnvironmentValue& r) -> reader::FieldStatus {
                    auto text = reader::read_string(v);
                    if (!text) return std::move(text.error());
                    r.default_value = std::move(*text);
                    // For a field reader, nullopt means success; a value is the error.
                    return std::nullopt;
                  }}},
      .array_form = reader::ArrayForm::Legacy,
  };
  return spec;
}

const reader::RecordSpec<config::File>& file_spec() {
  static const reader::RecordSpec<config::File> spec{
      .name = "File",
      .fields = {{"output_path", true, reader::into(&config::File::output_path, reader::read_string)}},
      .array_form = reader::ArrayForm::Legacy,
  };
  return spec;
}

const reader::RecordSpec<config::Secret>& secret_spec() {
  static const reader::RecordSpec<config::Secret> spec{
      .name = "Secret",
      .fields = {{"type", true, reader::into(&config::Secret::type, read_type)}},
      .array_form = reader::ArrayForm::Legacy,
  };
  return spec;
}

// The inner "files" key is optional: {} reads as no files. When it is present, each entry of the
// map is read with file_spec().
const reader::RecordSpec<config::Files>& files_spec() {
  static const reader::RecordSpec<config::Files> spec{
      .name = "Files",
      .fields = {{"files", false,
                  [](const reader::Value& v, config::Files& r) -> reader::FieldStatus {
                    auto map = reader::read_map<config::File>(
                        v, [](const reader::Value& item) { return reader::read_record(item, file_spec()); });
                    if (!map) return std::move(map.error());
                    // The map is assigned only after every entry was read, so a bad entry leaves
                    // the record's own map untouched.
                    r = std::move(*map);
                    return std::nullopt;
                  }}},
      .array_form = reader::ArrayForm::Legacy,
  };
  return spec;
}

// Works like files_spec(), with secret_spec() for the entries, so a secret's type name goes
// through read_type().
const reader::RecordSpec<config::Secrets>& secrets_spec() {
  static const reader::RecordSpec<config::Secrets> spec{
      .name = "Secrets",
      .fields = {{"secrets", false,
                  [](const reader::Value& v, config::Secrets& r) -> reader::FieldStatus {
                    auto map = reader::read_map<config::Secret>(
                        v, [](const reader::Value& item) { return reader::read_record(item, secret_spec()); });
                    if (!map) return std::move(map.error());
                    r = std::move(*map);
                    return std::nullopt;
                  }}},
      .array_form = reader::ArrayForm::Legacy,
  };
  return spec;
}

// All three keys are required here, although the maps inside "files" and "secrets" may be missing:
// {"environment_values":[],"files":{},"secrets":{}} is the smallest object that reads.
const reader::RecordSpec<KelvRegistryMetadata>& registry_spec() {
  static const reader::RecordSpec<KelvRegistryMetadata> spec{
      .name = "KelvRegistryMetadata",
      .fields = {{"environment_values", true,
                  [](const reader::Value& v, KelvRegistryMetadata& r) -> reader::FieldStatus {
                    auto list = reader::read_list<EnvironmentValue>(v, [](const reader::Value& item) {
                      return reader::read_record(item, environment_value_spec());
                    });
                    if (!list) return std::move(list.error());
                    r.environment_values = std::move(*list);
                    return std::nullopt;
                  }},
                 {"files", true, reader::into(&KelvRegistryMetadata::files,
                                              [](const reader::Value& v) { return reader::read_record(v, files_spec()); })},
                 {"secrets", true,
                  reader::into(&KelvRegistryMetadata::secrets,
                               [](const reader::Value& v) { return reader::read_record(v, secrets_spec()); })}},
      .array_form = reader::ArrayForm::Legacy,
  };
  return spec;
}

}  // namespace

// The whole text must be one JSON document; a second value after it or a repeated key is refused.
// A reader error is reduced to its display text inside a SerializeMetadataError.
RegistryResult<KelvRegistryMetadata> read_registry_metadata_json(std::string_view text) {
  auto record = reader::read_document<KelvRegistryMetadata>(
      reader::Format::Json, text, [](const reader::Value& root) { return reader::read_record(root, registry_spec()); });
  if (!record) return std::unexpected(RegistryError::serialize(record.error().display()));
  return std::move(*record);
}

}  // namespace kelv::registry
