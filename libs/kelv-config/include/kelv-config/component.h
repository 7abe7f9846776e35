// component.toml: a component's identity, descriptive metadata, named commands, build profiles
// and inputs. Reading parses the TOML, fills `RawComponent` by the field tables and then runs
// `RawComponent::validate`; any message fails the read with all messages joined by "\n ".
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-config/error.h"
#include "kelv-config/input.h"
#include "kelv-config/reader.h"
#include "kelv-config/validation.h"

namespace kelv::config {

// Descriptive data of a component or a workspace (also written into built components).
struct Metadata {
  std::optional<std::string> author;
  std::optional<std::string> description;
  std::optional<std::string> homepage;  // a URL (checked when written into a binary)
  std::optional<std::string> licenses;  // an SPDX expression (checked when written into a binary)
  std::optional<std::string> revision;
  std::optional<std::string> source;  // a URL (checked when written into a binary)

  // "{prefix}.author" ... "{prefix}.source", at most 1024 bytes each, in this order.
  void validate(std::string_view prefix, Messages& messages) const;
  bool operator==(const Metadata&) const = default;
};

// One build profile.
struct BuildCommand {
  std::string build;  // the command text ("&&"-separated, %%VAR%% placeholders)
  std::optional<std::map<std::string, std::string>> envs;
  std::optional<std::string> wasm_path;

  // The expanded commands of `build` (see build_command.h): placeholders replaced from the
  // process environment, cut at "&&", each piece split into words.
  Result<std::vector<std::vector<std::string>>> commands() const;
  bool operator==(const BuildCommand&) const = default;
};

// Build profiles by name ("dev" for development builds, "prod" for releases).
struct Build : std::map<std::string, BuildCommand> {
  using std::map<std::string, BuildCommand>::map;
  // Per profile in name order: "{prefix}.{profile}.build", each "{prefix}.{profile}.envs.{key}"
  // and "{prefix}.{profile}.wasm_path", at most 1024 bytes each.
  void validate(std::string_view prefix, Messages& messages) const;
};

struct RawComponent {
  std::string name;
  std::string version;
  std::optional<Metadata> metadata;
  std::map<std::string, std::string> commands;  // empty when absent
  Build build;
  std::optional<Input> input;

  // name, version, metadata, commands, build, input — in this order.
  void validate(Messages& messages) const;
  bool operator==(const RawComponent&) const = default;
};

reader::ReadResult<Metadata> read_metadata(const reader::Value& value);
reader::ReadResult<BuildCommand> read_build_command(const reader::Value& value);
reader::ReadResult<Build> read_build(const reader::Value& value);
// The record only, without the validation step.
reader::ReadResult<RawComponent> read_raw_component_record(const reader::Value& value);

// Reads component.toml text: parse, fill, validate. The error is the TOML reader's (its display
// shows the line for syntax and record faults; validation messages carry no position).
reader::ReadResult<RawComponent> parse_raw_component(std::string_view text);

// Reads a component.toml file: IoError when it cannot be read (or is not UTF-8),
// KelvComponentTomlError with the reader's text when it does not read.
Result<RawComponent> read_raw_component_file(const std::filesystem::path& path);

}  // namespace kelv::config
