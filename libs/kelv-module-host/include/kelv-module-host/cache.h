// The layered module cache: memory first, then the file system, S3 and Azure as configured.
//
// A lookup walks the layers in order; only `CacheMiss` sends it on to the next layer, and a
// module found in a later layer is copied into the first (memory) layer with the kind of the
// layer that produced it. A store writes exactly one layer (the deploy layer); a delete asks
// every layer and never fails.
//
// Thread safety: once its layers are added (before the node serves), a `LayeredCache` may be used
// from any number of threads at once without a lock of the caller's: the memory layer locks its
// map, the file layer writes through a temporary file renamed into place (a reader sees the old
// or the new module, never part of one) and makes again a folder a concurrent removal took, the
// object layers send independent requests. Callers therefore hold no lock across a layer's
// upload or removal, and lookups never wait for a deploy's I/O.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelv-file/records.h"
#include "kelv-module-host/engine.h"
#include "kelv-module-host/keys.h"
#include "kelv-runtime-conf/values.h"

namespace kelv::module_host {

using kelv::runtime_conf::Layer;
template <class T>
using Task = boost::asio::awaitable<T>;

struct FoundModule {
  LoadedModulePtr module;
  Layer layer = Layer::Memory;
};

class CacheLayer {
 public:
  virtual ~CacheLayer() = default;
  // A missing module is CacheMiss and nothing else.
  virtual Task<Result<FoundModule>> get_module(SharedText key, std::string name) = 0;
  virtual Task<Result<void>> cache_module(SharedText key, std::shared_ptr<const LoadedModuleRecord> record,
                                          std::optional<Layer> layer) = 0;
  virtual Task<Result<void>> cache_module_bytes(SharedText key, std::string name, kelv::file::KelvApplication package,
                                                std::optional<Layer> layer) = 0;
  virtual Task<Result<void>> cache_package_bytes(SharedText key, std::string name, kelv::file::KelvApplication package,
                                                 std::optional<Layer> layer) = 0;
  virtual Task<Result<void>> store_file(std::string file_name, std::vector<std::uint8_t> bytes, bool flag) = 0;
  virtual Task<Result<std::vector<std::uint8_t>>> get_file(std::string file_name) = 0;
  virtual Task<Result<void>> delete_module(SharedText key, std::string name) = 0;
};

class LayeredCache {
 public:
  explicit LayeredCache(EngineHandle engine) : engine_(std::move(engine)) {}

  LayeredCache& add_layer(std::unique_ptr<CacheLayer> layer, Layer kind);

  Task<Result<FoundModule>> get_module(SharedText key, std::string name) const;
  // Writes the compiled package under the cache key of the target layer (the first when none).
  Task<Result<void>> store_module(SharedText key, std::string name, kelv::file::KelvApplication package,
                                  std::optional<Layer> target) const;
  // Writes the package under the package key of the target layer.
  Task<Result<void>> store_module_bytes(SharedText key, std::string name, kelv::file::KelvApplication package,
                                        std::optional<Layer> target) const;
  Task<void> delete_module(SharedText key, std::string name) const;

  std::vector<Layer> kinds() const;
  const EngineHandle& engine() const noexcept { return engine_; }

 private:
  CacheLayer* find(std::optional<Layer> target) const;
  EngineHandle engine_;
  std::vector<std::pair<std::unique_ptr<CacheLayer>, Layer>> layers_;
};

// ---- Layers ----

struct MemoryCacheSettings {
  std::size_t capacity = 1000;                  // entries
  std::chrono::seconds time_to_idle{300 * 60};  // since the last read or write
};

class MemoryCacheLayer final : public CacheLayer {
 public:
  using Clock = std::chrono::steady_clock;
  MemoryCacheLayer(EngineHandle engine, MemoryCacheSettings settings);
  ~MemoryCacheLayer() override;

  Task<Result<FoundModule>> get_module(SharedText key, std::string name) override;
  Task<Result<void>> cache_module(SharedText key, std::shared_ptr<const LoadedModuleRecord> record,
                                  std::optional<Layer> layer) override;
  Task<Result<void>> cache_module_bytes(SharedText key, std::string name, kelv::file::KelvApplication package,
                                        std::optional<Layer> layer) override;
  Task<Result<void>> cache_package_bytes(SharedText key, std::string name, kelv::file::KelvApplication package,
                                         std::optional<Layer> layer) override;
  Task<Result<void>> store_file(std::string file_name, std::vector<std::uint8_t> bytes, bool flag) override;
  Task<Result<std::vector<std::uint8_t>>> get_file(std::string file_name) override;
  Task<Result<void>> delete_module(SharedText key, std::string name) override;

  // Synchronous access for callers outside a coroutine and for tests.
  std::optional<FoundModule> lookup(const std::string& key);
  void insert(const std::string& key, FoundModule value);
  std::size_t size() const;
  // For tests: a clock other than the steady clock.
  void set_clock(std::function<Clock::time_point()> now);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  EngineHandle engine_;
};

class FileCacheLayer final : public CacheLayer {
 public:
  FileCacheLayer(std::string directory, EngineHandle engine);

  Task<Result<FoundModule>> get_module(SharedText key, std::string name) override;
  Task<Result<void>> cache_module(SharedText key, std::shared_ptr<const LoadedModuleRecord> record,
                                  std::optional<Layer> layer) override;
  Task<Result<void>> cache_module_bytes(SharedText key, std::string name, kelv::file::KelvApplication package,
                                        std::optional<Layer> layer) override;
  Task<Result<void>> cache_package_bytes(SharedText key, std::string name, kelv::file::KelvApplication package,
                                         std::optional<Layer> layer) override;
  Task<Result<void>> store_file(std::string file_name, std::vector<std::uint8_t> bytes, bool flag) override;
  Task<Result<std::vector<std::uint8_t>>> get_file(std::string file_name) override;
  Task<Result<void>> delete_module(SharedText key, std::string name) override;

  // The path of a key below the directory; IoError (invalid input) for a ".." segment.
  Result<std::string> path_of(std::string_view key) const;

 private:
  std::string directory_;
  EngineHandle engine_;
};

}  // namespace kelv::module_host

namespace kelv::package {
class S3Storage;
class AzureStorage;
}  // namespace kelv::package

namespace kelv::module_host {

// The S3 and Azure layers: compiled packages under the cache key, packages under the package
// key. A bucket or container holding neither is a miss, so later layers are still asked.
class ObjectCacheLayer final : public CacheLayer {
 public:
  ObjectCacheLayer(std::shared_ptr<const kelv::package::S3Storage> s3, EngineHandle engine);
  ObjectCacheLayer(std::shared_ptr<const kelv::package::AzureStorage> azure, EngineHandle engine);
  ~ObjectCacheLayer() override;

  Task<Result<FoundModule>> get_module(SharedText key, std::string name) override;
  Task<Result<void>> cache_module(SharedText key, std::shared_ptr<const LoadedModuleRecord> record,
                                  std::optional<Layer> layer) override;
  Task<Result<void>> cache_module_bytes(SharedText key, std::string name, kelv::file::KelvApplication package,
                                        std::optional<Layer> layer) override;
  Task<Result<void>> cache_package_bytes(SharedText key, std::string name, kelv::file::KelvApplication package,
                                         std::optional<Layer> layer) override;
  Task<Result<void>> store_file(std::string file_name, std::vector<std::uint8_t> bytes, bool flag) override;
  Task<Result<std::vector<std::uint8_t>>> get_file(std::string file_name) override;
  Task<Result<void>> delete_module(SharedText key, std::string name) override;

  Layer kind() const noexcept;

  struct Backend;

 private:
  std::shared_ptr<Backend> backend_;
  EngineHandle engine_;
};
using S3CacheLayer = ObjectCacheLayer;
using AzureCacheLayer = ObjectCacheLayer;

// Packages compiled by a layer: the artefact replaces the module and the target triple is the
// runtime's own. Shared by the file, S3 and Azure layers.
Result<kelv::file::KelvApplication> compile_package(kelv::file::KelvApplication package);

}  // namespace kelv::module_host
