/*
 * Looks a module up through an ordered list of cache layers, and stores or deletes it in them. A
 * lookup asks the layers in the order they were added, stops at the first hit and copies a hit
 * from a later layer into the first one, so that the next lookup can end there. A store goes to
 * one layer, the requested one or the first; a delete goes to each of them. The list layers_ is
 * read across suspension points, so add the layers before the first call.
 */
#include <fmt/format.h>

#include "kelv-module-host/cache.h"
#include "layers/common.h"
#include "telemetry/log.h"

namespace kelv::module_host {

namespace {
constexpr std::string_view kTarget = "kelv_module_host::layers::layered_cache";
}

LayeredCache& LayeredCache::add_layer(std::unique_ptr<CacheLayer> layer, Layer kind) {
  layers_.emplace_back(std::move(layer), kind);
  return *this;
}

std::vector<Layer> LayeredCache::kinds() const {
  std::vector<Layer> out;
  for (const auto& [layer, kind] : layers_) out.push_back(kind);
  return out;
}

// Without a target the first layer added is returned, with one the first layer of that kind. An
// empty list or a kind that was not added gives nullptr. The pointer is borrowed: the list keeps
// ownership.
CacheLayer* LayeredCache::find(std::optional<Layer> target) const {
  for (const auto& [layer, kind] : layers_) {
    if (!target || kind == *target) return layer.get();
  }
  return nullptr;
}

Task<Result<FoundModule>> LayeredCache::get_module(SharedText key, std::string name) const {
  auto span = detail::cache_span("get_module", *key, name);
  const auto kind_text = [](Layer l) { return kelv::runtime_conf::display_text(l); };
  {
    // The guard has its own block so that the span is left before the co_await below; held across
    // a suspension, it would keep the span entered while other work runs.
    auto entered = span.enter();
    KELV_LOG_DEBUG(kTarget, fmt::format("Layered-Cache => Start get_module {}, {}", *key, name));
  }
  std::int32_t misses = 0;
  std::optional<FoundModule> found;
  for (const auto& [layer, kind] : layers_) {
    {
      auto entered = span.enter();
      KELV_LOG_DEBUG(kTarget,
                     fmt::format("Layered-Cache => Trying to get {}, {} from layer = {}", *key, name, kind_text(kind)));
    }
    auto r = co_await layer->get_module(key, name);
    auto entered = span.enter();
    if (r) {
      KELV_LOG_DEBUG(kTarget, fmt::format("Found the module {} in layer {}", *key, kind_text(kind)));
      found = std::move(*r);
      break;
    }
    // Only a miss lets the next layer be asked. Another error, such as a storage failure, ends the
    // lookup at once.
    if (r.error().code() != ModuleHostErrorCode::CacheMiss) co_return std::unexpected(r.error());
    ++misses;
    KELV_LOG_DEBUG(kTarget, fmt::format("Layered-Cache => Missed a layer counter {} get_module", misses));
  }
  if (!found) co_return std::unexpected(cache_miss(*key));
  // Zero misses means that the first layer answered and there is nothing to copy. With a memory
  // layer in front of an S3 layer, a hit in S3 leaves misses at 1 and goes on to the copy.
  if (misses == 0) co_return std::move(*found);
  {
    auto entered = span.enter();
    KELV_LOG_DEBUG(kTarget,
                   fmt::format("Layered-Cache => Founder in layer {} moving to memory layer get_module", misses));
  }
  // The engine handle is shared by every layer, so the found artefact is reused as it is rather
  // than serialised and compiled again.
  const LoadedModule& m = *found->module;
  auto record = std::make_shared<const LoadedModuleRecord>(LoadedModuleRecord{
      .artefact = m.artefact,
      .max_cpu = m.max_cpu,
      .max_memory = m.max_memory,
      .name = name,
      .allowed_outgoing_urls = m.allowed_outgoing_urls,
      .engine = engine_,
      .environment = m.environment,
  });
  // The layer of origin goes along, so a memory layer labels its entry with it: a module found in
  // S3 is still reported as S3 on later memory hits.
  auto copied = co_await layers_.front().first->cache_module(key, std::move(record), found->layer);
  if (!copied) co_return std::unexpected(copied.error());
  co_return std::move(*found);
}

Task<Result<void>> LayeredCache::store_module(SharedText key, std::string name, kelv::file::KelvApplication package,
                                              std::optional<Layer> target) const {
  CacheLayer* layer = find(target);
  if (layer == nullptr) co_return std::unexpected(cache_layer_is_missing(target));
  // front() needs a non-empty list, which the null check above guarantees: value_or evaluates it
  // even when a target is given.
  const Layer kind = target.value_or(layers_.front().second);
  KELV_LOG_DEBUG(kTarget, fmt::format("Trying to store the module {} in cache-layer {}", *key,
                                      kelv::runtime_conf::display_text(kind)));
  auto r = co_await layer->cache_module_bytes(key, std::move(name), std::move(package), kind);
  if (!r) co_return r;
  KELV_LOG_DEBUG(kTarget,
                 fmt::format("Stored the module {} in cache-layer {}", *key, kelv::runtime_conf::display_text(kind)));
  co_return Result<void>{};
}

// Differs from store_module in the call it makes on the layer: cache_package_bytes keeps the
// package under package_key, not under the plain key.
Task<Result<void>> LayeredCache::store_module_bytes(SharedText key, std::string name,
                                                    kelv::file::KelvApplication package,
                                                    std::optional<Layer> target) const {
  CacheLayer* layer = find(target);
  if (layer == nullptr) co_return std::unexpected(cache_layer_is_missing(target));
  const Layer kind = target.value_or(layers_.front().second);
  KELV_LOG_DEBUG(kTarget, fmt::format("Trying to store the module {} in cache-layer {}", *key,
                                      kelv::runtime_conf::display_text(kind)));
  auto r = co_await layer->cache_package_bytes(key, std::move(name), std::move(package), kind);
  if (!r) co_return r;
  KELV_LOG_DEBUG(kTarget,
                 fmt::format("Stored the module {} in cache-layer {}", *key, kelv::runtime_conf::display_text(kind)));
  co_return Result<void>{};
}

Task<void> LayeredCache::delete_module(SharedText key, std::string name) const {
  // Every layer is asked, whatever an earlier one answered: the removal as a whole never fails,
  // and a layer that keeps the module says so here.
  for (const auto& [layer, kind] : layers_) {
    auto r = co_await layer->delete_module(key, name);
    if (r) {
      KELV_LOG_DEBUG(kTarget, fmt::format("Deleted the module {}, with id {} in layer {}", name, *key,
                                          kelv::runtime_conf::display_text(kind)));
    } else {
      KELV_LOG_WARN(kTarget, fmt::format("Failed to delete the module {}, with id {} in layer {}: {}", name, *key,
                                         kelv::runtime_conf::display_text(kind), r.error().display()));
    }
  }
}

}  // namespace kelv::module_host
