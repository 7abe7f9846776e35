// Address parsing and the per-process registry of open stores.
#include "docdb/kv.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include <openssl/sha.h>

#include "kv/backends.h"

namespace docdb::kv {

// Gives each thread a current set of call limits and the process one shared deadline, then turns a
// store address into an open store. ScopedCallLimits objects nest: each combines its arguments
// with the limits already in force and puts the previous ones back when destroyed. call_deadline()
// takes the earlier of the thread's deadline and the process-wide one. open_store() picks a back
// end by the address prefix and sends etcd and RocksDB opens through a registry, so equal keys
// share one live handle.
std::string_view debug_name(KvErrorCode code) {
  switch (code) {
    case KvErrorCode::Conflict: return "Conflict";
    case KvErrorCode::Io: return "Io";
    case KvErrorCode::InvalidAddress: return "InvalidAddress";
    case KvErrorCode::Busy: return "Busy";
    case KvErrorCode::Finished: return "Finished";
    case KvErrorCode::ReadOnly: return "ReadOnly";
    case KvErrorCode::Auth: return "Auth";
    case KvErrorCode::Cancelled: return "Cancelled";
  }
  return "Unknown";
}

namespace {
const CallLimits kNoLimits{};
thread_local const CallLimits* current_limits = nullptr;
}  // namespace

const CallLimits& current_call_limits() { return current_limits != nullptr ? *current_limits : kNoLimits; }

namespace {
// Starts at the latest representable time, so it has no effect in call_deadline() until
// end_all_calls_by() lowers it.
std::atomic<std::chrono::steady_clock::rep> process_deadline{std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
}  // namespace

void end_all_calls_by(std::chrono::steady_clock::time_point deadline) {
  const auto wanted = deadline.time_since_epoch().count();
  auto current = process_deadline.load();
  // The deadline only moves earlier: a failed exchange reloads `current`, and the loop stops once
  // another thread has set one at or before `wanted`.
  while (wanted < current && !process_deadline.compare_exchange_weak(current, wanted)) {
  }
}

std::chrono::steady_clock::time_point call_deadline() {
  const std::chrono::steady_clock::time_point process{std::chrono::steady_clock::duration(process_deadline.load())};
  return std::min(current_call_limits().deadline, process);
}

// Scopes must end in reverse order on the thread that made them, since the thread keeps a bare
// pointer to this object's `limits_`.
ScopedCallLimits::ScopedCallLimits(std::stop_token stop, std::chrono::steady_clock::time_point deadline)
    : previous_(current_limits) {
  const CallLimits& outer = current_call_limits();
  limits_.stop = stop.stop_possible() ? std::move(stop) : outer.stop;
  // An inner scope can shorten the time but not extend it: 10 s asked for inside a scope with 5 s
  // left still ends after 5 s.
  limits_.deadline = std::min(deadline, outer.deadline);
  current_limits = &limits_;
}

ScopedCallLimits::~ScopedCallLimits() { current_limits = previous_; }

namespace {

// One open store per key: RocksDB holds an exclusive lock on its folder, so a second open in the
// same process must share the first handle rather than fail; an etcd store shares its channels.
template <class Open>
std::expected<std::shared_ptr<Store>, KvError> open_shared(std::string_view key, Open open) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<Store>, std::less<>> registry;
  // Held across open() as well, so two threads asking for one key can't both open it; opens of
  // other keys wait too.
  std::lock_guard lock(registry_mutex);
  if (auto it = registry.find(key); it != registry.end()) {
    // The registry doesn't keep a store alive: once its last user lets go, lock() yields null and
    // the entry is replaced by a fresh open.
    if (auto live = it->second.lock()) return live;
  }
  auto opened = open();
  if (!opened) return std::unexpected(opened.error());
  registry.insert_or_assign(std::string(key), *opened);
  return opened;
}

}  // namespace

std::expected<std::shared_ptr<Store>, KvError> open_store(std::string_view address, const StoreLogin* login) {
  // Bypasses the registry, so each call makes a separate, empty store.
  if (address == "memory" || address == "mem://") return open_memory_store();
  constexpr std::string_view kRocks = "rocksdb://";
  constexpr std::string_view kEtcd = "etcd://";
  constexpr std::string_view kKnown =
      "the storage back ends are \"memory\", \"rocksdb://<path>\" and \"etcd://host:port[,host:port...]\" (etcds:// over TLS)";
  if (address.starts_with("tikv://")) {
    return std::unexpected(KvError(KvErrorCode::InvalidAddress,
                                   fmt::format("TiKV is not available as a store; {}", kKnown)));
  }
  if (address.starts_with(kEtcd) || address.starts_with("etcds://")) {
    // One store per address and login: an open with another password must not be handed the
    // store a right one signed in (the registry holds a digest of the password, never the text).
    std::string key(address);
    if (login != nullptr) {
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(login->password.data()), login->password.size(), digest);
      key += "\n" + login->user + "\n" + std::string(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    return open_shared(key, [&] { return open_etcd_store(address, login); });
  }
  if (!address.starts_with(kRocks)) {
    return std::unexpected(KvError(KvErrorCode::InvalidAddress,
                                   fmt::format("unsupported storage address ({})", kKnown)));
  }
  std::string_view raw = address.substr(kRocks.size());
  if (raw.empty()) {
    return std::unexpected(KvError(KvErrorCode::InvalidAddress, "the rocksdb:// address has no path"));
  }
  std::error_code ec;
  // Different spellings of one folder, such as "data" and "./data", must give the same key;
  // weakly_canonical also accepts a path that doesn't exist yet.
  std::filesystem::path path = std::filesystem::weakly_canonical(std::filesystem::absolute(raw, ec), ec);
  if (ec) {
    return std::unexpected(KvError(KvErrorCode::InvalidAddress, "cannot resolve the store path: " + ec.message()));
  }
  return open_shared(path.string(), [&] { return open_rocksdb_store(path.string()); });
}

}  // namespace docdb::kv
