// The one table of the runtime's options. Every row names a value of the configuration: its
// section, identifier, long flag, value placeholder, environment key, configuration-file key,
// value kind, default, help text, and whether it is hidden or secret. The command-line parser,
// the help output, the environment fallbacks, the configuration-file readers, the merge and the
// stored node record are all driven by this table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelv-runtime-conf/config.h"
#include "kelv-runtime-conf/environment.h"

namespace kelv::runtime_conf {

enum class Section : std::uint8_t { Top, Server, OpenTelemetry, S3, AzureBlobStorage, Database, Cache };

// Help heading of a section's options ("Server configuration", ...); the general heading
// "Options" for the top-level --verbose, "Configuration" for --config.
std::string_view help_heading(Section section) noexcept;
// The configuration file's key of a section ("server", "open-telemetry", ...); empty for Top.
std::string_view file_section_key(Section section) noexcept;
// The record name used in file error messages ("struct Server", ...).
std::string_view record_name(Section section) noexcept;

enum class ValueKind : std::uint8_t {
  Text,          // any valid UTF-8 text
  OptionalText,  // text; absent unless given
  OptionalPath,  // non-empty text taken as a path; absent unless given
  TextList,      // collects values, each split at blanks (command line); array of strings (file)
  U16,           // read as signed 64-bit then required to be between 0 and 65535
  Size,          // unsigned machine word (64 bits here)
  U64,           // unsigned 64-bit decimal
  UuidText,      // a UUID in one of its text forms (file: also an array of 16 bytes)
  LayerName,     // Layer: "Filesystem" ... on the command line, "FileSystem" ... in the file
  ProtocolName,  // OpenTelemetryEndpoint: "grpc" ... on the command line, "Grpc" ... in the file
  Flag,          // no value on the command line; environment exactly "true" or "false"
};

// A typed option value, as every reader produces it.
using Value =
    std::variant<Text, OptionalText, std::uint64_t, std::uint16_t, bool, Uuid, Layer, OpenTelemetryEndpoint, TextList>;

struct OptionSpec {
  Section section;
  std::string_view id;          // identifier (field name for most options)
  std::string_view field;       // field name in the section record and the stored node record
  std::string_view long_name;   // command-line flag without "--"
  std::string_view value_name;  // placeholder in help and errors; empty for flags
  std::string_view env;         // environment key; empty when the option has none
  std::string_view file_key;    // key in the section's table of the configuration file
  ValueKind kind;
  std::string (*default_text)(const Environment&);  // null: no default
  std::string_view help;                            // empty: no help text
  bool hidden = false;                              // not listed by --help
  bool secret = false;                              // never shown in help, listings, logs or stored records
  bool file_required = false;                       // s3/azure: the key must be present when the table is
  bool positional_required = false;                 // must be present in the positional (array) form
  std::string_view requires_id;                     // command line: presence requires this option too

  // Bindings to the records (the section must be present for S3/Azure).
  Value (*get)(const RuntimeConfig&);
  void (*set)(RuntimeConfig&, Value&&);
  Value (*get_tracked)(const TrackedRuntimeConfig&, ConfigSource*);
  void (*set_tracked)(TrackedRuntimeConfig&, Value&&, ConfigSource);
};

// Every option of the runtime, sections in help order (top-level, server, telemetry, S3, Azure,
// database, cache) and fields in record order within a section.
std::span<const OptionSpec> option_table();
// The rows of one section, in field order.
std::vector<const OptionSpec*> section_options(Section section);
const OptionSpec* find_option(std::string_view id);

// Whether a kind has a default that the merge compares against (false for optional values).
bool kind_is_optional(ValueKind kind) noexcept;

// The node id of this process: a version-7 UUID created at first use, the same afterwards.
Uuid default_node_id();

// The default connection text of both databases: "rocksdb://<kelv user dir>/db-v2", or "memory"
// when no home directory can be determined.
std::string default_db_conn(const Environment& env);

// The build-dependent defaults.
std::string default_architecture();
std::string default_target_triple();
std::string default_target_wasi_version();
std::string runtime_version();

// The default configuration; also runs the lookup of the default configuration file.
RuntimeConfig default_runtime_config(const Environment& env);

}  // namespace kelv::runtime_conf
