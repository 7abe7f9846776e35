// The syntax tree of one API: the type registry, the interfaces and the application information.
// The OpenAPI reader fills it; afterwards the generators only read it (or copy parts of it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ast-core/definition.h"
#include "ast-core/operation.h"
#include "ast-core/type.h"

namespace kelv::ast {

// Named types keyed by their exact (byte-wise, case-sensitive) name, in the order each key was
// first added. Nothing re-sorts it and nothing removes from it; every walk (validation, the
// generators, a copy) sees that order, so no output depends on the hash index or its seed.
// Not thread-safe: a tree belongs to one generation on one thread.
class TypeRegistry {
 public:
  using Entry = std::pair<std::string, TypeDefinition>;

  // An empty registry whose hash index has a fresh random seed.
  TypeRegistry();

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  // Walk in insertion order.
  std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }
  const Entry& at(std::size_t position) const { return entries_.at(position); }

  // The position of `name`, or absent.
  std::optional<std::size_t> find(std::string_view name) const;
  // The definition registered under `name`, or null.
  const TypeDefinition* get(std::string_view name) const;
  // Adds `definition` under `name` unless the name is already a key, in which case the given
  // definition is dropped and the registry stays as it was.
  void register_type(std::string_view name, TypeDefinition definition);
  // Adds `definition` under `name`, or replaces the registered one in place (the key keeps its
  // position).
  void insert_type(std::string name, TypeDefinition definition);

 private:
  struct SeededHash {
    std::uint64_t seed = 0;
    std::size_t operator()(std::string_view text) const noexcept;
  };
  struct Equal {
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };

  std::vector<Entry> entries_;
  // Key text -> position in `entries_`. Keys are copies so that the index never points into
  // `entries_`, whose storage moves as it grows.
  std::unordered_map<std::string, std::size_t, SeededHash, Equal> index_;
};

class Ast {
 public:
  TypeRegistry types;
  std::vector<Interface> interfaces;                               // in the order first met
  std::optional<ApplicationInformation> application_information;   // absent only in a new tree

  std::optional<std::size_t> find_type(std::string_view name) const { return types.find(name); }
  const TypeDefinition* get_type(std::string_view name) const { return types.get(name); }
  void register_type(std::string_view name, TypeDefinition definition) {
    types.register_type(name, std::move(definition));
  }
  void insert_type(std::string name, TypeDefinition definition) {
    types.insert_type(std::move(name), std::move(definition));
  }
  // A deep copy that shares nothing with this tree (the ordinary copy is deep already).
  Ast clone() const { return *this; }
};

}  // namespace kelv::ast
