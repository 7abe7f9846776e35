#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "kelv-module-host/cache.h"
#include "layers/common.h"
#include "support/atomic_file.h"
#include "telemetry/log.h"

namespace kelv::module_host {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "kelv_module_host::layers::file_cache";

Result<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(io_error(std::error_code(errno ? errno : ENOENT, std::generic_category())));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(io_error(std::string_view("read failed")));
  return bytes;
}

// Written through a temporary file and a rename: a crash or a concurrent reader never sees a
// half-written module. A removal running at the same time may take away a folder this write has
// just made (it removes the folders it leaves empty); the write then makes it again.
Result<void> write_whole(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::create_directories(path.parent_path(), ec);
    if (!ec) ec = support::write_file_atomic(path, std::as_bytes(bytes), 0666);
    if (ec != std::errc::no_such_file_or_directory) break;
  }
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

Result<void> remove_with_parents(const fs::path& root, const fs::path& file, int levels) {
  if (!present(file)) return {};
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return std::unexpected(io_error(ec));
  // Folders left empty go too. Another store or removal may fill or take one meanwhile: the
  // module itself is gone, so a folder that cannot be read or removed just ends the tidying.
  fs::path dir = file.parent_path();
  for (int i = 0; i < levels && dir != root && dir.string().size() > root.string().size(); ++i) {
    fs::directory_iterator it(dir, ec);
    if (ec || it != fs::directory_iterator()) break;
    fs::remove(dir, ec);
    if (ec) break;
    dir = dir.parent_path();
  }
  return {};
}

}  // namespace

FileCacheLayer::FileCacheLayer(std::string directory, EngineHandle engine)
    : directory_(std::move(directory)), engine_(std::move(engine)) {}

Result<std::string> FileCacheLayer::path_of(std::string_view key) const {
  fs::path out(directory_);
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view segment = key.substr(start, end - start);
    if (segment == "..") {
      return std::unexpected(io_error(std::make_error_code(std::errc::invalid_argument)));
    }
    if (!segment.empty()) out /= std::string(segment);
    start = end + 1;
  }
  return out.string();
}

Task<Result<void>> FileCacheLayer::cache_module_bytes(SharedText key, std::string, kelv::file::KelvApplication package,
                                                      std::optional<Layer>) {
  auto path = path_of(*key);
  if (!path) co_return std::unexpected(path.error());
  auto bytes = package.to_bytes();
  if (!bytes) co_return std::unexpected(wrap(ModuleHostErrorCode::KelvFileError, bytes.error()));
  co_return write_whole(*path, *bytes);
}

Task<Result<void>> FileCacheLayer::cache_package_bytes(SharedText key, std::string, kelv::file::KelvApplication package,
                                                       std::optional<Layer>) {
  auto path = path_of(package_key(*key));
  if (!path) co_return std::unexpected(path.error());
  auto bytes = package.to_bytes();
  if (!bytes) co_return std::unexpected(wrap(ModuleHostErrorCode::KelvFileError, bytes.error()));
  co_return write_whole(*path, *bytes);
}

Task<Result<void>> FileCacheLayer::cache_module(SharedText key, std::shared_ptr<const LoadedModuleRecord> record,
                                                std::optional<Layer>) {
  // Kept as a compiled package so that this layer's own lookup serves it again.
  auto artefact = serialize_artefact(record->artefact);
  if (!artefact) co_return std::unexpected(artefact.error());
  kelv::file::KelvApplication package;
  package.name = record->name;
  package.compiled_application = std::move(*artefact);
  package.target_triple = kelv::file::TargetTriple::host();
  package.application_env_table = record->environment;
  if (record->allowed_outgoing_urls) package.capabilities = kelv::file::V1Capabilities{*record->allowed_outgoing_urls};
  if (record->max_cpu || record->max_memory) {
    package.scaling = kelv::file::V1Scaling{};
    package.scaling->max_cpu = record->max_cpu;
    if (record->max_memory) package.scaling->max_memory = std::to_string(*record->max_memory);
  }
  co_return co_await cache_module_bytes(key, record->name, std::move(package), Layer::FileSystem);
}

Task<Result<FoundModule>> FileCacheLayer::get_module(SharedText key, std::string name) {
  auto span = detail::cache_span("get_module_filesystem", *key, name);
  auto module_path = path_of(*key);
  if (!module_path) co_return std::unexpected(module_path.error());
  auto package_path = path_of(package_key(*key));
  if (!package_path) co_return std::unexpected(package_path.error());

  if (present(*module_path)) {
    auto bytes = read_whole(*module_path);
    if (!bytes) co_return std::unexpected(bytes.error());
    auto record = LoadedModuleRecord::from_package_bytes(engine_, name, *bytes);
    if (record) {
      auto prepared = link_and_prepare(engine_, *record);
      if (!prepared) co_return std::unexpected(prepared.error());
      co_return FoundModule{std::move(*prepared), Layer::FileSystem};
    }
    // A module file this engine refuses (damaged, or written by another engine) is rebuilt from
    // the package when there is one, never served.
    if (!present(*package_path) || *package_path == directory_) co_return std::unexpected(record.error());
    auto entered = span.enter();
    telemetry::warn(kTarget, fmt::format("Compiled module {} refused ({}); compiling it again from its package", *key,
                                         record.error().full_display()));
  } else if (!present(*package_path)) {
    co_return std::unexpected(cache_miss(*key));
  }

  auto package = kelv::file::KelvApplication::from_file(*package_path);
  if (!package) co_return std::unexpected(unable_to_add(*key));
  auto compiled = compile_package(std::move(*package));
  if (!compiled) co_return std::unexpected(unable_to_add(*key));
  auto stored = co_await cache_module_bytes(key, name, std::move(*compiled), Layer::FileSystem);
  if (!stored) co_return std::unexpected(stored.error());
  auto bytes = read_whole(*module_path);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto record = LoadedModuleRecord::from_package_bytes(engine_, name, *bytes);
  if (!record) co_return std::unexpected(record.error());
  auto prepared = link_and_prepare(engine_, *record);
  if (!prepared) co_return std::unexpected(prepared.error());
  co_return FoundModule{std::move(*prepared), Layer::FileSystem};
}

Task<Result<void>> FileCacheLayer::store_file(std::string file_name, std::vector<std::uint8_t> bytes, bool) {
  auto path = path_of(file_name);
  if (!path) co_return std::unexpected(path.error());
  co_return write_whole(*path, bytes);
}

Task<Result<std::vector<std::uint8_t>>> FileCacheLayer::get_file(std::string file_name) {
  auto path = path_of(file_name);
  if (!path) co_return std::unexpected(path.error());
  co_return read_whole(*path);
}

Task<Result<void>> FileCacheLayer::delete_module(SharedText key, std::string) {
  auto module_path = path_of(*key);
  if (!module_path) co_return std::unexpected(module_path.error());
  auto package_path = path_of(package_key(*key));
  if (!package_path) co_return std::unexpected(package_path.error());
  const fs::path root(directory_);
  if (auto r = remove_with_parents(root, *module_path, 3); !r) co_return r;
  if (*package_path != directory_) {
    if (auto r = remove_with_parents(root, *package_path, 4); !r) co_return r;
  }
  co_return Result<void>{};
}

Result<kelv::file::KelvApplication> compile_package(kelv::file::KelvApplication package) {
  // Compiled on an engine of its own, as the deploy does; the handle is dropped afterwards.
  auto engine = create_engine_handle(engine_config());
  if (!engine) return std::unexpected(engine.error());
  auto artefact = precompile_artefact(*engine, package.compiled_application);
  if (!artefact) return std::unexpected(artefact.error());
  package.compiled_application = std::move(*artefact);
  package.target_triple = kelv::file::TargetTriple::host();
  return package;
}

}  // namespace kelv::module_host
