// A decoded component: its definitions in binary order and its index spaces.
//
// `decode_component` reads every section of a component (core modules, core instances, core
// types, nested components, instances, aliases, types, canonical functions, start, imports,
// exports), recursively for nested components, and checks what can be checked without the host:
// every index refers to an existing item of the right sort at that point of the binary, outer
// aliases stay within the enclosing components, import and export names are unique, canonical
// options are not repeated or contradictory. Errors name the failing item ("canon 3: unknown core
// function 17"). Core modules are kept as byte ranges and decoded on demand with `decode`
// (wasm/decoder.h), so a component is decoded in time linear in its size.
//
// Type checking of instantiation arguments and imports against a linker, and the canonical ABI,
// belong to the component runtime built on this structure.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wasm/binary_reader.h"
#include "wasm/module.h"

namespace wasm::component {

// ---- Types ----------------------------------------------------------------------------------

enum class PrimValType : std::uint8_t {
  Bool = 0x7f, S8 = 0x7e, U8 = 0x7d, S16 = 0x7c, U16 = 0x7b, S32 = 0x7a, U32 = 0x79, S64 = 0x78,
  U64 = 0x77, F32 = 0x76, F64 = 0x75, Char = 0x74, String = 0x73, ErrorContext = 0x64,
};

// A component value type: a primitive or a type index (of a defined value type).
struct CValType {
  bool primitive = true;
  PrimValType prim = PrimValType::Bool;
  std::uint32_t index = 0;
};

struct LabeledType {
  std::string label;
  CValType type;
};

struct VariantCase {
  std::string label;
  std::optional<CValType> type;
};

enum class TypeKind : std::uint8_t {
  Prim, Record, Variant, List, FixedList, Tuple, Flags, Enum, Option, Result, Own, Borrow,
  Stream, Future, Resource, Func, Component, Instance, Map,
};

struct FuncTypeDef {
  std::vector<LabeledType> params;
  std::optional<CValType> result;
  bool async = false;
  bool optional = false;  // `(func optional ...)`: an import or export that may be absent
};

struct ExternDesc {
  ComponentSort sort = ComponentSort::Func;
  std::uint32_t index = 0;        // type index (core type index for CoreModule); Type bound eq
  bool sub_resource = false;      // Type: (sub resource)
  bool optional = false;          // Type: (sub optional resource), a resource that may be absent
  std::optional<CValType> value;  // Value
};

struct TypeDef;

// What an import or export name may say beside the name itself: the interface a plainly named
// instance implements, the rest of a version the name (or that interface) gives only the
// canonical start of, and an identifier of the outside world. None takes part in uniqueness or
// type checking.
struct NameAttributes {
  std::optional<std::string> implements;
  std::optional<std::string> version_suffix;
  std::optional<std::string> external_id;
  bool empty() const { return !implements && !version_suffix && !external_id; }
  friend bool operator==(const NameAttributes&, const NameAttributes&) = default;
};

// Declarations of component and instance types.
struct CoreTypeDef {
  bool is_module = false;
  FuncType func;
  Range module_type;  // the module type's declarations
};

struct Decl {
  enum class Kind : std::uint8_t { CoreType, Type, Alias, Import, Export };
  Kind kind = Kind::Type;
  std::shared_ptr<const TypeDef> type;  // Type
  std::string name;                     // Import/Export
  NameAttributes attributes;            // Import/Export
  ExternDesc desc;                      // Import/Export
  ComponentSort alias_sort = ComponentSort::Type;  // Alias
  bool alias_core = false;                         // Alias of a core item
  bool alias_outer = true;                         // Alias: outer, else an instance's export
  std::uint32_t alias_count = 0;                   // outer
  std::uint32_t alias_index = 0;                   // outer: the item; export: the instance
  std::string alias_name;                          // export
  CoreTypeDef core_type;                           // CoreType
};

struct TypeDef {
  TypeKind kind = TypeKind::Prim;
  PrimValType prim = PrimValType::Bool;       // Prim
  std::vector<LabeledType> fields;            // Record
  std::vector<VariantCase> cases;             // Variant
  std::optional<CValType> elem;               // List, FixedList, Option, Stream, Future; Result ok
  std::optional<CValType> error;              // Result error
  std::uint32_t length = 0;                   // FixedList
  std::vector<CValType> elems;                // Tuple; Map: the key type, then the value type
  std::vector<std::string> names;             // Flags, Enum
  std::uint32_t resource = 0;                 // Own, Borrow: type index of the resource
  std::optional<std::uint32_t> destructor;    // Resource: core function index
  FuncTypeDef func;                           // Func
  std::vector<Decl> decls;                    // Component, Instance
  bool optional = false;                      // Instance: `(instance optional ...)`
};

// A core type defined in a component: a function type or a module type (kept as its bytes).

// ---- Definitions ------------------------------------------------------------------------------

enum class CoreSort : std::uint8_t {
  Func = 0x00, Table = 0x01, Memory = 0x02, Global = 0x03, Tag = 0x04, Type = 0x10,
  Module = 0x11, Instance = 0x12,
};

struct CoreSortIdx {
  CoreSort sort = CoreSort::Func;
  std::uint32_t index = 0;
};

struct SortIdx {
  ComponentSort sort = ComponentSort::Func;
  CoreSort core = CoreSort::Func;  // when sort == CoreModule: the core sort
  bool is_core = false;
  std::uint32_t index = 0;
};

struct CoreInstance {
  bool instantiate = true;  // else: a bag of exports
  std::uint32_t module = 0;
  std::vector<std::pair<std::string, std::uint32_t>> args;    // name -> core instance
  std::vector<std::pair<std::string, CoreSortIdx>> exports;   // bag form
};

struct Instance {
  bool instantiate = true;
  std::optional<std::uint32_t> type;  // inline exports ascribed this instance type
  std::uint32_t component = 0;
  std::vector<std::pair<std::string, SortIdx>> args;
  std::vector<std::pair<std::string, SortIdx>> exports;
};

struct Alias {
  enum class Target : std::uint8_t { Export, CoreExport, Outer };
  SortIdx sort;  // `index` unused
  Target target = Target::Export;
  std::uint32_t instance = 0;  // Export, CoreExport
  std::string name;            // Export, CoreExport
  std::uint32_t outer_count = 0;  // Outer
  std::uint32_t outer_index = 0;  // Outer
};

enum class StringEncoding : std::uint8_t { Utf8, Utf16, Latin1Utf16 };

struct CanonOptions {
  StringEncoding encoding = StringEncoding::Utf8;
  std::optional<std::uint32_t> memory;
  std::optional<std::uint32_t> realloc;
  std::optional<std::uint32_t> post_return;
  std::optional<std::uint32_t> callback;
  bool async = false;
};

struct Canon {
  enum class Kind : std::uint8_t { Lift, Lower, ResourceNew, ResourceDrop, ResourceRep, OptionalPresent };
  Kind kind = Kind::Lift;
  std::uint32_t func = 0;       // Lift: core func; Lower: component func
  std::uint32_t type = 0;       // Lift: func type; Resource*: resource type
  CanonOptions options;
  SortIdx item;                 // OptionalPresent: the item whose presence the core global holds
};

struct Start {
  std::uint32_t func = 0;
  std::vector<std::uint32_t> args;
  std::uint32_t results = 0;
};

struct Import {
  std::string name;
  ExternDesc desc;
  NameAttributes attributes;
};

struct Export {
  std::string name;
  NameAttributes attributes;
  SortIdx item;
  std::optional<ExternDesc> desc;
};

// Where an entry of an index space comes from.
struct Origin {
  enum class Kind : std::uint8_t {
    Import, Export, Alias, CoreModule, CoreInstance, CoreType, Component, Instance, Type,
    Canon, Start,
  };
  Kind kind = Kind::Import;
  std::uint32_t index = 0;  // index into the matching definition list
};

struct Component {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // the outermost binary
  Range range;                                             // this component within it

  std::vector<Range> core_modules;
  std::vector<CoreInstance> core_instances;
  std::vector<CoreTypeDef> core_types;
  std::vector<Component> components;
  std::vector<Instance> instances;
  std::vector<Alias> aliases;
  std::vector<std::shared_ptr<const TypeDef>> types;
  std::vector<Canon> canons;
  std::vector<Start> starts;
  std::vector<Import> imports;
  std::vector<Export> exports;
  std::vector<CustomSection> customs;

  // Index spaces.
  std::vector<Origin> core_funcs, core_tables, core_memories, core_globals, core_tags;
  std::vector<Origin> core_type_space, core_module_space, core_instance_space;
  std::vector<Origin> funcs, values, type_space, component_space, instance_space;

  Bytes span(Range r) const noexcept { return Bytes(*bytes).subspan(r.offset, r.size); }
  Bytes core_module_bytes(std::uint32_t i) const noexcept { return span(core_modules[i]); }
};

std::expected<Component, FrontError> decode_component(Bytes bytes);
std::expected<Component, FrontError> decode_component(std::vector<std::uint8_t>&& bytes);

}  // namespace wasm::component
