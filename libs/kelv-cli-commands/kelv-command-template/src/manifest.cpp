/*
 * Reads a template manifest from TOML into a TemplateDefinition. Static record specs list the keys
 * of each table and the reader for each key; parse_template_definition runs them over the text and
 * turns a reader error into a TemplateError. load_template_definition reads the file, parses it,
 * and then adjusts the variables: it makes sure there is a `name` and moves the two HTTP trigger
 * variables to the end with defaults filled in. Parsing alone makes none of these adjustments.
 */
#include "kelv-command-template/manifest.h"

#include <algorithm>
#include <array>

#include "kelv-config/reader.h"
#include "kelv-config/text_file.h"

namespace kelv::tpl {

namespace r = config::reader;

namespace {

// The order must follow the enumerators of VariableType, because the index is cast to the enum in
// type_by_name and back in variant_name. The spellings are what a manifest has to use, matched
// exactly.
constexpr std::array<std::string_view, 9> kTypeNames = {"String",   "Int",      "Float",      "Bool",   "ArrayString",
                                                         "ArrayInt", "ArrayFloat", "ArrayBool", "Unkown"};

r::ReadResult<VariableType> type_by_name(std::string_view name, r::Position pos) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i)
    if (kTypeNames[i] == name) return static_cast<VariableType>(i);
  return std::unexpected(r::unknown_variant(name, kTypeNames, pos));
}

// A type is its variant's name, or a table whose one key names it and holds an empty table or array.
r::ReadResult<VariableType> read_type(const r::Value& v) {
  // "Int", { Int = {} } and { Int = [] } all read as the same type.
  if (v.kind == r::Kind::String) return type_by_name(v.text, v.pos);
  if (v.kind != r::Kind::Table) return std::unexpected(r::custom("wanted string or table", v.pos));
  if (v.entries.empty()) return std::unexpected(r::custom("wanted exactly 1 element, found 0 elements", v.pos));
  if (v.entries.size() > 1) return std::unexpected(r::custom("wanted exactly 1 element, more than 1 element", v.pos));
  const r::Entry& e = v.entries.front();
  // The name is checked before the content, so an unknown type is reported ahead of a non-empty
  // table.
  auto type = type_by_name(e.key, e.pos);
  if (!type) return type;
  const r::Value& content = e.value;
  if (content.kind == r::Kind::Table) {
    if (!content.entries.empty()) return std::unexpected(r::custom("expected empty table", content.pos));
  } else if (content.kind == r::Kind::Array) {
    if (!content.items.empty()) return std::unexpected(r::custom("expected empty array", content.pos));
  } else {
    return std::unexpected(r::custom("expected table, found " + r::describe(content), content.pos));
  }
  return type;
}

// The TOML kind decides which alternative is stored, with no conversion: 1 stays an integer and
// "1" a string. Arrays, tables and other kinds are refused.
r::ReadResult<VariableValue> read_value(const r::Value& v) {
  switch (v.kind) {
    case r::Kind::String: return VariableValue(v.text);
    case r::Kind::Integer: return VariableValue(v.integer);
    case r::Kind::Float: return VariableValue(v.number);
    case r::Kind::Bool: return VariableValue(v.boolean);
    default: return std::unexpected(r::no_matching_variant("VariableValue", v.pos));
  }
}

// Adapts a reader of M to a field held as std::optional<M>. Returning nullopt means success; on
// failure the error is passed on and the field is left untouched.
template <class T, class M>
std::function<r::FieldStatus(const r::Value&, T&)> optional_into(std::optional<M> T::*member,
                                                                std::function<r::ReadResult<M>(const r::Value&)> read) {
  return [member, read](const r::Value& v, T& record) -> r::FieldStatus {
    auto x = read(v);
    if (!x) return std::move(x.error());
    record.*member = std::move(*x);
    return std::nullopt;
  };
}

const r::RecordSpec<TemplateVariable>& variable_spec() {
  // The order of the fields is part of the format: an entry written as an array is read by
  // position, and definition_spec refers to fields by index. Adding or moving a field means
  // updating those indexes.
  static const r::RecordSpec<TemplateVariable> spec{
      .name = "TemplateVariable",
      .fields =
          {
              {"key", true, r::into(&TemplateVariable::key, r::read_string)},
              {"value", false, optional_into<TemplateVariable, VariableValue>(&TemplateVariable::value, read_value)},
              {"arr", false,
               optional_into<TemplateVariable, std::vector<VariableValue>>(
                   &TemplateVariable::arr,
                   [](const r::Value& v) { return r::read_list<VariableValue>(v, read_value); })},
              {"var_type", false, r::into(&TemplateVariable::var_type, read_type)},
              {"desc", false,
               optional_into<TemplateVariable, std::string>(&TemplateVariable::desc, r::read_string)},
              {"optional", false, r::into(&TemplateVariable::optional, r::read_bool)},
              {"toggle", false, r::into(&TemplateVariable::toggle, r::read_bool)},
              {"required_prefix", false,
               optional_into<TemplateVariable, std::string>(&TemplateVariable::required_prefix, r::read_string)},
              {"required_suffix", false,
               optional_into<TemplateVariable, std::string>(&TemplateVariable::required_suffix, r::read_string)},
          },
      .array_form = r::ArrayForm::AllValues,
  };
  return spec;
}

const r::RecordSpec<RequiredDependency>& dependency_spec() {
  static const r::RecordSpec<RequiredDependency> spec{
      .name = "RequiredDependency",
      .fields =
          {
              {"executable", true, r::into(&RequiredDependency::executable, r::read_string)},
              {"required_version", false,
               optional_into<RequiredDependency, std::string>(&RequiredDependency::required_version, r::read_string)},
              {"installation_help", false,
               optional_into<RequiredDependency, std::string>(&RequiredDependency::installation_help, r::read_string)},
          },
      .array_form = r::ArrayForm::AllValues,
  };
  return spec;
}

const r::RecordSpec<TemplateCommand>& command_spec() {
  static const r::RecordSpec<TemplateCommand> spec{
      .name = "TemplateCommand",
      .fields = {{"execute", true, r::into(&TemplateCommand::execute, r::read_string)}},
      .array_form = r::ArrayForm::AllValues,
  };
  return spec;
}

template <class T>
std::function<r::ReadResult<std::vector<T>>(const r::Value&)> list_of(const r::RecordSpec<T>& spec,
                                                                     std::initializer_list<std::size_t> defaulted) {
  // Copied because the initializer list's storage ends with this call, while the returned reader
  // lives on. `spec` is held by reference and must outlive the reader, as the static specs here
  // do.
  std::vector<std::size_t> d(defaulted);
  return [&spec, d](const r::Value& v) {
    return r::read_list<T>(v, [&](const r::Value& item) -> r::ReadResult<T> {
      if (item.kind != r::Kind::Array) return r::read_record(item, spec);
      const std::size_t n = spec.fields.size();
      std::size_t first_missing = n;
      // Looks for the first absent position without a default. A variable given as three values
      // skips 3, which is defaulted, and fails with 4. Since 7 and 8 have no default either, a
      // variable in array form needs all nine values.
      for (std::size_t i = item.items.size(); i < n; ++i) {
        if (std::find(d.begin(), d.end(), i) == d.end()) {
          first_missing = i;
          break;
        }
      }
      if (first_missing != n)
        return std::unexpected(r::invalid_length(first_missing, r::expected_struct_length(spec.name, n), item.pos));
      T record;
      // Values are read in field order, stopping at the first error; values beyond the last field
      // are ignored.
      for (std::size_t i = 0; i < item.items.size() && i < n; ++i) {
        if (auto st = spec.fields[i].read(item.items[i], record)) return std::unexpected(std::move(*st));
      }
      return record;
    });
  };
}

const r::RecordSpec<TemplateDefinition>& definition_spec() {
  static const r::RecordSpec<TemplateDefinition> spec{
      .name = "TemplateDefinition",
      .fields =
          {
              {"variable", false, r::into(&TemplateDefinition::variable, list_of(variable_spec(), {3, 5, 6}))},
              {"dependency", false, r::into(&TemplateDefinition::dependency, list_of(dependency_spec(), {}))},
              {"required_rust_targets", false,
               r::into(&TemplateDefinition::required_rust_targets, r::read_string_list)},
              {"required_envs", false, r::into(&TemplateDefinition::required_envs, r::read_string_list)},
              {"requires_wasi_sdk", false, r::into(&TemplateDefinition::requires_wasi_sdk, r::read_bool)},
              {"pre-command", false, r::into(&TemplateDefinition::pre_command, list_of(command_spec(), {}))},
          },
  };
  return spec;
}

}  // namespace

// There is no range check, so `type` must be one of the nine listed variants.
std::string_view variant_name(VariableType type) noexcept { return kTypeNames[static_cast<std::size_t>(type)]; }

Result<TemplateDefinition> parse_template_definition(std::string_view text) {
  auto def = r::read_document<TemplateDefinition>(r::Format::Toml, text, [](const r::Value& root) {
    return r::read_record(root, definition_spec());
  });
  if (!def) return std::unexpected(TemplateError::toml_deserialize(def.error().display()));
  return std::move(*def);
}

// The order of the steps fixes the order of the result: a manifest listing http_trigger_method,
// port and http_trigger_path ends up as port, name, http_trigger_path, http_trigger_method.
Result<TemplateDefinition> load_template_definition(const std::filesystem::path& manifest_path) {
  auto text = config::read_text_file(manifest_path);
  if (!text) return std::unexpected(TemplateError::io(text.error().display()));
  auto parsed = parse_template_definition(*text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  TemplateDefinition def = std::move(*parsed);
  auto& vars = def.variable;
  auto find = [&](std::string_view key) {
    return std::find_if(vars.begin(), vars.end(), [&](const TemplateVariable& v) { return v.key == key; });
  };
  // A `name` variable from the manifest keeps its place and its settings.
  if (find("name") == vars.end()) {
    vars.push_back(TemplateVariable{.key = "name", .desc = "Package name"});
  }
  if (auto it = find("http_trigger_path"); it != vars.end()) {
    // Moved out before the erase, because erasing destroys the element and push_back may
    // reallocate, either of which would leave `it` unusable.
    TemplateVariable path = std::move(*it);
    vars.erase(it);
    // A prefix set in the manifest is kept, even an empty one.
    if (!path.required_prefix) path.required_prefix = "/";
    vars.push_back(std::move(path));
  }
  if (auto it = find("http_trigger_method"); it != vars.end()) {
    TemplateVariable method = std::move(*it);
    vars.erase(it);
    // A list of choices in the manifest is kept along with its value. Without one, the single
    // value is dropped in favour of the standard list.
    if (!method.arr) {
      method.value.reset();
      // The router's method names: "OPTIONS" (not "OPTION"), so a chosen method can match.
      method.arr = std::vector<VariableValue>{std::string("GET"),    std::string("POST"),    std::string("PUT"),
                                              std::string("PATCH"),  std::string("DELETE"),  std::string("OPTIONS"),
                                              std::string("ALL")};
    }
    vars.push_back(std::move(method));
  }
  return def;
}

}  // namespace kelv::tpl
