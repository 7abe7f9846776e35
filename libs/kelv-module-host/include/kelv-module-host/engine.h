// The engine handle, compiled artefacts, loaded-module records and prepared modules.
//
// Road from stored bytes to a runnable application:
//   bytes (a WebAssembly binary or a precompiled artefact)  --load_artefact-->  CompiledArtefact
//   CompiledArtefact + limits, URLs, environment             ------------------> LoadedModuleRecord
//   LoadedModuleRecord + linked ModuleLinker   --prepare_module--> LoadedModule (shared, immutable)
//
// Artefacts are never trusted blindly: the engine checks their header, version, settings and
// checksum, and re-validates and re-translates the module they carry; a component's binary is
// decoded again. A refused artefact is an `UnknownError`, and the cache layers then recompile the
// application from its package instead of serving it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelv-file/records.h"
#include "kelv-module-host/error.h"
#include "wasm/artefact.h"

namespace wasm {
class Linker;
}  // namespace wasm

namespace wasm::component {
struct Component;
class InstancePre;
class Linker;
}  // namespace wasm::component

namespace kelv::wasi_http {
class UrlPattern;
}

namespace kelv::module_host {

enum class OptLevel : std::uint8_t { None, Speed, SpeedAndSize };

// The one engine configuration every engine of the runtime is built from.
struct EngineConfig {
  // Trap backtraces name source files and lines from the guest's debug information; every store
  // created with the engine's handle follows it.
  bool backtrace_details = true;
  OptLevel opt_level = OptLevel::SpeedAndSize;
  bool multi_memory = true;
  bool component_model = true;
  bool async_support = true;
  bool fuel = true;
  bool gc_types = true;
  bool exceptions = true;
  bool function_references = true;
  bool component_model_gc = true;
  bool stack_switching = false;
};
EngineConfig engine_config();

// The shared engine and its request counter; copies share both.
class EngineHandle {
 public:
  // UnknownError when the engine cannot run with the configuration.
  static Result<EngineHandle> create(EngineConfig config);

  // Takes the current request number and adds one (atomic).
  std::uint64_t next_request_id() const noexcept { return counter_->fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t peek_request_counter() const noexcept { return counter_->load(std::memory_order_relaxed); }
  const EngineConfig& config() const noexcept { return *config_; }
  bool same_engine(const EngineHandle& other) const noexcept { return config_ == other.config_; }

 private:
  EngineHandle() = default;
  std::shared_ptr<const EngineConfig> config_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};
inline Result<EngineHandle> create_engine_handle(EngineConfig config = engine_config()) {
  return EngineHandle::create(std::move(config));
}

enum class ArtefactKind : std::uint8_t { Module, Component };

// A compiled core module or component; shared and immutable.
class CompiledArtefact {
 public:
  // Inline: every instantiation asks.
  ArtefactKind kind() const noexcept {
    return artefact_ && artefact_->kind == wasm::ArtefactKind::Component ? ArtefactKind::Component
                                                                           : ArtefactKind::Module;
  }
  bool is_component() const noexcept { return kind() == ArtefactKind::Component; }
  const wasm::CompiledModulePtr& module() const noexcept {  // core modules
    static const wasm::CompiledModulePtr none;
    return artefact_ ? artefact_->module : none;
  }
  const std::shared_ptr<const wasm::component::Component>& component() const noexcept { return component_; }
  const std::vector<std::uint8_t>& original() const noexcept;

  struct Access;

 private:
  std::shared_ptr<const wasm::Artefact> artefact_;
  std::shared_ptr<const wasm::component::Component> component_;
};

// A WebAssembly binary (component when it starts with the component header) or a precompiled
// artefact of this engine; anything else, or an artefact of another engine, is UnknownError.
Result<CompiledArtefact> load_artefact(const EngineHandle& engine, std::span<const std::uint8_t> bytes);
// The engine's precompiled form of a binary or artefact.
Result<std::vector<std::uint8_t>> precompile_artefact(const EngineHandle& engine, std::span<const std::uint8_t> bytes);
// The precompiled form of a loaded artefact (component form or core-module form).
Result<std::vector<std::uint8_t>> serialize_artefact(const CompiledArtefact& artefact);

// An unsigned decimal byte count with an optional leading "+"; anything else is no limit.
std::optional<std::uint64_t> parse_max_memory(const std::optional<std::string>& text);

// An application compiled but not linked.
struct LoadedModuleRecord {
  CompiledArtefact artefact;
  std::optional<std::int64_t> max_cpu;
  std::optional<std::uint64_t> max_memory;
  std::string name;
  std::optional<std::vector<std::string>> allowed_outgoing_urls;
  EngineHandle engine;
  kelv::file::ApplicationEnvTable environment;

  // Decodes the package (KelvFileError) and loads its module; limits, URLs and environment come
  // from the package.
  static Result<LoadedModuleRecord> from_package_bytes(const EngineHandle& engine, std::string name,
                                                       std::span<const std::uint8_t> bytes);
  static Result<LoadedModuleRecord> from_package(const EngineHandle& engine, std::string name,
                                                 const kelv::file::KelvApplication& package);
  // Bytes without a package: limits, URLs and environment come from the component's own
  // definition sections (CacheError when they cannot be read).
  static Result<LoadedModuleRecord> from_component_bytes(const EngineHandle& engine, std::string name,
                                                         std::span<const std::uint8_t> bytes);
  static Result<LoadedModuleRecord> from_parts(const EngineHandle& engine, std::string name,
                                               std::span<const std::uint8_t> bytes, std::optional<std::int64_t> max_cpu,
                                               std::optional<std::uint64_t> max_memory,
                                               std::optional<std::vector<std::string>> allowed_outgoing_urls,
                                               kelv::file::ApplicationEnvTable environment);
};

enum class LinkerKind : std::uint8_t { Component, Module };

// Host interfaces a linker offers, in the order they are added.
inline constexpr std::string_view kHostInterfacesModule[] = {"wasi_snapshot_preview1"};
inline constexpr std::string_view kHostInterfacesComponent[] = {"wasi:cli",
                                                                "wasi:clocks",
                                                                "wasi:filesystem",
                                                                "wasi:random",
                                                                "wasi:sockets",
                                                                "wasi:io",
                                                                "wasi:http/outgoing-handler@0.2.6",
                                                                "vesk:kelv/runtime-sql@0.0.1",
                                                                "wasi:tls/types@0.2.0-draft"};

class ModuleLinker {
 public:
  ModuleLinker(const EngineHandle& engine, LinkerKind kind) : engine_(engine), kind_(kind) {}
  LinkerKind kind() const noexcept { return kind_; }
  bool linked() const noexcept { return linked_; }
  const EngineHandle& engine() const noexcept { return engine_; }

 private:
  friend Result<void> link_host_interfaces(ModuleLinker& linker);

  EngineHandle engine_;
  LinkerKind kind_;
  bool linked_ = false;
};

Result<void> link_host_interfaces(ModuleLinker& linker);

// Every component linker offers WASI, wasi:http and then vesk:kelv/runtime-sql@0.0.1; the
// runtime-sql functions read the store's identifier, SQL service handle and database name
// (StoreState), and answer "No available connection" in a store without a service.

inline constexpr std::string_view kCliRunExport = "wasi:cli/run@0.2.6";
inline constexpr std::string_view kHttpHandlerExport = "wasi:http/incoming-handler@0.2.6";

// The environment as the guest sees it: name and plain text value, in the table's order.
using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

// An application ready to be instantiated in a store; never changed after construction.
struct LoadedModule {
  std::optional<std::int64_t> max_cpu;
  std::optional<std::uint64_t> max_memory;
  std::string name;
  std::optional<std::vector<std::string>> allowed_outgoing_urls;
  // `allowed_outgoing_urls` compiled once when the module is prepared, shared by every store
  // (none: no patterns, or a pattern that does not compile, which each store then reports).
  std::shared_ptr<const std::vector<kelv::wasi_http::UrlPattern>> compiled_allowed_urls;
  kelv::file::ApplicationEnvTable environment;
  // `environment` as pairs, made once when the module is prepared: every store of the module
  // shares them (none: no pairs).
  std::shared_ptr<const EnvironmentPairs> environment_pairs;
  CompiledArtefact artefact;
  bool has_command_runner = false;  // components exporting wasi:cli/run
  bool has_http_handler = false;    // components exporting wasi:http/incoming-handler
  // Components: checked against the host interfaces, ready to instantiate in any store.
  std::shared_ptr<const wasm::component::InstancePre> component_pre;
  // Whether instantiating `component_pre` runs guest code (`InstancePre::runs_start_functions`),
  // found once here rather than by walking its modules for every store.
  bool runs_start_functions = false;
  std::shared_ptr<const wasm::component::Linker> component_linker;
  // Core modules: WASI preview 1 reading the context of the store it instantiates into, built
  // once here so that a store only adds what is its own.
  std::shared_ptr<const wasm::Linker> core_linker;
  // Core modules: the function the export "_start" names (none: no such function export), found
  // once here so that a run looks nothing up by name.
  std::optional<std::uint32_t> start_function;

  bool is_component() const noexcept { return artefact.is_component(); }
};
using LoadedModulePtr = std::shared_ptr<const LoadedModule>;

// Checks that every import of the application is offered by the linker and builds the prepared
// module. The record is not consumed.
Result<LoadedModulePtr> prepare_module(const ModuleLinker& linker, const LoadedModuleRecord& record);

// Linker of the record's kind, host interfaces, preparation: the common sequence of the layers.
Result<LoadedModulePtr> link_and_prepare(const EngineHandle& engine, const LoadedModuleRecord& record);

}  // namespace kelv::module_host
