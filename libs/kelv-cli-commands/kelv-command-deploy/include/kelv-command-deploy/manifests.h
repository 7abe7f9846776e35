// Loading the project files the deploy command works on: one component (`component.toml` and
// `application.toml` in one folder) or a workspace (`kelv.toml` and the `component.toml` of every
// component it lists).
//
// Every loader takes the command's optional folder (absent: the current folder), reads the file
// system directly, keeps nothing between calls and changes no file. The first failure ends a
// call; nothing partly loaded is returned.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelv-command-deploy/deploy_error.h"
#include "kelv-config/app_definition.h"
#include "kelv-config/component.h"
#include "kelv-config/reader.h"
#include "kelv-config/workspace.h"

namespace kelv::deploy {

// A component found by find_component_manifest: its folder (the path of the `component.toml`
// read, without the file name) and its definition.
struct ComponentManifest {
  std::filesystem::path folder;
  config::RawComponent component;
  bool operator==(const ComponentManifest&) const = default;
};

// A loaded workspace.
struct Workspace {
  std::string root;  // the folder holding kelv.toml, as text
  std::string file;  // the kelv.toml read, as text
  // One entry per distinct name of `components`, sorted by name (byte order), not in file
  // order: `label` is the name as written, `folder` the root joined with it (an absolute name
  // replaces the root), `component` its definition after metadata inheritance.
  std::vector<config::WorkspaceComponent> components;
  std::optional<config::Metadata> metadata;  // kelv.toml's own
  bool operator==(const Workspace&) const = default;
};

// "component.toml" in `folder` (or the current folder; no parent folder is searched), read and
// checked. Errors: KelvConfigDirError (the lookup failed), FailedToLocateComponent (nothing
// there), IoError (unreadable: a folder of that name, not UTF-8), KelvComponentTomlError (not
// TOML, not a component definition, or its field checks failed: every failed check in one
// message, joined by "\n ").
DeployResult<ComponentManifest> find_component_manifest(const std::optional<std::filesystem::path>& folder);

// "application.toml" in `folder` (or the current folder), read and checked. Errors as
// find_component_manifest, with FailedToLocateApplicationToml and KelvApplicationTomlError; a
// file that does not read as an application definition first leaves one ERROR record
// "Error parsing application.toml" (target "Kelv::Deploy").
DeployResult<config::AppDefinition> load_application_toml(const std::optional<std::filesystem::path>& folder);

// "kelv.toml" in `folder` only, or in the current folder or the nearest one above it, and every
// component it lists. Errors (KelvConfigError): DirError (a lookup failed),
// FailedToLocateKelvToml, IoError (a read failed), TomlDeserializeError (kelv.toml does not
// read), FailedToLocateComponentInWorkspace (every listed folder that does not exist, in list
// order, joined by ", "), FailedToLocateComponentToml (a listed folder without component.toml),
// KelvComponentTomlError (a component.toml that does not read or fails its checks).
// A component without a `metadata` table of its own gets a copy of the workspace's whole table;
// one with its own keeps it unchanged (keys are never merged).
config::Result<Workspace> load_workspace_file(const std::optional<std::filesystem::path>& folder);

// A parsed component.toml document read as a RawComponent, then checked: the reader's error
// unchanged, or one error holding every failed check's message joined by "\n ".
config::reader::ReadResult<config::RawComponent> read_raw_component(const config::reader::Value& root);

}  // namespace kelv::deploy
