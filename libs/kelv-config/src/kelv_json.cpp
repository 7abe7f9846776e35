/*
 * Converts kelv.json between its JSON text and a KelvJson record, in both directions, and loads or
 * stores it in a folder. Reading takes the text through parse_kelv_json to a tree of reader
 * values, which nested read functions turn into records, from the top level down to single
 * environment values and triggers. Writing builds an ordered JSON object, dumps it to text and
 * replaces the file. Failures travel back as unexpected results, and reader errors become
 * KelvConfigError once a file is involved.
 */
#include "kelv-config/kelv_json.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "file_io.h"
#include "kelv-config/dirs.h"
#include "kelv-config/env_kinds.h"
#include "number_text.h"
#include "support/atomic_file.h"
#include "utf8.h"

namespace kelv::config {

using reader::FieldSpec;
using reader::FieldStatus;
using reader::Kind;
using reader::ReadResult;
using reader::RecordSpec;
using reader::Value;
using Json = nlohmann::ordered_json;

namespace {

// The order must match the KelvJsonAction enumerators: both action readers cast the matched index
// straight to the enum, and action_name uses the enum as an index here.
constexpr std::array<std::string_view, 3> kActions{"Override", "Remove", "Add"};

// Reads a record that has no fields. A table is accepted whatever keys it holds, so {"x": 1} gives
// a default T just as {} does, and an empty array works too. An array with elements fails with its
// length, so [7] reports 1, and other kinds fail as a wrong type.
template <class T>
ReadResult<T> read_empty_record(const Value& value, std::string_view name) {
  if (value.kind == Kind::Table) return T{};
  if (value.kind == Kind::Array) {
    if (value.items.empty()) return T{};
    return std::unexpected(
        reader::invalid_length(value.items.size(), fmt::format("struct {} with 0 elements", name), value.pos));
  }
  return std::unexpected(reader::invalid_type(value, fmt::format("struct {}", name)));
}

// Names the variant alternative explicitly, so the stored type is exactly the T that was read and
// not one picked by conversion among the many integer types. An error passes through unchanged.
template <class T>
ReadResult<EnvScalar> scalar(ReadResult<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return EnvScalar(std::in_place_type<T>, std::move(*r));
}

ReadResult<KelvJsonWasmEnvAction> read_env_action(const Value& value) {
  auto tagged = reader::split_adjacent_tag(value, "action", "value", kActions, "KelvJsonWasmEnvAction");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  KelvJsonWasmEnvAction out;
  out.action = static_cast<KelvJsonAction>(tagged->variant);
  // Remove needs no value, so it returns before the content check. A value given with it is
  // ignored and out.value stays unset.
  if (out.action == KelvJsonAction::Remove) return out;
  if (!tagged->content) return std::unexpected(reader::missing_field("value", tagged->pos));
  auto env = read_kelv_json_wasm_env(*tagged->content);
  if (!env) return std::unexpected(std::move(env.error()));
  out.value = std::move(*env);
  return out;
}

ReadResult<KelvJsonWasmTrigger> read_trigger_action(const Value& value) {
  auto tagged = reader::split_adjacent_tag(value, "action", "trigger", kActions, "KelvJsonWasmTrigger");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  // Unlike the environment actions, a trigger is required for all three actions, Remove included.
  if (!tagged->content) return std::unexpected(reader::missing_field("trigger", tagged->pos));
  auto trigger = read_trigger(*tagged->content);
  if (!trigger) return std::unexpected(std::move(trigger.error()));
  return KelvJsonWasmTrigger{static_cast<KelvJsonAction>(tagged->variant), std::move(*trigger)};
}

ReadResult<KelvJsonWasm> read_wasm_entry(const Value& value) {
  using W = KelvJsonWasm;
  // Built on the first call and reused afterwards. Only hash is required; a file without env,
  // triggers or capabilities is accepted.
  static const RecordSpec<W> spec{
      "KelvJsonWasm",
      {FieldSpec<W>{"hash", true, reader::into<W>(&W::hash, reader::read_string)},
       FieldSpec<W>{
           "env", false,
           reader::into<W>(&W::env,
                           [](const Value& v) { return reader::read_map<KelvJsonWasmEnvAction>(v, read_env_action); })},
       FieldSpec<W>{"triggers", false,
                    reader::into<W>(
                        &W::triggers,
                        [](const Value& v) { return reader::read_list<KelvJsonWasmTrigger>(v, read_trigger_action); })},
       FieldSpec<W>{"capabilities", false, reader::into<W>(&W::capabilities, read_capabilities)}},
      reader::ArrayForm::Legacy};
  return reader::read_record(value, spec);
}

Json scalar_json(const EnvScalar& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, float>) {
          // JSON has no NaN or infinity, so such values are written as null.
          return std::isfinite(v) ? Json(detail::float_as_json_double(v)) : Json(nullptr);
        } else if constexpr (std::is_same_v<T, double>) {
          return std::isfinite(v) ? Json(v) : Json(nullptr);
        } else if constexpr (std::is_same_v<T, char32_t>) {
          return Json(utf8::encode(v));
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
          return Json(v);
        } else if constexpr (std::is_signed_v<T>) {
          return Json(static_cast<std::int64_t>(v));
        } else {
          return Json(static_cast<std::uint64_t>(v));
        }
      },
      value);
}

// Produces the type and value keys that read_kelv_json_wasm_env splits on. The ordered JSON type
// keeps type first in the text.
Json env_json(const KelvJsonWasmEnv& env) {
  Json out = Json::object();
  out["type"] = type_name(env.type());
  out["value"] = scalar_json(env.value);
  return out;
}

}  // namespace

std::string_view action_name(KelvJsonAction action) noexcept {
  // There is no range check, so the action must be one of the three named values.
  return kActions[static_cast<std::size_t>(action)];
}

std::string KelvJsonWasmEnv::debug_string() const {
  std::string text = scalar_text(value);
  // Strings and characters are put in quotes to set them apart from numbers and booleans. The
  // quotes are added around the text as it is, with no escaping.
  if (std::holds_alternative<std::string>(value) || std::holds_alternative<char32_t>(value)) {
    text = fmt::format("\"{}\"", text);
  }
  return fmt::format("{}({})", type_name(type()), text);
}

ReadResult<KelvJsonWasmEnv> read_kelv_json_wasm_env(const Value& value) {
  auto tagged = reader::split_adjacent_tag(value, "type", "value", kEnvKindNames, "KelvJsonWasmEnv");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  if (!tagged->content) return std::unexpected(reader::missing_field("value", tagged->pos));
  const Value& v = *tagged->content;
  // Starts out as an error, so a variant that matches no case below is reported and not returned
  // as a default value.
  ReadResult<EnvScalar> out = std::unexpected(reader::custom("unknown kind"));
  // The index of the matched name in kEnvKindNames is cast to ValueType, so both must list the
  // kinds in the same order. Each case reads with the exact width, because the stored alternative
  // is what later tells the type.
  switch (static_cast<ValueType>(tagged->variant)) {
    case ValueType::S8:
      out = scalar(reader::read_integer<std::int8_t>(v));
      break;
    case ValueType::S16:
      out = scalar(reader::read_integer<std::int16_t>(v));
      break;
    case ValueType::S32:
      out = scalar(reader::read_integer<std::int32_t>(v));
      break;
    case ValueType::S64:
      out = scalar(reader::read_integer<std::int64_t>(v));
      break;
    case ValueType::U8:
      out = scalar(reader::read_integer<std::uint8_t>(v));
      break;
    case ValueType::U16:
      out = scalar(reader::read_integer<std::uint16_t>(v));
      break;
    case ValueType::U32:
      out = scalar(reader::read_integer<std::uint32_t>(v));
      break;
    case ValueType::U64:
      out = scalar(reader::read_integer<std::uint64_t>(v));
      break;
    case ValueType::F32:
      out = scalar(reader::read_f32(v));
      break;
    case ValueType::F64:
      out = scalar(reader::read_f64(v));
      break;
    case ValueType::Char:
      out = scalar(reader::read_char(v));
      break;
    case ValueType::String:
      out = scalar(reader::read_string(v));
      break;
    case ValueType::Bool:
      out = scalar(reader::read_bool(v));
      break;
  }
  if (!out) return std::unexpected(std::move(out.error()));
  return KelvJsonWasmEnv{std::move(*out)};
}

ReadResult<KelvJson> read_kelv_json_record(const Value& value) {
  using K = KelvJson;
  // All three keys are required, even though bin and templates carry no data.
  static const RecordSpec<K> spec{
      "KelvJson",
      {FieldSpec<K>{
           "bin", true,
           reader::into<K>(&K::bin, [](const Value& v) { return read_empty_record<KelvJsonBin>(v, "KelvJsonBin"); })},
       FieldSpec<K>{"templates", true,
                    reader::into<K>(
                        &K::templates,
                        [](const Value& v) { return read_empty_record<KelvJsonTemplates>(v, "KelvJsonTemplates"); })},
       FieldSpec<K>{"wasm", true,
                    reader::into<K>(
                        &K::wasm, [](const Value& v) { return reader::read_map<KelvJsonWasm>(v, read_wasm_entry); })}},
      reader::ArrayForm::Legacy};
  return reader::read_record(value, spec);
}

ReadResult<KelvJson> parse_kelv_json(std::string_view text) {
  return reader::read_document<KelvJson>(reader::Format::Json, text, read_kelv_json_record);
}

Json kelv_json_to_json(const KelvJson& record) {
  Json out = Json::object();
  // Written as empty objects because the reader rejects a file that lacks either key.
  out["bin"] = Json::object();
  out["templates"] = Json::object();
  Json wasm = Json::object();
  for (const auto& [name, entry] : record.wasm) {
    Json e = Json::object();
    e["hash"] = entry.hash;
    if (entry.env) {
      Json env = Json::object();
      for (const auto& [key, action] : *entry.env) {
        Json a = Json::object();
        a["action"] = action_name(action.action);
        // Mirrors read_env_action, which expects no value for Remove. An Override or Add entry
        // without a value would be written with its action alone, and the reader would then refuse
        // it.
        if (action.action != KelvJsonAction::Remove && action.value) a["value"] = env_json(*action.value);
        env[key] = std::move(a);
      }
      e["env"] = std::move(env);
    }
    // Unset and empty differ: an unset list writes no key, while an empty one writes [].
    if (entry.triggers) {
      Json triggers = Json::array();
      for (const auto& t : *entry.triggers) {
        Json a = Json::object();
        a["action"] = action_name(t.action);
        a["trigger"] = trigger_to_json(t.trigger);
        triggers.push_back(std::move(a));
      }
      e["triggers"] = std::move(triggers);
    }
    if (entry.capabilities) e["capabilities"] = capabilities_to_json(*entry.capabilities);
    wasm[name] = std::move(e);
  }
  out["wasm"] = std::move(wasm);
  return out;
}

Result<std::string> kelv_json_text(const KelvJson& record) {
  // dump throws when a string is not valid UTF-8, and the catch turns that into an ordinary error
  // result.
  try {
    return kelv_json_to_json(record).dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(KelvConfigError::json(e.what()));
  }
}

Result<KelvJson> read_kelv_json(const std::filesystem::path& folder) {
  auto text = detail::read_text_file(folder / "kelv.json");
  if (!text) return std::unexpected(std::move(text.error()));
  auto record = parse_kelv_json(*text);
  // File errors are passed on as they come, while a parse error is reduced to its display text.
  if (!record) return std::unexpected(KelvConfigError::json(record.error().display()));
  return std::move(*record);
}

bool kelv_json_exists(const std::filesystem::path& folder) {
  std::error_code ec;
  auto status = std::filesystem::status(folder / "kelv.json", ec);
  // A failed status query counts as absent and does not throw. The file type is not checked, so a
  // directory of that name counts as existing.
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

Result<void> write_kelv_json(const std::filesystem::path& folder, const KelvJson& record) {
  // The text is complete before the file is touched, so a record that cannot be serialised leaves
  // the existing file as it was.
  auto text = kelv_json_text(record);
  if (!text) return std::unexpected(std::move(text.error()));
  // A non-zero error code converts to true, so this branch is the failure path.
  if (auto ec = support::write_file_atomic(folder / "kelv.json", *text)) {
    return std::unexpected(KelvConfigError::io(ec));
  }
  return {};
}

Result<KelvJson> read_installed_kelv_json() {
  auto home = kelv_home_dir();
  if (!home) return std::unexpected(KelvConfigError::dir(home.error()));
  return read_kelv_json(*home);
}

Result<bool> installed_kelv_json_exists() {
  auto home = kelv_home_dir();
  if (!home) return std::unexpected(KelvConfigError::dir(home.error()));
  return kelv_json_exists(*home);
}

}  // namespace kelv::config
