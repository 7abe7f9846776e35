/*
 * Serves modules from one S3 or Azure storage and rebuilds them when only their package is usable.
 * A module can have two objects: a compiled package under the plain key and the package it is
 * built from under package_key. A lookup tries the compiled one first; if that is missing or
 * refused, it compiles the other, writes the result back under the plain key and links it.
 * cache_module_bytes and cache_package_bytes only encode and write, so a package that cannot be
 * loaded is noticed at a later lookup.
 */
#include <fmt/format.h>

#include "kelv-module-host/cache.h"
#include "kelv-package/storage.h"
#include "layers/common.h"
#include "telemetry/log.h"

namespace kelv::module_host {

namespace {
constexpr std::string_view kTarget = "kelv_module_host::layers::object_cache";
using kelv::package::StorageErrorCode;
using kelv::package::StorageResult;

ModuleHostError storage_error(const kelv::package::StorageError& e) {
  return wrap(ModuleHostErrorCode::KelvStorageError, e);
}
// Each storage has its own code for a missing key. Both must be recognised here, or get_module
// would report a storage error and the layered lookup would stop instead of asking the next layer.
bool is_missing(const kelv::package::StorageError& e) {
  return e.code() == StorageErrorCode::S3KeyDontExists || e.code() == StorageErrorCode::AzureKeyDontExists;
}
std::string as_text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
// This is a view and not a copy, so text must outlive the span.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
}  // namespace

// One storage of either kind behind the same three operations.
struct ObjectCacheLayer::Backend {
  // The constructors set one of the two pointers and leave the other null. s3 is tested first and
  // azure is used without a test otherwise, so a constructor must not be given a null pointer.
  std::shared_ptr<const kelv::package::S3Storage> s3;
  std::shared_ptr<const kelv::package::AzureStorage> azure;

  Layer kind() const { return s3 ? Layer::S3 : Layer::Azure; }
  const char* span_name() const { return s3 ? "get_module_s3" : "get_module_azure"; }
  Task<StorageResult<std::string>> put(std::string key, std::string bytes) const {
    if (s3) co_return co_await s3->put_object(std::move(key), std::move(bytes));
    co_return co_await azure->put_blob(std::move(key), std::move(bytes));
  }
  Task<StorageResult<std::string>> get(std::string key) const {
    if (s3) co_return co_await s3->get_object(std::move(key));
    co_return co_await azure->get_blob(std::move(key));
  }
  Task<StorageResult<void>> remove(std::string key) const {
    if (s3) co_return co_await s3->delete_object(std::move(key));
    co_return co_await azure->delete_blob(std::move(key));
  }
};

ObjectCacheLayer::ObjectCacheLayer(std::shared_ptr<const kelv::package::S3Storage> s3, EngineHandle engine)
    : backend_(std::make_shared<Backend>(Backend{std::move(s3), nullptr})), engine_(std::move(engine)) {}
ObjectCacheLayer::ObjectCacheLayer(std::shared_ptr<const kelv::package::AzureStorage> azure, EngineHandle engine)
    : backend_(std::make_shared<Backend>(Backend{nullptr, std::move(azure)})), engine_(std::move(engine)) {}
ObjectCacheLayer::~ObjectCacheLayer() = default;

Layer ObjectCacheLayer::kind() const noexcept {
  return backend_->kind();
}

Task<Result<FoundModule>> ObjectCacheLayer::get_module(SharedText key, std::string name) {
  // The local copy keeps the storage alive while the coroutine is suspended. engine_ is still read
  // through the layer afterwards, so the layer itself must outlive the lookup.
  auto backend = backend_;
  auto span = detail::cache_span(backend->span_name(), *key, name);
  const std::string pkey = package_key(*key);

  auto compiled = co_await backend->get(*key);
  std::optional<ModuleHostError> refused;
  if (compiled) {
    auto record = LoadedModuleRecord::from_package_bytes(engine_, name, as_bytes(*compiled));
    if (record) {
      auto prepared = link_and_prepare(engine_, *record);
      // Only a failure to decode or load leads to a rebuild. A compiled module that loads but
      // cannot be linked returns its error here, and the package is not tried.
      if (!prepared) co_return std::unexpected(prepared.error());
      co_return FoundModule{std::move(*prepared), backend->kind()};
    }
    // Not served: rebuilt from the package below, when there is one.
    refused = record.error();
  } else if (!is_missing(compiled.error())) {
    // A failure other than a missing key says nothing about whether the compiled object exists, so
    // the lookup ends without compiling.
    co_return std::unexpected(storage_error(compiled.error()));
  }

  auto package_bytes = co_await backend->get(pkey);
  if (!package_bytes) {
    // A compiled object was there, so its refusal is returned whatever went wrong with the
    // package; a miss would hide why the module was not served.
    if (refused) co_return std::unexpected(*refused);
    // Neither object: a miss, so that a later layer is still asked.
    if (is_missing(package_bytes.error())) co_return std::unexpected(cache_miss(*key));
    co_return std::unexpected(storage_error(package_bytes.error()));
  }
  if (refused) {
    auto entered = span.enter();
    telemetry::warn(kTarget, fmt::format("Compiled module {} refused ({}); compiling it again from its package", *key,
                                         refused->full_display()));
  }
  auto package = kelv::file::KelvApplication::from_bytes(as_bytes(*package_bytes));
  if (!package) co_return std::unexpected(unable_to_add(*key));
  auto built = compile_package(std::move(*package));
  if (!built) co_return std::unexpected(unable_to_add(*key));
  auto encoded = built->to_bytes();
  if (!encoded) co_return std::unexpected(wrap(ModuleHostErrorCode::KelvFileError, encoded.error()));
  // Written under the plain key, in place of a refused object if there was one, so that the next
  // lookup can skip the compilation. This happens before linking, and a failed write ends the
  // lookup.
  auto stored = co_await backend->put(*key, as_text(*encoded));
  if (!stored) co_return std::unexpected(storage_error(stored.error()));
  // The record is made from the package in memory, so the object just written is not fetched
  // again.
  auto record = LoadedModuleRecord::from_package(engine_, name, *built);
  if (!record) co_return std::unexpected(record.error());
  auto prepared = link_and_prepare(engine_, *record);
  if (!prepared) co_return std::unexpected(prepared.error());
  co_return FoundModule{std::move(*prepared), backend->kind()};
}

Task<Result<void>> ObjectCacheLayer::cache_module(SharedText key, std::shared_ptr<const LoadedModuleRecord> record,
                                                  std::optional<Layer>) {
  // Kept as a compiled package, the form this layer's own lookup serves.
  auto artefact = serialize_artefact(record->artefact);
  if (!artefact) co_return std::unexpected(artefact.error());
  kelv::file::KelvApplication package;
  package.name = record->name;
  package.compiled_application = std::move(*artefact);
  package.target_triple = kelv::file::TargetTriple::host();
  package.application_env_table = record->environment;
  // An absent list and an empty list stay different: capabilities are set only when the record has
  // a list, and from_package restores it in the same way.
  if (record->allowed_outgoing_urls) package.capabilities = kelv::file::V1Capabilities{*record->allowed_outgoing_urls};
  if (record->max_cpu || record->max_memory) {
    package.scaling = kelv::file::V1Scaling{};
    package.scaling->max_cpu = record->max_cpu;
    // Plain decimal digits are the form that parse_max_memory reads back: 67108864 is written as
    // "67108864" and returns as the same number.
    if (record->max_memory) package.scaling->max_memory = std::to_string(*record->max_memory);
  }
  co_return co_await cache_module_bytes(key, record->name, std::move(package), backend_->kind());
}

Task<Result<void>> ObjectCacheLayer::cache_module_bytes(SharedText key, std::string,
                                                        kelv::file::KelvApplication package, std::optional<Layer>) {
  auto backend = backend_;
  auto bytes = package.to_bytes();
  if (!bytes) co_return std::unexpected(wrap(ModuleHostErrorCode::KelvFileError, bytes.error()));
  auto r = co_await backend->put(*key, as_text(*bytes));
  if (!r) co_return std::unexpected(storage_error(r.error()));
  co_return Result<void>{};
}

// The package is kept apart from the compiled form, so that get_module can fall back to it when
// the compiled object is missing or refused.
Task<Result<void>> ObjectCacheLayer::cache_package_bytes(SharedText key, std::string,
                                                         kelv::file::KelvApplication package, std::optional<Layer>) {
  auto backend = backend_;
  auto bytes = package.to_bytes();
  if (!bytes) co_return std::unexpected(wrap(ModuleHostErrorCode::KelvFileError, bytes.error()));
  auto r = co_await backend->put(package_key(*key), as_text(*bytes));
  if (!r) co_return std::unexpected(storage_error(r.error()));
  co_return Result<void>{};
}

// The file name is used as the object key as it stands, without package_key, so files and modules
// share one key space.
Task<Result<void>> ObjectCacheLayer::store_file(std::string file_name, std::vector<std::uint8_t> bytes, bool) {
  auto backend = backend_;
  auto r = co_await backend->put(std::move(file_name), as_text(bytes));
  if (!r) co_return std::unexpected(storage_error(r.error()));
  co_return Result<void>{};
}

Task<Result<std::vector<std::uint8_t>>> ObjectCacheLayer::get_file(std::string file_name) {
  auto backend = backend_;
  auto r = co_await backend->get(std::move(file_name));
  // Unlike in get_module, a missing file is a storage error here and not a cache miss.
  if (!r) co_return std::unexpected(storage_error(r.error()));
  co_return std::vector<std::uint8_t>(r->begin(), r->end());
}

Task<Result<void>> ObjectCacheLayer::delete_module(SharedText key, std::string) {
  auto backend = backend_;
  // Both deletes are tried: a missing compiled package (Azure refuses deleting it) must not keep
  // the package itself alive. The first failure is reported.
  auto first = co_await backend->remove(*key);
  auto second = co_await backend->remove(package_key(*key));
  // Both removals have finished by now. If both failed, the caller sees only the error for the
  // compiled object.
  if (!first) co_return std::unexpected(storage_error(first.error()));
  if (!second) co_return std::unexpected(storage_error(second.error()));
  co_return Result<void>{};
}

}  // namespace kelv::module_host
