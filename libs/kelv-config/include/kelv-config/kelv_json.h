// kelv.json: the application packages installed in a folder and, per package, the environment
// values and triggers to override, remove or add when it is installed.
//
// JSON form (written pretty-printed with two-space indentation, no final newline):
//   {"bin": {}, "templates": {}, "wasm": {"<package>": {"hash": "...",
//      "env": {"PORT": {"action": "Override", "value": {"type": "U16", "value": 8080}},
//              "DEBUG": {"action": "Remove"}},
//      "triggers": [{"action": "Add", "trigger": {"type": "http", ...}}],
//      "capabilities": {"allowed-outgoing-url": [...]}}}}
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kelv-config/error.h"
#include "kelv-config/input.h"
#include "kelv-config/reader.h"
#include "kelv-config/scaling.h"
#include "kelv-config/trigger.h"

namespace kelv::config {

// Records without fields: any object (or an empty array) reads; written as {}.
struct KelvJsonBin {
  bool operator==(const KelvJsonBin&) const = default;
};
struct KelvJsonTemplates {
  bool operator==(const KelvJsonTemplates&) const = default;
};

// A typed value: "type" names the kind (S8 ... String, Bool, the package order), "value" holds it.
struct KelvJsonWasmEnv {
  EnvScalar value;

  ValueType type() const noexcept { return to_value_type(scalar_type(value)); }
  // e.g. `U16(8080)`.
  std::string debug_string() const;
  bool operator==(const KelvJsonWasmEnv&) const = default;
};

enum class KelvJsonAction : std::uint8_t { Override, Remove, Add };
std::string_view action_name(KelvJsonAction action) noexcept;

struct KelvJsonWasmEnvAction {
  KelvJsonAction action = KelvJsonAction::Override;
  std::optional<KelvJsonWasmEnv> value;  // present for Override and Add
  bool operator==(const KelvJsonWasmEnvAction&) const = default;
};

struct KelvJsonWasmTrigger {
  KelvJsonAction action = KelvJsonAction::Add;
  Trigger trigger;
  bool operator==(const KelvJsonWasmTrigger&) const = default;
};

struct KelvJsonWasm {
  std::string hash;
  std::optional<std::map<std::string, KelvJsonWasmEnvAction>> env;
  std::optional<std::vector<KelvJsonWasmTrigger>> triggers;
  std::optional<Capabilities> capabilities;
  bool operator==(const KelvJsonWasm&) const = default;
};

struct KelvJson {
  KelvJsonBin bin;
  KelvJsonTemplates templates;
  std::map<std::string, KelvJsonWasm> wasm;
  bool operator==(const KelvJson&) const = default;
};

reader::ReadResult<KelvJson> read_kelv_json_record(const reader::Value& value);
reader::ReadResult<KelvJsonWasmEnv> read_kelv_json_wasm_env(const reader::Value& value);
// Parses kelv.json text (one JSON value, only blanks after it).
reader::ReadResult<KelvJson> parse_kelv_json(std::string_view text);
// The JSON value (dumping it throws on texts that are not UTF-8; kelv_json_text does not).
nlohmann::ordered_json kelv_json_to_json(const KelvJson& record);
// The file text: pretty-printed, two spaces per level, no final newline. JsonError when a text
// of the record is not valid UTF-8.
Result<std::string> kelv_json_text(const KelvJson& record);

// "{folder}/kelv.json": IoError when it cannot be read, JsonError when it does not read.
Result<KelvJson> read_kelv_json(const std::filesystem::path& folder);
// True when a status query (links followed) of "{folder}/kelv.json" succeeds; never fails.
bool kelv_json_exists(const std::filesystem::path& folder);
// Replaces "{folder}/kelv.json" atomically (temporary file in the folder, then rename).
Result<void> write_kelv_json(const std::filesystem::path& folder, const KelvJson& record);

// The runtime's forms for the installation folder named by KELV_HOME; DirError(MissingEnv)
// when the variable is unset.
Result<KelvJson> read_installed_kelv_json();
Result<bool> installed_kelv_json_exists();

}  // namespace kelv::config
