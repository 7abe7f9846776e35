// Component instantiation: resolves the index spaces of a decoded component lazily (every
// definition refers only to earlier ones), instantiates core modules in definition order, lowers
// and lifts functions through the canonical ABI and builds the export tree.
#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <fmt/format.h>

#include "internal.h"
#include "wasm/linker.h"

namespace wasm::component {

std::string_view debug_name(ComponentErrorCode code) noexcept {
  switch (code) {
    case ComponentErrorCode::InvalidComponent: return "InvalidComponent";
    case ComponentErrorCode::LinkError: return "LinkError";
    case ComponentErrorCode::TypeError: return "TypeError";
    case ComponentErrorCode::InstantiationError: return "InstantiationError";
    case ComponentErrorCode::Unsupported: return "Unsupported";
    case ComponentErrorCode::NotFound: return "NotFound";
    case ComponentErrorCode::InvalidArgument: return "InvalidArgument";
    case ComponentErrorCode::HostTrap: return "HostTrap";
    case ComponentErrorCode::StreamClosed: return "StreamClosed";
  }
  return "Unknown";
}

namespace {

struct Fail {
  ComponentErrorCode code;
  std::string message;
};
[[noreturn]] void fail(ComponentErrorCode code, std::string message) { throw Fail{code, std::move(message)}; }

// Whether a host function written for `host` may stand for an import of type `imported`: the
// same parameter and result types in order, and the same name for every parameter the host
// names. A host that leaves a parameter unnamed takes any name there: arguments reach it by
// position, so one such host function serves imports that name its parameters differently.
// Names inside the types (record fields, cases, flags) always count, since host code reads
// values by them.
bool host_takes(const CFuncType& host, const CFuncType& imported) {
  if (host.params.size() != imported.params.size()) return false;
  for (std::size_t i = 0; i < host.params.size(); ++i) {
    if (!host.params[i].first.empty() && host.params[i].first != imported.params[i].first) return false;
    if (!same_type(*host.params[i].second, *imported.params[i].second)) return false;
  }
  return (!host.result && !imported.result) || (host.result && imported.result && same_type(*host.result, *imported.result));
}

struct CoreInst {
  wasm::Instance* inst = nullptr;
  // The bag form: its items in definition order (a later item of the same name wins). Each was
  // resolved into the frame's core index spaces when the bag was made and is read from there:
  // no copy of them per instance.
  const CoreInstance* def = nullptr;
  const std::vector<void*>* funcs = nullptr;
  const std::vector<void*>* mems = nullptr;
  const std::vector<void*>* tables = nullptr;
  const std::vector<void*>* globals = nullptr;
  const std::vector<void*>* tags = nullptr;
  bool made() const { return inst != nullptr || def != nullptr; }
  wasm::Extern item(std::size_t i) const {
    const CoreSortIdx& si = def->exports[i].second;
    switch (si.sort) {
      case CoreSort::Func: return wasm::Extern::func(static_cast<wasm::FuncInst*>((*funcs)[si.index]));
      case CoreSort::Memory: return wasm::Extern::memory(static_cast<wasm::MemoryInst*>((*mems)[si.index]));
      case CoreSort::Table: return wasm::Extern::table(static_cast<wasm::TableInst*>((*tables)[si.index]));
      case CoreSort::Tag: return wasm::Extern::tag(static_cast<wasm::TagInst*>((*tags)[si.index]));
      default: return wasm::Extern::global(static_cast<wasm::GlobalInst*>((*globals)[si.index]));
    }
  }
  std::optional<wasm::Extern> get(const std::string& name) const {
    if (inst) return inst->export_named(name);
    for (std::size_t i = def->exports.size(); i-- > 0;)
      if (def->exports[i].first == name) return item(i);
    return std::nullopt;
  }
  // By a position the plan resolved from the name.
  std::optional<wasm::Extern> at(std::int32_t slot) const {
    if (inst) return inst->export_at(static_cast<std::size_t>(slot));
    if (slot < 0 || static_cast<std::size_t>(slot) >= def->exports.size()) return std::nullopt;
    return item(static_cast<std::size_t>(slot));
  }
};

using Binder = std::function<const ResourceType*(const std::string&)>;

// Definitions are resolved on demand, each resolving the earlier ones it refers to, so a chain
// of definitions each referring to the one before would recurse as deep as the chain is long.
// The chain is the guest's to choose: past this many levels the component is refused.
constexpr int kMaxResolveDepth = 256;

struct ResolveDepth {
  explicit ResolveDepth(int& depth) : depth_(depth) {
    if (++depth_ > kMaxResolveDepth) {
      --depth_;
      fail(ComponentErrorCode::InvalidComponent,
           fmt::format("definitions refer to each other more than {} levels deep", kMaxResolveDepth));
    }
  }
  ~ResolveDepth() { --depth_; }
  ResolveDepth(const ResolveDepth&) = delete;
  ResolveDepth& operator=(const ResolveDepth&) = delete;

 private:
  int& depth_;
};

}  // namespace

// The imports of one core instantiation, in a buffer each thread reuses: a module importing a
// hundred functions would otherwise take a large block for every instance. A nested use (a
// start function instantiating another component) finds the buffer taken and has its own.
struct ExternScratch {
  static std::vector<wasm::Extern>& spare() {
    static thread_local std::vector<wasm::Extern> v;
    return v;
  }
  std::vector<wasm::Extern> v = std::move(spare());
  ExternScratch() { v.clear(); }
  ~ExternScratch() { spare() = std::move(v); }
  ExternScratch(const ExternScratch&) = delete;
  ExternScratch& operator=(const ExternScratch&) = delete;
};

struct Frame {
  const Component* c = nullptr;
  Frame* outer = nullptr;
  InstanceState* st = nullptr;
  const PreData* pre = nullptr;
  const std::map<std::string, Item>* args = nullptr;  // nested components: instantiation arguments
  // ... or, where the plan placed them, the arguments in definition order and, for each import,
  // the position of its own.
  const std::vector<Item>* arg_items = nullptr;
  const std::vector<std::uint32_t>* arg_slots = nullptr;
  bool dry = false;                                   // pre-instantiation check: no store
  const ComponentPlan* plan = nullptr;
  // The top-level imports, resolved at pre-instantiation (shared by every instance).
  const std::vector<std::optional<Item>>* preset_imports = nullptr;

  std::vector<std::optional<TypeItem>> types;
  std::vector<FuncPtr> funcs;
  std::vector<std::shared_ptr<InstanceVal>> instances;
  std::vector<std::optional<Item>> imports;
  std::vector<void*> core_funcs, core_mems, core_tables, core_globals, core_tags;
  std::vector<CoreInst> core_instances;  // made: `inst` or `def` set
  // Levels of resolution in progress, shared by every frame of one instantiation (nested
  // components resolve on the same stack).
  int* resolving = nullptr;
  int own_resolving = 0;

  ResolveDepth deeper() { return ResolveDepth(resolving != nullptr ? *resolving : own_resolving); }

  bool has_args() const { return args != nullptr || arg_items != nullptr; }
  // The instantiation argument for import `idx` (nullptr: none given).
  const Item* arg(std::uint32_t idx) const {
    if (arg_items != nullptr) return &(*arg_items)[(*arg_slots)[idx]];
    auto a = args->find(c->imports[idx].name);
    return a == args->end() ? nullptr : &a->second;
  }

  void init() {
    // `types` and `imports` are sized on the first one this frame resolves itself: with a plan,
    // most types come from it, and the top level's imports all do.
    funcs.resize(c->funcs.size());
    instances.resize(c->instance_space.size());
    core_funcs.resize(c->core_funcs.size());
    core_mems.resize(c->core_memories.size());
    core_tables.resize(c->core_tables.size());
    core_globals.resize(c->core_globals.size());
    core_tags.resize(c->core_tags.size());
    core_instances.resize(c->core_instance_space.size());
  }

  Frame* up(std::uint32_t count) {
    Frame* f = this;
    for (std::uint32_t k = 0; k < count; ++k) {
      if (f->outer == nullptr) fail(ComponentErrorCode::InvalidComponent, "outer alias leaves the component");
      f = f->outer;
    }
    return f;
  }

  template <class T>
  T* keep(std::shared_ptr<T> p) {
    st->keep.push_back(p);
    return p.get();
  }

  // ---- types ----

  TypePtr valtype(const CValType& v, const std::function<TypeItem(std::uint32_t)>& lookup) {
    if (v.primitive) {
      static const std::map<PrimValType, ValKind> prims = {
          {PrimValType::Bool, ValKind::Bool}, {PrimValType::S8, ValKind::S8},   {PrimValType::U8, ValKind::U8},
          {PrimValType::S16, ValKind::S16},   {PrimValType::U16, ValKind::U16}, {PrimValType::S32, ValKind::S32},
          {PrimValType::U32, ValKind::U32},   {PrimValType::S64, ValKind::S64}, {PrimValType::U64, ValKind::U64},
          {PrimValType::F32, ValKind::F32},   {PrimValType::F64, ValKind::F64}, {PrimValType::Char, ValKind::Char},
          {PrimValType::String, ValKind::String}};
      auto it = prims.find(v.prim);
      if (it == prims.end()) fail(ComponentErrorCode::Unsupported, "error-context values are not supported");
      return Type::prim(it->second);
    }
    TypeItem t = lookup(v.index);
    if (t.k != TypeItem::K::Val) fail(ComponentErrorCode::TypeError, fmt::format("type {} is not a value type", v.index));
    return t.val;
  }

  TypeItem resolve_typedef(const TypeDef& d, const std::function<TypeItem(std::uint32_t)>& lookup) {
    TypeItem out;
    out.k = TypeItem::K::Val;
    auto vt = [&](const CValType& v) { return valtype(v, lookup); };
    auto opt = [&](const std::optional<CValType>& v) { return v ? vt(*v) : TypePtr(); };
    switch (d.kind) {
      case TypeKind::Prim: out.val = vt(CValType{true, d.prim, 0}); break;
      case TypeKind::Record: {
        std::vector<std::pair<std::string, TypePtr>> f;
        for (const auto& x : d.fields) f.emplace_back(x.label, vt(x.type));
        out.val = Type::record(std::move(f));
        break;
      }
      case TypeKind::Variant: {
        std::vector<std::pair<std::string, TypePtr>> f;
        for (const auto& x : d.cases) f.emplace_back(x.label, opt(x.type));
        out.val = Type::variant(std::move(f));
        break;
      }
      case TypeKind::List: out.val = Type::list(vt(*d.elem)); break;
      // A map's values travel as the list of its key-value pairs, in linear memory and between
      // components alike.
      case TypeKind::Map: out.val = Type::list(Type::tuple({vt(d.elems.at(0)), vt(d.elems.at(1))})); break;
      case TypeKind::Tuple: {
        std::vector<TypePtr> e;
        for (const auto& x : d.elems) e.push_back(vt(x));
        out.val = Type::tuple(std::move(e));
        break;
      }
      case TypeKind::Flags: out.val = Type::flags(d.names); break;
      case TypeKind::Enum: out.val = Type::enum_(d.names); break;
      case TypeKind::Option: out.val = Type::option(vt(*d.elem)); break;
      case TypeKind::Result: out.val = Type::result(opt(d.elem), opt(d.error)); break;
      case TypeKind::Own: case TypeKind::Borrow: {
        TypeItem r = lookup(d.resource);
        if (r.k != TypeItem::K::Resource) fail(ComponentErrorCode::TypeError, fmt::format("type {} is not a resource", d.resource));
        out.val = d.kind == TypeKind::Own ? Type::own(r.res) : Type::borrow(r.res);
        break;
      }
      case TypeKind::Resource: {
        auto rt = std::make_shared<ResourceType>();
        rt->name = "resource";
        rt->owner = st;
        if (d.destructor && !dry) rt->guest_dtor = core_func(*d.destructor);
        out.k = TypeItem::K::Resource;
        out.res = keep(rt);
        break;
      }
      case TypeKind::Func: {
        auto f = std::make_shared<CFuncType>();
        if (d.func.async) fail(ComponentErrorCode::Unsupported, "async functions are not supported");
        for (const auto& p : d.func.params) f->params.emplace_back(p.label, vt(p.type));
        f->result = opt(d.func.result);
        out.k = TypeItem::K::Func;
        out.func = f;
        out.optional = d.func.optional;
        break;
      }
      case TypeKind::Instance: case TypeKind::Component:
        out.k = d.kind == TypeKind::Instance ? TypeItem::K::Instance : TypeItem::K::Component;
        out.def = &d;
        out.frame = this;
        out.optional = d.optional;
        break;
      default:
        fail(ComponentErrorCode::Unsupported, "fixed-size lists, streams and futures are not supported");
    }
    if (out.k == TypeItem::K::Val && out.val) {
      // Lifting, lowering and comparing values recurse along the type, and a value's size is
      // what the guest makes the host copy: both are bounded before anything uses the type.
      if (out.val->depth > kMaxTypeDepth)
        fail(ComponentErrorCode::InvalidComponent, fmt::format("type nesting is deeper than {} levels", kMaxTypeDepth));
      if (out.val->full_size >= kMaxValueSize)
        fail(ComponentErrorCode::InvalidComponent,
             fmt::format("type {} exceeds maximum byte size of {}", type_name(*out.val), kMaxValueSize - 1));
    }
    return out;
  }

  // `verify` (may be empty): the resource the host defines under a name, or null.
  std::shared_ptr<const InstanceType> instance_type(const TypeItem& t, const Binder& binder, const Binder& verify = {}) {
    if (t.k != TypeItem::K::Instance || t.def == nullptr) fail(ComponentErrorCode::TypeError, "not an instance type");
    Frame& f = *t.frame;
    auto it = std::make_shared<InstanceType>();
    std::vector<TypeItem> local;
    auto lookup = [&](std::uint32_t i) -> TypeItem {
      if (i >= local.size()) fail(ComponentErrorCode::TypeError, fmt::format("instance type refers to unknown type {}", i));
      return local[i];
    };
    for (const Decl& decl : t.def->decls) {
      switch (decl.kind) {
        case Decl::Kind::CoreType: case Decl::Kind::Import: break;
        case Decl::Kind::Type: local.push_back(f.resolve_typedef(*decl.type, lookup)); break;
        case Decl::Kind::Alias:
          if (decl.alias_sort == ComponentSort::Type) {
            if (decl.alias_count == 0) local.push_back(lookup(decl.alias_index));
            else local.push_back(f.up(decl.alias_count - 1)->type(decl.alias_index));
          }
          break;
        case Decl::Kind::Export: {
          ExternType et;
          et.sort = decl.desc.sort;
          if (decl.desc.sort == ComponentSort::Type) {
            if (decl.desc.sub_resource) {
              TypeItem r;
              r.k = TypeItem::K::Resource;
              r.res = binder ? binder(decl.name) : nullptr;
              if (r.res == nullptr) {
                auto fresh = std::make_shared<ResourceType>();
                fresh->name = decl.name;
                r.res = keep(fresh);
              }
              r.optional = decl.desc.optional;
              local.push_back(r);
            } else {
              local.push_back(lookup(decl.desc.index));
              // A host that defines the name too must give that very resource: an equality the
              // type declares holds of what is supplied.
              const TypeItem& eq = local.back();
              if (eq.k == TypeItem::K::Resource && verify) {
                if (const ResourceType* given = verify(decl.name); given != nullptr && given != eq.res)
                  fail(ComponentErrorCode::LinkError, fmt::format("type export `{}`: mismatched resource types", decl.name));
              }
            }
            et.type = local.back();
          } else if (decl.desc.sort == ComponentSort::Func || decl.desc.sort == ComponentSort::Instance) {
            et.type = lookup(decl.desc.index);
          }
          it->exports[decl.name] = et;
          break;
        }
      }
    }
    return it;
  }

  TypeItem type(std::uint32_t idx) {
    if (idx >= c->type_space.size()) fail(ComponentErrorCode::InvalidComponent, fmt::format("unknown type {}", idx));
    if (idx < types.size() && types[idx]) return *types[idx];
    if (plan != nullptr && idx < plan->types.size() && plan->types[idx]) return *plan->types[idx];
    auto guard = deeper();
    const Origin o = c->type_space[idx];
    TypeItem out;
    switch (o.kind) {
      case Origin::Kind::Type:
        out = resolve_typedef(*c->types[o.index], [this](std::uint32_t i) { return type(i); });
        break;
      case Origin::Kind::Import: {
        const auto& imp = c->imports[o.index];
        if (imp.desc.sub_resource) {
          const Item* a = has_args() ? arg(o.index) : nullptr;
          if (a != nullptr && a->type.k == TypeItem::K::Resource) {
            out = a->type;
          } else {
            auto fresh = std::make_shared<ResourceType>();
            fresh->name = imp.name;
            // An optional import left out; the host defines no resource types of its own at the
            // top level, so there every optional one is absent.
            fresh->absent = a == nullptr && imp.desc.optional;
            out.k = TypeItem::K::Resource;
            out.res = keep(fresh);
            out.optional = imp.desc.optional;
          }
        } else {
          out = type(imp.desc.index);
        }
        break;
      }
      case Origin::Kind::Alias: {
        const Alias& a = c->aliases[o.index];
        if (a.target == Alias::Target::Outer) {
          out = up(a.outer_count)->type(a.outer_index);
        } else {
          out = export_of(a.instance, a.name, ComponentSort::Type).type;
        }
        break;
      }
      case Origin::Kind::Export: out = item(c->exports[o.index].item).type; break;
      default: fail(ComponentErrorCode::InvalidComponent, fmt::format("type {} has no definition", idx));
    }
    if (types.empty()) types.resize(c->type_space.size());
    types[idx] = out;
    return out;
  }

  Item export_of(std::uint32_t inst, const std::string& name, ComponentSort sort) {
    auto iv = instance(inst);
    auto it = iv->exports.find(name);
    if (it == iv->exports.end()) fail(ComponentErrorCode::LinkError, fmt::format("instance {} has no export `{}`", inst, name));
    if (it->second.sort != sort)
      fail(ComponentErrorCode::TypeError, fmt::format("export `{}` of instance {} is a {}, not a {}", name, inst,
                                                      component_sort_name(it->second.sort), component_sort_name(sort)));
    return it->second;
  }

  // ---- imports ----

  Item import_item(std::uint32_t idx) {
    if (idx < imports.size() && imports[idx]) return *imports[idx];
    if (preset_imports != nullptr && (*preset_imports)[idx]) return *(*preset_imports)[idx];
    auto guard = deeper();
    const auto& imp = c->imports[idx];
    Item out;
    out.sort = imp.desc.sort;
    if (has_args()) {
      const Item* a = arg(idx);
      if (a != nullptr) {
        out = *a;
      } else if (imp.desc.sort == ComponentSort::Type && imp.desc.optional) {
        out.type = type(type_index_of_import(idx));
      } else if (imp.desc.sort == ComponentSort::Func || imp.desc.sort == ComponentSort::Instance) {
        // An optional import left out: absent, and so is everything it exports.
        TypeItem t = type(imp.desc.index);
        if (!t.optional) fail(ComponentErrorCode::LinkError, fmt::format("missing instantiation argument `{}`", imp.name));
        out = absent_item(imp.desc.sort, t, imp.name);
      } else {
        fail(ComponentErrorCode::LinkError, fmt::format("missing instantiation argument `{}`", imp.name));
      }
    } else if (imp.desc.sort == ComponentSort::Instance) {
      const Linker& linker = *pre->linker;
      const LinkerInstance* li = linker.find_instance(imp.name);
      const TypeItem it = type(imp.desc.index);
      if (li == nullptr) {
        // An optional instance the host does not define is absent, and so is everything in it.
        if (!it.optional) fail(ComponentErrorCode::LinkError, fmt::format("missing import: instance `{}` is not defined by the host", imp.name));
        out = absent_item(imp.desc.sort, it, imp.name);
        return remember(idx, std::move(out));
      }
      // A host instance without something the import's type requires is no instance of that
      // type: for an optional import the host then defines none, and the import is absent.
      bool lacking = false;
      auto ty = instance_type(it, [&](const std::string& n) -> const ResourceType* {
        const ResourceType* r = li->resource_type(n);
        if (r != nullptr) return r;
        if (!optional_resource_export(it, n)) {
          if (!it.optional)
            fail(ComponentErrorCode::LinkError, fmt::format("import `{}`: the host does not define resource `{}`", imp.name, n));
          lacking = true;
        }
        // An optional resource type the host leaves out: one no handle has, and the functions
        // whose types name it are absent.
        auto none = std::make_shared<ResourceType>();
        none->name = n;
        none->absent = true;
        return keep(none);
      }, [&](const std::string& n) { return li->resource_type(n); });
      auto iv = std::make_shared<InstanceVal>();
      for (const auto& [name, et] : ty->exports) {
        Item e;
        e.sort = et.sort;
        e.type = et.type;
        if (et.sort == ComponentSort::Func) {
          if (et.type.k != TypeItem::K::Func) fail(ComponentErrorCode::TypeError, fmt::format("import `{}`: `{}` has no function type", imp.name, name));
          auto f = std::make_shared<Func>();
          f->set_type(*et.type.func);
          f->name = imp.name + "#" + name;
          auto hf = li->funcs.find(name);
          if (hf == li->funcs.end() && et.type.optional) {
            f->absent = true;  // an optional function the host does not define
          } else if (hf != li->funcs.end()) {
            // The host function reads its arguments as the type it was written for: a guest that
            // declares anything else (fewer parameters, another type) must not reach it.
            auto declared = li->func_types.find(name);
            if (declared == li->func_types.end() || !host_takes(declared->second, f->type)) {
              fail(ComponentErrorCode::LinkError,
                   fmt::format("import `{}`: function `{}` has type {} in the component but {} in the host", imp.name,
                               name, func_type_name(f->type),
                               declared == li->func_types.end() ? std::string("no type") : func_type_name(declared->second)));
            }
            f->host = hf->second;
          } else if (linker.trap_unknown_) {
            const std::string msg = f->name + " is not implemented";
            f->host = std::make_shared<const HostFunc>([msg](CallContext&, std::span<const Val>) -> HostResult {
              return host_trap(msg);
            });
          } else if (it.optional) {
            lacking = true;
          } else {
            fail(ComponentErrorCode::LinkError, fmt::format("import `{}`: the host does not define function `{}`", imp.name, name));
          }
          e.func = f;
        } else if (et.sort != ComponentSort::Type) {
          fail(ComponentErrorCode::Unsupported, fmt::format("import `{}`: exports of sort {} are not supported", imp.name,
                                                            component_sort_name(et.sort)));
        }
        iv->exports[name] = e;
      }
      if (lacking) return remember(idx, absent_item(imp.desc.sort, it, imp.name));
      out.inst = iv;
    } else if (imp.desc.sort == ComponentSort::Func) {
      const Linker& linker = *pre->linker;
      auto hf = linker.funcs.find(imp.name);
      TypeItem ft = type(imp.desc.index);
      if (ft.k != TypeItem::K::Func) fail(ComponentErrorCode::TypeError, fmt::format("import `{}` has no function type", imp.name));
      if (hf == linker.funcs.end()) {
        if (!ft.optional) fail(ComponentErrorCode::LinkError, fmt::format("missing import: function `{}` is not defined by the host", imp.name));
        out = absent_item(imp.desc.sort, ft, imp.name);  // an optional function the host does not define
        return remember(idx, std::move(out));
      }
      auto declared = linker.func_types.find(imp.name);
      if (declared == linker.func_types.end() || !host_takes(declared->second, *ft.func)) {
        fail(ComponentErrorCode::LinkError,
             fmt::format("import `{}`: function has type {} in the component but {} in the host", imp.name,
                         func_type_name(*ft.func),
                         declared == linker.func_types.end() ? std::string("no type") : func_type_name(declared->second)));
      }
      auto f = std::make_shared<Func>();
      f->set_type(*ft.func);
      f->name = imp.name;
      f->host = hf->second;
      out.func = f;
    } else if (imp.desc.sort == ComponentSort::Type) {
      out.type = TypeItem{};
    } else if (imp.desc.sort == ComponentSort::CoreModule || imp.desc.sort == ComponentSort::Component) {
      fail(ComponentErrorCode::LinkError,
           fmt::format("missing import: {} `{}` is not defined by the host", component_sort_name(imp.desc.sort), imp.name));
    } else {
      fail(ComponentErrorCode::Unsupported, fmt::format("import `{}` of sort {} is not supported", imp.name, component_sort_name(imp.desc.sort)));
    }
    return remember(idx, std::move(out));
  }

  Item remember(std::uint32_t idx, Item out) {
    if (imports.empty()) imports.resize(c->imports.size());
    imports[idx] = out;
    return out;
  }

  // ---- component-level items ----

  // The frame's slot or the plan's (both sized once): the reference stays valid.
  const FuncPtr& func(std::uint32_t idx) {
    if (idx >= funcs.size()) fail(ComponentErrorCode::InvalidComponent, fmt::format("unknown function {}", idx));
    if (funcs[idx]) return funcs[idx];
    if (plan != nullptr && idx < plan->funcs.size() && plan->funcs[idx]) return plan->funcs[idx];
    auto guard = deeper();
    const Origin o = c->funcs[idx];
    FuncPtr out;
    switch (o.kind) {
      case Origin::Kind::Import: out = import_item(o.index).func; break;
      case Origin::Kind::Alias: {
        const Alias& a = c->aliases[o.index];
        if (a.target != Alias::Target::Export) fail(ComponentErrorCode::Unsupported, "outer aliases of functions");
        out = export_of(a.instance, a.name, ComponentSort::Func).func;
        break;
      }
      case Origin::Kind::Canon: {
        const Canon& cn = c->canons[o.index];
        std::shared_ptr<Func> f;
        if (plan != nullptr && idx < plan->lifts.size() && plan->lifts[idx]) {
          f = std::make_shared<Func>(*plan->lifts[idx]);
        } else {
          TypeItem ft = type(cn.type);
          if (ft.k != TypeItem::K::Func) fail(ComponentErrorCode::TypeError, fmt::format("canon lift: type {} is not a function type", cn.type));
          f = std::make_shared<Func>();
          f->set_type(*ft.func);
          f->name = fmt::format("lifted function {}", idx);
        }
        f->owner = st;
        if (!dry) {
          f->core = static_cast<wasm::FuncInst*>(core_func(cn.func));
          f->opts = options(cn.options);
          const Addr w = addr_of(f->opts.memory);
          if (f->core->sig != (w == Addr::I64 ? lifted_sig(f->type, w) : f->lifted))
            fail(ComponentErrorCode::TypeError, fmt::format("canon lift: core function {} does not have the flattened type", cn.func));
        }
        out = f;
        break;
      }
      case Origin::Kind::Export: out = item(c->exports[o.index].item).func; break;
      default: fail(ComponentErrorCode::InvalidComponent, fmt::format("function {} has no definition", idx));
    }
    if (!out) fail(ComponentErrorCode::TypeError, fmt::format("function {} is not a function", idx));
    funcs[idx] = std::move(out);
    return funcs[idx];
  }

  std::shared_ptr<InstanceVal> instance(std::uint32_t idx) {
    if (idx >= instances.size()) fail(ComponentErrorCode::InvalidComponent, fmt::format("unknown instance {}", idx));
    if (instances[idx]) return instances[idx];
    if (plan != nullptr && idx < plan->instances.size() && plan->instances[idx]) return plan->instances[idx];
    auto guard = deeper();
    const Origin o = c->instance_space[idx];
    std::shared_ptr<InstanceVal> out;
    switch (o.kind) {
      case Origin::Kind::Import: out = import_item(o.index).inst; break;
      case Origin::Kind::Instance: {
        const Instance& in = c->instances[o.index];
        if (in.instantiate) {
          Item comp = component(in.component);
          const std::vector<std::uint32_t>* slots =
              plan != nullptr && o.index < plan->arg_slots.size() && plan->arg_slots[o.index] ? &*plan->arg_slots[o.index]
                                                                                              : nullptr;
          std::shared_ptr<std::map<std::string, Item>> a;
          std::shared_ptr<std::vector<Item>> items;
          if (slots != nullptr) {
            items = std::make_shared<std::vector<Item>>();
            items->reserve(in.args.size());
            for (const auto& [name, si] : in.args) items->push_back(item(si));
          } else {
            a = std::make_shared<std::map<std::string, Item>>();
            for (const auto& [name, si] : in.args) (*a)[name] = item(si);
          }
          auto child = std::make_shared<Frame>();
          child->c = comp.comp;
          child->outer = comp.comp_frame;
          // Every component instance has its own handle table (and its own resources): a
          // sibling cannot reach another's handles, and handle numbers start over.
          auto child_state = std::make_shared<InstanceState>();
          child_state->store = st->store;
          child_state->pre = st->pre;
          child_state->self = st->self;
          child_state->host_data = st->host_data;
          st->keep.push_back(child_state);
          child->st = child_state.get();
          child->pre = pre;
          if (slots != nullptr) {
            child->arg_items = items.get();
            child->arg_slots = slots;
            st->keep.push_back(items);
          } else {
            child->args = a.get();
            st->keep.push_back(a);
          }
          child->dry = dry;
          if (auto p = pre->plans.find(comp.comp); p != pre->plans.end()) child->plan = &p->second;
          child->resolving = resolving != nullptr ? resolving : &own_resolving;
          st->keep.push_back(child);
          child->init();
          out = child->run();
        } else {
          out = std::make_shared<InstanceVal>();
          for (const auto& [name, si] : in.exports) out->exports[name] = item(si);
          if (in.type) out = ascribed(std::move(out), type(*in.type));
        }
        break;
      }
      case Origin::Kind::Alias: {
        const Alias& a = c->aliases[o.index];
        out = export_of(a.instance, a.name, ComponentSort::Instance).inst;
        break;
      }
      case Origin::Kind::Export: out = item(c->exports[o.index].item).inst; break;
      default: fail(ComponentErrorCode::InvalidComponent, fmt::format("instance {} has no definition", idx));
    }
    if (!out) fail(ComponentErrorCode::TypeError, fmt::format("instance {} is not an instance", idx));
    instances[idx] = out;
    return out;
  }

  Item component(std::uint32_t idx) {
    if (idx >= c->component_space.size()) fail(ComponentErrorCode::InvalidComponent, fmt::format("unknown component {}", idx));
    auto guard = deeper();
    const Origin o = c->component_space[idx];
    Item out;
    out.sort = ComponentSort::Component;
    switch (o.kind) {
      case Origin::Kind::Component:
        out.comp = &c->components[o.index];
        out.comp_frame = this;
        return out;
      case Origin::Kind::Alias: {
        const Alias& a = c->aliases[o.index];
        if (a.target == Alias::Target::Outer) return up(a.outer_count)->component(a.outer_index);
        return export_of(a.instance, a.name, ComponentSort::Component);
      }
      case Origin::Kind::Export: return item(c->exports[o.index].item);
      case Origin::Kind::Import: {
        Item in = import_item(o.index);
        if (in.comp == nullptr) fail(ComponentErrorCode::LinkError, fmt::format("import `{}` is not a component", c->imports[o.index].name));
        return in;
      }
      default: fail(ComponentErrorCode::InvalidComponent, fmt::format("component {} has no definition", idx));
    }
  }

  // ---- optional items ----

  // The type index an import defines (type imports add one to the type index space).
  std::uint32_t type_index_of_import(std::uint32_t idx) const {
    for (std::uint32_t t = 0; t < c->type_space.size(); ++t)
      if (c->type_space[t].kind == Origin::Kind::Import && c->type_space[t].index == idx) return t;
    fail(ComponentErrorCode::InvalidComponent, fmt::format("import {} defines no type", idx));
  }

  // A function is present when it was given and its type names no absent resource type.
  static bool present_func(const Func& f) { return !f.absent && !f.names_absent; }

  static bool present(const Item& i) {
    switch (i.sort) {
      case ComponentSort::Func: return i.func && present_func(*i.func);
      case ComponentSort::Instance: return i.inst && !i.inst->absent;
      case ComponentSort::Type: return i.type.k != TypeItem::K::Resource || (i.type.res != nullptr && !i.type.res->absent);
      default: return true;
    }
  }

  // Whether instance type `t` exports a resource type `name` that may be absent.
  static bool optional_resource_export(const TypeItem& t, const std::string& name) {
    if (t.def == nullptr) return false;
    for (const Decl& d : t.def->decls)
      if (d.kind == Decl::Kind::Export && d.name == name && d.desc.sort == ComponentSort::Type) return d.desc.sub_resource && d.desc.optional;
    return false;
  }

  // The item of an optional import of type `t` that was left out.
  Item absent_item(ComponentSort sort, const TypeItem& t, const std::string& name) {
    Item out;
    out.sort = sort;
    out.type = t;
    if (sort == ComponentSort::Func) {
      if (t.k != TypeItem::K::Func) fail(ComponentErrorCode::TypeError, fmt::format("import `{}` has no function type", name));
      auto f = std::make_shared<Func>();
      f->set_type(*t.func);
      f->name = name;
      f->owner = st;
      f->absent = true;
      out.func = std::move(f);
    } else if (sort == ComponentSort::Instance) {
      auto iv = std::make_shared<InstanceVal>();
      iv->absent = true;
      auto ty = instance_type(t, [&](const std::string& n) -> const ResourceType* {
        auto r = std::make_shared<ResourceType>();
        r->name = n;
        r->absent = true;
        return keep(r);
      });
      for (const auto& [n, et] : ty->exports) iv->exports[n] = absent_item(et.sort, et.type, name + "#" + n);
      out.inst = std::move(iv);
    }
    return out;
  }

  // `i` absent: the same functions and instances, none of them present.
  static Item absent_copy(const Item& i) {
    Item out = i;
    if (i.sort == ComponentSort::Func && i.func) {
      auto f = std::make_shared<Func>(*i.func);
      f->absent = true;
      out.func = std::move(f);
    } else if (i.sort == ComponentSort::Instance && i.inst) {
      auto iv = std::make_shared<InstanceVal>();
      iv->absent = true;
      for (const auto& [n, e] : i.inst->exports) iv->exports[n] = absent_copy(e);
      out.inst = std::move(iv);
    }
    return out;
  }

  // Inline exports ascribed instance type `t`: the instance has the type's exports only, those
  // it leaves out are absent, and an instance of an optional type is absent as a whole when one
  // of the exports the type does not make optional is absent.
  std::shared_ptr<InstanceVal> ascribed(std::shared_ptr<InstanceVal> given, const TypeItem& t) {
    auto ty = instance_type(t, {});
    auto out = std::make_shared<InstanceVal>();
    bool whole = true;
    for (const auto& [n, et] : ty->exports) {
      auto e = given->exports.find(n);
      Item it = e != given->exports.end() ? e->second : absent_item(et.sort, et.type, n);
      if (!et.type.optional && !present(it)) whole = false;
      out->exports[n] = std::move(it);
    }
    if (t.optional && !whole) {
      for (auto& [n, e] : out->exports) e = absent_copy(e);
      out->absent = true;
    }
    return out;
  }

  Item item(const SortIdx& si) {
    Item out;
    if (si.is_core) {
      if (si.core != CoreSort::Module) fail(ComponentErrorCode::Unsupported, "core items other than modules as component items");
      out.sort = ComponentSort::CoreModule;
      out.module = core_module(si.index);
      return out;
    }
    out.sort = si.sort;
    switch (si.sort) {
      case ComponentSort::Func: out.func = func(si.index); break;
      case ComponentSort::Instance: out.inst = instance(si.index); break;
      case ComponentSort::Type: out.type = type(si.index); break;
      case ComponentSort::Component: return component(si.index);
      default: fail(ComponentErrorCode::Unsupported, "component values are not supported");
    }
    return out;
  }

  // ---- core items ----

  wasm::CompiledModulePtr core_module(std::uint32_t idx) {
    if (idx >= c->core_module_space.size()) fail(ComponentErrorCode::InvalidComponent, fmt::format("unknown core module {}", idx));
    auto guard = deeper();
    const Origin o = c->core_module_space[idx];
    switch (o.kind) {
      case Origin::Kind::CoreModule: {
        auto it = pre->modules.find(c->core_modules[o.index].offset);
        if (it == pre->modules.end()) fail(ComponentErrorCode::InvalidComponent, "core module was not compiled");
        return it->second;
      }
      case Origin::Kind::Alias: {
        const Alias& a = c->aliases[o.index];
        if (a.target == Alias::Target::Outer) return up(a.outer_count)->core_module(a.outer_index);
        return export_of(a.instance, a.name, ComponentSort::CoreModule).module;
      }
      case Origin::Kind::Export: return item(c->exports[o.index].item).module;
      case Origin::Kind::Import: {
        // Given by the instantiating component (the host offers no core modules).
        auto m = import_item(o.index).module;
        if (!m) fail(ComponentErrorCode::LinkError, fmt::format("import `{}` is not a core module", c->imports[o.index].name));
        return m;
      }
      default: fail(ComponentErrorCode::InvalidComponent, fmt::format("core module {} has no definition", idx));
    }
  }

  // The frame's slot (sized once, in `init`, so the reference stays valid).
  const CoreInst& core_instance(std::uint32_t idx) {
    if (idx >= core_instances.size()) fail(ComponentErrorCode::InvalidComponent, fmt::format("unknown core instance {}", idx));
    if (core_instances[idx].made()) return core_instances[idx];
    auto guard = deeper();
    const Origin o = c->core_instance_space[idx];
    if (o.kind != Origin::Kind::CoreInstance) fail(ComponentErrorCode::Unsupported, "core instances that are not defined in place");
    const CoreInstance& ci = c->core_instances[o.index];
    CoreInst out;
    const ComponentPlan::CoreInstancePlan* cp =
        plan != nullptr && idx < plan->core_instances.size() && plan->core_instances[idx].ready ? &plan->core_instances[idx]
                                                                                                : nullptr;
    if (ci.instantiate) {
      auto module = core_module(ci.module);
      ExternScratch scratch;
      std::vector<wasm::Extern>& externs = scratch.v;
      if (cp != nullptr) {
        // The instances it imports from first (they may instantiate further ones, which use
        // the scratch themselves), then its imports.
        for (const std::uint32_t from : cp->sources) core_instance(from);
        for (const auto& link : cp->imports) {
          auto e = core_instances[link.from].at(link.slot);
          // The plan resolved every import from the same definitions: a miss is a plan fault.
          if (!e) fail(ComponentErrorCode::InstantiationError, fmt::format("core instance {}: import {} not found", idx, externs.size()));
          externs.push_back(*e);
        }
      } else {
        for (const auto& imp : wasm::module_imports(*module)) {
          std::optional<std::uint32_t> from;
          for (const auto& [name, inst] : ci.args)
            if (name == imp.module) from = inst;
          if (!from) fail(ComponentErrorCode::LinkError, fmt::format("core instance {}: no argument for import `{}::{}`", idx, imp.module, imp.name));
          const auto& src = core_instance(*from);
          auto e = src.get(imp.name);
          if (!e) fail(ComponentErrorCode::LinkError, fmt::format("core instance {}: argument `{}` has no export `{}`", idx, imp.module, imp.name));
          externs.push_back(*e);
        }
      }
      out.inst = instantiated(idx, module, externs);
    } else {
      for (const auto& [name, csi] : ci.exports) {
        switch (csi.sort) {
          case CoreSort::Func: core_func(csi.index); break;
          case CoreSort::Memory: core_item(core_mems, c->core_memories, csi.index); break;
          case CoreSort::Table: core_item(core_tables, c->core_tables, csi.index); break;
          case CoreSort::Global: core_item(core_globals, c->core_globals, csi.index); break;
          case CoreSort::Tag: core_item(core_tags, c->core_tags, csi.index); break;
          default: fail(ComponentErrorCode::InvalidComponent, fmt::format("core instance {}: an export of no core sort", idx));
        }
      }
      out = bag(ci);
    }
    core_instances[idx] = out;
    return core_instances[idx];
  }

  wasm::Instance* instantiated(std::uint32_t idx, const wasm::CompiledModulePtr& module, std::span<const wasm::Extern> externs) {
    auto inst = wasm::instantiate(*st->store, module, externs);
    if (!inst) {
      throw Fail{ComponentErrorCode::InstantiationError, fmt::format("core instance {}: {}", idx, inst.error().full_display())};
    }
    return *inst;
  }

  // A core instance of exports: its items are read from the frame's core index spaces.
  CoreInst bag(const CoreInstance& ci) {
    CoreInst out;
    out.def = &ci;
    out.funcs = &core_funcs;
    out.mems = &core_mems;
    out.tables = &core_tables;
    out.globals = &core_globals;
    out.tags = &core_tags;
    return out;
  }

  void* core_item(std::vector<void*>& space, const std::vector<Origin>& origins, std::uint32_t idx) {
    if (idx >= space.size()) fail(ComponentErrorCode::InvalidComponent, fmt::format("unknown core item {}", idx));
    if (space[idx]) return space[idx];
    auto guard = deeper();
    const Origin o = origins[idx];
    if (o.kind == Origin::Kind::Canon && &origins == &c->core_globals && c->canons[o.index].kind == Canon::Kind::OptionalPresent) {
      // An immutable i32 global: 1 when the item is present.
      const bool is = present(item(c->canons[o.index].item));
      if (dry) return nullptr;
      space[idx] = st->store->new_global(wasm::Value::Kind::I32, false, wasm::Value::i32(is ? 1 : 0));
      return space[idx];
    }
    if (o.kind != Origin::Kind::Alias) fail(ComponentErrorCode::Unsupported, "core items that are not aliases");
    const Alias& a = c->aliases[o.index];
    if (a.target == Alias::Target::Outer) fail(ComponentErrorCode::Unsupported, "outer aliases of core items");
    const std::int32_t slot = plan != nullptr && o.index < plan->alias_slots.size() ? plan->alias_slots[o.index] : -1;
    auto e = slot >= 0 ? core_instance(a.instance).at(slot) : core_instance(a.instance).get(a.name);
    if (!e) fail(ComponentErrorCode::LinkError, fmt::format("core instance {} has no export `{}`", a.instance, a.name));
    space[idx] = e->object;
    return e->object;
  }

  ResolvedOptions options(const CanonOptions& o) {
    ResolvedOptions r;
    r.encoding = o.encoding;
    if (o.memory) r.memory = static_cast<wasm::MemoryInst*>(core_item(core_mems, c->core_memories, *o.memory));
    if (o.realloc) r.realloc = static_cast<wasm::FuncInst*>(core_func(*o.realloc));
    if (o.post_return) r.post_return = static_cast<wasm::FuncInst*>(core_func(*o.post_return));
    if (o.async || o.callback) fail(ComponentErrorCode::Unsupported, "async canonical options are not supported");
    return r;
  }

  // A host function of the instance's core function space, kept in the instance's block of them
  // while it has room (the function instance then points into it, owning nothing).
  wasm::FuncInst* host_func(const wasm::FuncSig* sig, wasm::HostFn fn) {
    ++st->host_funcs_made;
    if (st->host_fns.size() < st->host_fns.capacity()) {
      const wasm::HostFn* kept = &st->host_fns.emplace_back(std::move(fn));
      return wasm::new_host_func(*st->store, sig, std::shared_ptr<const wasm::HostFn>(std::shared_ptr<const void>(), kept));
    }
    return wasm::new_host_func(*st->store, sig, std::move(fn));
  }

  // Function `f` lowered with `lowering`: a host function of the instance over its state.
  wasm::FuncInst* lower(const Func& f, const ResolvedOptions& lowering) {
    const Addr w = addr_of(lowering.memory);
    const wasm::FuncSig* sig = w == Addr::I64 ? lowered_sig(f.type, w) : f.lowered;
    if (!present_func(f)) {
      // It holds nothing of the instance: one function serves every instance of the process
      // (made once and never freed, so no store outlives it).
      static const auto* const not_present = new std::shared_ptr<const wasm::HostFn>(std::make_shared<const wasm::HostFn>(
          [](wasm::HostContext&, std::span<std::uint64_t>) -> std::optional<wasm::Trap> {
            wasm::Trap t;
            t.kind = wasm::TrapKind::Host;
            t.message = "function is not present";
            return t;
          }));
      return wasm::new_host_func(*st->store, sig, *not_present);
    }
    ++st->lowered;
    InstanceState* state = st;
    if (st->lowerings.size() < st->lowerings.capacity()) {
      const InstanceState::Lowering* l = &st->lowerings.emplace_back(InstanceState::Lowering{&f, lowering});
      return host_func(sig, [l, state](wasm::HostContext& hc, std::span<std::uint64_t> slots) {
        AbiCx cx{state, &l->opts, nullptr};
        return call_lowered(*l->f, cx, hc, slots);
      });
    }
    // The options live in the host function itself: one allocation less per lowering. The
    // function is held by the frame or the plan that resolved it, both as long as the instance.
    return wasm::new_host_func(*st->store, sig,
                               [fp = &f, opts = lowering, state](wasm::HostContext& hc, std::span<std::uint64_t> slots) {
                                 AbiCx cx{state, &opts, nullptr};
                                 return call_lowered(*fp, cx, hc, slots);
                               });
  }

  // The built-in `kind` (resource.new, .rep or .drop) over resource type `rt`.
  wasm::FuncInst* resource_func(Canon::Kind kind, const ResourceType* rt) {
    InstanceState* state = st;
    using K = wasm::Value::Kind;
    static constexpr K i32[] = {K::I32};
    static const wasm::FuncSig* const i32_to_i32 = wasm::intern_sig(i32, i32);
    static const wasm::FuncSig* const i32_to_none = wasm::intern_sig(i32, {});
    if (kind == Canon::Kind::ResourceNew) {
      return host_func(i32_to_i32, [rt, state](wasm::HostContext&, std::span<std::uint64_t> s) -> std::optional<wasm::Trap> {
        try {
          s[0] = state->add_handle(rt, static_cast<std::uint32_t>(s[0]), true);
          return std::nullopt;
        } catch (const AbiTrap& t) {
          return t.trap;
        }
      });
    }
    if (kind == Canon::Kind::ResourceRep) {
      return host_func(i32_to_i32, [rt, state](wasm::HostContext&, std::span<std::uint64_t> s) -> std::optional<wasm::Trap> {
        try {
          HandleEntry& e = state->handle(static_cast<std::uint32_t>(s[0]));
          if (e.rt != rt) wrong_handle_type(static_cast<std::uint32_t>(s[0]), rt, e.rt);
          s[0] = e.rep;
          return std::nullopt;
        } catch (const AbiTrap& t) {
          return t.trap;
        }
      });
    }
    return host_func(i32_to_none, [rt, state](wasm::HostContext& hc, std::span<std::uint64_t> s) -> std::optional<wasm::Trap> {
      try {
        const auto h = static_cast<std::uint32_t>(s[0]);
        HandleEntry e = state->handle(h);
        if (e.rt != rt) wrong_handle_type(h, rt, e.rt);
        if (e.own && e.lends != 0) abi_trap("cannot remove owned resource while borrowed");
        state->remove_handle(h);
        if (!e.own) return std::nullopt;
        if (rt->host && rt->host_dtor) {
          CallContext cx;
          cx.host = &hc;
          cx.instance = state->self;
          cx.state = state;
          rt->host_dtor(&cx, e.rep);
        }
        if (rt->guest_dtor != nullptr) {
          const wasm::Value arg[] = {wasm::Value::i32(e.rep)};
          auto r = guest_call(&hc, *state->store, static_cast<wasm::FuncInst*>(rt->guest_dtor), arg);
          if (!r.ok()) {
            // A destructor that ran out of fuel, was interrupted or exited ends the dropping
            // guest the same way.
            hc.end(r);
            return r.trap;
          }
        }
        return std::nullopt;
      } catch (const AbiTrap& t) {
        return pass_on(hc, t);
      }
    });
  }

  void* core_func(std::uint32_t idx) {
    if (idx >= core_funcs.size()) fail(ComponentErrorCode::InvalidComponent, fmt::format("unknown core function {}", idx));
    if (core_funcs[idx]) return core_funcs[idx];
    auto guard = deeper();
    const Origin o = c->core_funcs[idx];
    if (o.kind != Origin::Kind::Canon) return core_item(core_funcs, c->core_funcs, idx);
    const Canon& cn = c->canons[o.index];
    wasm::FuncInst* out = nullptr;
    switch (cn.kind) {
      case Canon::Kind::Lower: {
        const FuncPtr& f = func(cn.func);
        out = lower(*f, options(cn.options));
        break;
      }
      case Canon::Kind::ResourceNew: case Canon::Kind::ResourceRep: case Canon::Kind::ResourceDrop: {
        TypeItem t = type(cn.type);
        if (t.k != TypeItem::K::Resource) fail(ComponentErrorCode::TypeError, fmt::format("canon resource: type {} is not a resource", cn.type));
        out = resource_func(cn.kind, t.res);
        break;
      }
      case Canon::Kind::Lift: fail(ComponentErrorCode::InvalidComponent, "a lifted function in the core function space");
      case Canon::Kind::OptionalPresent: fail(ComponentErrorCode::InvalidComponent, "a presence global in the core function space");
    }
    core_funcs[idx] = out;
    return out;
  }

  std::vector<void*>& core_space(CoreSort sort) {
    switch (sort) {
      case CoreSort::Func: return core_funcs;
      case CoreSort::Memory: return core_mems;
      case CoreSort::Table: return core_tables;
      case CoreSort::Global: return core_globals;
      default: return core_tags;
    }
  }

  // What the recipe's `ref` names: the instance it refers to was made by an earlier step.
  wasm::Extern resolve(const ComponentPlan::Ref& ref) {
    using K = wasm::ExternKindTag;
    if (ref.bag) {
      std::vector<void*>& space = ref.kind == K::Func     ? core_funcs
                                  : ref.kind == K::Memory ? core_mems
                                  : ref.kind == K::Table  ? core_tables
                                  : ref.kind == K::Global ? core_globals
                                                          : core_tags;
      return {ref.kind, space[ref.index]};
    }
    const wasm::Instance& in = *core_instances[ref.inst].inst;
    switch (ref.kind) {
      case K::Func: return wasm::Extern::func(in.function(ref.index));
      case K::Table: return wasm::Extern::table(in.tables[ref.index]);
      case K::Memory: return wasm::Extern::memory(in.memories[ref.index]);
      case K::Global: return wasm::Extern::global(in.globals[ref.index]);
      default: return wasm::Extern::tag(in.tags[ref.index]);
    }
  }

  // The core definitions by the plan's recipe: what resolving them on demand makes, in the same
  // order, straight from the steps.
  void run_recipe(const ComponentPlan::Recipe& r) {
    for (const ComponentPlan::Step& s : r.steps) {
      switch (s.op) {
        case ComponentPlan::Step::Op::Instantiate: {
          ExternScratch scratch;
          std::vector<wasm::Extern>& externs = scratch.v;
          for (std::uint32_t k = 0; k < s.count; ++k) externs.push_back(resolve(r.refs[s.from + k]));
          core_instances[s.index].inst = instantiated(s.index, *s.module, externs);
          break;
        }
        case ComponentPlan::Step::Op::Bag:
          core_instances[s.index] = bag(c->core_instances[c->core_instance_space[s.index].index]);
          break;
        case ComponentPlan::Step::Op::Alias: core_space(s.sort)[s.index] = resolve(s.ref).object; break;
        case ComponentPlan::Step::Op::Lower: {
          ResolvedOptions o;
          o.encoding = s.encoding;
          if (s.memory >= 0) o.memory = static_cast<wasm::MemoryInst*>(core_mems[static_cast<std::size_t>(s.memory)]);
          if (s.realloc >= 0) o.realloc = static_cast<wasm::FuncInst*>(core_funcs[static_cast<std::size_t>(s.realloc)]);
          if (s.post_return >= 0) o.post_return = static_cast<wasm::FuncInst*>(core_funcs[static_cast<std::size_t>(s.post_return)]);
          core_funcs[s.index] = lower(*s.func, o);
          break;
        }
        case ComponentPlan::Step::Op::ResourceNew:
          core_funcs[s.index] = resource_func(Canon::Kind::ResourceNew, s.rt);
          break;
        case ComponentPlan::Step::Op::ResourceRep:
          core_funcs[s.index] = resource_func(Canon::Kind::ResourceRep, s.rt);
          break;
        case ComponentPlan::Step::Op::ResourceDrop:
          core_funcs[s.index] = resource_func(Canon::Kind::ResourceDrop, s.rt);
          break;
      }
    }
  }

  std::shared_ptr<InstanceVal> run() {
    if (!c->starts.empty()) fail(ComponentErrorCode::Unsupported, "component start functions are not supported");
    if (dry) {
      for (std::uint32_t i = 0; i < c->imports.size(); ++i) import_item(i);
      return std::make_shared<InstanceVal>();
    }
    // The top-level imports were resolved at pre-instantiation.
    if (preset_imports == nullptr)
      for (std::uint32_t i = 0; i < c->imports.size(); ++i) import_item(i);
    // A nested frame resolves on its parent's levels: on demand, where the recipe's own levels
    // would reach past the limit, so that the error is the one resolving reports.
    if (plan != nullptr && plan->recipe &&
        (resolving != nullptr ? *resolving : own_resolving) + plan->recipe->depth <= kMaxResolveDepth)
      run_recipe(*plan->recipe);
    for (std::uint32_t i = 0; i < core_instances.size(); ++i) core_instance(i);
    for (std::uint32_t i = 0; i < instances.size(); ++i) instance(i);
    auto out = std::make_shared<InstanceVal>();
    for (const auto& e : c->exports) {
      Item it = item(e.item);
      if (it.sort == ComponentSort::Func && it.func && !it.func->host && e.desc) {
        // An export with an ascribed type keeps the lifted function.
      }
      out->exports[e.name] = it;
    }
    return out;
  }
};

// ---- handle table ----

std::uint32_t InstanceState::add_handle(const ResourceType* rt, std::uint32_t rep, bool own) {
  std::uint32_t h;
  if (!free_handles.empty()) {
    h = free_handles.back();
    free_handles.pop_back();
  } else {
    // Every live handle is host memory (and usually a host object behind it): a guest that
    // makes handles in a loop without dropping them ends here, not when the host runs out.
    constexpr std::size_t kMaxHandles = std::size_t{1} << 20;
    if (handles.size() >= kMaxHandles)
      abi_trap("resource handle table is full (" + std::to_string(kMaxHandles) + " handles)");
    h = static_cast<std::uint32_t>(handles.size());
    handles.emplace_back();
  }
  handles[h] = HandleEntry{rt, rep, own, true, 0};
  return h;
}

HandleEntry& InstanceState::handle(std::uint32_t h) {
  if (h == 0 || h >= handles.size() || !handles[h].live) abi_trap("unknown handle index " + std::to_string(h));
  return handles[h];
}

void wrong_handle_type(std::uint32_t h, const ResourceType* expected, const ResourceType* found) {
  const auto kind = [](const ResourceType* r) { return r != nullptr && r->host ? "host-defined resource" : "guest-defined resource"; };
  const bool alike = (expected != nullptr && expected->host) == (found != nullptr && found->host);
  abi_trap(fmt::format("handle index {} used with the wrong type, expected {} but found {}{}", h, kind(expected),
                       alike ? "a different " : "", kind(found)));
}

void InstanceState::remove_handle(std::uint32_t h) {
  handle(h).live = false;
  free_handles.push_back(h);
}

// ---- pre-instantiation ----

namespace {
void compile_all(const Component& c, std::map<std::uint32_t, wasm::CompiledModulePtr>& out) {
  for (std::size_t i = 0; i < c.core_modules.size(); ++i) {
    auto m = wasm::compile_module(c.core_module_bytes(static_cast<std::uint32_t>(i)));
    if (!m) throw Fail{ComponentErrorCode::InvalidComponent, fmt::format("core module {}: {}", i, m.error().display())};
    out[c.core_modules[i].offset] = *m;
  }
  for (const auto& nested : c.components) compile_all(nested, out);
}

// The compiled module a core module index names when it is defined in place (nullptr otherwise:
// aliased modules are resolved when instantiating).
const wasm::CompiledModulePtr* module_in_place(const Component& c, const PreData& pre, std::uint32_t idx) {
  if (idx >= c.core_module_space.size()) return nullptr;
  const Origin o = c.core_module_space[idx];
  if (o.kind != Origin::Kind::CoreModule) return nullptr;
  auto it = pre.modules.find(c.core_modules[o.index].offset);
  return it == pre.modules.end() ? nullptr : &it->second;
}

// The position of export `name` of core instance `inst`, as CoreInst::at reads it, or -1.
std::int32_t core_export_slot(const Component& c, const PreData& pre, std::uint32_t inst, const std::string& name) {
  if (inst >= c.core_instance_space.size()) return -1;
  const Origin o = c.core_instance_space[inst];
  if (o.kind != Origin::Kind::CoreInstance) return -1;
  const CoreInstance& ci = c.core_instances[o.index];
  if (!ci.instantiate) {
    for (std::size_t i = ci.exports.size(); i-- > 0;)
      if (ci.exports[i].first == name) return static_cast<std::int32_t>(i);
    return -1;
  }
  const wasm::CompiledModulePtr* m = module_in_place(c, pre, ci.module);
  if (m == nullptr) return -1;
  const auto exports = wasm::module_exports(**m);
  for (std::size_t i = 0; i < exports.size(); ++i)
    if (exports[i].name == name) return static_cast<std::int32_t>(i);
  return -1;
}

// The links of every core instantiation and core export alias of `c` and its nested components.
void plan_core_links(const Component& c, PreData& pre) {
  ComponentPlan& p = pre.plans[&c];
  p.core_instances.resize(c.core_instance_space.size());
  for (std::size_t i = 0; i < c.core_instance_space.size(); ++i) {
    const Origin o = c.core_instance_space[i];
    if (o.kind != Origin::Kind::CoreInstance) continue;
    const CoreInstance& ci = c.core_instances[o.index];
    if (!ci.instantiate) continue;
    const wasm::CompiledModulePtr* m = module_in_place(c, pre, ci.module);
    if (m == nullptr) continue;
    auto& cp = p.core_instances[i];
    bool ok = true;
    for (const auto& imp : wasm::module_imports(**m)) {
      std::optional<std::uint32_t> from;
      for (const auto& [name, inst] : ci.args)
        if (name == imp.module) from = inst;
      const std::int32_t slot = from ? core_export_slot(c, pre, *from, imp.name) : -1;
      if (slot < 0) {
        ok = false;  // resolved by name when instantiating, which reports what is missing
        break;
      }
      cp.imports.push_back({*from, slot});
      if (std::find(cp.sources.begin(), cp.sources.end(), *from) == cp.sources.end()) cp.sources.push_back(*from);
    }
    cp.ready = ok;
    if (!ok) {
      cp.imports.clear();
      cp.sources.clear();
    }
  }
  p.alias_slots.assign(c.aliases.size(), -1);
  for (std::size_t i = 0; i < c.aliases.size(); ++i) {
    const Alias& a = c.aliases[i];
    if (a.target == Alias::Target::CoreExport) p.alias_slots[i] = core_export_slot(c, pre, a.instance, a.name);
  }
  p.arg_slots.resize(c.instances.size());
  for (std::size_t i = 0; i < c.instances.size(); ++i) {
    const Instance& in = c.instances[i];
    if (!in.instantiate || in.component >= c.component_space.size()) continue;
    const Origin co = c.component_space[in.component];
    if (co.kind != Origin::Kind::Component) continue;
    const Component& child = c.components[co.index];
    std::vector<std::uint32_t> slots;
    for (const auto& imp : child.imports) {
      std::optional<std::uint32_t> at;  // the last argument of the name, as a map of them keeps
      for (std::size_t k = 0; k < in.args.size(); ++k)
        if (in.args[k].first == imp.name) at = static_cast<std::uint32_t>(k);
      if (!at) break;
      slots.push_back(*at);
    }
    if (slots.size() == child.imports.size()) p.arg_slots[i] = std::move(slots);
  }
  for (const auto& nested : c.components) plan_core_links(nested, pre);
}

// Whether values of `t` mean the same in every instance: no resource the instance defines (or
// imports afresh) appears in it, only the host's.
bool same_for_every_instance(const Type* t, std::unordered_map<const Type*, bool>& memo) {
  if (t == nullptr) return true;
  if (auto it = memo.find(t); it != memo.end()) return it->second;
  bool ok = t->resource == nullptr || t->resource->host;
  for (const auto& field : t->fields) ok = ok && same_for_every_instance(field.second.get(), memo);
  ok = ok && same_for_every_instance(t->elem.get(), memo) && same_for_every_instance(t->error.get(), memo);
  memo[t] = ok;
  return ok;
}

bool same_for_every_instance(const TypeItem& t, std::unordered_map<const Type*, bool>& memo) {
  switch (t.k) {
    case TypeItem::K::Val: return t.val != nullptr && same_for_every_instance(t.val.get(), memo);
    case TypeItem::K::Func: {
      if (t.func == nullptr) return false;
      for (const auto& param : t.func->params)
        if (!same_for_every_instance(param.second.get(), memo)) return false;
      return same_for_every_instance(t.func->result.get(), memo);
    }
    case TypeItem::K::Resource: return t.res != nullptr && t.res->host;
    default: return false;  // instance and component types are bound where they are used
  }
}

// The top-level items every instance shares, resolved on the check's frame. What does not
// resolve here (it depends on core instances, or is an error) is left to each instantiation,
// which resolves it, or reports the error, as without a plan.
void plan_shared_items(Frame& f, ComponentPlan& p) {
  const Component& c = *f.c;
  std::unordered_map<const Type*, bool> memo;
  p.types.resize(c.type_space.size());
  for (std::uint32_t i = 0; i < c.type_space.size(); ++i) {
    try {
      TypeItem t = f.type(i);
      if (same_for_every_instance(t, memo)) p.types[i] = std::move(t);
    } catch (const Fail&) {
    }
  }
  p.funcs.resize(c.funcs.size());
  p.lifts.resize(c.funcs.size());
  for (std::uint32_t i = 0; i < c.funcs.size(); ++i) {
    try {
      FuncPtr fn = f.func(i);
      if (fn->host) {
        p.funcs[i] = fn;
      } else if (c.funcs[i].kind == Origin::Kind::Canon) {
        const Canon& cn = c.canons[c.funcs[i].index];
        if (cn.type < p.types.size() && p.types[cn.type]) p.lifts[i] = fn;
      }
    } catch (const Fail&) {
    }
  }
  p.instances.resize(c.instance_space.size());
  for (std::uint32_t i = 0; i < c.instance_space.size(); ++i) {
    if (c.instance_space[i].kind != Origin::Kind::Import) continue;
    try {
      p.instances[i] = f.instance(i);
    } catch (const Fail&) {
    }
  }
}

// Works out a plan's recipe: walks the core definitions as resolving them on demand does (the
// same order, the same levels), writing down a step where that would make something. Anything a
// step does not cover (or an error, which resolving on demand reports) leaves the plan without
// a recipe.
struct RecipeWalk {
  struct Uncovered {};
  const Component& c;
  const PreData& pre;
  const ComponentPlan& p;
  ComponentPlan::Recipe r;
  std::vector<bool> insts = std::vector<bool>(c.core_instance_space.size());
  std::vector<bool> funcs = std::vector<bool>(c.core_funcs.size());
  std::vector<bool> mems = std::vector<bool>(c.core_memories.size());
  std::vector<bool> tables = std::vector<bool>(c.core_tables.size());
  std::vector<bool> globals = std::vector<bool>(c.core_globals.size());
  std::vector<bool> tags = std::vector<bool>(c.core_tags.size());
  int depth = 0;

  struct Level {
    explicit Level(RecipeWalk& w) : w_(w) {
      if (++w_.depth > kMaxResolveDepth) throw Uncovered{};
      w_.r.depth = std::max(w_.r.depth, w_.depth);
    }
    ~Level() { --w_.depth; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    RecipeWalk& w_;
  };

  using Step = ComponentPlan::Step;

  void core_instance(std::uint32_t idx) {
    if (idx >= insts.size()) throw Uncovered{};
    if (insts[idx]) return;
    Level level(*this);
    const Origin o = c.core_instance_space[idx];
    if (o.kind != Origin::Kind::CoreInstance || o.index >= c.core_instances.size()) throw Uncovered{};
    const CoreInstance& ci = c.core_instances[o.index];
    Step s;
    s.index = idx;
    if (ci.instantiate) {
      s.op = Step::Op::Instantiate;
      s.module = module_in_place(c, pre, ci.module);
      if (s.module == nullptr || idx >= p.core_instances.size() || !p.core_instances[idx].ready) throw Uncovered{};
      {
        Level module_level(*this);  // finding the module is a level of its own
      }
      for (const std::uint32_t from : p.core_instances[idx].sources) core_instance(from);
      s.from = static_cast<std::uint32_t>(r.refs.size());
      for (const auto& link : p.core_instances[idx].imports) r.refs.push_back(ref(link.from, link.slot));
      s.count = static_cast<std::uint32_t>(r.refs.size()) - s.from;
    } else {
      s.op = Step::Op::Bag;
      for (const auto& [name, csi] : ci.exports) {
        if (csi.sort == CoreSort::Func) core_func(csi.index);
        else core_item(csi.sort, csi.index);
      }
    }
    r.steps.push_back(s);
    insts[idx] = true;
  }

  // Where export `slot` of core instance `inst` (walked already) lives.
  ComponentPlan::Ref ref(std::uint32_t inst, std::int32_t slot) {
    const CoreInstance& ci = c.core_instances[c.core_instance_space[inst].index];
    ComponentPlan::Ref out;
    out.inst = inst;
    if (!ci.instantiate) {
      if (slot < 0 || static_cast<std::size_t>(slot) >= ci.exports.size()) throw Uncovered{};
      const CoreSortIdx& csi = ci.exports[static_cast<std::size_t>(slot)].second;
      out.bag = true;
      out.index = csi.index;
      switch (csi.sort) {
        case CoreSort::Func: out.kind = wasm::ExternKindTag::Func; break;
        case CoreSort::Memory: out.kind = wasm::ExternKindTag::Memory; break;
        case CoreSort::Table: out.kind = wasm::ExternKindTag::Table; break;
        case CoreSort::Global: out.kind = wasm::ExternKindTag::Global; break;
        case CoreSort::Tag: out.kind = wasm::ExternKindTag::Tag; break;
        default: throw Uncovered{};
      }
      return out;
    }
    const auto exports = wasm::module_exports(**module_in_place(c, pre, ci.module));
    if (slot < 0 || static_cast<std::size_t>(slot) >= exports.size()) throw Uncovered{};
    out.kind = exports[static_cast<std::size_t>(slot)].kind;
    out.index = exports[static_cast<std::size_t>(slot)].index;
    return out;
  }

  std::vector<bool>& done(CoreSort sort) {
    switch (sort) {
      case CoreSort::Func: return funcs;
      case CoreSort::Memory: return mems;
      case CoreSort::Table: return tables;
      case CoreSort::Global: return globals;
      case CoreSort::Tag: return tags;
      default: throw Uncovered{};
    }
  }

  const std::vector<Origin>& origins(CoreSort sort) {
    switch (sort) {
      case CoreSort::Func: return c.core_funcs;
      case CoreSort::Memory: return c.core_memories;
      case CoreSort::Table: return c.core_tables;
      case CoreSort::Global: return c.core_globals;
      default: return c.core_tags;
    }
  }

  void core_item(CoreSort sort, std::uint32_t idx) {
    std::vector<bool>& d = done(sort);
    if (idx >= d.size()) throw Uncovered{};
    if (d[idx]) return;
    Level level(*this);
    const Origin o = origins(sort)[idx];
    if (o.kind != Origin::Kind::Alias || o.index >= c.aliases.size()) throw Uncovered{};
    const Alias& a = c.aliases[o.index];
    if (a.target != Alias::Target::CoreExport || o.index >= p.alias_slots.size() || p.alias_slots[o.index] < 0)
      throw Uncovered{};
    core_instance(a.instance);
    Step s;
    s.op = Step::Op::Alias;
    s.sort = sort;
    s.index = idx;
    s.ref = ref(a.instance, p.alias_slots[o.index]);
    r.steps.push_back(s);
    d[idx] = true;
  }

  void core_func(std::uint32_t idx) {
    if (idx >= funcs.size()) throw Uncovered{};
    if (funcs[idx]) return;
    Level level(*this);
    const Origin o = c.core_funcs[idx];
    if (o.kind != Origin::Kind::Canon) return core_item(CoreSort::Func, idx);
    if (o.index >= c.canons.size()) throw Uncovered{};
    const Canon& cn = c.canons[o.index];
    Step s;
    s.index = idx;
    switch (cn.kind) {
      case Canon::Kind::Lower: {
        // Host functions only: they are the same for every instance.
        if (cn.func >= p.funcs.size() || !p.funcs[cn.func]) throw Uncovered{};
        const CanonOptions& opts = cn.options;
        if (opts.async || opts.callback) throw Uncovered{};
        s.op = Step::Op::Lower;
        s.func = p.funcs[cn.func].get();
        s.encoding = opts.encoding;
        if (opts.memory) {
          core_item(CoreSort::Memory, *opts.memory);
          s.memory = static_cast<std::int32_t>(*opts.memory);
        }
        if (opts.realloc) {
          core_func(*opts.realloc);
          s.realloc = static_cast<std::int32_t>(*opts.realloc);
        }
        if (opts.post_return) {
          core_func(*opts.post_return);
          s.post_return = static_cast<std::int32_t>(*opts.post_return);
        }
        if (!s.func->absent && !s.func->names_absent) ++r.lowerings, ++r.host_funcs;
        break;
      }
      case Canon::Kind::ResourceNew: case Canon::Kind::ResourceRep: case Canon::Kind::ResourceDrop: {
        // Resource types of the host only: the instance's own are made with it.
        if (cn.type >= p.types.size() || !p.types[cn.type]) throw Uncovered{};
        const TypeItem& t = *p.types[cn.type];
        if (t.k != TypeItem::K::Resource || t.res == nullptr) throw Uncovered{};
        s.op = cn.kind == Canon::Kind::ResourceNew   ? Step::Op::ResourceNew
               : cn.kind == Canon::Kind::ResourceRep ? Step::Op::ResourceRep
                                                     : Step::Op::ResourceDrop;
        s.rt = t.res;
        ++r.host_funcs;
        break;
      }
      default: throw Uncovered{};
    }
    r.steps.push_back(s);
    funcs[idx] = true;
  }
};

void plan_recipe(const Component& c, const PreData& pre, ComponentPlan& p) {
  RecipeWalk w{c, pre, p, {}};
  try {
    for (std::uint32_t i = 0; i < c.core_instance_space.size(); ++i) w.core_instance(i);
  } catch (const RecipeWalk::Uncovered&) {
    return;
  }
  p.recipe = std::move(w.r);
}

}  // namespace

std::expected<std::shared_ptr<const InstancePre>, ComponentError> InstancePre::create(const Linker& linker,
                                                                                    std::span<const std::uint8_t> bytes) {
  auto decoded = decode_component(bytes);
  if (!decoded) return std::unexpected(ComponentError(ComponentErrorCode::InvalidComponent, "invalid component", decoded.error()));
  auto data = std::make_shared<PreData>();
  data->linker = std::make_shared<const Linker>(linker);
  data->component = std::make_shared<Component>(std::move(*decoded));
  try {
    compile_all(*data->component, data->modules);
    plan_core_links(*data->component, *data);
    // Check every import against the linker once, without a store; instantiations start from
    // the resolved imports.
    data->check_state = std::make_shared<InstanceState>();
    data->check_frame = std::make_shared<Frame>();
    Frame& f = *data->check_frame;
    f.c = data->component.get();
    f.st = data->check_state.get();
    f.pre = data.get();
    f.dry = true;
    f.init();
    f.run();
    data->imports = f.imports;
    plan_shared_items(f, data->plans[data->component.get()]);
    for (auto& [comp, plan] : data->plans) plan_recipe(*comp, *data, plan);
  } catch (const Fail& e) {
    return std::unexpected(ComponentError(e.code, e.message));
  }
  auto pre = std::make_shared<InstancePre>();
  pre->data = data;
  return pre;
}

std::expected<std::unique_ptr<ComponentInstance>, ComponentError> InstancePre::instantiate(wasm::Store& store,
                                                                                                HostData host_data) const {
  auto inst = std::make_unique<ComponentInstance>();
  inst->state = std::make_unique<InstanceState>();
  InstanceState& st = *inst->state;
  st.store = &store;
  st.pre = data;
  st.self = inst.get();
  st.host_data = std::move(host_data);
  const ComponentPlan& plan = data->plans.at(data->component.get());
  // The recipe's lowerings and host functions at least, whatever the last instance made.
  const std::uint32_t lowerings = plan.recipe ? plan.recipe->lowerings : 0;
  const std::uint32_t host_funcs = plan.recipe ? plan.recipe->host_funcs : 0;
  st.keep.reserve(data->keep_hint.load(std::memory_order_relaxed));
  st.lowerings.reserve(std::max(lowerings, data->lowering_hint.load(std::memory_order_relaxed)));
  st.host_fns.reserve(std::max(host_funcs, data->host_func_hint.load(std::memory_order_relaxed)));
  try {
    auto f = std::make_shared<Frame>();
    f->c = data->component.get();
    f->st = &st;
    f->pre = data.get();
    f->init();
    f->plan = &plan;
    f->preset_imports = &data->imports;
    st.keep.push_back(f);
    st.exports = f->run();
    data->keep_hint.store(static_cast<std::uint32_t>(st.keep.size()), std::memory_order_relaxed);
    data->lowering_hint.store(st.lowered, std::memory_order_relaxed);
    data->host_func_hint.store(st.host_funcs_made, std::memory_order_relaxed);
  } catch (const Fail& e) {
    return std::unexpected(ComponentError(e.code, e.message));
  } catch (const AbiTrap& t) {
    return std::unexpected(ComponentError(ComponentErrorCode::InstantiationError, t.trap.message));
  }
  return inst;
}

std::vector<std::string> InstancePre::export_names() const {
  std::vector<std::string> out;
  for (const auto& e : data->component->exports) out.push_back(e.name);
  return out;
}

bool InstancePre::has_export(std::string_view iface, std::string_view func) const {
  // Exports of interfaces are instances; the function list is known only after instantiation,
  // so the interface name decides here.
  (void)func;
  for (const auto& e : data->component->exports)
    if (iface.empty() ? e.name == func : (e.item.sort == ComponentSort::Instance && names_compatible(e.name, iface))) return true;
  return false;
}

bool InstancePre::runs_start_functions() const {
  for (const auto& [offset, module] : data->modules)
    if (wasm::has_start_function(*module)) return true;
  return false;
}

ComponentInstance::~ComponentInstance() = default;

wasm::Store& ComponentInstance::store() { return *state->store; }

const Func* ComponentInstance::export_func(std::string_view iface, std::string_view name) const {
  const auto& ex = state->exports->exports;
  if (iface.empty()) {
    auto it = ex.find(std::string(name));
    return it != ex.end() && it->second.sort == ComponentSort::Func ? it->second.func.get() : nullptr;
  }
  const InstanceVal* found = nullptr;
  auto exact = ex.find(std::string(iface));
  if (exact != ex.end() && exact->second.inst) found = exact->second.inst.get();
  if (!found)
    for (const auto& [n, item] : ex)
      if (item.inst && names_compatible(n, iface)) found = item.inst.get();
  if (!found) return nullptr;
  auto it = found->exports.find(std::string(name));
  return it != found->exports.end() && it->second.sort == ComponentSort::Func ? it->second.func.get() : nullptr;
}

std::optional<CFuncType> ComponentInstance::func_type(const Func& f) const { return f.type; }

struct PendingCall::Impl {
  const Func* func = nullptr;
  std::vector<Val> args;
  CallOutcome out;
  std::unique_ptr<wasm::Execution> execution;
  bool done = false;
};

PendingCall::PendingCall() : impl(std::make_unique<Impl>()) {}
PendingCall::~PendingCall() = default;

bool PendingCall::resume() {
  if (impl->done) return true;
  if (!impl->execution->resume()) return false;
  impl->done = true;
  const auto& r = impl->execution->result();
  // The trampoline itself never fails; a failure here is the engine refusing to run it at all
  // (no fuel left, interrupted before the first instruction, call depth).
  if (!r.ok()) {
    impl->out.kind = to_outcome(r.kind);
    impl->out.trap = r.trap;
    impl->out.exit_code = r.exit_code;
    impl->out.values.clear();
  }
  return true;
}

void PendingCall::set_waker(std::function<void()> waker) { impl->execution->set_waker(std::move(waker)); }
void PendingCall::wait() { impl->execution->wait(); }
const CallOutcome& PendingCall::outcome() const noexcept { return impl->out; }
CallOutcome PendingCall::take_outcome() noexcept { return std::move(impl->out); }

std::expected<std::unique_ptr<PendingCall>, ComponentError> ComponentInstance::start_call(const Func& f,
                                                                                        std::vector<Val> args) {
  if (f.host)
    return std::unexpected(ComponentError(ComponentErrorCode::Unsupported,
                                          "calling a host function through a component instance is not supported"));
  auto call = std::make_unique<PendingCall>();
  PendingCall::Impl* impl = call->impl.get();
  impl->func = &f;
  impl->args = std::move(args);
  // A host function with no parameters is the execution's entry: everything the call does runs
  // re-entrantly on its fiber, so a park anywhere parks the whole call.
  static const wasm::FuncSig* const kEntry = wasm::intern_sig({}, {});
  wasm::FuncInst* entry = wasm::new_host_func(*state->store, kEntry,
                                              [impl](wasm::HostContext& hc, std::span<std::uint64_t>) -> std::optional<wasm::Trap> {
                                                impl->out = call_lifted(*impl->func, impl->args, &hc);
                                                return std::nullopt;
                                              });
  auto execution = wasm::Execution::start(*state->store, entry, {});
  if (!execution)
    return std::unexpected(ComponentError(ComponentErrorCode::InstantiationError, "cannot start the call",
                                          execution.error()));
  impl->execution = std::move(*execution);
  return call;
}

CallOutcome ComponentInstance::call(const Func& f, std::span<const Val> args) {
  auto call = start_call(f, std::vector<Val>(args.begin(), args.end()));
  if (!call) {
    CallOutcome out;
    out.kind = Outcome::Trap;
    out.trap.kind = wasm::TrapKind::Host;
    out.trap.message = call.error().display();
    return out;
  }
  while (!(*call)->resume()) (*call)->wait();
  return (*call)->take_outcome();
}

}  // namespace wasm::component
