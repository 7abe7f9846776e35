/*
 * Keeps linked modules in process memory, bounded by a number of entries and by idle time. The
 * storing methods link a module first and insert it only on success, so an entry that is already
 * there survives a failed store. Modules to be served sit under the plain key, which get_module
 * asks for, and packages under package_key; delete_module clears both. Access to the table goes
 * through one mutex, which is not held while a module is loaded or linked.
 */
#include <fmt/format.h>

#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "kelv-module-host/cache.h"
#include "layers/common.h"
#include "telemetry/log.h"

namespace kelv::module_host {

namespace {
constexpr std::string_view kTarget = "kelv_module_host::layers::memory_cache";
}

// A small concurrent cache: entries by key, capacity counted in entries (the least recently used
// goes first), and time-to-idle expiry checked when an entry is touched or space is needed.
struct MemoryCacheLayer::Impl {
  using Clock = MemoryCacheLayer::Clock;
  struct Entry {
    FoundModule value;
    Clock::time_point last_used;
    std::list<std::string>::iterator order;  // position in `lru`, most recent at the front
  };

  MemoryCacheSettings settings;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  mutable std::mutex mutex;
  // entries and lru hold the same keys, one list node per entry, so change them together and under
  // the mutex. std::list keeps iterators valid through splice and through the removal of other
  // nodes, which is why an Entry can store its position.
  std::unordered_map<std::string, Entry> entries;
  std::list<std::string> lru;

  // The limit itself counts as expired: with a time_to_idle of 60 s, an entry last used at second
  // 100 is served at 159 and gone at 160.
  bool expired(const Entry& e, Clock::time_point t) const { return t - e.last_used >= settings.time_to_idle; }

  void erase_locked(std::unordered_map<std::string, Entry>::iterator it) {
    // The list node goes first, because its iterator is stored in the entry that the next line
    // destroys.
    lru.erase(it->second.order);
    entries.erase(it);
  }

  std::optional<FoundModule> get(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    const auto t = now();
    if (expired(it->second, t)) {
      erase_locked(it);
      return std::nullopt;
    }
    it->second.last_used = t;
    lru.splice(lru.begin(), lru, it->second.order);
    // A copy leaves the lock, so the caller keeps its module even if the entry is evicted a moment
    // later.
    return it->second.value;
  }

  void put(const std::string& key, FoundModule value) {
    std::lock_guard lock(mutex);
    const auto t = now();
    auto it = entries.find(key);
    if (it != entries.end()) {
      it->second.value = std::move(value);
      it->second.last_used = t;
      lru.splice(lru.begin(), lru, it->second.order);
      return;
    }
    lru.push_front(key);
    entries.emplace(key, Entry{std::move(value), t, lru.begin()});
    // Idle entries go first, then the least recently used beyond the capacity.
    while (!lru.empty() && entries.size() > 1) {
      auto last = entries.find(lru.back());
      // Looking at the back is enough: the list is ordered by last use, so once the last entry is
      // fresh, those before it are too. With a capacity of 2 and A, then B stored, adding C makes
      // 3 entries and removes A; B then goes only if it is idle. The bound size() > 1 keeps the
      // new entry even when time_to_idle is zero.
      if (entries.size() > settings.capacity || expired(last->second, t)) {
        erase_locked(last);
      } else {
        break;
      }
    }
  }

  void remove(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = entries.find(key);
    if (it != entries.end()) erase_locked(it);
  }
};

MemoryCacheLayer::MemoryCacheLayer(EngineHandle engine, MemoryCacheSettings settings)
    : impl_(std::make_unique<Impl>()), engine_(std::move(engine)) {
  impl_->settings = settings;
  // put keeps the entry it has just added in any case, so a capacity of zero amounts to one.
  if (impl_->settings.capacity == 0) impl_->settings.capacity = 1;
}
MemoryCacheLayer::~MemoryCacheLayer() = default;

std::optional<FoundModule> MemoryCacheLayer::lookup(const std::string& key) {
  return impl_->get(key);
}
void MemoryCacheLayer::insert(const std::string& key, FoundModule value) {
  impl_->put(key, std::move(value));
}
// Includes idle entries that have expired but have not been removed yet, since only get and put
// check for expiry.
std::size_t MemoryCacheLayer::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries.size();
}
// Written without the mutex, so set the clock before other threads use the layer. The function is
// called with the mutex held and must not call back into this layer.
void MemoryCacheLayer::set_clock(std::function<Clock::time_point()> now) {
  impl_->now = std::move(now);
}

Task<Result<FoundModule>> MemoryCacheLayer::get_module(SharedText key, std::string name) {
  auto span = detail::cache_span("get_module_memory", *key, name);
  auto entered = span.enter();
  KELV_LOG_DEBUG(kTarget, fmt::format("Memory-Cache => Trying to get {}, {} ", *key, name));
  auto hit = impl_->get(*key);
  if (!hit) co_return std::unexpected(cache_miss(*key));
  co_return std::move(*hit);
}

Task<Result<void>> MemoryCacheLayer::cache_module(SharedText key, std::shared_ptr<const LoadedModuleRecord> record,
                                                  std::optional<Layer> layer) {
  auto prepared = link_and_prepare(engine_, *record);
  if (!prepared) co_return std::unexpected(prepared.error());
  // layer is only the label that a later hit reports; it does not choose where the module is kept.
  impl_->put(*key, FoundModule{std::move(*prepared), layer.value_or(Layer::Memory)});
  co_return Result<void>{};
}

namespace {
// The package that carried the bytes decides the limits, URLs and environment; the component's
// own sections would let a guest choose its own rights.
Result<LoadedModulePtr> load_package(const EngineHandle& engine, const std::string& name,
                                     const kelv::file::KelvApplication& package) {
  auto record = LoadedModuleRecord::from_package(engine, name, package);
  if (!record) return std::unexpected(record.error());
  return link_and_prepare(engine, *record);
}
}  // namespace

Task<Result<void>> MemoryCacheLayer::cache_module_bytes(SharedText key, std::string name,
                                                        kelv::file::KelvApplication package,
                                                        std::optional<Layer> layer) {
  KELV_LOG_DEBUG(kTarget,
                 fmt::format("Memory-Cache-layer => Start cache_module_bytes key => {}, name => {}", *key, name));
  auto prepared = load_package(engine_, name, package);
  if (!prepared) co_return std::unexpected(prepared.error());
  impl_->put(*key, FoundModule{std::move(*prepared), layer.value_or(Layer::Memory)});
  co_return Result<void>{};
}

Task<Result<void>> MemoryCacheLayer::cache_package_bytes(SharedText key, std::string name,
                                                         kelv::file::KelvApplication package,
                                                         std::optional<Layer> layer) {
  KELV_LOG_DEBUG(kTarget,
                 fmt::format("Memory-Cache-layer => Start cache_module_bytes key => {}, name => {}", *key, name));
  auto prepared = load_package(engine_, name, package);
  if (!prepared) co_return std::unexpected(prepared.error());
  impl_->put(package_key(*key), FoundModule{std::move(*prepared), layer.value_or(Layer::Memory)});
  co_return Result<void>{};
}

Task<Result<void>> MemoryCacheLayer::store_file(std::string file_name, std::vector<std::uint8_t>, bool) {
  co_return std::unexpected(no_support_in_memory_cache(file_name));
}

Task<Result<std::vector<std::uint8_t>>> MemoryCacheLayer::get_file(std::string file_name) {
  co_return std::unexpected(no_support_in_memory_cache(file_name));
}

// Removing a key that is not there does nothing, so a second delete succeeds like the first.
Task<Result<void>> MemoryCacheLayer::delete_module(SharedText key, std::string) {
  impl_->remove(*key);
  impl_->remove(package_key(*key));
  co_return Result<void>{};
}

}  // namespace kelv::module_host
