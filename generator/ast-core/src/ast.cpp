/*
 * Keeps named types in registration order and finds them by name. `entries_` holds the (key,
 * definition) pairs, `index_` maps each key to its position there, and both ways of adding extend
 * the two together.
 */
#include "ast-core/ast.h"

#include <random>

namespace kelv::ast {

namespace {

std::uint64_t fresh_seed() {
  // Each registry gets its own seed; nothing written out depends on it, only lookups do.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

}  // namespace

TypeRegistry::TypeRegistry() : index_(0, SeededHash{fresh_seed()}, Equal{}) {}

std::size_t TypeRegistry::SeededHash::operator()(std::string_view text) const noexcept {
  // FNV-1a over the seed and the bytes.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return static_cast<std::size_t>(h);
}

std::optional<std::size_t> TypeRegistry::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

const TypeDefinition* TypeRegistry::get(std::string_view name) const {
  auto position = find(name);
  return position ? &entries_[*position].second : nullptr;
}

// The first registration of a name wins; a later one is ignored.
void TypeRegistry::register_type(std::string_view name, TypeDefinition definition) {
  if (find(name)) return;
  // The size before the append is the position the new entry gets, so the index is filled first.
  index_.emplace(std::string(name), entries_.size());
  entries_.emplace_back(std::string(name), std::move(definition));
}

// Unlike `register_type`, replaces an existing definition, which keeps its place in the order.
void TypeRegistry::insert_type(std::string name, TypeDefinition definition) {
  if (auto position = find(name)) {
    entries_[*position].second = std::move(definition);
    return;
  }
  index_.emplace(name, entries_.size());
  entries_.emplace_back(std::move(name), std::move(definition));
}

}  // namespace kelv::ast
