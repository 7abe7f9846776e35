// Address parsing and the per-process registry of open stores.
#include "docdb/kv.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "kv/backends.h"

namespace docdb::kv {

std::string_view debug_name(KvErrorCode code) {
  switch (code) {
    case KvErrorCode::Conflict: return "Conflict";
    case KvErrorCode::Io: return "Io";
    case KvErrorCode::InvalidAddress: return "InvalidAddress";
    case KvErrorCode::Busy: return "Busy";
    case KvErrorCode::Finished: return "Finished";
    case KvErrorCode::ReadOnly: return "ReadOnly";
  }
  return "Unknown";
}

std::expected<std::shared_ptr<Store>, KvError> open_store(std::string_view address) {
  if (address == "memory" || address == "mem://") return open_memory_store();
  constexpr std::string_view kRocks = "rocksdb://";
  if (!address.starts_with(kRocks)) {
    return std::unexpected(KvError(KvErrorCode::InvalidAddress,
                                   "unsupported storage address (expected \"memory\" or "
                                   "\"rocksdb://<path>\")"));
  }
  std::string_view raw = address.substr(kRocks.size());
  if (raw.empty()) {
    return std::unexpected(KvError(KvErrorCode::InvalidAddress, "the rocksdb:// address has no path"));
  }
  std::error_code ec;
  std::filesystem::path path = std::filesystem::weakly_canonical(std::filesystem::absolute(raw, ec), ec);
  if (ec) {
    return std::unexpected(KvError(KvErrorCode::InvalidAddress, "cannot resolve the store path: " + ec.message()));
  }
  std::string key = path.string();

  // One open store per path: RocksDB holds an exclusive lock on its folder, so a second open in
  // the same process must share the first handle rather than fail.
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<Store>> registry;
  std::lock_guard lock(registry_mutex);
  if (auto it = registry.find(key); it != registry.end()) {
    if (auto live = it->second.lock()) return live;
  }
  auto opened = open_rocksdb_store(key);
  if (!opened) return std::unexpected(opened.error());
  registry[key] = *opened;
  return opened;
}

}  // namespace docdb::kv
