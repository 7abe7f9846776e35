#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "component_names.h"
#include "try.h"
#include "wasm/component.h"
#include "wasm/decoder.h"
#include "wasm/instr_reader.h"

namespace wasm::component {

namespace {

bool is_prim(std::uint8_t b) { return (b >= 0x73 && b <= 0x7f) || b == 0x64; }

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

// A component-level item: its sort and its type (a function, instance, component or value type,
// or for the type sort the type itself); null when unknown.
struct Entity {
  ComponentSort sort = ComponentSort::Func;
  TyP type;
};

// A use, by a type of a component, of one of the component's own definitions of a named type (a
// record, variant, enum, flags or resource) through the index of that definition. Such a type
// can't be exported: the outside sees only the types a component imports or exports, so an
// export must name the index the type's export introduces.
struct PrivateRef {
  std::uint32_t index = 0;  // the definition's type index
  TyP target;               // the definition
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
  std::vector<PrivateRef> private_refs;  // the private definitions this type names directly
};

bool is_value_kind(TypeKind k) {
  return k != TypeKind::Resource && k != TypeKind::Func && k != TypeKind::Component && k != TypeKind::Instance;
}

std::string_view kind_name(TypeKind k) {
  switch (k) {
    case TypeKind::Resource: return "resource";
    case TypeKind::Func: return "func";
    case TypeKind::Component: return "component";
    case TypeKind::Instance: return "instance";
    default: return "defined type";
  }
}

struct CoreItem {
  ExternKind kind = ExternKind::Func;
  std::optional<FuncType> sig;  // Func, when known
};
using CoreExports = std::map<std::string, CoreItem, std::less<>>;

struct ModuleInfo {
  std::vector<std::pair<std::pair<std::string, std::string>, CoreItem>> imports;
  CoreExports exports;
};

// One namespace of import or export names: clashes, and the resources the annotated names
// `[constructor]r`, `[method]r.f`, `[static]r.f` refer to by name.
struct Namespace {
  std::map<std::string, std::string, std::less<>> keys;  // clash key -> the name that holds it
  std::map<std::string, std::string, std::less<>> method_labels;  // a method's label -> its name
  std::map<std::string, const Ty*, std::less<>> resources;  // plain name -> resource
  std::map<const Ty*, std::string> resource_names;
};

// An index space scope: a component, or the declarations of a component or instance type.
struct Scope {
  const Scope* outer = nullptr;
  bool type_decl = false;
  std::vector<TyP> types, funcs, instances, components;
  std::vector<std::optional<FuncType>> core_funcs;
  std::vector<std::shared_ptr<const CoreExports>> core_instances;
  std::vector<std::shared_ptr<const ModuleInfo>> core_modules;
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

TyP prim_ty(PrimValType p) {
  auto t = std::make_shared<Ty>();
  t->prim = p;
  t->memory = p == PrimValType::String;
  t->depth = 0;  // as deep as the type that holds it
  return t;
}

// ---- canonical ABI shapes ----

using Flat = std::vector<ValType>;

ValType join(ValType a, ValType b) {
  if (a == b) return a;
  if ((a == ValType::i32() && b == ValType::f32()) || (a == ValType::f32() && b == ValType::i32())) return ValType::i32();
  return ValType::i64();
}

// The flattened core types of a variant's case type, once per type: types share their children,
// so a chain of variants whose cases are the variant before would be flattened 2^depth times.
using FlatMemo = std::map<const Ty*, Flat>;

// The flattened core types of `t`, stopping once more than `cap` are there (only "more than the
// limit" matters beyond it).
void flatten(const Ty& t, Flat& out, std::size_t cap, FlatMemo& memo) {
  if (out.size() > cap) return;
  switch (t.kind) {
    case TypeKind::Prim:
      switch (t.prim) {
        case PrimValType::S64: case PrimValType::U64: out.push_back(ValType::i64()); return;
        case PrimValType::F32: out.push_back(ValType::f32()); return;
        case PrimValType::F64: out.push_back(ValType::f64()); return;
        case PrimValType::String: out.push_back(ValType::i32()); out.push_back(ValType::i32()); return;
        default: out.push_back(ValType::i32()); return;
      }
    case TypeKind::List: out.push_back(ValType::i32()); out.push_back(ValType::i32()); return;
    case TypeKind::FixedList:
      for (std::uint32_t i = 0; i < t.length && out.size() <= cap; ++i) flatten(*t.elem, out, cap, memo);
      return;
    case TypeKind::Record:
    case TypeKind::Tuple:
      for (const auto& i : t.items) flatten(*i, out, cap, memo);
      return;
    case TypeKind::Flags:
      for (std::size_t i = 0; i < (t.names.size() + 31) / 32; ++i) out.push_back(ValType::i32());
      return;
    case TypeKind::Variant:
    case TypeKind::Option:
    case TypeKind::Result: {
      std::vector<const Ty*> cases;
      if (t.kind == TypeKind::Variant) {
        for (const auto& i : t.items) cases.push_back(i.get());
      } else if (t.kind == TypeKind::Option) {
        cases = {nullptr, t.elem.get()};
      } else {
        cases = {t.elem.get(), t.error.get()};
      }
      out.push_back(ValType::i32());
      Flat joined;
      for (const Ty* c : cases) {
        if (c == nullptr) continue;
        auto [known, fresh] = memo.try_emplace(c);
        if (fresh) flatten(*c, known->second, cap, memo);
        const Flat& f = known->second;
        for (std::size_t i = 0; i < f.size(); ++i) {
          if (i < joined.size()) joined[i] = join(joined[i], f[i]);
          else joined.push_back(f[i]);
        }
      }
      out.insert(out.end(), joined.begin(), joined.end());
      return;
    }
    default: out.push_back(ValType::i32()); return;  // enum, own, borrow, stream, future
  }
}

// Whether values of `t` live in linear memory through a pointer (strings and lists), as its
// definition found from its children (walking the shared children again is exponential).
bool uses_memory(const Ty& t) { return t.memory; }

constexpr std::size_t kMaxFlatParams = 16;
constexpr std::size_t kMaxFlatResults = 1;

struct FuncShape {
  Flat params, results;
  bool params_spill = false, results_spill = false;
  bool params_memory = false, results_memory = false;
};

FuncShape func_shape(const Ty& f) {
  FuncShape s;
  FlatMemo params_memo, results_memo;  // one per cap: a case is flattened as far as its cap
  for (const auto& p : f.items) {
    flatten(*p, s.params, kMaxFlatParams, params_memo);
    s.params_memory = s.params_memory || uses_memory(*p);
  }
  if (f.elem) {
    flatten(*f.elem, s.results, kMaxFlatResults, results_memo);
    s.results_memory = uses_memory(*f.elem);
  }
  s.params_spill = s.params.size() > kMaxFlatParams;
  s.results_spill = s.results.size() > kMaxFlatResults;
  if (s.params_spill) s.params = {ValType::i32()};
  if (s.results_spill) s.results = {ValType::i32()};
  return s;
}

std::string flat_text(const std::vector<ValType>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + to_string(v[i]);
  return out + "]";
}


class ComponentDecoder {
 public:
  ComponentDecoder(Component& c, std::vector<Component*>& parents, std::size_t depth, const Scope* outer)
      : c_(c), parents_(parents), depth_(depth) {
    scope_.outer = outer;
  }

  std::expected<void, FrontError> run() {
    const Bytes all(*c_.bytes);
    WASM_TRY(walker, SectionWalker::open(all.subspan(c_.range.offset, c_.range.size), c_.range.offset));
    if (walker->preamble().kind != BinaryKind::Component) {
      return std::unexpected(malformed("expected a component, found a core module", c_.range.offset + 4));
    }
    for (;;) {
      WASM_TRY(next, walker->next());
      if (!*next) break;
      const Section& s = **next;
      Reader r = s.reader();
      switch (static_cast<ComponentSectionId>(s.id)) {
        case ComponentSectionId::Custom:
          c_.customs.push_back(CustomSection{std::string(s.custom_name),
                                             Range{static_cast<std::uint32_t>(s.end_offset() - s.custom_data.size()),
                                                   static_cast<std::uint32_t>(s.custom_data.size())},
                                             0});
          continue;
        case ComponentSectionId::CoreModule: {
          auto pre = read_preamble(s.payload);
          if (!pre) return std::unexpected(malformed("core module section: " + pre.error().display(), s.payload_offset));
          if (pre->kind != BinaryKind::Module) {
            return std::unexpected(malformed("core module section holds a component", s.payload_offset));
          }
          WASM_TRY(info, module_info(s.payload, c_.core_module_space.size(), s.payload_offset));
          put(scope_.core_modules, c_.core_module_space.size(), *info);
          add(c_.core_module_space, Origin::Kind::CoreModule, c_.core_modules.size());
          c_.core_modules.push_back(Range{static_cast<std::uint32_t>(s.payload_offset),
                                          static_cast<std::uint32_t>(s.payload.size())});
          continue;
        }
        case ComponentSectionId::Component: {
          if (depth_ + 1 > kMaxNesting) return std::unexpected(invalid("components nested too deeply", s.offset));
          Component nested;
          nested.bytes = c_.bytes;
          nested.range = Range{static_cast<std::uint32_t>(s.payload_offset), static_cast<std::uint32_t>(s.payload.size())};
          parents_.push_back(&c_);
          ComponentDecoder d(nested, parents_, depth_ + 1, &scope_);
          auto ok = d.run();
          parents_.pop_back();
          if (!ok) return ok;
          put(scope_.components, c_.component_space.size(), d.component_type());
          add(c_.component_space, Origin::Kind::Component, c_.components.size());
          c_.components.push_back(std::move(nested));
          continue;
        }
        case ComponentSectionId::CoreInstance: WASM_TRY_VOID(vec(r, &ComponentDecoder::core_instance)); break;
        case ComponentSectionId::CoreType: WASM_TRY_VOID(vec(r, &ComponentDecoder::core_type_item)); break;
        case ComponentSectionId::Instance: WASM_TRY_VOID(vec(r, &ComponentDecoder::instance)); break;
        case ComponentSectionId::Alias: WASM_TRY_VOID(vec(r, &ComponentDecoder::alias)); break;
        case ComponentSectionId::Type: WASM_TRY_VOID(vec(r, &ComponentDecoder::type_item)); break;
        case ComponentSectionId::Canon: WASM_TRY_VOID(vec(r, &ComponentDecoder::canon)); break;
        case ComponentSectionId::Start: WASM_TRY_VOID(start(r)); break;
        case ComponentSectionId::Import: WASM_TRY_VOID(vec(r, &ComponentDecoder::import)); break;
        case ComponentSectionId::Export: WASM_TRY_VOID(vec(r, &ComponentDecoder::export_)); break;
        case ComponentSectionId::Value:
          return std::unexpected(unsupported("component value sections are not supported", s.offset));
      }
      if (!r.at_end()) return std::unexpected(malformed("section size mismatch", r.offset()));
    }
    return {};
  }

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

  static std::vector<Origin>& core_space_in(Component& c, CoreSort s) {
    switch (s) {
      case CoreSort::Func: return c.core_funcs;
      case CoreSort::Table: return c.core_tables;
      case CoreSort::Memory: return c.core_memories;
      case CoreSort::Global: return c.core_globals;
      case CoreSort::Tag: return c.core_tags;
      case CoreSort::Type: return c.core_type_space;
      case CoreSort::Module: return c.core_module_space;
      case CoreSort::Instance: return c.core_instance_space;
    }
    return c.core_funcs;
  }

  static std::vector<Origin>& space_in(Component& c, const SortIdx& s) {
    if (s.is_core) return core_space_in(c, s.core);
    switch (s.sort) {
      case ComponentSort::CoreModule: return c.core_module_space;
      case ComponentSort::Func: return c.funcs;
      case ComponentSort::Value: return c.values;
      case ComponentSort::Type: return c.type_space;
      case ComponentSort::Component: return c.component_space;
      case ComponentSort::Instance: return c.instance_space;
    }
    return c.funcs;
  }

  std::vector<Origin>& core_space(CoreSort s) { return core_space_in(c_, s); }
  std::vector<Origin>& space(const SortIdx& s) { return space_in(c_, s); }

  static std::string_view core_sort_name(CoreSort s) {
    switch (s) {
      case CoreSort::Func: return "core function";
      case CoreSort::Table: return "core table";
      case CoreSort::Memory: return "core memory";
      case CoreSort::Global: return "core global";
      case CoreSort::Tag: return "core tag";
      case CoreSort::Type: return "core type";
      case CoreSort::Module: return "core module";
      case CoreSort::Instance: return "core instance";
    }
    return "?";
  }

  std::string sort_name(const SortIdx& s) const {
    return s.is_core ? std::string(core_sort_name(s.core)) : std::string(component_sort_name(s.sort));
  }

  std::expected<CoreSort, FrontError> core_sort(Reader& r) {
    const std::size_t at = r.offset();
    WASM_TRY(b, r.u8());
    switch (*b) {
      case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x10: case 0x11: case 0x12:
        return static_cast<CoreSort>(*b);
      default: return std::unexpected(r.error_at("malformed core sort", at));
    }
  }

  // sort ::= 0x00 core:sort | 0x01..0x05
  std::expected<SortIdx, FrontError> sort(Reader& r) {
    const std::size_t at = r.offset();
    WASM_TRY(b, r.u8());
    SortIdx s;
    if (*b == 0x00) {
      WASM_TRY(cs, core_sort(r));
      s.is_core = true;
      s.core = *cs;
      s.sort = ComponentSort::CoreModule;
      return s;
    }
    if (*b >= 0x01 && *b <= 0x05) {
      s.sort = static_cast<ComponentSort>(*b);
      return s;
    }
    return std::unexpected(r.error_at("malformed sort", at));
  }

  std::expected<SortIdx, FrontError> sort_idx(Reader& r) {
    WASM_TRY(s, sort(r));
    WASM_TRY(idx, r.u32());
    s->index = *idx;
    return *s;
  }

  std::expected<void, FrontError> check(std::string_view item, std::size_t index, const SortIdx& s, std::size_t at) {
    if (s.index >= space(s).size()) {
      return std::unexpected(item_error(item, index, fmt::format("unknown {} {}", sort_name(s), s.index), at));
    }
    return {};
  }

  std::expected<void, FrontError> check_core(std::string_view item, std::size_t index, CoreSort s, std::uint32_t i,
                                             std::size_t at) {
    if (i >= core_space(s).size()) {
      return std::unexpected(item_error(item, index, fmt::format("unknown {} {}", core_sort_name(s), i), at));
    }
    return {};
  }

  std::expected<std::string_view, FrontError> extern_name(Reader& r) {
    const std::size_t at = r.offset();
    WASM_TRY(tag, r.u8());
    if (*tag != 0x00 && *tag != 0x01) return std::unexpected(r.error_at("malformed name kind", at));
    return r.name();
  }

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

  std::expected<CValType, FrontError> valtype(Reader& r) {
    auto b = r.peek();
    if (!b) return std::unexpected(r.end_error());
    CValType t;
    if (is_prim(*b)) {
      (void)r.u8();
      t.prim = static_cast<PrimValType>(*b);
      return t;
    }
    const std::size_t at = r.offset();
    WASM_TRY(v, r.s33());
    if (*v < 0) return std::unexpected(r.error_at("malformed value type", at));
    t.primitive = false;
    t.index = static_cast<std::uint32_t>(*v);
    return t;
  }

  std::expected<ExternDesc, FrontError> extern_desc(Reader& r) {
    const std::size_t at = r.offset();
    WASM_TRY(b, r.u8());
    ExternDesc d;
    switch (*b) {
      case 0x00: {
        WASM_TRY(b2, r.u8());
        if (*b2 != 0x11) return std::unexpected(r.error_at("malformed extern descriptor", at));
        WASM_TRY(i, r.u32());
        d.sort = ComponentSort::CoreModule;
        d.index = *i;
        return d;
      }
      case 0x01:
      case 0x04:
      case 0x05: {
        WASM_TRY(i, r.u32());
        d.sort = static_cast<ComponentSort>(*b);
        d.index = *i;
        return d;
      }
      case 0x02: {
        d.sort = ComponentSort::Value;
        WASM_TRY(vb, r.u8());
        if (*vb == 0x00) {
          WASM_TRY(i, r.u32());
          d.index = *i;
        } else if (*vb == 0x01) {
          WASM_TRY(t, valtype(r));
          d.value = *t;
        } else {
          return std::unexpected(r.error_at("malformed value bound", at));
        }
        return d;
      }
      case 0x03: {
        d.sort = ComponentSort::Type;
        WASM_TRY(tb, r.u8());
        if (*tb == 0x00) {
          WASM_TRY(i, r.u32());
          d.index = *i;
        } else if (*tb == 0x01) {
          d.sub_resource = true;
        } else {
          return std::unexpected(r.error_at("malformed type bound", at));
        }
        return d;
      }
      default: return std::unexpected(r.error_at("malformed extern descriptor", at));
    }
  }

  std::expected<std::vector<LabeledType>, FrontError> labeled_vec(Reader& r) {
    WASM_TRY(n, r.count(1));
    std::vector<LabeledType> out;
    std::unordered_set<std::string_view> seen;
    for (std::uint32_t i = 0; i < *n; ++i) {
      const std::size_t at = r.offset();
      WASM_TRY(l, r.name());
      WASM_TRY(t, valtype(r));
      if (!seen.insert(*l).second) return std::unexpected(invalid(fmt::format("duplicate label \"{}\"", *l), at));
      out.push_back(LabeledType{std::string(*l), *t});
    }
    return out;
  }

  std::expected<std::vector<std::string>, FrontError> label_vec(Reader& r) {
    WASM_TRY(n, r.count(1));
    std::vector<std::string> out;
    std::unordered_set<std::string_view> seen;
    for (std::uint32_t i = 0; i < *n; ++i) {
      const std::size_t at = r.offset();
      WASM_TRY(l, r.name());
      if (!seen.insert(*l).second) return std::unexpected(invalid(fmt::format("duplicate label \"{}\"", *l), at));
      out.emplace_back(*l);
    }
    return out;
  }

  std::expected<std::shared_ptr<const TypeDef>, FrontError> type_def(Reader& r, std::size_t nesting) {
    if (nesting > kMaxNesting) return std::unexpected(invalid("types nested too deeply", r.offset()));
    const std::size_t at = r.offset();
    WASM_TRY(b, r.u8());
    auto t = std::make_shared<TypeDef>();
    if (is_prim(*b)) {
      t->kind = TypeKind::Prim;
      t->prim = static_cast<PrimValType>(*b);
      return t;
    }
    switch (*b) {
      case 0x72: {
        t->kind = TypeKind::Record;
        WASM_TRY(f, labeled_vec(r));
        t->fields = std::move(*f);
        if (t->fields.empty()) return std::unexpected(invalid("record type must have at least one field", at));
        break;
      }
      case 0x71: {
        t->kind = TypeKind::Variant;
        WASM_TRY(n, r.count(1));
        std::unordered_set<std::string_view> seen;
        for (std::uint32_t i = 0; i < *n; ++i) {
          const std::size_t cat = r.offset();
          WASM_TRY(l, r.name());
          if (!seen.insert(*l).second) return std::unexpected(invalid(fmt::format("duplicate label \"{}\"", *l), cat));
          WASM_TRY(ct, optional<CValType>(r, &ComponentDecoder::valtype));
          WASM_TRY(refines, r.u8());
          if (*refines != 0x00) return std::unexpected(r.error_at("malformed variant case", cat));
          t->cases.push_back(VariantCase{std::string(*l), *ct});
        }
        if (t->cases.empty()) return std::unexpected(invalid("variant type must have at least one variant", at));
        break;
      }
      case 0x70:
      case 0x6b: {
        t->kind = *b == 0x70 ? TypeKind::List : TypeKind::Option;
        WASM_TRY(e, valtype(r));
        t->elem = *e;
        break;
      }
      case 0x67: {
        t->kind = TypeKind::FixedList;
        WASM_TRY(e, valtype(r));
        WASM_TRY(len, r.u32());
        t->elem = *e;
        t->length = *len;
        break;
      }
      case 0x6f: {
        t->kind = TypeKind::Tuple;
        WASM_TRY(n, r.count(1));
        for (std::uint32_t i = 0; i < *n; ++i) {
          WASM_TRY(e, valtype(r));
          t->elems.push_back(*e);
        }
        if (t->elems.empty()) return std::unexpected(invalid("tuple type must have at least one type", at));
        break;
      }
      case 0x6e:
      case 0x6d: {
        t->kind = *b == 0x6e ? TypeKind::Flags : TypeKind::Enum;
        WASM_TRY(names, label_vec(r));
        t->names = std::move(*names);
        if (t->kind == TypeKind::Flags && t->names.empty())
          return std::unexpected(invalid("flags must have at least one entry", at));
        if (t->kind == TypeKind::Flags && t->names.size() > 32)
          return std::unexpected(invalid("cannot have more than 32 flags", at));
        if (t->kind == TypeKind::Enum && t->names.empty())
          return std::unexpected(invalid("enum type must have at least one variant", at));
        break;
      }
      case 0x6a: {
        t->kind = TypeKind::Result;
        WASM_TRY(ok, optional<CValType>(r, &ComponentDecoder::valtype));
        WASM_TRY(err, optional<CValType>(r, &ComponentDecoder::valtype));
        t->elem = *ok;
        t->error = *err;
        break;
      }
      case 0x69:
      case 0x68: {
        t->kind = *b == 0x69 ? TypeKind::Own : TypeKind::Borrow;
        WASM_TRY(i, r.u32());
        t->resource = *i;
        break;
      }
      case 0x66:
      case 0x65: {
        t->kind = *b == 0x66 ? TypeKind::Stream : TypeKind::Future;
        WASM_TRY(e, optional<CValType>(r, &ComponentDecoder::valtype));
        t->elem = *e;
        break;
      }
      case 0x40:
      case 0x43: {
        t->kind = TypeKind::Func;
        t->func.async = *b == 0x43;
        WASM_TRY(ps, labeled_vec(r));
        t->func.params = std::move(*ps);
        const std::size_t rat = r.offset();
        WASM_TRY(rk, r.u8());
        if (*rk == 0x00) {
          WASM_TRY(rt, valtype(r));
          t->func.result = *rt;
        } else if (*rk == 0x01) {
          WASM_TRY(none, r.u8());
          if (*none != 0x00) return std::unexpected(r.error_at("malformed result list", rat));
        } else {
          return std::unexpected(r.error_at("malformed result list", rat));
        }
        break;
      }
      case 0x41:
      case 0x42: {
        t->kind = *b == 0x41 ? TypeKind::Component : TypeKind::Instance;
        WASM_TRY(n, r.count(1));
        for (std::uint32_t i = 0; i < *n; ++i) {
          WASM_TRY(d, decl(r, t->kind == TypeKind::Component, nesting + 1));
          t->decls.push_back(std::move(*d));
        }
        break;
      }
      case 0x3f: {
        t->kind = TypeKind::Resource;
        WASM_TRY(rep, r.u8());
        if (*rep != 0x7f) return std::unexpected(r.error_at("malformed resource representation", at));
        WASM_TRY(dtor, optional<std::uint32_t>(r, &ComponentDecoder::u32));
        t->destructor = *dtor;
        break;
      }
      default: return std::unexpected(r.error_at(fmt::format("malformed type {:#04x}", *b), at));
    }
    return std::shared_ptr<const TypeDef>(std::move(t));
  }

  std::expected<Decl, FrontError> decl(Reader& r, bool component_type, std::size_t nesting) {
    const std::size_t at = r.offset();
    WASM_TRY(b, r.u8());
    Decl d;
    switch (*b) {
      case 0x00: {
        d.kind = Decl::Kind::CoreType;
        CoreTypeDef ct;
        WASM_TRY_VOID(core_type(r, ct));
        return d;
      }
      case 0x01: {
        d.kind = Decl::Kind::Type;
        WASM_TRY(t, type_def(r, nesting));
        d.type = *t;
        return d;
      }
      case 0x02: {
        d.kind = Decl::Kind::Alias;
        WASM_TRY(s, sort(r));
        d.alias_sort = s->sort;
        d.alias_core = s->is_core;
        // Inside a type only types (and, by export, instances) can be named: a declaration has
        // no functions, components or core items of its own to alias.
        const bool type_like = s->is_core ? s->core == CoreSort::Type : (s->sort == ComponentSort::Type || s->sort == ComponentSort::Instance);
        if (!type_like) return std::unexpected(invalid("aliases inside component and instance types may only refer to types or instances", at));
        const std::size_t tat = r.offset();
        WASM_TRY(target, r.u8());
        if (*target == 0x02) {
          WASM_TRY(ct, r.u32());
          WASM_TRY(idx, r.u32());
          d.alias_count = *ct;
          d.alias_index = *idx;
        } else if (*target == 0x00 || *target == 0x01) {
          WASM_TRY(inst, r.u32());
          WASM_TRY(name, r.name());
          d.alias_outer = false;
          d.alias_core = *target == 0x01;
          d.alias_index = *inst;
          d.alias_name = std::string(*name);
        } else {
          return std::unexpected(r.error_at("malformed alias target", tat));
        }
        return d;
      }
      case 0x03:
      case 0x04: {
        if (*b == 0x03 && !component_type) return std::unexpected(r.error_at("malformed declaration: import in an instance type", at));
        d.kind = *b == 0x03 ? Decl::Kind::Import : Decl::Kind::Export;
        WASM_TRY(n, extern_name(r));
        WASM_TRY(desc, extern_desc(r));
        d.name = std::string(*n);
        d.desc = *desc;
        return d;
      }
      default: return std::unexpected(r.error_at("malformed declaration", at));
    }
  }

  // core:type ::= functype | moduletype (kept as bytes)
  std::expected<void, FrontError> core_type(Reader& r, CoreTypeDef& ct) {
    const std::size_t at = r.offset();
    WASM_TRY(form, r.u8());
    Features features;
    // A sub type: `sub final` (0x4f) as in a module, and `sub` behind 0x00 (its own 0x50 would
    // read as a module type here). Its supertypes are kept no further: only function types are
    // used by components, and they are read below.
    if (*form == 0x4f || *form == 0x00) {
      if (*form == 0x00) {
        WASM_TRY(sub, r.u8());
        if (*sub != 0x50) return std::unexpected(r.error_at("malformed core type", at));
      }
      WASM_TRY(supers, r.count(1));
      for (std::uint32_t i = 0; i < *supers; ++i) WASM_TRY_VOID(r.u32());
      const std::size_t cat = r.offset();
      WASM_TRY(comp, r.u8());
      if (*comp != 0x60) return std::unexpected(unsupported("core struct and array types in components", cat));
      form = 0x60;
    }
    if (*form == 0x60) {
      WASM_TRY(np, r.count(1));
      for (std::uint32_t i = 0; i < *np; ++i) {
        WASM_TRY(t, read_val_type(r, features));
        ct.func.params.push_back(*t);
      }
      WASM_TRY(nr, r.count(1));
      for (std::uint32_t i = 0; i < *nr; ++i) {
        WASM_TRY(t, read_val_type(r, features));
        ct.func.results.push_back(*t);
      }
      return {};
    }
    if (*form != 0x50) return std::unexpected(r.error_at("malformed core type", at));
    ct.is_module = true;
    const std::size_t start = r.offset();
    WASM_TRY(n, r.count(1));
    // The module type is checked as a module would be: type indices in bounds, import and
    // export names unique, memory limits.
    std::uint32_t types = 0;
    std::set<std::pair<std::string, std::string>> imports;
    std::set<std::string, std::less<>> exports;
    for (std::uint32_t i = 0; i < *n; ++i) {
      const std::size_t dat = r.offset();
      WASM_TRY(kind, r.u8());
      switch (*kind) {
        case 0x00: {  // import
          WASM_TRY(module, r.name());
          WASM_TRY(name, r.name());
          if (!imports.emplace(std::string(*module), std::string(*name)).second)
            return std::unexpected(invalid(fmt::format("duplicate import name `{}:{}` in a module type", *module, *name), dat));
          WASM_TRY_VOID(core_import_desc(r, types));
          break;
        }
        case 0x01: {  // type (function types only inside module types)
          CoreTypeDef inner;
          const std::size_t iat = r.offset();
          if (r.peek() == 0x50) return std::unexpected(invalid("nested module types are not allowed", iat));
          WASM_TRY_VOID(core_type(r, inner));
          ++types;
          break;
        }
        case 0x02: {  // outer alias
          WASM_TRY(sort, core_sort(r));
          WASM_TRY(target, r.u8());
          if (*target != 0x01) return std::unexpected(r.error_at("malformed core alias", dat));
          WASM_TRY_VOID(r.u32());
          WASM_TRY_VOID(r.u32());
          if (*sort != CoreSort::Type) return std::unexpected(invalid("module types may only alias outer types", dat));
          ++types;
          break;
        }
        case 0x03: {  // export
          WASM_TRY(name, r.name());
          if (!exports.emplace(*name).second)
            return std::unexpected(invalid(fmt::format("export name `{}` already defined in a module type", *name), dat));
          WASM_TRY_VOID(core_import_desc(r, types));
          break;
        }
        default: return std::unexpected(r.error_at("malformed module type declaration", dat));
      }
    }
    ct.module_type = Range{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(r.offset() - start)};
    return {};
  }

  std::expected<void, FrontError> core_import_desc(Reader& r, std::uint32_t types) {
    const std::size_t at = r.offset();
    WASM_TRY(kind, r.u8());
    Features features;
    switch (*kind) {
      case 0x00: {
        WASM_TRY(t, r.u32());
        if (*t >= types) return std::unexpected(invalid(fmt::format("type index {} out of bounds in a module type", *t), at));
        return {};
      }
      case 0x01: {
        WASM_TRY_VOID(read_val_type(r, features));
        return core_limits(r, false);
      }
      case 0x02: return core_limits(r, true);
      case 0x03: {
        WASM_TRY_VOID(read_val_type(r, features));
        WASM_TRY_VOID(r.u8());
        return {};
      }
      case 0x04: {
        WASM_TRY_VOID(r.u8());
        WASM_TRY_VOID(r.u32());
        return {};
      }
      default: return std::unexpected(r.error_at("malformed import kind", at));
    }
  }

  std::expected<void, FrontError> core_limits(Reader& r, bool memory) {
    const std::size_t at = r.offset();
    WASM_TRY(flags, r.u8());
    if (*flags > 0x07) return std::unexpected(r.error_at("malformed limits flags", at));
    WASM_TRY(min, r.u64());
    std::optional<std::uint64_t> max;
    if (*flags & 0x01) {
      WASM_TRY(m, r.u64());
      max = *m;
    }
    const std::uint64_t pages = (*flags & 0x04) ? (1ull << 48) : 65536;
    if (memory && (*min > pages || (max && *max > pages)))
      return std::unexpected(invalid(fmt::format("memory size must be at most {} pages", pages), at));
    if (max && *max < *min) return std::unexpected(invalid("size minimum must not be greater than maximum", at));
    return {};
  }

  // ---- items ----

  std::expected<void, FrontError> core_type_item(Reader& r, std::uint32_t) {
    CoreTypeDef ct;
    WASM_TRY_VOID(core_type(r, ct));
    add(c_.core_type_space, Origin::Kind::CoreType, c_.core_types.size());
    c_.core_types.push_back(std::move(ct));
    return {};
  }

  std::expected<void, FrontError> type_item(Reader& r, std::uint32_t) {
    const std::size_t at = r.offset();
    WASM_TRY(t, type_def(r, depth_));
    const std::size_t index = c_.type_space.size();
    const TypeDef& def = **t;
    const auto check_val = [&](const CValType& v) -> std::expected<void, FrontError> {
      if (!v.primitive && v.index >= index) {
        return std::unexpected(item_error("type", index, fmt::format("unknown type {}", v.index), at));
      }
      return {};
    };
    for (const auto& f : def.fields) WASM_TRY_VOID(check_val(f.type));
    for (const auto& c : def.cases) {
      if (c.type) WASM_TRY_VOID(check_val(*c.type));
    }
    for (const auto& e : def.elems) WASM_TRY_VOID(check_val(e));
    if (def.elem) WASM_TRY_VOID(check_val(*def.elem));
    if (def.error) WASM_TRY_VOID(check_val(*def.error));
    for (const auto& p : def.func.params) WASM_TRY_VOID(check_val(p.type));
    if (def.func.result) WASM_TRY_VOID(check_val(*def.func.result));
    if ((def.kind == TypeKind::Own || def.kind == TypeKind::Borrow) && def.resource >= index) {
      return std::unexpected(item_error("type", index, fmt::format("unknown resource type {}", def.resource), at));
    }
    if (def.kind == TypeKind::Resource && def.destructor && *def.destructor >= c_.core_funcs.size()) {
      return std::unexpected(item_error("type", index, fmt::format("unknown core function {}", *def.destructor), at));
    }
    // How deep the value type nests, through the types it refers to in this component.
    std::uint32_t depth = 0;
    const auto deeper = [&](const CValType& v) {
      if (!v.primitive) depth = std::max(depth, v.index < type_depth_.size() ? type_depth_[v.index] : 1u);
    };
    for (const auto& f : def.fields) deeper(f.type);
    for (const auto& c : def.cases)
      if (c.type) deeper(*c.type);
    for (const auto& e : def.elems) deeper(e);
    if (def.elem) deeper(*def.elem);
    if (def.error) deeper(*def.error);
    for (const auto& p : def.func.params) deeper(p.type);
    if (def.func.result) deeper(*def.func.result);
    if (depth + 1 > kMaxTypeDepth)
      return std::unexpected(item_error("type", index, fmt::format("type nesting is deeper than {} levels", kMaxTypeDepth), at));
    type_depth_.resize(index + 1, 1);
    type_depth_[index] = depth + 1;
    auto resolved = resolve(def, scope_);
    if (!resolved) return std::unexpected(item_error("type", index, resolved.error(), at));
    if (*resolved && (*resolved)->kind == TypeKind::Resource) local_resources_.insert(resolved->get());
    if (*resolved && is_named_kind((*resolved)->kind)) own_named_.insert(resolved->get());
    put(scope_.types, index, *resolved);
    add(c_.type_space, Origin::Kind::Type, c_.types.size());
    c_.types.push_back(*t);
    return {};
  }

  std::expected<void, FrontError> core_instance(Reader& r, std::uint32_t) {
    const std::size_t at = r.offset();
    const std::size_t index = c_.core_instance_space.size();
    WASM_TRY(kind, r.u8());
    CoreInstance ci;
    if (*kind == 0x00) {
      WASM_TRY(m, r.u32());
      WASM_TRY_VOID(check_core("core instance", index, CoreSort::Module, *m, at));
      ci.module = *m;
      WASM_TRY(n, r.count(1));
      std::unordered_set<std::string_view> seen;
      for (std::uint32_t i = 0; i < *n; ++i) {
        WASM_TRY(name, r.name());
        const std::size_t sat = r.offset();
        WASM_TRY(s, r.u8());
        if (*s != 0x12) return std::unexpected(r.error_at("malformed instantiation argument", sat));
        WASM_TRY(inst, r.u32());
        WASM_TRY_VOID(check_core("core instance", index, CoreSort::Instance, *inst, at));
        if (!seen.insert(*name).second) {
          return std::unexpected(item_error("core instance", index, fmt::format("duplicate argument \"{}\"", *name), at));
        }
        ci.args.emplace_back(std::string(*name), *inst);
      }
      WASM_TRY_VOID(check_core_args(ci, index, at));
      put(scope_.core_instances, index, module_exports(ci.module));
    } else if (*kind == 0x01) {
      ci.instantiate = false;
      WASM_TRY(n, r.count(1));
      for (std::uint32_t i = 0; i < *n; ++i) {
        WASM_TRY(name, r.name());
        WASM_TRY(s, core_sort(r));
        WASM_TRY(idx, r.u32());
        WASM_TRY_VOID(check_core("core instance", index, *s, *idx, at));
        ci.exports.emplace_back(std::string(*name), CoreSortIdx{*s, *idx});
      }
      auto bag = std::make_shared<CoreExports>();
      for (const auto& [name, item] : ci.exports) {
        if (static_cast<std::uint8_t>(item.sort) > 0x04) continue;
        CoreItem ce{static_cast<ExternKind>(item.sort), std::nullopt};
        if (item.sort == CoreSort::Func) ce.sig = get(scope_.core_funcs, item.index);
        if (!bag->emplace(name, std::move(ce)).second)
          return std::unexpected(item_error("core instance", index, fmt::format("duplicate export name `{}`", name), at));
      }
      put(scope_.core_instances, index, std::shared_ptr<const CoreExports>(std::move(bag)));
    } else {
      return std::unexpected(r.error_at("malformed core instance", at));
    }
    add(c_.core_instance_space, Origin::Kind::CoreInstance, c_.core_instances.size());
    c_.core_instances.push_back(std::move(ci));
    return {};
  }

  std::expected<void, FrontError> instance(Reader& r, std::uint32_t) {
    const std::size_t at = r.offset();
    const std::size_t index = c_.instance_space.size();
    WASM_TRY(kind, r.u8());
    Instance in;
    if (*kind == 0x00) {
      WASM_TRY(comp, r.u32());
      if (*comp >= c_.component_space.size()) {
        return std::unexpected(item_error("instance", index, fmt::format("unknown component {}", *comp), at));
      }
      in.component = *comp;
      WASM_TRY(n, r.count(1));
      for (std::uint32_t i = 0; i < *n; ++i) {
        WASM_TRY(name, r.name());
        WASM_TRY(si, sort_idx(r));
        WASM_TRY_VOID(check("instance", index, *si, at));
        in.args.emplace_back(std::string(*name), *si);
      }
      WASM_TRY(it, instantiated(in, index, at));
      put(scope_.instances, index, *it);
    } else if (*kind == 0x01) {
      in.instantiate = false;
      WASM_TRY(n, r.count(1));
      auto t = std::make_shared<Ty>();
      t->kind = TypeKind::Instance;
      Namespace ns;
      for (std::uint32_t i = 0; i < *n; ++i) {
        WASM_TRY(name, extern_name(r));
        WASM_TRY(si, sort_idx(r));
        WASM_TRY_VOID(check("instance", index, *si, at));
        in.exports.emplace_back(std::string(*name), *si);
        const Entity e = entity_of(*si);
        if (auto ok = name_in(ns, std::string(*name), e, "export", false); !ok)
          return std::unexpected(item_error("instance", index, ok.error(), at));
        t->exports.emplace_back(std::string(*name), e);
      }
      put(scope_.instances, index, TyP(std::move(t)));
    } else {
      return std::unexpected(r.error_at("malformed instance", at));
    }
    add(c_.instance_space, Origin::Kind::Instance, c_.instances.size());
    c_.instances.push_back(std::move(in));
    return {};
  }

  std::expected<void, FrontError> alias(Reader& r, std::uint32_t) {
    const std::size_t at = r.offset();
    const std::size_t index = c_.aliases.size();
    Alias a;
    WASM_TRY(s, sort(r));
    a.sort = *s;
    WASM_TRY(target, r.u8());
    switch (*target) {
      case 0x00: {
        a.target = Alias::Target::Export;
        WASM_TRY(i, r.u32());
        WASM_TRY(name, r.name());
        if (*i >= c_.instance_space.size()) {
          return std::unexpected(item_error("alias", index, fmt::format("unknown instance {}", *i), at));
        }
        // Of core items, a component instance exports only modules.
        if (s->is_core && s->core != CoreSort::Module)
          return std::unexpected(item_error("alias", index, "a core item can't be exported by a component instance", at));
        a.instance = *i;
        a.name = std::string(*name);
        break;
      }
      case 0x01: {
        a.target = Alias::Target::CoreExport;
        WASM_TRY(i, r.u32());
        WASM_TRY(name, r.name());
        if (*i >= c_.core_instance_space.size()) {
          return std::unexpected(item_error("alias", index, fmt::format("unknown core instance {}", *i), at));
        }
        if (!s->is_core) return std::unexpected(item_error("alias", index, "a core instance exports only core items", at));
        a.instance = *i;
        a.name = std::string(*name);
        break;
      }
      case 0x02: {
        a.target = Alias::Target::Outer;
        WASM_TRY(ct, r.u32());
        WASM_TRY(idx, r.u32());
        a.outer_count = *ct;
        a.outer_index = *idx;
        const bool allowed = (!s->is_core && (s->sort == ComponentSort::Type || s->sort == ComponentSort::Component)) ||
                             (s->is_core && (s->core == CoreSort::Module || s->core == CoreSort::Type));
        if (!allowed) return std::unexpected(item_error("alias", index, "outer aliases may only name types, modules and components", at));
        if (*ct > parents_.size()) {
          return std::unexpected(item_error("alias", index, fmt::format("outer count {} beyond the enclosing components", *ct), at));
        }
        if (*ct > 0) {
          Component* outer = parents_[parents_.size() - *ct];
          SortIdx probe = *s;
          probe.index = *idx;
          if (probe.index >= space_in(*outer, probe).size()) {
            return std::unexpected(item_error("alias", index, fmt::format("unknown outer {} {}", sort_name(probe), *idx), at));
          }
        } else {
          SortIdx probe = *s;
          probe.index = *idx;
          WASM_TRY_VOID(check("alias", index, probe, at));
        }
        break;
      }
      default: return std::unexpected(r.error_at("malformed alias target", at));
    }
    WASM_TRY_VOID(alias_item(a, index, at));
    add(space(a.sort), Origin::Kind::Alias, c_.aliases.size());
    c_.aliases.push_back(std::move(a));
    return {};
  }

  std::expected<void, FrontError> canon(Reader& r, std::uint32_t) {
    const std::size_t at = r.offset();
    const std::size_t index = c_.canons.size();
    Canon c;
    WASM_TRY(kind, r.u8());
    const auto expect_func_sort = [&](std::uint8_t want) -> std::expected<void, FrontError> {
      WASM_TRY(b, r.u8());
      if (*b != want) return std::unexpected(r.error_at("malformed canonical function", at));
      return {};
    };
    switch (*kind) {
      case 0x00: {
        c.kind = Canon::Kind::Lift;
        WASM_TRY_VOID(expect_func_sort(0x00));
        WASM_TRY(f, r.u32());
        WASM_TRY_VOID(check_core("canon", index, CoreSort::Func, *f, at));
        c.func = *f;
        WASM_TRY_VOID(options(r, c.options, index, at));
        WASM_TRY(t, r.u32());
        if (*t >= c_.type_space.size()) return std::unexpected(item_error("canon", index, fmt::format("unknown type {}", *t), at));
        WASM_TRY_VOID(expect_type_kind("canon", index, *t, TypeKind::Func, "a function type", at));
        c.type = *t;
        const TyP ft = get(scope_.types, *t);
        if (ft && ft->kind != TypeKind::Func) return std::unexpected(item_error("canon", index, fmt::format("type {} is not a function type", *t), at));
        if (ft) WASM_TRY_VOID(check_lift(c, *ft, index, at));
        put(scope_.funcs, c_.funcs.size(), ft);
        add(c_.funcs, Origin::Kind::Canon, c_.canons.size());
        break;
      }
      case 0x01: {
        c.kind = Canon::Kind::Lower;
        WASM_TRY_VOID(expect_func_sort(0x00));
        WASM_TRY(f, r.u32());
        if (*f >= c_.funcs.size()) return std::unexpected(item_error("canon", index, fmt::format("unknown function {}", *f), at));
        c.func = *f;
        WASM_TRY_VOID(options(r, c.options, index, at));
        if (c.options.post_return) return std::unexpected(item_error("canon", index, "canonical option `post-return` cannot be specified for lowerings", at));
        std::optional<FuncType> sig;
        if (const TyP ft = get(scope_.funcs, *f)) {
          WASM_TRY(lowered, check_lower(c, *ft, index, at));
          sig = std::move(*lowered);
        }
        put(scope_.core_funcs, c_.core_funcs.size(), std::move(sig));
        add(c_.core_funcs, Origin::Kind::Canon, c_.canons.size());
        break;
      }
      case 0x02:
      case 0x03:
      case 0x04:
      case 0x07: {
        c.kind = *kind == 0x02 ? Canon::Kind::ResourceNew : *kind == 0x04 ? Canon::Kind::ResourceRep : Canon::Kind::ResourceDrop;
        c.async = *kind == 0x07;
        WASM_TRY(t, r.u32());
        if (*t >= c_.type_space.size()) return std::unexpected(item_error("canon", index, fmt::format("unknown type {}", *t), at));
        WASM_TRY_VOID(expect_type_kind("canon", index, *t, TypeKind::Resource, "a resource type", at));
        c.type = *t;
        const TyP rt = get(scope_.types, *t);
        if (rt && rt->kind != TypeKind::Resource) return std::unexpected(item_error("canon", index, fmt::format("type {} is not a resource type", *t), at));
        // A component makes and reads the representation only of resources it defines itself.
        if (rt && c.kind != Canon::Kind::ResourceDrop && !local_resources_.contains(rt.get()))
          return std::unexpected(item_error("canon", index, fmt::format("type {} is not a local resource", *t), at));
        FuncType sig;
        sig.params = {ValType::i32()};
        if (c.kind != Canon::Kind::ResourceDrop) sig.results = {ValType::i32()};
        put(scope_.core_funcs, c_.core_funcs.size(), std::optional<FuncType>(std::move(sig)));
        add(c_.core_funcs, Origin::Kind::Canon, c_.canons.size());
        break;
      }
      default:
        return std::unexpected(unsupported(fmt::format("canon {}: built-in {:#04x} (asynchronous component model) is not supported", index, *kind), at));
    }
    c_.canons.push_back(std::move(c));
    return {};
  }

  // The options a lift or lower needs for a function of this shape, and the signatures of the
  // core functions they name.
  std::expected<void, FrontError> check_options(const CanonOptions& o, bool needs_memory, bool needs_realloc, std::size_t index,
                                                std::size_t at) const {
    const auto fail = [&](std::string what) { return std::unexpected(item_error("canon", index, what, at)); };
    if (needs_memory && !o.memory) return fail("canonical option `memory` is required");
    if (needs_realloc && !o.realloc) return fail("canonical option `realloc` is required");
    if (o.realloc && !o.memory) return fail("canonical option `realloc` requires `memory` to also be specified");
    if (o.realloc) {
      const auto sig = get(scope_.core_funcs, *o.realloc);
      const FuncType want{{ValType::i32(), ValType::i32(), ValType::i32(), ValType::i32()}, {ValType::i32()}};
      if (sig && *sig != want)
        return fail(fmt::format("canonical option `realloc` uses a core function with an incorrect signature: {}, expected {}",
                                to_string(*sig), to_string(want)));
    }
    return {};
  }

  std::expected<void, FrontError> check_lift(const Canon& c, const Ty& ft, std::size_t index, std::size_t at) const {
    const FuncShape s = func_shape(ft);
    const bool params_in_memory = s.params_memory || s.params_spill;
    WASM_TRY_VOID(check_options(c.options, params_in_memory || s.results_memory || s.results_spill, params_in_memory, index, at));
    if (c.options.post_return) {
      const auto sig = get(scope_.core_funcs, *c.options.post_return);
      const FuncType want{s.results, {}};
      if (sig && *sig != want)
        return std::unexpected(item_error("canon", index, fmt::format("canonical option `post-return` uses a core function with an incorrect signature: {}, expected {}",
                                                                      to_string(*sig), to_string(want)), at));
    }
    const auto core = get(scope_.core_funcs, c.func);
    if (!core || c.options.async) return {};
    if (core->params != s.params)
      return std::unexpected(item_error("canon", index, fmt::format("lowered parameter types `{}` do not match parameter types `{}` of core function {}",
                                                                    flat_text(s.params), flat_text(core->params), c.func), at));
    if (core->results != s.results)
      return std::unexpected(item_error("canon", index, fmt::format("lowered result types `{}` do not match result types `{}` of core function {}",
                                                                    flat_text(s.results), flat_text(core->results), c.func), at));
    return {};
  }

  // The core signature of the lowered function.
  std::expected<FuncType, FrontError> check_lower(const Canon& c, const Ty& ft, std::size_t index, std::size_t at) const {
    const FuncShape s = func_shape(ft);
    WASM_TRY_VOID(check_options(c.options, s.params_memory || s.params_spill || s.results_memory || s.results_spill, s.results_memory, index, at));
    FuncType sig{s.params, s.results};
    if (s.results_spill) {
      sig.params.push_back(ValType::i32());
      sig.results.clear();
    }
    return sig;
  }

  std::expected<void, FrontError> options(Reader& r, CanonOptions& o, std::size_t index, std::size_t at) {
    WASM_TRY(n, r.count(1));
    bool encoding = false;
    for (std::uint32_t i = 0; i < *n; ++i) {
      const std::size_t oat = r.offset();
      WASM_TRY(b, r.u8());
      const auto dup = [&](std::string_view what) {
        return std::unexpected(item_error("canon", index, fmt::format("{} given more than once", what), at));
      };
      switch (*b) {
        case 0x00:
        case 0x01:
        case 0x02:
          if (encoding) return dup("string encoding");
          encoding = true;
          o.encoding = static_cast<StringEncoding>(*b);
          break;
        case 0x03: {
          if (o.memory) return dup("memory");
          WASM_TRY(m, r.u32());
          WASM_TRY_VOID(check_core("canon", index, CoreSort::Memory, *m, at));
          o.memory = *m;
          break;
        }
        case 0x04:
        case 0x05:
        case 0x07: {
          std::optional<std::uint32_t>& slot = *b == 0x04 ? o.realloc : *b == 0x05 ? o.post_return : o.callback;
          if (slot) return dup(*b == 0x04 ? "realloc" : *b == 0x05 ? "post-return" : "callback");
          WASM_TRY(f, r.u32());
          WASM_TRY_VOID(check_core("canon", index, CoreSort::Func, *f, at));
          slot = *f;
          break;
        }
        case 0x06:
          if (o.async) return dup("async");
          o.async = true;
          break;
        default: return std::unexpected(r.error_at("malformed canonical option", oat));
      }
    }
    return {};
  }

  std::expected<void, FrontError> start(Reader& r) {
    const std::size_t at = r.offset();
    const std::size_t index = c_.starts.size();
    Start s;
    WASM_TRY(f, r.u32());
    if (*f >= c_.funcs.size()) return std::unexpected(item_error("start", index, fmt::format("unknown function {}", *f), at));
    s.func = *f;
    WASM_TRY(n, r.count(1));
    for (std::uint32_t i = 0; i < *n; ++i) {
      WASM_TRY(v, r.u32());
      if (*v >= c_.values.size()) return std::unexpected(item_error("start", index, fmt::format("unknown value {}", *v), at));
      s.args.push_back(*v);
    }
    WASM_TRY(results, r.u32());
    if (*results > 1000) return std::unexpected(item_error("start", index, "too many results", at));
    s.results = *results;
    for (std::uint32_t i = 0; i < *results; ++i) add(c_.values, Origin::Kind::Start, index);
    c_.starts.push_back(std::move(s));
    return {};
  }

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

  std::expected<void, FrontError> check_desc(std::string_view item, std::size_t index, const ExternDesc& d, std::size_t at) {
    switch (d.sort) {
      case ComponentSort::CoreModule: {
        WASM_TRY_VOID(check_core(item, index, CoreSort::Type, d.index, at));
        const Origin& o = c_.core_type_space[d.index];
        if (o.kind == Origin::Kind::CoreType && !c_.core_types[o.index].is_module) {
          return std::unexpected(item_error(item, index, fmt::format("core type {} is not a module type", d.index), at));
        }
        return {};
      }
      case ComponentSort::Func:
      case ComponentSort::Component:
      case ComponentSort::Instance:
        if (d.index >= c_.type_space.size()) {
          return std::unexpected(item_error(item, index, fmt::format("unknown type {}", d.index), at));
        }
        if (d.sort == ComponentSort::Func) return expect_type_kind(item, index, d.index, TypeKind::Func, "a function type", at);
        if (d.sort == ComponentSort::Component) return expect_type_kind(item, index, d.index, TypeKind::Component, "a component type", at);
        return expect_type_kind(item, index, d.index, TypeKind::Instance, "an instance type", at);
      case ComponentSort::Type:
        if (!d.sub_resource && d.index >= c_.type_space.size()) {
          return std::unexpected(item_error(item, index, fmt::format("unknown type {}", d.index), at));
        }
        return {};
      case ComponentSort::Value:
        if (d.value && !d.value->primitive && d.value->index >= c_.type_space.size()) {
          return std::unexpected(item_error(item, index, fmt::format("unknown type {}", d.value->index), at));
        }
        return {};
    }
    return {};
  }

  std::vector<Origin>& space_of(ComponentSort s) {
    SortIdx probe;
    probe.sort = s;
    return space(probe);
  }

  std::expected<void, FrontError> import(Reader& r, std::uint32_t) {
    const std::size_t at = r.offset();
    const std::size_t index = c_.imports.size();
    WASM_TRY(name, extern_name(r));
    WASM_TRY(desc, extern_desc(r));
    WASM_TRY_VOID(check_desc("import", index, *desc, at));
    if (!import_names_.insert(std::string(*name)).second) {
      return std::unexpected(item_error("import", index, fmt::format("duplicate import name \"{}\"", *name), at));
    }
    auto e = described(*desc, scope_);
    if (!e) return std::unexpected(item_error("import", index, e.error(), at));
    if (auto ok = name_in(import_ns_, std::string(*name), *e, "import"); !ok) return std::unexpected(item_error("import", index, ok.error(), at));
    note(e->sort, e->type);
    // The resources the import's type declares, or an imported instance brings, are the outside's:
    // exports may use them.
    Reach reached;
    reach(e->type.get(), reached);
    for (const Ty* res : reached.resources) {
      if (!local_resources_.contains(res) && !instance_resources_.contains(res)) public_resources_.insert(res);
    }
    import_entities_.emplace_back(std::string(*name), *e);
    add(space_of(desc->sort), Origin::Kind::Import, index);
    c_.imports.push_back(Import{std::string(*name), *desc});
    return {};
  }

  std::expected<void, FrontError> export_(Reader& r, std::uint32_t) {
    const std::size_t at = r.offset();
    const std::size_t index = c_.exports.size();
    Export e;
    WASM_TRY(name, extern_name(r));
    WASM_TRY(si, sort_idx(r));
    if (si->is_core && si->core != CoreSort::Module) {
      return std::unexpected(item_error("export", index, "only core modules can be exported from the core level", at));
    }
    if (si->is_core) si->sort = ComponentSort::CoreModule;
    WASM_TRY_VOID(check("export", index, *si, at));
    WASM_TRY(desc, optional<ExternDesc>(r, &ComponentDecoder::extern_desc));
    if (*desc) WASM_TRY_VOID(check_desc("export", index, **desc, at));
    if (!export_names_.insert(std::string(*name)).second) {
      return std::unexpected(item_error("export", index, fmt::format("duplicate export name \"{}\"", *name), at));
    }
    Entity ent = entity_of(*si);
    if (*desc) {
      auto ascribed = ascribe(ent, **desc);
      if (!ascribed) return std::unexpected(item_error("export", index, ascribed.error(), at));
      ent = *ascribed;
    }
    if (auto bad = unexportable(ent))
      return std::unexpected(
          item_error("export", index, fmt::format("`{}` is not valid to be used as export: {}", *name, *bad), at));
    if (auto ok = name_in(export_ns_, std::string(*name), ent, "export"); !ok) return std::unexpected(item_error("export", index, ok.error(), at));
    // What the export declares is the outside's from now on: later exports may use it.
    Reach reached;
    reach(ent.type.get(), reached);
    public_resources_.insert(reached.resources.begin(), reached.resources.end());
    if (!si->is_core) note(si->sort, ent.type);
    export_entities_.emplace_back(std::string(*name), ent);
    e.name = std::string(*name);
    e.item = *si;
    e.desc = *desc;
    add(si->is_core ? c_.core_module_space : space_of(si->sort), Origin::Kind::Export, index);
    c_.exports.push_back(std::move(e));
    return {};
  }

  // The item an export with an ascribed type gives: the item's type must be a subtype of the
  // ascribed one, which the export then has.
  std::expected<Entity, std::string> ascribe(const Entity& item, const ExternDesc& d) const {
    if (item.sort == ComponentSort::CoreModule) return item;  // core module types are checked when compiled
    if (d.sort != item.sort)
      return std::unexpected(fmt::format("the ascribed type is a {}, the item a {}", component_sort_name(d.sort),
                                         component_sort_name(item.sort)));
    if (d.sort == ComponentSort::Type && d.sub_resource) {
      if (item.type && !is_resource(item.type))
        return std::unexpected(
            fmt::format("ascribed type mismatch: expected resource, found {}", kind_name(item.type->kind)));
      // Exported as an abstract resource: a type of its own for everyone who sees the export.
      auto r = std::make_shared<Ty>();
      r->kind = TypeKind::Resource;
      r->resources = true;
      return Entity{item.sort, std::move(r)};
    }
    WASM_TRY(ascribed, described(d, scope_));
    if (!ascribed->type) return item;  // unknown until instantiation
    Subst subst;
    if (auto m = mismatch(item.type.get(), ascribed->type.get(), subst))
      return std::unexpected(fmt::format("ascribed type mismatch: {}", *m));
    return *ascribed;
  }

  // What a type reaches through the types it refers to: every resource, the types that instance
  // and component types inside it declare as their own (their type imports and exports), and
  // its uses of this component's private definitions of named types.
  struct Reach {
    std::vector<const Ty*> resources;  // in the order found, so errors name the first
    std::set<const Ty*> declared, seen;
    std::vector<const PrivateRef*> private_refs;
  };

  void reach(const Ty* t, Reach& r) const {
    if (t == nullptr || !r.seen.insert(t).second) return;
    if (t->kind == TypeKind::Resource) {
      r.resources.push_back(t);
      return;
    }
    for (const PrivateRef& p : t->private_refs) {
      if (own_named_.contains(p.target.get())) r.private_refs.push_back(&p);
    }
    for (const TyP& i : t->items) reach(i.get(), r);
    reach(t->elem.get(), r);
    reach(t->error.get(), r);
    for (const auto* list : {&t->imports, &t->exports}) {
      for (const auto& [n, e] : *list) {
        if (e.sort == ComponentSort::Type && e.type) r.declared.insert(e.type.get());
        reach(e.type.get(), r);
      }
    }
  }

  // Why `e` can't be exported, or nullopt: the outside must be able to name every type the
  // export uses, so each resource it uses is imported, exported before or declared by the
  // exported type itself, and it names no private definition of a named type.
  std::optional<std::string> unexportable(const Entity& e) const {
    if (!e.type || e.sort == ComponentSort::CoreModule) return std::nullopt;
    Reach r;
    reach(e.type.get(), r);
    for (const Ty* res : r.resources) {
      if (res == e.type.get() || r.declared.contains(res) || public_resources_.contains(res)) continue;
      const auto at = type_index_of(res);
      return at ? fmt::format("it uses resource type {}, which is neither imported nor exported", *at)
                : std::string("it uses a resource type that is neither imported nor exported");
    }
    for (const PrivateRef* p : r.private_refs) {
      if (r.declared.contains(p->target.get())) continue;
      return fmt::format("it refers to {} type {}, which is not exported (the export must use the type its export introduces)",
                         named_kind_name(p->target->kind), p->index);
    }
    return std::nullopt;
  }

  // The first index of this component's type index space that holds `t`.
  std::optional<std::uint32_t> type_index_of(const Ty* t) const {
    for (std::size_t i = 0; i < scope_.types.size(); ++i) {
      if (scope_.types[i].get() == t) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
  }

  // ---- validation ----

 public:
  const Scope& scope() const { return scope_; }
  // The type of this component as its parent sees it.
  TyP component_type() const {
    auto t = std::make_shared<Ty>();
    t->kind = TypeKind::Component;
    t->imports = import_entities_;
    t->exports = export_entities_;
    return t;
  }

 private:
  using Checked = std::expected<TyP, std::string>;

  static std::uint32_t depth_of(const TyP& t) { return t ? t->depth : 1; }

  // A value type used by a definition in scope `s`: a primitive or a defined value type.
  static Checked value_type(const CValType& v, const Scope& s) {
    if (v.primitive) return prim_ty(v.prim);
    WASM_TRY(t, type_at(s, v.index));
    if (*t && !is_value_kind((*t)->kind))
      return std::unexpected(fmt::format("type {}: expected defined type, found {}", v.index, kind_name((*t)->kind)));
    return *t;
  }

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

  static std::string_view named_kind_name(TypeKind k) {
    switch (k) {
      case TypeKind::Record: return "record";
      case TypeKind::Variant: return "variant";
      case TypeKind::Enum: return "enum";
      case TypeKind::Flags: return "flags";
      case TypeKind::Resource: return "resource";
      default: return "defined type";
    }
  }

  // Notes in `t` its use of type `index` of scope `s` when that is this component's own
  // definition of a named type (types inside type declarations name their own index spaces).
  void note_private_use(Ty& t, const Scope& s, std::uint32_t index) const {
    if (&s != &scope_ || index >= c_.type_space.size() || c_.type_space[index].kind != Origin::Kind::Type) return;
    const TyP target = get(scope_.types, index);
    if (target && is_named_kind(target->kind)) t.private_refs.push_back(PrivateRef{index, target});
  }

  // The resolved form of `d` in scope `s`; null when it depends on something unknown.
  Checked resolve(const TypeDef& d, Scope& s) {
    auto t = std::make_shared<Ty>();
    t->kind = d.kind;
    t->prim = d.prim;
    bool unknown = false;
    const auto child = [&](const CValType& v) -> Checked {
      auto c = value_type(v, s);
      if (c && !*c) unknown = true;
      if (c && !v.primitive) note_private_use(*t, s, v.index);
      return c;
    };
    const auto take = [&](const TyP& c) {
      if (!c) return;
      t->depth = std::max(t->depth, c->depth + 1);
      t->borrows = t->borrows || c->borrows;
      t->resources = t->resources || c->resources;
      t->memory = t->memory || c->memory;
    };
    switch (d.kind) {
      case TypeKind::Prim: break;
      case TypeKind::Record:
        for (const auto& f : d.fields) {
          if (!names::is_kebab(f.label)) return std::unexpected(fmt::format("record field `{}` is not in kebab case", f.label));
          WASM_TRY(c, child(f.type));
          take(*c);
          t->labels.push_back(f.label);
          t->items.push_back(*c);
        }
        break;
      case TypeKind::Variant:
        for (const auto& vc : d.cases) {
          if (!names::is_kebab(vc.label)) return std::unexpected(fmt::format("variant case `{}` is not in kebab case", vc.label));
          TyP ct;
          if (vc.type) {
            WASM_TRY(c, child(*vc.type));
            ct = *c;
            take(ct);
          }
          t->labels.push_back(vc.label);
          t->items.push_back(ct);
        }
        break;
      case TypeKind::Tuple:
        for (const auto& e : d.elems) {
          WASM_TRY(c, child(e));
          take(*c);
          t->items.push_back(*c);
        }
        break;
      case TypeKind::Flags:
      case TypeKind::Enum:
        for (const auto& n : d.names) {
          if (!names::is_kebab(n)) return std::unexpected(fmt::format("{} name `{}` is not in kebab case", d.kind == TypeKind::Flags ? "flag" : "enum case", n));
        }
        t->names = d.names;
        break;
      case TypeKind::List:
      case TypeKind::FixedList:
      case TypeKind::Option:
      case TypeKind::Stream:
      case TypeKind::Future:
        if (d.elem) {
          WASM_TRY(c, child(*d.elem));
          take(*c);
          t->elem = *c;
        }
        t->length = d.length;
        if (d.kind == TypeKind::FixedList && d.length == 0) return std::unexpected("fixed-length list must have a length");
        if (d.kind == TypeKind::Stream && t->elem && t->elem->kind == TypeKind::Prim && t->elem->prim == PrimValType::Char)
          return std::unexpected("stream<char> is not valid: text moves as stream<u8> or strings");
        break;
      case TypeKind::Result:
        if (d.elem) {
          WASM_TRY(c, child(*d.elem));
          take(*c);
          t->elem = *c;
        }
        if (d.error) {
          WASM_TRY(c, child(*d.error));
          take(*c);
          t->error = *c;
        }
        break;
      case TypeKind::Own:
      case TypeKind::Borrow: {
        WASM_TRY(found, type_at(s, d.resource));
        const TyP r = *found;
        if (r && !is_resource(r)) return std::unexpected(fmt::format("type {} is not a resource type", d.resource));
        if (!r) unknown = true;
        note_private_use(*t, s, d.resource);
        t->elem = r;
        t->resources = r && r->resources;
        t->borrows = d.kind == TypeKind::Borrow;
        break;
      }
      case TypeKind::Resource:
        if (s.type_decl) return std::unexpected("resources can only be defined within a concrete component");
        if (d.destructor) {
          const auto sig = get(s.core_funcs, *d.destructor);
          if (sig && !(sig->params == Flat{ValType::i32()} && sig->results.empty()))
            return std::unexpected(fmt::format("wrong signature for a destructor: {}", to_string(*sig)));
        }
        t->resources = true;
        break;
      case TypeKind::Func: {
        std::set<std::string, std::less<>> seen;
        for (const auto& p : d.func.params) {
          if (!names::is_kebab(p.label)) return std::unexpected(fmt::format("parameter name `{}` is not in kebab case", p.label));
          WASM_TRY(c, child(p.type));
          take(*c);
          t->labels.push_back(p.label);
          t->items.push_back(*c);
        }
        if (d.func.result) {
          WASM_TRY(c, child(*d.func.result));
          if (*c && (*c)->borrows) return std::unexpected("function result cannot contain a `borrow` type");
          take(*c);
          t->elem = *c;
        }
        t->borrows = false;
        break;
      }
      case TypeKind::Component:
      case TypeKind::Instance: {
        Scope inner;
        inner.outer = &s;
        inner.type_decl = true;
        Namespace imports, exports;
        for (const auto& decl : d.decls) {
          WASM_TRY(e, declare(decl, inner, imports, exports, d.kind == TypeKind::Component));
          if (!*e) continue;
          take((*e)->type);
          (decl.kind == Decl::Kind::Import ? t->imports : t->exports).emplace_back(decl.name, **e);
        }
        t->borrows = false;
        break;
      }
    }
    // Only the values of these kinds hold their children's values (a stream's, a function's or a
    // handle's do not).
    if (d.kind == TypeKind::List) t->memory = true;
    else if (d.kind == TypeKind::Prim) t->memory = d.prim == PrimValType::String;
    else if (d.kind != TypeKind::Record && d.kind != TypeKind::Tuple && d.kind != TypeKind::Variant &&
             d.kind != TypeKind::Option && d.kind != TypeKind::Result && d.kind != TypeKind::FixedList)
      t->memory = false;
    if (t->depth > kMaxTypeDepth) return std::unexpected(fmt::format("type nesting is deeper than {} levels", kMaxTypeDepth));
    if (unknown) return TyP();
    return TyP(std::move(t));
  }

  // One declaration of a component or instance type; the item it adds (for imports and exports).
  std::expected<std::optional<Entity>, std::string> declare(const Decl& d, Scope& s, Namespace& imports, Namespace& exports,
                                                            bool component_type) {
    switch (d.kind) {
      case Decl::Kind::CoreType: return std::nullopt;
      case Decl::Kind::Type: {
        WASM_TRY(t, resolve(*d.type, s));
        s.types.push_back(*t);
        return std::nullopt;
      }
      case Decl::Kind::Alias: {
        if (d.alias_core) return std::nullopt;
        Entity e{d.alias_sort, nullptr};
        if (d.alias_outer) {
          const Scope* o = &s;
          for (std::uint32_t i = 0; i < d.alias_count && o; ++i) o = o->outer;
          if (o == nullptr) return std::unexpected(fmt::format("invalid outer alias count of {}", d.alias_count));
          if (d.alias_sort != ComponentSort::Type) return std::unexpected("outer aliases inside types may only refer to types");
          const auto& space = o->types;
          if (d.alias_index >= space.size()) return std::unexpected(fmt::format("outer alias index {} out of bounds", d.alias_index));
          e.type = space[d.alias_index];
          if (d.alias_sort == ComponentSort::Type && e.type && e.type->resources && crosses_component(s, d.alias_count))
            return std::unexpected("outer alias of a type that transitively refers to resources");
        } else {
          if (d.alias_index >= s.instances.size()) return std::unexpected(fmt::format("unknown instance {}", d.alias_index));
          WASM_TRY(found, export_of(s.instances[d.alias_index], d.alias_name, d.alias_sort));
          e.type = *found;
        }
        push(s, e);
        return std::nullopt;
      }
      case Decl::Kind::Import:
      case Decl::Kind::Export: {
        const bool is_import = d.kind == Decl::Kind::Import;
        WASM_TRY(e, described(d.desc, s));
        WASM_TRY_VOID(name_in(is_import ? imports : exports, d.name, *e, is_import ? "import" : "export"));
        (void)component_type;
        push(s, *e);
        return *e;
      }
    }
    return std::nullopt;
  }

  // Whether an outer alias `count` levels up from `s` leaves a concrete component: resources
  // are bound to their component, so no type that refers to one may be aliased past it.
  static bool crosses_component(const Scope& s, std::uint32_t count) {
    const Scope* o = &s;
    for (std::uint32_t i = 0; i < count && o; o = o->outer, ++i) {
      if (!o->type_decl) return true;
    }
    return false;
  }

  static void push(Scope& s, const Entity& e) {
    switch (e.sort) {
      case ComponentSort::Type: s.types.push_back(e.type); break;
      case ComponentSort::Func: s.funcs.push_back(e.type); break;
      case ComponentSort::Instance: s.instances.push_back(e.type); break;
      case ComponentSort::Component: s.components.push_back(e.type); break;
      default: break;
    }
  }

  // The export `name` of an instance of type `inst` (null: unknown), which must be of `sort`.
  static Checked export_of(const TyP& inst, std::string_view name, ComponentSort sort) {
    if (!inst) return TyP();
    for (const auto& [n, e] : inst->exports) {
      if (n != name) continue;
      if (e.sort != sort)
        return std::unexpected(fmt::format("export `{}` is a {}, not a {}", name, component_sort_name(e.sort), component_sort_name(sort)));
      return e.type;
    }
    return std::unexpected(fmt::format("instance has no export named `{}`", name));
  }

  // The item an import or export descriptor gives, in scope `s`.
  static std::expected<Entity, std::string> described(const ExternDesc& d, const Scope& s) {
    Entity e{d.sort, nullptr};
    const auto typed = [&](TypeKind want) -> std::expected<void, std::string> {
      WASM_TRY(t, type_at(s, d.index));
      e.type = *t;
      if (e.type && e.type->kind != want)
        return std::unexpected(fmt::format("type {} is not a {} type", d.index, kind_name(want)));
      return {};
    };
    switch (d.sort) {
      case ComponentSort::Func: WASM_TRY_VOID(typed(TypeKind::Func)); break;
      case ComponentSort::Instance:
        WASM_TRY_VOID(typed(TypeKind::Instance));
        e.type = instance_of(e.type, s.type_decl);
        break;
      case ComponentSort::Component: WASM_TRY_VOID(typed(TypeKind::Component)); break;
      case ComponentSort::Type:
        if (d.sub_resource) {
          // A resource declared by a component or instance type is bound by that type; only
          // the resources of a concrete component are free in the types that use them.
          auto r = std::make_shared<Ty>();
          r->kind = TypeKind::Resource;
          r->resources = !s.type_decl;
          e.type = r;
        } else {
          WASM_TRY(t, type_at(s, d.index));
          e.type = *t;
        }
        break;
      default: break;
    }
    return e;
  }

  // An instance of instance type `t`: the abstract resources the type declares are its own, so
  // two instances of one type have different resources.
  static TyP instance_of(const TyP& t, bool in_type_decl) {
    if (!t) return t;
    Subst fresh;
    for (const auto& [name, e] : t->exports) {
      if (e.sort == ComponentSort::Type && is_resource(e.type) && !e.type->resources) {
        auto r = std::make_shared<Ty>(*e.type);
        r->resources = !in_type_decl;
        fresh.emplace(e.type.get(), std::move(r));
      }
    }
    if (fresh.empty()) return t;
    auto out = std::make_shared<Ty>(*t);
    for (auto& [name, e] : out->exports) e.type = substitute(e.type, fresh);
    return out;
  }

  // Adds `name` to a namespace: its form, clashes, and what an annotated name says of its item.
  // `names_resources`: a resource exported under a plain name is the one annotated names refer
  // to; not so in an instance made of exports, where the exported resource counts as a new one of
  // that instance's type, so a `[constructor]` or `[method]` there cannot name the resource its
  // function uses.
  static std::expected<void, std::string> name_in(Namespace& ns, const std::string& name, const Entity& e, std::string_view what,
                                                  bool names_resources = true) {
    WASM_TRY(n, names::parse_extern_name(name));
    using K = names::ExternName::Kind;
    const auto clash = [&](const std::string& other) {
      return std::unexpected(fmt::format("{} name `{}` conflicts with previous name `{}`", what, name, other));
    };
    if (auto it = ns.keys.find(n->key); it != ns.keys.end()) return clash(it->second);
    if (!n->label_key.empty()) {
      if (auto it = ns.keys.find(n->label_key); it != ns.keys.end()) return clash(it->second);
      ns.method_labels.emplace(n->label_key, name);
    }
    if (n->kind == K::Label) {
      if (auto it = ns.method_labels.find(n->key); it != ns.method_labels.end()) return clash(it->second);
    }
    ns.keys.emplace(n->key, name);
    if (n->kind == K::Label) {
      if (names_resources && e.sort == ComponentSort::Type && is_resource(e.type)) {
        ns.resources.emplace(name, e.type.get());
        ns.resource_names.emplace(e.type.get(), name);
      }
      return {};
    }
    if (n->kind == K::Interface) return {};
    if (e.sort != ComponentSort::Func) return std::unexpected(fmt::format("item `{}` is not a func", name));
    const TyP& f = e.type;
    // The resource `t` must be the one the namespace names `n->resource`.
    const auto named = [&](const Ty* r) -> std::expected<void, std::string> {
      auto it = ns.resource_names.find(r);
      if (it == ns.resource_names.end())
        return std::unexpected(fmt::format("`{}`: resource used in function does not have a name in this context", name));
      if (it->second != n->resource)
        return std::unexpected(fmt::format("`{}`: function does not match expected resource name `{}`", name, it->second));
      return {};
    };
    switch (n->kind) {
      case K::Constructor: {
        if (!f) return {};
        if (!f->elem) return std::unexpected(fmt::format("`{}`: function should return one value", name));
        const Ty* r = f->elem.get();
        if (r->kind == TypeKind::Result && r->elem) r = r->elem.get();
        if (r->kind != TypeKind::Own)
          return std::unexpected(fmt::format("`{}`: function should return `(own $T)` or `(result (own $T))`", name));
        return named(r->elem.get());
      }
      case K::Method: {
        if (!f) return {};
        if (f->items.empty()) return std::unexpected(fmt::format("`{}`: function should have at least one argument", name));
        if (f->labels[0] != "self") return std::unexpected(fmt::format("`{}`: function should have a first argument called `self`", name));
        if (!f->items[0] || f->items[0]->kind != TypeKind::Borrow)
          return std::unexpected(fmt::format("`{}`: function should take a first argument of `(borrow $T)`", name));
        return named(f->items[0]->elem.get());
      }
      case K::Static:
        if (!ns.resources.contains(n->resource))
          return std::unexpected(fmt::format("`{}`: static resource name is not known in this context", name));
        return {};
      default: return {};
    }
  }


  // Records what an alias brings into its index space, after checking the instance exports it.
  std::expected<void, FrontError> alias_item(const Alias& a, std::size_t index, std::size_t at) {
    const SortIdx& s = a.sort;
    switch (a.target) {
      case Alias::Target::Export: {
        if (s.is_core) return {};  // a core module: unknown
        auto t = export_of(get(scope_.instances, a.instance), a.name, s.sort);
        if (!t) return std::unexpected(item_error("alias", index, t.error(), at));
        note(s.sort, *t);
        return {};
      }
      case Alias::Target::CoreExport: {
        const auto exports = get(scope_.core_instances, a.instance);
        std::optional<FuncType> sig;
        if (exports && static_cast<std::uint8_t>(s.core) <= 0x04) {
          const auto found = exports->find(a.name);
          if (found == exports->end())
            return std::unexpected(item_error("alias", index, fmt::format("core instance {} has no export named `{}`", a.instance, a.name), at));
          if (static_cast<std::uint8_t>(found->second.kind) != static_cast<std::uint8_t>(s.core))
            return std::unexpected(item_error("alias", index, fmt::format("export `{}` is a {}, not a {}", a.name,
                                                                          extern_kind_name(found->second.kind), sort_name(s)), at));
          sig = found->second.sig;
        }
        if (s.core == CoreSort::Func) put(scope_.core_funcs, c_.core_funcs.size(), sig);
        return {};
      }
      case Alias::Target::Outer: {
        const Scope* o = &scope_;
        for (std::uint32_t i = 0; i < a.outer_count && o; ++i) o = o->outer;
        if (o == nullptr) return {};
        if (s.is_core) {
          if (s.core == CoreSort::Module) put(scope_.core_modules, c_.core_module_space.size(), get(o->core_modules, a.outer_index));
          return {};
        }
        const TyP t = get(s.sort == ComponentSort::Type ? o->types : o->components, a.outer_index);
        if (s.sort == ComponentSort::Type && t && t->resources && crosses_component(scope_, a.outer_count))
          return std::unexpected(item_error("alias", index, "outer alias of a type that transitively refers to resources", at));
        note(s.sort, t);
        return {};
      }
    }
    return {};
  }

  // Records the type of a new item of a component-level index space.
  void note(ComponentSort sort, TyP t) {
    switch (sort) {
      case ComponentSort::Func: put(scope_.funcs, c_.funcs.size(), std::move(t)); break;
      case ComponentSort::Type: put(scope_.types, c_.type_space.size(), std::move(t)); break;
      case ComponentSort::Instance: put(scope_.instances, c_.instance_space.size(), std::move(t)); break;
      case ComponentSort::Component: put(scope_.components, c_.component_space.size(), std::move(t)); break;
      default: break;
    }
  }

  // ---- subtyping of instantiation arguments ----

  // The resources a component imports abstractly, bound to the arguments' resources.
  using Subst = std::map<const Ty*, TyP>;

  static const Ty* bound(const Ty* t, const Subst& s) {
    auto it = s.find(t);
    return it == s.end() ? t : it->second.get();
  }

  // `t` with the resources `s` maps replaced (types that contain none stay shared).
  static TyP substitute(const TyP& t, Subst& s) {
    if (!t) return t;
    if (auto it = s.find(t.get()); it != s.end()) return it->second;
    if (t->kind == TypeKind::Resource || t->kind == TypeKind::Prim) return t;
    auto out = std::make_shared<Ty>(*t);
    bool changed = false;
    const auto sub = [&](TyP& c) {
      TyP n = substitute(c, s);
      if (n != c) {
        c = std::move(n);
        changed = true;
      }
    };
    for (auto& i : out->items) sub(i);
    sub(out->elem);
    sub(out->error);
    for (auto& [n, e] : out->imports) sub(e.type);
    for (auto& [n, e] : out->exports) sub(e.type);
    TyP result = changed ? TyP(std::move(out)) : t;
    s.emplace(t.get(), result);
    return result;
  }

  // Why a `have` does not match a `want` of the component being instantiated; nullopt when
  // it does. Unknown types match anything: instantiation checks them again.
  static std::optional<std::string> mismatch(const Ty* have, const Ty* want, Subst& s) {
    Matched matched;
    return compare(have, want, s, matched);
  }

  // The pairs of types found to match: types share their children, so walking them again would
  // be exponential in their depth. A match stays one: resource bindings are only ever added.
  using Matched = std::set<std::pair<const Ty*, const Ty*>>;

  static std::optional<std::string> compare(const Ty* have, const Ty* want, Subst& s, Matched& matched) {
    if (have == nullptr || want == nullptr) return std::nullopt;
    if (matched.contains({have, want})) return std::nullopt;
    auto m = compare_once(have, want, s, matched);
    if (!m) matched.emplace(have, want);
    return m;
  }

  static std::optional<std::string> compare_once(const Ty* have, const Ty* want, Subst& s, Matched& matched) {
    if (want->kind == TypeKind::Resource) {
      if (have->kind != TypeKind::Resource) return fmt::format("expected resource, found {}", kind_name(have->kind));
      // Either side may be the one bound: the imports of component types compare the other way.
      if (bound(want, s) != have && bound(have, s) != want) return std::string("resource types are not the same");
      return std::nullopt;
    }
    if (have->kind == TypeKind::Resource) return fmt::format("expected {}, found resource", kind_name(want->kind));
    if (have->kind != want->kind) {
      if ((have->kind == TypeKind::Own || have->kind == TypeKind::Borrow) && (want->kind == TypeKind::Own || want->kind == TypeKind::Borrow))
        return fmt::format("expected {}, found {}", want->kind == TypeKind::Own ? "own" : "borrow", have->kind == TypeKind::Own ? "own" : "borrow");
      return fmt::format("expected {}, found {}", kind_name(want->kind), kind_name(have->kind));
    }
    switch (want->kind) {
      case TypeKind::Prim:
        if (have->prim != want->prim) return std::string("type mismatch: different primitive types");
        return std::nullopt;
      case TypeKind::Instance:
      case TypeKind::Component: {
        // A component's imports are what it asks for: the expected component's imports must give
        // each of them, so each import the expected type declares must be a subtype of the one
        // this component declares (the other way round from exports), and the abstract resources
        // of either stand for the other's.
        for (const auto& [name, h] : have->imports) {
          const auto w = std::find_if(want->imports.begin(), want->imports.end(), [&](const auto& e) { return e.first == name; });
          if (w == want->imports.end()) return fmt::format("import `{}` is not among the expected component's imports", name);
          if (w->second.sort != h.sort) return fmt::format("import `{}`: expected {}, found {}", name, component_sort_name(w->second.sort), component_sort_name(h.sort));
          if (h.sort == ComponentSort::Type && is_resource(w->second.type) && is_resource(h.type) && !s.contains(w->second.type.get())) {
            s.emplace(w->second.type.get(), h.type);
            continue;
          }
          if (auto m = compare(w->second.type.get(), h.type.get(), s, matched)) return fmt::format("import `{}`: {}", name, *m);
        }
        for (const auto& [name, w] : want->exports) {
          const auto h = std::find_if(have->exports.begin(), have->exports.end(), [&](const auto& e) { return e.first == name; });
          if (h == have->exports.end()) return fmt::format("missing expected export `{}`", name);
          if (h->second.sort != w.sort) return fmt::format("export `{}`: expected {}, found {}", name, component_sort_name(w.sort), component_sort_name(h->second.sort));
          if (w.sort == ComponentSort::Type && is_resource(w.type) && !s.contains(w.type.get()) && is_resource(h->second.type)) {
            s.emplace(w.type.get(), h->second.type);
            continue;
          }
          if (auto m = compare(h->second.type.get(), w.type.get(), s, matched)) return fmt::format("export `{}`: {}", name, *m);
        }
        return std::nullopt;
      }
      default: break;
    }
    if (have->labels != want->labels) return std::string("type mismatch: different names of fields, cases or parameters");
    if (have->names != want->names) return std::string("type mismatch: different flags or enum cases");
    if (have->items.size() != want->items.size() || have->length != want->length) return std::string("type mismatch: different shapes");
    for (std::size_t i = 0; i < want->items.size(); ++i) {
      if ((have->items[i] == nullptr) != (want->items[i] == nullptr)) return std::string("type mismatch: a case payload differs");
      if (auto m = compare(have->items[i].get(), want->items[i].get(), s, matched)) return m;
    }
    if ((have->elem == nullptr) != (want->elem == nullptr) || (have->error == nullptr) != (want->error == nullptr))
      return std::string("type mismatch: different shapes");
    if (auto m = compare(have->elem.get(), want->elem.get(), s, matched)) return m;
    return compare(have->error.get(), want->error.get(), s, matched);
  }

  // What the validator knows of an item of this component.
  Entity entity_of(const SortIdx& si) const {
    Entity e{si.is_core ? ComponentSort::CoreModule : si.sort, nullptr};
    if (si.is_core) return e;
    switch (si.sort) {
      case ComponentSort::Func: e.type = get(scope_.funcs, si.index); break;
      case ComponentSort::Type: e.type = get(scope_.types, si.index); break;
      case ComponentSort::Instance: e.type = get(scope_.instances, si.index); break;
      case ComponentSort::Component: e.type = get(scope_.components, si.index); break;
      default: break;
    }
    return e;
  }

  // The instance a component instantiation makes: every import of the component is given an
  // argument of its sort.
  std::expected<TyP, FrontError> instantiated(const Instance& in, std::size_t index, std::size_t at) {
    const TyP ct = get(scope_.components, in.component);
    std::set<std::string, std::less<>> given;
    for (const auto& [name, si] : in.args) {
      if (!given.insert(name).second)
        return std::unexpected(item_error("instance", index, fmt::format("duplicate argument named `{}`", name), at));
    }
    if (!ct) return TyP();
    Subst subst;
    for (const auto& [name, want] : ct->imports) {
      const auto arg = std::find_if(in.args.begin(), in.args.end(), [&](const auto& a) { return a.first == name; });
      if (arg == in.args.end()) return std::unexpected(item_error("instance", index, fmt::format("missing import named `{}`", name), at));
      const Entity have = entity_of(arg->second);
      if (have.sort != want.sort)
        return std::unexpected(item_error("instance", index, fmt::format("argument `{}`: expected {}, found {}", name,
                                                                          component_sort_name(want.sort), component_sort_name(have.sort)), at));
      // An abstract resource import takes the argument's resource for the rest of the check.
      if (want.sort == ComponentSort::Type && is_resource(want.type) && !subst.contains(want.type.get())) {
        if (have.type && !is_resource(have.type))
          return std::unexpected(item_error("instance", index, fmt::format("argument `{}`: expected resource, found {}", name, kind_name(have.type->kind)), at));
        if (have.type) subst.emplace(want.type.get(), have.type);
        continue;
      }
      if (auto m = mismatch(have.type.get(), want.type.get(), subst))
        return std::unexpected(item_error("instance", index, fmt::format("argument `{}`: {}", name, *m), at));
    }
    // The instance's exports, with the resources it was given in place of its abstract imports
    // and fresh resources for those it defines: every instance has resources of its own.
    auto t = std::make_shared<Ty>();
    t->kind = TypeKind::Instance;
    t->exports = ct->exports;
    for (const auto& [name, e] : t->exports) {
      if (e.sort == ComponentSort::Type && is_resource(e.type) && !subst.contains(e.type.get())) {
        auto fresh = std::make_shared<Ty>(*e.type);
        instance_resources_.insert(fresh.get());
        subst.emplace(e.type.get(), std::move(fresh));
      }
    }
    for (auto& [name, e] : t->exports) e.type = substitute(e.type, subst);
    return TyP(std::move(t));
  }

  std::shared_ptr<const CoreExports> module_exports(std::uint32_t module) const {
    const auto m = get(scope_.core_modules, module);
    if (!m) return nullptr;
    return std::shared_ptr<const CoreExports>(m, &m->exports);
  }

  // Every import of the module is found in the instance named by its module name, as an item of
  // its kind (functions of its type).
  std::expected<void, FrontError> check_core_args(const CoreInstance& ci, std::size_t index, std::size_t at) const {
    const auto m = get(scope_.core_modules, ci.module);
    if (!m) return {};
    for (const auto& [name, item] : m->imports) {
      const auto arg = std::find_if(ci.args.begin(), ci.args.end(), [&](const auto& a) { return a.first == name.first; });
      if (arg == ci.args.end())
        return std::unexpected(item_error("core instance", index, fmt::format("missing module instantiation argument named `{}`", name.first), at));
      const auto exports = get(scope_.core_instances, arg->second);
      if (!exports) continue;
      const auto found = exports->find(name.second);
      if (found == exports->end())
        return std::unexpected(item_error("core instance", index,
                                          fmt::format("module instantiation argument `{}` does not export an item named `{}`", name.first, name.second), at));
      if (found->second.kind != item.kind)
        return std::unexpected(item_error("core instance", index,
                                          fmt::format("import `{}::{}`: expected {}, found {}", name.first, name.second,
                                                      extern_kind_name(item.kind), extern_kind_name(found->second.kind)), at));
      if (item.sig && found->second.sig && *item.sig != *found->second.sig)
        return std::unexpected(item_error("core instance", index,
                                          fmt::format("import `{}::{}`: type mismatch: expected {}, found {}", name.first, name.second,
                                                      to_string(*item.sig), to_string(*found->second.sig)), at));
    }
    return {};
  }

  // A core module's imports and exports with their function types, for checking instantiations
  // and the canonical functions built on its exports. Modules using proposals the front leaves
  // off are checked when compiled.
  std::expected<std::shared_ptr<const ModuleInfo>, FrontError> module_info(Bytes bytes, std::size_t index, std::size_t at) {
    Features all;
    all.memory64 = all.threads = all.function_references = all.gc = true;
    auto m = decode(bytes, all);
    if (!m) {
      if (m.error().code() == FrontErrorCode::Unsupported) return std::shared_ptr<const ModuleInfo>();
      return std::unexpected(FrontError(m.error().code(), fmt::format("core module {}: {}", index, m.error().display())));
    }
    auto info = std::make_shared<ModuleInfo>();
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (const auto& imp : m->imports) {
      if (!seen.emplace(imp.module, imp.name).second)
        return std::unexpected(item_error("core module", index, fmt::format("duplicate import name `{}:{}`", imp.module, imp.name), at));
      CoreItem item{imp.kind, std::nullopt};
      if (imp.kind == ExternKind::Func && m->is_func_type(imp.type_index)) item.sig = m->type_func(imp.type_index);
      info->imports.push_back({{imp.module, imp.name}, std::move(item)});
    }
    for (const auto& e : m->exports) {
      CoreItem item{e.kind, std::nullopt};
      if (e.kind == ExternKind::Func && e.index < m->funcs.size() && m->is_func_type(m->funcs[e.index])) item.sig = m->func_type(e.index);
      info->exports.emplace(e.name, std::move(item));
    }
    return std::shared_ptr<const ModuleInfo>(std::move(info));
  }

  FrontError fail(std::string_view item, std::size_t index, const std::string& what, std::size_t at) const {
    return item_error(item, index, what, at);
  }

  Scope scope_;
  Namespace import_ns_, export_ns_;
  std::vector<std::pair<std::string, Entity>> import_entities_, export_entities_;
  std::set<const Ty*> local_resources_;
  std::set<const Ty*> instance_resources_;  // the fresh resources of the instances made here
  std::set<const Ty*> public_resources_;    // the resources imported or exported so far
  std::set<const Ty*> own_named_;           // this component's own definitions of named types
  Component& c_;
  std::vector<Component*>& parents_;
  std::size_t depth_;
  std::unordered_set<std::string> import_names_;
  std::unordered_set<std::string> export_names_;
  std::vector<std::uint32_t> type_depth_;  // by type index; 1 for types not defined here
};

}  // namespace

std::expected<Component, FrontError> decode_component(std::vector<std::uint8_t>&& bytes) {
  if (bytes.size() > 0xffffffffu) return std::unexpected(malformed("component too large", 0));
  Component c;
  c.range = Range{0, static_cast<std::uint32_t>(bytes.size())};
  c.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  std::vector<Component*> parents;
  ComponentDecoder d(c, parents, 0, nullptr);
  WASM_TRY_VOID(d.run());
  return c;
}

std::expected<Component, FrontError> decode_component(Bytes bytes) {
  return decode_component(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace wasm::component
