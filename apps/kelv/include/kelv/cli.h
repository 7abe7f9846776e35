// The command line of `kelv`: the global flags, the twelve commands and their option records.
//
// `Cli::parse` runs the parser of kelv/args.h over the arguments with the definition of
// `Cli::command()` and reads the typed records back. A command's handler receives its record and
// a copy of the global flags (kelv/commands.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelv/args.h"
#include "kelv/error.h"

namespace kelv::cli {

inline constexpr std::string_view kRootName = "kelv-cli";
inline constexpr std::string_view kCliVersion = "1.3.2";

struct GlobalFlags {
  std::optional<std::string> project;
  std::optional<std::string> organization;
  bool verbose = false;
  bool local = true;  // its default and its flag are both true; --local only matters for conflicts
  bool cloud = false;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> ci_token;
  std::optional<std::string> github_client_id;
  // --ci-token was written on the command line (not taken from KELV_CI_TOKEN).
  bool ci_token_on_command_line = false;
  bool operator==(const GlobalFlags&) const = default;
};

struct NewCommand {
  std::optional<std::string> template_;  // positional TEMPLATE
  std::optional<std::string> specification;
  std::optional<std::string> path;
  std::optional<std::string> name;
  std::optional<std::string> language;
  std::optional<std::string> version;
  std::optional<std::string> base_path;
  bool force = false;
  bool use_workspace = false;
  bool operator==(const NewCommand&) const = default;
};

// What project creation receives: the parsed `new` options plus the process's styling switch.
struct NewProjectOptions {
  std::optional<std::string> template_;
  std::optional<std::string> specification;
  std::optional<std::string> path;
  std::optional<std::string> name;
  std::optional<std::string> language;
  std::optional<std::string> version;
  std::optional<std::string> base_path;
  bool force = false;
  bool use_workspace = false;
  bool interactive = false;
};
// Copies `command` and takes `interactive` from the styling switch that setup_logger fixed.
NewProjectOptions new_project_options(const NewCommand& command);

struct StartCommand {
  bool detach = false;
  std::optional<std::string> log_file;
  bool operator==(const StartCommand&) const = default;
};
struct StopCommand {
  bool operator==(const StopCommand&) const = default;
};
struct ExecCommand {
  std::string command;
  std::optional<std::string> component;
  std::optional<std::string> path;
  bool operator==(const ExecCommand&) const = default;
};

struct ApplicationCliOverrides {
  std::vector<std::pair<std::string, std::string>> envs;  // in command-line order
  bool operator==(const ApplicationCliOverrides&) const = default;
};
struct DeployConfig {
  std::optional<bool> build_as_dev;
  std::optional<bool> build_as_release;
  ApplicationCliOverrides overrides;
  std::optional<std::string> target_folder;
  std::optional<std::string> target_region;
  std::optional<bool> build_workspace;
  std::optional<std::string> component;
  bool operator==(const DeployConfig&) const = default;
};
struct DeployCommand {
  std::optional<std::string> path;
  DeployConfig config;
  bool operator==(const DeployCommand&) const = default;
};

// The settings of one deploy taken from the command line and the global flags.
struct DeployFlags {
  std::vector<std::pair<std::string, std::string>> envs;
  std::optional<std::string> component;
  std::optional<std::string> target_folder;
  std::optional<std::string> target_region;
  std::optional<std::string> path;
  bool verbose = false;
  bool deploy = true;
  bool build_workspace = false;
  bool debug_build = true;
  bool operator==(const DeployFlags&) const = default;
};
DeployFlags resolve_deploy_flags(const DeployCommand& command, const GlobalFlags& globals);

// `kelv deploy -e KEY=value`: the key before the first "=", the value after it (either may be
// empty). InvalidKeyValue otherwise, its text the reason the parser reports.
std::expected<std::pair<std::string, std::string>, CliError> parse_key_value(std::string_view word);

namespace template_cmd {
struct ListCommand {
  bool operator==(const ListCommand&) const = default;
};
struct InstallCommand {
  std::string template_name;
  std::optional<std::string> template_url;
  std::optional<std::string> template_branch_name;
  std::optional<std::string> template_path;
  bool operator==(const InstallCommand&) const = default;
};
struct UninstallCommand {
  std::string template_name;
  bool operator==(const UninstallCommand&) const = default;
};
struct TestCommand {
  std::string template_file;
  std::optional<std::string> template_path;
  bool operator==(const TestCommand&) const = default;
};
}  // namespace template_cmd
using TemplateCommands = std::variant<template_cmd::ListCommand, template_cmd::InstallCommand,
                                      template_cmd::UninstallCommand, template_cmd::TestCommand>;

namespace debug_cmd {
struct WatCommand {
  std::string module_path;
  std::optional<std::string> output_path;
  bool print = false;
  bool optimized = false;
  bool operator==(const WatCommand&) const = default;
};
struct ImportsCommand {
  std::string module_path;
  bool operator==(const ImportsCommand&) const = default;
};
struct ExportsCommand {
  std::string module_path;
  bool operator==(const ExportsCommand&) const = default;
};
struct MetadataCommand {
  std::string module_path;
  bool operator==(const MetadataCommand&) const = default;
};
}  // namespace debug_cmd
using DebugCommands = std::variant<debug_cmd::WatCommand, debug_cmd::ImportsCommand, debug_cmd::ExportsCommand,
                                   debug_cmd::MetadataCommand>;

namespace cache_cmd {
struct ListcacheCommand {
  std::optional<std::string> organization;
  std::optional<std::string> filter;
  std::optional<std::vector<std::uint64_t>> limits;  // organisations, components each, versions each
  bool has_versions = false;
  bool no_versions = false;
  bool operator==(const ListcacheCommand&) const = default;
};
struct PurgeCommand {
  std::optional<std::string> filter;
  bool dry_run = false;
  bool operator==(const PurgeCommand&) const = default;
};
struct MetadataCommand {
  std::string organization;
  std::string name;
  std::string version;
  bool operator==(const MetadataCommand&) const = default;
};
}  // namespace cache_cmd
using CacheCommands = std::variant<cache_cmd::ListcacheCommand, cache_cmd::PurgeCommand, cache_cmd::MetadataCommand>;

struct WatchCommand {
  std::optional<std::filesystem::path> path;
  std::optional<std::string> cmd;
  bool build = false;
  std::vector<std::string> extra_arguments;
  bool operator==(const WatchCommand&) const = default;
};
struct UpdateCommand {
  std::optional<std::string> auth_key;
  bool verbose = false;
  bool operator==(const UpdateCommand&) const = default;
};
struct ClearCommand {
  bool force = false;
  bool dry_run = false;
  bool operator==(const ClearCommand&) const = default;
};
struct CITokenCommand {
  bool operator==(const CITokenCommand&) const = default;
};

// In declaration order (also the order of the root's help).
using Commands = std::variant<NewCommand, StartCommand, StopCommand, ExecCommand, DeployCommand, TemplateCommands,
                              DebugCommands, CacheCommands, WatchCommand, UpdateCommand, ClearCommand, CITokenCommand>;

struct Cli {
  Commands command;
  GlobalFlags globals;

  // The whole definition: the root "kelv-cli" with its commands and global options.
  static const args::Command& command_definition();
  // Parses `argv` (without the program name) with `env` for the environment fallbacks. Help,
  // version and usage errors come back as what to print and the exit status.
  static std::expected<Cli, args::ParseExit> parse(std::span<const std::string> argv,
                                                   const args::EnvLookup& env = args::process_env());
  // Reads the records from a parse result (InvalidArguments with the extraction's text on
  // failure).
  static std::expected<Cli, CliError> from_arg_matches(const args::Matches& matches);
};

}  // namespace kelv::cli
