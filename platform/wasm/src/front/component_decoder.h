// The component decoder's validator, shared by its three parts: reading the binary
// (component_decoder.cpp), resolving and checking types (component_types.cpp) and the subtyping
// of instantiation arguments and ascribed exports (component_subtyping.cpp).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "try.h"
#include "wasm/component.h"

namespace wasm::component::decoding {

inline bool is_prim(std::uint8_t b) { return (b >= 0x73 && b <= 0x7f) || b == 0x64; }

constexpr std::size_t kMaxNesting = 100;  // nested components and type declarations
// Value types nest at most this deep: lifting, lowering and comparing values walk types
// recursively, and a guest must not choose how deep the host's stack goes.
constexpr std::uint32_t kMaxTypeDepth = 100;

// ---- what the validator knows of each item ------------------------------------------------------
//
// Every definition is checked when it is read, against what the earlier definitions it refers to
// are known to be. Items whose type can't be known without the host (a core module's imports
// through a module type, an instance's core module) are unknown (null) and the checks that need
// them are left to instantiation.

struct Ty;
using TyP = std::shared_ptr<const Ty>;

struct CoreItem {
  ExternKind kind = ExternKind::Func;
  std::optional<FuncType> sig;  // Func, when known
  std::optional<TableType> table;    // Table, when known
  std::optional<MemoryType> memory;  // Memory, when known
  std::optional<GlobalType> global;  // Global, when known
};

// Why an item `have` can't be given where `want` is asked for (core subtyping of imports: the
// kind, a function's type, a global's type and mutability, a table's element type, limits that
// fit, the shared flag and index type of memories), or nullopt when it can. Parts either side
// does not know are left to instantiation.
std::optional<std::string> core_item_mismatch(const CoreItem& have, const CoreItem& want);

using CoreExports = std::map<std::string, CoreItem, std::less<>>;

struct ModuleInfo {
  std::vector<std::pair<std::pair<std::string, std::string>, CoreItem>> imports;
  CoreExports exports;
};

// Why a module `have` can't be given where a module of type `want` is asked for (it must export
// every item the type exports, and import nothing the type does not import), or nullopt.
std::optional<std::string> module_mismatch(const ModuleInfo& have, const ModuleInfo& want);

// A component-level item: its sort and its type (a function, instance, component or value type,
// or for the type sort the type itself); null when unknown.
struct Entity {
  ComponentSort sort = ComponentSort::Func;
  TyP type;
  std::shared_ptr<const ModuleInfo> module;  // CoreModule: its imports and exports, when known
};

// A use, by a type of a component, of one of the component's own definitions of a named type (a
// record, variant, enum, flags or resource) through the index of that definition. Such a type
// can't be exported: the outside sees only the types a component imports or exports, so an
// export must name the index the type's export introduces.
struct PrivateRef {
  std::uint32_t index = 0;  // the definition's type index
  TyP target;               // the definition
  // Named through an alias that gives it no name the outside sees (out of an instance that is
  // neither imported nor exported, or from an enclosing component): private whoever defined it.
  bool alias = false;
};

struct Ty {
  TypeKind kind = TypeKind::Prim;
  PrimValType prim = PrimValType::Bool;
  std::vector<std::string> labels;  // Record fields, Variant cases, Func parameters
  std::vector<TyP> items;           // their types (a case without payload: null), Tuple elements
  TyP elem;                         // List, FixedList, Option, Stream, Future; Result ok; Own, Borrow: the resource; Func result
  TyP error;                        // Result error
  std::uint32_t length = 0;         // FixedList
  std::vector<std::string> names;   // Flags, Enum
  std::vector<std::pair<std::string, Entity>> imports, exports;  // Component, Instance
  std::uint32_t depth = 1;          // how deep the type nests through defined types, this level included
  bool borrows = false;             // a borrow handle is somewhere inside (value types)
  bool memory = false;              // a string or list is somewhere inside (value types)
  bool resources = false;           // refers to a resource somewhere inside
  bool optional = false;            // Func, Instance, Resource: an item of it may be absent
  std::uint64_t byte_size = 0;      // value types: the canonical ABI's size of a value in a 64-bit memory
  std::uint32_t byte_align = 1;     // and its alignment
  std::vector<PrivateRef> private_refs;  // the private definitions this type names directly
  // Instance and component types: the named types their declarations define (the outside
  // can name those the type exports or imports, no others).
  std::vector<const Ty*> local_named;
};

inline bool is_value_kind(TypeKind k) {
  return k != TypeKind::Resource && k != TypeKind::Func && k != TypeKind::Component && k != TypeKind::Instance;
}

inline std::string_view kind_name(TypeKind k) {
  switch (k) {
    case TypeKind::Resource: return "resource";
    case TypeKind::Func: return "func";
    case TypeKind::Component: return "component";
    case TypeKind::Instance: return "instance";
    default: return "defined type";
  }
}

// One namespace of import or export names: clashes, and the resources the annotated names
// `[constructor]r`, `[method]r.f`, `[static]r.f` refer to by name.
struct Namespace {
  std::map<std::string, std::string, std::less<>> keys;  // clash key -> the name that holds it
  std::map<std::string, std::string, std::less<>> method_labels;  // a method's label -> its name
  std::map<std::string, const Ty*, std::less<>> resources;  // plain name -> resource
  std::map<const Ty*, std::string> resource_names;
};

// What a scope knows of one of its core types.
struct CoreTypeInfo {
  enum class Kind : unsigned char { Unknown, Func, Module } kind = Kind::Unknown;
  std::shared_ptr<const ModuleInfo> module;  // Module: its imports and exports
};

// An index space scope: a component, or the declarations of a component or instance type.
struct Scope {
  const Scope* outer = nullptr;
  bool type_decl = false;
  std::vector<TyP> types, funcs, instances, components;
  std::vector<std::optional<FuncType>> core_funcs;
  std::vector<std::optional<MemoryType>> core_memories;  // when known
  std::vector<std::optional<GlobalType>> core_globals;   // when known
  std::vector<std::shared_ptr<const CoreExports>> core_instances;
  std::vector<std::shared_ptr<const ModuleInfo>> core_modules;
  std::vector<CoreTypeInfo> core_types;
  // Component types: the named types their declarations define, and those (and the resources)
  // their imports and exports have named so far, for the checks each later declaration gets.
  std::set<const Ty*> defined_named, named_public, exported_resources;
  // Instance types: `(instance optional ...)`, and the resources the declarations of this
  // scope bring in themselves (not by an outer alias).
  bool optional_instance = false;
  std::set<const Ty*> declared_resources;
};

template <class T>
void put(std::vector<T>& v, std::size_t index, T value) {
  if (v.size() <= index) v.resize(index + 1);
  v[index] = std::move(value);
}

template <class T>
T get(const std::vector<T>& v, std::size_t index) {
  return index < v.size() ? v[index] : T{};
}

// The canonical ABI's size (and alignment) of a primitive value, with 64-bit pointers.
constexpr std::uint32_t prim_bytes(PrimValType p) {
  switch (p) {
    case PrimValType::Bool: case PrimValType::S8: case PrimValType::U8: return 1;
    case PrimValType::S16: case PrimValType::U16: return 2;
    case PrimValType::S64: case PrimValType::U64: case PrimValType::F64: return 8;
    case PrimValType::String: return 16;
    default: return 4;
  }
}

inline TyP prim_ty(PrimValType p) {
  auto t = std::make_shared<Ty>();
  t->prim = p;
  t->byte_size = prim_bytes(p);
  t->byte_align = std::min<std::uint32_t>(prim_bytes(p), 8);
  t->memory = p == PrimValType::String;
  t->depth = 0;  // as deep as the type that holds it
  return t;
}

// ---- canonical ABI shapes ----

using Flat = std::vector<ValType>;

constexpr std::size_t kMaxFlatParams = 16;
constexpr std::size_t kMaxFlatResults = 1;

struct FuncShape {
  Flat params, results;
  bool params_spill = false, results_spill = false;
  bool params_memory = false, results_memory = false;
};

// `memory64`: the options name a 64-bit memory, whose addresses are i64.
FuncShape func_shape(const Ty& f, bool memory64 = false);

std::string flat_text(const std::vector<ValType>& v);

class ComponentDecoder {
 public:
  ComponentDecoder(Component& c, std::vector<Component*>& parents, std::size_t depth, const Scope* outer)
      : c_(c), parents_(parents), depth_(depth) {
    scope_.outer = outer;
  }

  std::expected<void, FrontError> run();

 private:
  using Item = std::expected<void, FrontError> (ComponentDecoder::*)(Reader&, std::uint32_t);

  std::expected<void, FrontError> vec(Reader& r, Item item) {
    WASM_TRY(n, r.count(1));
    for (std::uint32_t i = 0; i < *n; ++i) WASM_TRY_VOID((this->*item)(r, i));
    return {};
  }

  static void add(std::vector<Origin>& space, Origin::Kind kind, std::size_t index) {
    space.push_back(Origin{kind, static_cast<std::uint32_t>(index)});
  }

  FrontError item_error(std::string_view item, std::size_t index, std::string_view what, std::size_t at) const {
    return invalid(fmt::format("{} {}: {}", item, index, what), at);
  }

  static std::vector<Origin>& core_space_in(Component& c, CoreSort s);

  static std::vector<Origin>& space_in(Component& c, const SortIdx& s);

  std::vector<Origin>& core_space(CoreSort s) { return core_space_in(c_, s); }
  std::vector<Origin>& space(const SortIdx& s) { return space_in(c_, s); }

  static std::string_view core_sort_name(CoreSort s);

  std::string sort_name(const SortIdx& s) const {
    return s.is_core ? std::string(core_sort_name(s.core)) : std::string(component_sort_name(s.sort));
  }

  std::expected<CoreSort, FrontError> core_sort(Reader& r);

  // sort ::= 0x00 core:sort | 0x01..0x05
  std::expected<SortIdx, FrontError> sort(Reader& r);

  std::expected<SortIdx, FrontError> sort_idx(Reader& r);

  std::expected<void, FrontError> check(std::string_view item, std::size_t index, const SortIdx& s, std::size_t at);

  std::expected<void, FrontError> check_core(std::string_view item, std::size_t index, CoreSort s, std::uint32_t i,
                                             std::size_t at);

  // An import or export name and its attributes.
  struct NameRead {
    std::string_view name;
    NameAttributes attributes;
  };
  std::expected<NameRead, FrontError> extern_name(Reader& r);

  template <class T>
  std::expected<std::optional<T>, FrontError> optional(Reader& r, std::expected<T, FrontError> (ComponentDecoder::*f)(Reader&)) {
    const std::size_t at = r.offset();
    WASM_TRY(b, r.u8());
    if (*b == 0x00) return std::optional<T>();
    if (*b != 0x01) return std::unexpected(r.error_at("malformed optional", at));
    WASM_TRY(v, (this->*f)(r));
    return std::optional<T>(*v);
  }

  std::expected<std::uint32_t, FrontError> u32(Reader& r) { return r.u32(); }

  // ---- types ----

  std::expected<CValType, FrontError> valtype(Reader& r);

  std::expected<ExternDesc, FrontError> extern_desc(Reader& r);

  // A vector of labels of one type (record fields, parameters; flags and enum cases), unique
  // without regard to case; `what` and `previous` name them in the error.
  std::expected<std::vector<LabeledType>, FrontError> labeled_vec(Reader& r, std::string_view what, std::string_view previous);

  std::expected<std::vector<std::string>, FrontError> label_vec(Reader& r, std::string_view what, std::string_view previous);

  std::expected<std::shared_ptr<const TypeDef>, FrontError> type_def(Reader& r, std::size_t nesting);

  std::expected<Decl, FrontError> decl(Reader& r, bool component_type, std::size_t nesting);

  // core:type ::= functype | moduletype (kept as bytes)
  std::expected<void, FrontError> core_type(Reader& r, CoreTypeDef& ct);

  // What scopes know of a core type this component's binary defines.
  CoreTypeInfo core_type_info(const CoreTypeDef& ct) const {
    if (!ct.is_module) return CoreTypeInfo{CoreTypeInfo::Kind::Func, nullptr};
    auto it = module_types_.find(ct.module_type.offset);
    return CoreTypeInfo{CoreTypeInfo::Kind::Module, it == module_types_.end() ? nullptr : it->second};
  }

  // An import or export of a module type, with what its descriptor says of the item (`types`:
  // the module type's function types so far, nullopt where unknown).
  std::expected<CoreItem, FrontError> core_import_desc(Reader& r, const std::vector<std::optional<FuncType>>& types);

  std::expected<Limits, FrontError> core_limits(Reader& r, bool memory);

  // ---- items ----

  std::expected<void, FrontError> core_type_item(Reader& r, std::uint32_t);

  std::expected<void, FrontError> type_item(Reader& r, std::uint32_t);

  std::expected<void, FrontError> core_instance(Reader& r, std::uint32_t);

  std::expected<void, FrontError> instance(Reader& r, std::uint32_t);

  std::expected<void, FrontError> alias(Reader& r, std::uint32_t);

  std::expected<void, FrontError> canon(Reader& r, std::uint32_t);

  // The options a lift or lower needs for a function of this shape, and the signatures of the
  // core functions they name.
  std::expected<void, FrontError> check_options(const CanonOptions& o, bool needs_memory, bool needs_realloc, std::size_t index,
                                                std::size_t at) const;

  // Whether the options name a 64-bit memory: its addresses, lengths and realloc are i64.
  bool memory64(const CanonOptions& o) const {
    if (!o.memory) return false;
    const auto m = get(scope_.core_memories, *o.memory);
    return m && m->limits.is64;
  }

  std::expected<void, FrontError> check_lift(const Canon& c, const Ty& ft, std::size_t index, std::size_t at) const;

  // The core signature of the lowered function.
  std::expected<FuncType, FrontError> check_lower(const Canon& c, const Ty& ft, std::size_t index, std::size_t at) const;

  std::expected<void, FrontError> options(Reader& r, CanonOptions& o, std::size_t index, std::size_t at);

  std::expected<void, FrontError> start(Reader& r);

  // opt ::= 0x00 | 0x01 (`optional`)
  static std::expected<bool, FrontError> optional_flag(Reader& r) {
    const std::size_t at = r.offset();
    WASM_TRY(b, r.u8());
    if (*b > 0x01) return std::unexpected(r.error_at(fmt::format("invalid leading byte ({:#x})", *b), at));
    return *b == 0x01;
  }

  // Whether `t` may be absent: an optional function, instance or resource type, or a resource an
  // optional instance import declares.
  bool is_optional(const Ty* t) const { return t && (t->optional || optional_resources_.contains(t)); }

  // The singleton resource type an optional type import stands for when it is left out.
  static TyP absent_resource() {
    static const TyP t = [] {
      auto r = std::make_shared<Ty>();
      r->kind = TypeKind::Resource;
      r->resources = true;
      r->optional = true;
      return TyP(std::move(r));
    }();
    return t;
  }

  // Whether function type `f`, defined in scope `s`, uses a resource that may be absent, which
  // makes it optional too. An outer alias into an optional instance type strips the optional
  // bound of what it brings in: that instance is absent whenever the resource is.
  bool uses_optional_resource(const Ty& f, const Scope& s) const;

  // Why `optional.present` can't take item `si`, or nullopt: only an item that may be absent
  // (an optional function, instance or resource type) has a presence to read.
  std::optional<std::string> not_optional(const SortIdx& si) const;

  // The kind of type `index` when this component defines it itself (imported and aliased types
  // are only known once the component is instantiated).
  std::optional<TypeKind> local_type_kind(std::uint32_t index) const {
    const Origin& o = c_.type_space[index];
    if (o.kind != Origin::Kind::Type) return std::nullopt;
    return c_.types[o.index]->kind;
  }

  std::expected<void, FrontError> expect_type_kind(std::string_view item, std::size_t index, std::uint32_t type,
                                                   TypeKind kind, std::string_view what, std::size_t at) {
    const auto k = local_type_kind(type);
    if (k && *k != kind) return std::unexpected(item_error(item, index, fmt::format("type {} is not {}", type, what), at));
    return {};
  }

  std::expected<void, FrontError> check_desc(std::string_view item, std::size_t index, const ExternDesc& d, std::size_t at);

  std::vector<Origin>& space_of(ComponentSort s) {
    SortIdx probe;
    probe.sort = s;
    return space(probe);
  }

  std::expected<void, FrontError> import(Reader& r, std::uint32_t);

  std::expected<void, FrontError> export_(Reader& r, std::uint32_t);

  // The item an export with an ascribed type gives: the item's type must be a subtype of the
  // ascribed one, which the export then has.
  std::expected<Entity, std::string> ascribe(const Entity& item, const ExternDesc& d) const;

  // What a type reaches through the types it refers to: every resource, the types that instance
  // and component types inside it declare as their own (their type imports and exports), and
  // its uses of this component's private definitions of named types.
  struct Reach {
    std::vector<const Ty*> resources;  // in the order found, so errors name the first
    std::vector<const Ty*> named;      // records, variants, enums and flags, in the order found
    std::set<const Ty*> local;         // the named types instance and component types inside define
    std::set<const Ty*> declared, seen;
    std::vector<const PrivateRef*> private_refs;
  };

  void reach(const Ty* t, Reach& r) const;

  // Why `e` can't be exported, or nullopt: the outside must be able to name every type the
  // export uses, so each resource it uses is imported, exported before or declared by the
  // exported type itself, and it names no private definition of a named type.
  std::optional<std::string> unexportable(const Entity& e) const;

  // Why `e` can't be imported, or nullopt: every resource it uses is imported before or declared
  // by its own type, and it names no private definition of a named type.
  std::optional<std::string> unimportable(const Entity& e) const;

  // What `unexportable` and `unimportable` share: the rules of one side.
  std::optional<std::string> invisible(const Entity& e, bool is_import) const;

  // Why the types `r` reached can't be named from outside: a named type that an instance or
  // component type defines in its declarations and neither imports nor exports; or nullopt.
  static std::optional<std::string> hidden_local(const Reach& r);

  // Whether instance `index` of this component is one the outside sees: imported, exported, or
  // an export of such an instance.
  bool public_instance(std::uint32_t index) const;

  // The checks a declaration of a component type gets as it is read (those of instance types
  // wait until the type is used): its import or export names no named type the component type
  // defines without importing or exporting it, and an import uses no resource it exports.
  static std::optional<std::string> declaration_hidden(const Entity& e, Scope& s, bool is_import);

  // The first index of this component's type index space that holds `t`.
  std::optional<std::uint32_t> type_index_of(const Ty* t) const;

  // ---- validation ----

 public:
  const Scope& scope() const { return scope_; }
  // The type of this component as its parent sees it.
  TyP component_type() const;

 private:
  using Checked = std::expected<TyP, std::string>;

  static std::uint32_t depth_of(const TyP& t) { return t ? t->depth : 1; }

  // A value type used by a definition in scope `s`: a primitive or a defined value type.
  static Checked value_type(const CValType& v, const Scope& s);

  // Type `index` of scope `s`. The decoder has checked the indices of the component's own
  // definitions; those inside type declarations are checked here.
  static Checked type_at(const Scope& s, std::uint32_t index) {
    if (index < s.types.size()) return s.types[index];
    if (s.type_decl) return std::unexpected(fmt::format("unknown type {}", index));
    return TyP();
  }

  static bool is_resource(const TyP& t) { return t && t->kind == TypeKind::Resource; }

  // The kinds of types that have a name of their own outside the component: the types the
  // exports use must be exported for these.
  static bool is_named_kind(TypeKind k) {
    return k == TypeKind::Record || k == TypeKind::Variant || k == TypeKind::Enum || k == TypeKind::Flags ||
           k == TypeKind::Resource;
  }

  static std::string_view named_kind_name(TypeKind k);

  // Notes in `t` its use of type `index` of scope `s` when that is this component's own
  // definition of a named type (types inside type declarations name their own index spaces).
  void note_private_use(Ty& t, const Scope& s, std::uint32_t index) const {
    if (&s != &scope_ || index >= c_.type_space.size()) return;
    const Origin& o = c_.type_space[index];
    const TyP target = get(scope_.types, index);
    if (!target || !is_named_kind(target->kind)) return;
    if (o.kind == Origin::Kind::Type) t.private_refs.push_back(PrivateRef{index, target});
    if (o.kind != Origin::Kind::Alias) return;
    const Alias& a = c_.aliases[o.index];
    if (a.target == Alias::Target::Outer || (a.target == Alias::Target::Export && !public_instance(a.instance)))
      t.private_refs.push_back(PrivateRef{index, target, true});
  }

  // The resolved form of `d` in scope `s`; null when it depends on something unknown.
  Checked resolve(const TypeDef& d, Scope& s);

  // One declaration of a component or instance type; the item it adds (for imports and exports).
  std::expected<std::optional<Entity>, std::string> declare(const Decl& d, Scope& s, Namespace& imports, Namespace& exports,
                                                            bool component_type);

  // Whether an outer alias `count` levels up from `s` leaves a concrete component: resources
  // are bound to their component, so no type that refers to one may be aliased past it.
  static bool crosses_component(const Scope& s, std::uint32_t count);

  static void push(Scope& s, const Entity& e);

  // The export `name` of an instance of type `inst` (null: unknown), which must be of `sort`.
  static Checked export_of(const TyP& inst, std::string_view name, ComponentSort sort);

  // The item an import or export descriptor gives, in scope `s`.
  static std::expected<Entity, std::string> described(const ExternDesc& d, const Scope& s);

  // An instance of instance type `t`: the abstract resources the type declares are its own, so
  // two instances of one type have different resources.
  static TyP instance_of(const TyP& t, bool in_type_decl);

  // Adds `name` to a namespace: its form, clashes, and what an annotated name says of its item.
  // `names_resources`: a resource exported under a plain name is the one annotated names refer
  // to; not so in an instance made of exports, where the exported resource counts as a new one of
  // that instance's type, so a `[constructor]` or `[method]` there cannot name the resource its
  // function uses.
  static std::expected<void, std::string> name_in(Namespace& ns, const std::string& name, const Entity& e, std::string_view what,
                                                  bool names_resources = true, const NameAttributes* attributes = nullptr);


  // Whether inline exports `have` may be ascribed instance type `want`: each export of the type
  // is given (its optional ones may be left out) by an item of a subtype; an optional item may
  // stand for an export that is not optional only when the whole instance type is optional.
  std::expected<void, FrontError> check_ascribed_exports(const Ty& have, const Ty& want, std::size_t index, std::size_t at) const;

  // Records what an alias brings into its index space, after checking the instance exports it.
  std::expected<void, FrontError> alias_item(const Alias& a, std::size_t index, std::size_t at);

  // Records the type of a new item of a component-level index space.
  void note(ComponentSort sort, TyP t);

  // ---- subtyping of instantiation arguments ----

  // The resources a component imports abstractly, bound to the arguments' resources.
  using Subst = std::map<const Ty*, TyP>;

  static const Ty* bound(const Ty* t, const Subst& s) {
    auto it = s.find(t);
    return it == s.end() ? t : it->second.get();
  }

  // `t` with the resources `s` maps replaced (types that contain none stay shared).
  static TyP substitute(const TyP& t, Subst& s);

  // Why a `have` does not match a `want` of the component being instantiated; nullopt when
  // it does. Unknown types match anything: instantiation checks them again.
  static std::optional<std::string> mismatch(const Ty* have, const Ty* want, Subst& s) {
    Matched matched;
    return compare(have, want, s, matched);
  }

  // The pairs of types found to match: types share their children, so walking them again would
  // be exponential in their depth. A match stays one: resource bindings are only ever added.
  using Matched = std::set<std::pair<const Ty*, const Ty*>>;

  static std::optional<std::string> compare(const Ty* have, const Ty* want, Subst& s, Matched& matched);

  static std::optional<std::string> compare_once(const Ty* have, const Ty* want, Subst& s, Matched& matched);

  // What the validator knows of an item of this component.
  Entity entity_of(const SortIdx& si) const;

  // The instance a component instantiation makes: every import of the component is given an
  // argument of its sort.
  std::expected<TyP, FrontError> instantiated(const Instance& in, std::size_t index, std::size_t at);

  std::shared_ptr<const CoreExports> module_exports(std::uint32_t module) const {
    const auto m = get(scope_.core_modules, module);
    if (!m) return nullptr;
    return std::shared_ptr<const CoreExports>(m, &m->exports);
  }

  // Every import of the module is found in the instance named by its module name, as an item of
  // its kind (functions of its type).
  std::expected<void, FrontError> check_core_args(const CoreInstance& ci, std::size_t index, std::size_t at) const;

  // A core module's imports and exports with their function types, for checking instantiations
  // and the canonical functions built on its exports. Modules using proposals the front leaves
  // off are checked when compiled.
  std::expected<std::shared_ptr<const ModuleInfo>, FrontError> module_info(Bytes bytes, std::size_t index, std::size_t at);

  FrontError fail(std::string_view item, std::size_t index, const std::string& what, std::size_t at) const {
    return item_error(item, index, what, at);
  }

  Scope scope_;
  Namespace import_ns_, export_ns_;
  std::vector<std::pair<std::string, Entity>> import_entities_, export_entities_;
  std::set<const Ty*> local_resources_;
  std::set<const Ty*> instance_resources_;  // the fresh resources of the instances made here
  std::set<const Ty*> public_resources_;    // the resources imported or exported so far
  std::set<const Ty*> imported_resources_;  // the resources imported so far
  std::set<const Ty*> optional_resources_;  // the resources optional instance imports declare: absent with them
  // The named types imported or exported so far (by the import or export itself, or declared by
  // the instance or component type it has).
  std::set<const Ty*> public_named_;
  std::set<const Ty*> own_named_;           // this component's own definitions of named types
  Component& c_;
  std::vector<Component*>& parents_;
  std::size_t depth_;
  std::unordered_set<std::string> import_names_;
  std::unordered_set<std::string> export_names_;
  std::vector<std::uint32_t> type_depth_;  // by type index; 1 for types not defined here
  // What each module type of this component says (by the offset of its declarations).
  std::map<std::uint32_t, std::shared_ptr<const ModuleInfo>> module_types_;
};

}  // namespace wasm::component::decoding
