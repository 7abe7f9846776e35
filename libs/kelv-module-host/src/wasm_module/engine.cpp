/*
 * Loads WebAssembly bytes into artefacts, combines an artefact with its limits, URLs and
 * environment in a LoadedModuleRecord, and links a record into a LoadedModule. The record can come
 * from a package, from the component's own metadata or from separate values. link_and_prepare then
 * picks the linker kind that fits the artefact, marks the linker as linked and calls
 * prepare_module, which refuses one that is not. Core modules and components take separate
 * branches there, and a failure in either returns an error instead of a partly prepared module.
 */
#include "kelv-module-host/engine.h"
#include "kelv-module-host/store.h"
#include "kelv-runtime-sql/runtime_sql.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "kelv-config/metadata.h"
#include "telemetry/log.h"
#include "wasm/component.h"
#include "wasm/component/http.h"
#include "wasm/component/runtime.h"
#include "wasm/component/tls.h"
#include "wasm/component/wasi.h"
#include "wasm/linker.h"
#include "wasm/store.h"
#include "wasm/wasi_p1.h"

namespace kelv::module_host {

namespace {
constexpr std::string_view kTarget = "kelv_module_host::wasm_module";

ModuleHostError engine_error(const wasm::ExecError& e) {
  return wrap(ModuleHostErrorCode::UnknownError, e);
}
}  // namespace

struct CompiledArtefact::Access {
  // The component is null for a core module. The artefact is held through a shared pointer to
  // const, so its decoded data does not change after this point.
  static CompiledArtefact make(wasm::Artefact a, std::shared_ptr<const wasm::component::Component> c) {
    CompiledArtefact out;
    out.artefact_ = std::make_shared<const wasm::Artefact>(std::move(a));
    out.component_ = std::move(c);
    return out;
  }
  // Needs a filled artefact: unlike original(), this does not test the pointer first.
  static const wasm::Artefact& raw(const CompiledArtefact& a) { return *a.artefact_; }
};

const std::vector<std::uint8_t>& CompiledArtefact::original() const noexcept {
  // An artefact that was never filled has no bytes; the static empty vector gives the returned
  // reference something that outlives the call.
  static const std::vector<std::uint8_t> none;
  return artefact_ ? artefact_->original : none;
}

EngineConfig engine_config() {
  return EngineConfig{};
}

Result<EngineHandle> EngineHandle::create(EngineConfig config) {
  // This replaces the level the caller asked for, so opt_level in the argument has no effect.
  config.opt_level = OptLevel::SpeedAndSize;
  // The interpreter always meters fuel and runs guests on fibers; a configuration that asks to
  // switch either off, or asks for stack switching, is one this engine cannot honour.
  if (!config.fuel || !config.async_support)
    return std::unexpected(unknown_error("the engine always meters fuel and runs guests asynchronously"));
  if (config.stack_switching) return std::unexpected(unknown_error("stack switching is not supported by this engine"));
  EngineHandle h;
  // The settings and the counter sit behind shared pointers, so that copies of the handle can
  // refer to the same ones. The counter starts at zero for each engine created.
  h.config_ = std::make_shared<const EngineConfig>(config);
  h.counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  return h;
}

Result<CompiledArtefact> load_artefact(const EngineHandle&, std::span<const std::uint8_t> bytes) {
  auto a = wasm::load_artefact(bytes);
  if (!a) return std::unexpected(engine_error(a.error()));
  std::shared_ptr<const wasm::component::Component> component;
  if (a->kind == wasm::ArtefactKind::Component) {
    // The decoder gets its own copy of the bytes, because the artefact is moved into the result
    // below and must still have its original.
    auto c = wasm::component::decode_component(std::vector<std::uint8_t>(a->original));
    if (!c) return std::unexpected(wrap(ModuleHostErrorCode::UnknownError, c.error()));
    component = std::make_shared<const wasm::component::Component>(std::move(*c));
  }
  return CompiledArtefact::Access::make(std::move(*a), std::move(component));
}

Result<std::vector<std::uint8_t>> serialize_artefact(const CompiledArtefact& artefact) {
  // Works from the original bytes and not from the decoded component, so nothing but those bytes
  // decides the result.
  auto out = wasm::precompile_artefact(artefact.original());
  if (!out) return std::unexpected(engine_error(out.error()));
  return std::move(*out);
}

Result<std::vector<std::uint8_t>> precompile_artefact(const EngineHandle& engine, std::span<const std::uint8_t> bytes) {
  // Loading first means that bytes which do not load, or a component that does not decode, are
  // refused before they are precompiled.
  auto loaded = load_artefact(engine, bytes);
  if (!loaded) return std::unexpected(loaded.error());
  return serialize_artefact(*loaded);
}

// Absent text and unreadable text both give nullopt, so a caller that must tell them apart has to
// look at the text as well, as warn_about_limits does. "+1024" gives 1024, while "64Mi", "-5", "+"
// and an empty text give nullopt.
std::optional<std::uint64_t> parse_max_memory(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  // from_chars does not accept a plus sign, so one is removed here; a second one fails the digit
  // check below.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Digits alone can still overflow: 18446744073709551615 is the largest value that fits, and
  // 18446744073709551616 gives nullopt.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

namespace {

// Limits that the record cannot honour are left as they are (no memory limit; the fuel's bits),
// but an operator should learn that the application runs without the limit it meant to set.
void warn_about_limits(std::string_view name, const std::optional<std::string>& max_memory,
                       std::optional<std::uint64_t> parsed, std::optional<std::int64_t> max_cpu) {
  if (max_memory && !parsed) {
    telemetry::warn(kTarget,
                    fmt::format("Application {}: max_memory \"{}\" is not a plain number of bytes; it runs without a "
                                "memory limit",
                                name, *max_memory),
                    {{"app_name", name}});
  }
  // Read as an unsigned 64-bit number, -1 is 18446744073709551615, which is why the message calls
  // the budget practically unlimited. Zero is not reported.
  if (max_cpu && *max_cpu < 0) {
    telemetry::warn(
        kTarget,
        fmt::format("Application {}: max_cpu {} is negative; its fuel budget is practically unlimited", name, *max_cpu),
        {{"app_name", name}});
  }
}

}  // namespace

// The name is the one the caller passes, not package.name. Without scaling or capabilities in the
// package, the limits and the URL list stay unset, which is different from an empty list.
Result<LoadedModuleRecord> LoadedModuleRecord::from_package(const EngineHandle& engine, std::string name,
                                                            const kelv::file::KelvApplication& package) {
  auto artefact = load_artefact(engine, package.compiled_application);
  if (!artefact) return std::unexpected(artefact.error());
  LoadedModuleRecord r{.artefact = std::move(*artefact), .engine = engine};
  if (package.scaling) {
    r.max_cpu = package.scaling->max_cpu;
    r.max_memory = parse_max_memory(package.scaling->max_memory);
    warn_about_limits(name, package.scaling->max_memory, r.max_memory, r.max_cpu);
  }
  if (package.capabilities) r.allowed_outgoing_urls = package.capabilities->allowed_outgoing_urls;
  r.environment = package.application_env_table;
  // Moved last, because the warnings above still read the name.
  r.name = std::move(name);
  return r;
}

Result<LoadedModuleRecord> LoadedModuleRecord::from_package_bytes(const EngineHandle& engine, std::string name,
                                                                  std::span<const std::uint8_t> bytes) {
  auto package = kelv::file::KelvApplication::from_bytes(bytes);
  if (!package) return std::unexpected(wrap(ModuleHostErrorCode::KelvFileError, package.error()));
  return from_package(engine, std::move(name), *package);
}

// Takes the limits, URLs and environment from metadata inside the binary, where from_package takes
// them from the package around it. With this one the binary therefore decides its own rights.
Result<LoadedModuleRecord> LoadedModuleRecord::from_component_bytes(const EngineHandle& engine, std::string name,
                                                                    std::span<const std::uint8_t> bytes) {
  auto artefact = load_artefact(engine, bytes);
  if (!artefact) return std::unexpected(artefact.error());
  auto meta = kelv::config::read_component_metadata(artefact->original());
  if (!meta) return std::unexpected(wrap(ModuleHostErrorCode::CacheError, meta.error()));
  // The artefact is moved only after its original bytes have been read for the metadata above.
  LoadedModuleRecord r{.artefact = std::move(*artefact), .engine = engine};
  if (meta->scaling) {
    r.max_cpu = meta->scaling->max_cpu;
    r.max_memory = parse_max_memory(meta->scaling->max_memory);
    warn_about_limits(name, meta->scaling->max_memory, r.max_memory, r.max_cpu);
  }
  if (meta->capabilities) r.allowed_outgoing_urls = meta->capabilities->allowed_outgoing_url;
  r.environment.env = kelv::file::ApplicationEnvTable::from_env_table(meta->env);
  r.name = std::move(name);
  return r;
}

// The limits arrive as numbers, so there is no text to parse, and warn_about_limits is not called:
// a negative max_cpu is stored without a message.
Result<LoadedModuleRecord> LoadedModuleRecord::from_parts(const EngineHandle& engine, std::string name,
                                                          std::span<const std::uint8_t> bytes,
                                                          std::optional<std::int64_t> max_cpu,
                                                          std::optional<std::uint64_t> max_memory,
                                                          std::optional<std::vector<std::string>> allowed_outgoing_urls,
                                                          kelv::file::ApplicationEnvTable environment) {
  auto artefact = load_artefact(engine, bytes);
  if (!artefact) return std::unexpected(artefact.error());
  return LoadedModuleRecord{.artefact = std::move(*artefact),
                            .max_cpu = max_cpu,
                            .max_memory = max_memory,
                            .name = std::move(name),
                            .allowed_outgoing_urls = std::move(allowed_outgoing_urls),
                            .engine = engine,
                            .environment = std::move(environment)};
}

// Must run before prepare_module, which returns an error for a linker that is not marked here.
Result<void> link_host_interfaces(ModuleLinker& linker) {
  // The interfaces are added per store (they carry the store's WASI context); what is fixed here
  // is which ones a linker of this kind offers.
  linker.linked_ = true;
  return {};
}

Result<LoadedModulePtr> prepare_module(const ModuleLinker& linker, const LoadedModuleRecord& record) {
  if (!linker.linked()) return std::unexpected(linking_has_not_been_made());
  auto out = std::make_shared<LoadedModule>();
  out->max_cpu = record.max_cpu;
  out->max_memory = record.max_memory;
  out->name = record.name;
  out->allowed_outgoing_urls = record.allowed_outgoing_urls;
  if (record.allowed_outgoing_urls && !record.allowed_outgoing_urls->empty()) {
    // The patterns are compiled once per prepared module. compiled_allowed_urls stays null when
    // the list is absent, is empty or does not compile; the list itself has been copied in each
    // case.
    if (auto patterns = kelv::wasi_http::compile_patterns(*record.allowed_outgoing_urls)) {
      out->compiled_allowed_urls = std::make_shared<const std::vector<kelv::wasi_http::UrlPattern>>(std::move(*patterns));
    }
  }
  out->environment = record.environment;
  // The pairs are built only when there are variables, so a null environment_pairs stands for an
  // empty environment.
  if (!record.environment.env.empty())
    out->environment_pairs = std::make_shared<const EnvironmentPairs>(environment_pairs(record.environment));
  out->artefact = record.artefact;
  if (linker.kind() == LinkerKind::Module) {
    // The kind is checked before module() is dereferenced further down in this branch.
    if (record.artefact.is_component()) return std::unexpected(linking_component_with_module_linker());
    // Every import must be satisfied: resolve them once against a scratch store.
    auto core_linker = std::make_shared<wasm::Linker>();
    wasm::add_wasi_p1(*core_linker);
    // This store serves only the check and is dropped at the end of the branch; the linker is what
    // the prepared module keeps. Its stack_size works out at 65536.
    wasm::Store store(wasm::StoreConfig{.stack_size = 64 * 1024, .value_stack_slots = 16});
    auto resolved = core_linker->resolve(store, *record.artefact.module());
    if (!resolved) return std::unexpected(engine_error(resolved.error()));
    out->core_linker = std::move(core_linker);
    for (const auto& e : wasm::module_exports(*record.artefact.module())) {
      // Export names are unique within a WebAssembly module, so the search can stop at the first
      // _start. If that export is not a function, start_function stays unset.
      if (e.name != "_start") continue;
      if (e.kind == wasm::ExternKindTag::Func) out->start_function = e.index;
      break;
    }
  } else {
    if (!record.artefact.is_component()) return std::unexpected(linking_module_with_component_linker());
    // WASI 0.2, wasi:http (outgoing requests pass the store's allow-list hook), runtime-sql, then
    // the draft TLS client.
    auto component_linker = std::make_shared<wasm::component::Linker>();
    wasm::component::add_wasi(*component_linker);
    wasm::component::add_wasi_http(*component_linker);
    // A failure to add either this interface or the TLS client ends the preparation before the
    // component is looked at.
    if (auto sql = kelv::runtime_sql::add_to_linker(*component_linker, runtime_sql_state_accessor()); !sql)
      return std::unexpected(wrap(ModuleHostErrorCode::UnknownError, sql.error()));
    if (auto tls = wasm::component::add_wasi_tls(*component_linker); !tls)
      return std::unexpected(wrap(ModuleHostErrorCode::UnknownError, tls.error()));
    auto pre = wasm::component::InstancePre::create(*component_linker, record.artefact.original());
    if (!pre) return std::unexpected(wrap(ModuleHostErrorCode::UnknownError, pre.error()));
    // These flags record which entry points the component exports, so they can be read later
    // without searching the exports again. Both may be true, and having neither is not an error
    // here.
    out->has_command_runner = (*pre)->has_export(kCliRunExport, "run");
    out->has_http_handler = (*pre)->has_export(kHttpHandlerExport, "handle");
    out->runs_start_functions = (*pre)->runs_start_functions();
    out->component_pre = std::move(*pre);
    out->component_linker = std::move(component_linker);
  }
  return LoadedModulePtr(std::move(out));
}

// The linker kind is taken from the artefact itself, so the two mismatch errors in prepare_module
// cannot arise on this path. The ModuleLinker is made anew for each call and ends with it.
Result<LoadedModulePtr> link_and_prepare(const EngineHandle& engine, const LoadedModuleRecord& record) {
  ModuleLinker linker(engine, record.artefact.is_component() ? LinkerKind::Component : LinkerKind::Module);
  if (auto linked = link_host_interfaces(linker); !linked) return std::unexpected(linked.error());
  return prepare_module(linker, record);
}

}  // namespace kelv::module_host
