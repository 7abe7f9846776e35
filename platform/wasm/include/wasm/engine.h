// The engine and its shared handle.
//
// `engine_config()` is the one configuration every engine of the runtime is built from; the
// `EngineHandle` is what the module cache, the request handler and the process runtime share: the
// engine plus a process-wide request counter that numbers the stores (0, 1, 2, ...).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "wasm/artefact.h"
#include "wasm/features.h"
#include "wasm/instance.h"
#include "wasm/store.h"

namespace wasm {

// The engine settings, in the order the runtime applies them.
struct EngineSettings {
  bool backtrace_details = true;                // trap backtraces name source files and lines too
  OptLevel opt_level = OptLevel::SpeedAndSize;  // translation effort
  bool multi_memory = true;
  bool component_model = true;
  bool async_support = true;   // host calls and the fuel yield may suspend the guest
  bool fuel = true;            // every store has a fuel account
  bool gc_types = true;
  bool exceptions = true;
  bool function_references = true;
  bool component_model_gc = true;
  bool stack_switching = false;
};

// The runtime's configuration (the table above, applied to the defaults).
EngineSettings engine_config();

class Engine {
 public:
  explicit Engine(EngineSettings settings = engine_config()) : settings_(settings) {}
  const EngineSettings& settings() const noexcept { return settings_; }
  // What the engine validates and executes: the proposals of the settings (GC types, typed
  // function references and exceptions included; core modules inside components get the same).
  const Features& features() const noexcept { return engine_features(); }

  std::expected<CompiledModulePtr, ExecError> compile(std::span<const std::uint8_t> wasm) const {
    return compile_module(wasm, settings_.opt_level);
  }
  std::expected<std::vector<std::uint8_t>, ExecError> precompile(std::span<const std::uint8_t> wasm) const {
    return precompile_artefact(wasm);
  }
  std::expected<Artefact, ExecError> load(std::span<const std::uint8_t> bytes) const {
    return load_artefact(bytes, settings_.opt_level);
  }
  // `base` with what the settings decide for every store of this engine.
  StoreConfig store_config(StoreConfig base = {}) const {
    base.backtrace_details = settings_.backtrace_details;
    return base;
  }

 private:
  EngineSettings settings_;
};

// A shared handle: copies share the engine and the request counter.
class EngineHandle {
 public:
  EngineHandle() : engine_(std::make_shared<Engine>()), counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
  const Engine& engine() const noexcept { return *engine_; }
  // The next store's request number: the counter's value before an atomic increment.
  std::uint64_t take_request_number() const noexcept { return counter_->fetch_add(1); }

 private:
  std::shared_ptr<const Engine> engine_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

}  // namespace wasm
