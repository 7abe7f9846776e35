/*
 * Decides whether one item of a component can stand where another is asked for, answering with
 * nothing on a match and with a message otherwise. Core items and modules are compared by kind,
 * signature, type and limits. Component types go through compare and compare_once, which call each
 * other down the children and share two things: the substitution that binds abstract resources to
 * the ones given for them, and the pairs already matched. Instantiation checks the arguments in
 * the order of the imports, then rewrites the exports through that same substitution. A null type
 * or an absent detail means unknown and is let through rather than refused.
 */
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "component_decoder.h"
#include "component_names.h"
#include "try.h"

namespace wasm::component::decoding {

namespace {

// Limits `have` fit where `want` is asked for: at least as many elements or pages, and at most
// the maximum asked for when there is one.
bool limits_fit(const Limits& have, const Limits& want) {
  // A memory of 2 to 5 pages fits where 1 to 10 is asked for: 2 >= 1 and 5 <= 10. One of 2 to 20
  // pages does not, as 20 > 10.
  if (have.min < want.min) return false;
  if (!want.max) return true;
  // An item with no maximum fails here, since it could grow past the maximum asked for.
  return have.max && *have.max <= *want.max;
}

// Types of two modules compare only when they name no module's own types.
bool comparable(ValType a, ValType b) { return !(a.is_ref() && a.heap().is_concrete()) && !(b.is_ref() && b.heap().is_concrete()); }

}  // namespace

// Kinds must agree in every case; a signature, global, table or memory is compared when both sides
// carry one, so an item whose details are unknown on either side passes on its kind alone. Types
// are compared for equality, with no subtyping between them.
std::optional<std::string> core_item_mismatch(const CoreItem& have, const CoreItem& want) {
  if (have.kind != want.kind) return fmt::format("expected {}, found {}", extern_kind_name(want.kind), extern_kind_name(have.kind));
  if (want.sig && have.sig && *want.sig != *have.sig)
    return fmt::format("type mismatch: expected: {}, found {}", to_string(*want.sig), to_string(*have.sig));
  // Mutability must be equal in both directions: a mutable global is no substitute for a constant
  // one, nor the reverse.
  if (want.global && have.global) {
    if (want.global->mutable_ != have.global->mutable_) return "mismatch in global mutability";
    if (comparable(want.global->type, have.global->type) && want.global->type != have.global->type)
      return fmt::format("expected global type {}, found {}", to_string(want.global->type), to_string(have.global->type));
  }
  if (want.table && have.table) {
    if (comparable(want.table->elem, have.table->elem) && want.table->elem != have.table->elem)
      return fmt::format("expected table element type {}, found {}", to_string(want.table->elem), to_string(have.table->elem));
    // The index width is compared before the limits matter: a 32-bit and a 64-bit table with equal
    // bounds still differ.
    if (want.table->limits.is64 != have.table->limits.is64 || !limits_fit(have.table->limits, want.table->limits))
      return "mismatch in table limits";
  }
  if (want.memory && have.memory) {
    // Sharing, index width and limits are tested in this order, which decides the message when
    // several of them differ.
    if (want.memory->limits.shared != have.memory->limits.shared) return "mismatch in the shared flag for memories";
    if (want.memory->limits.is64 != have.memory->limits.is64) return "mismatch in index type used for memories";
    if (!limits_fit(have.memory->limits, want.memory->limits)) return "mismatch in memory limits";
  }
  return std::nullopt;
}

// Exports of `have` that `want` doesn't name are ignored, and so are imports that `want` offers
// and `have` doesn't use. A module may thus give more and ask for less than its type says.
std::optional<std::string> module_mismatch(const ModuleInfo& have, const ModuleInfo& want) {
  for (const auto& [name, item] : want.exports) {
    const auto found = have.exports.find(name);
    if (found == have.exports.end()) return fmt::format("missing expected export `{}`", name);
    if (auto why = core_item_mismatch(found->second, item)) return fmt::format("type mismatch in export `{}`: {}", name, *why);
  }
  // Imports the other way round: whatever the module imports, the type must offer.
  for (const auto& [name, item] : have.imports) {
    // The key is the pair of module name and field name, so both halves must be equal.
    const auto offered = std::find_if(want.imports.begin(), want.imports.end(), [&](const auto& i) { return i.first == name; });
    if (offered == want.imports.end()) return fmt::format("missing expected import `{}::{}`", name.first, name.second);
    // The roles swap: the offered import is what is given and the module's own import is what is
    // asked for. With limits, an offered memory of at least 3 pages satisfies an import asking for
    // at least 1, and not the other way round.
    if (auto why = core_item_mismatch(offered->second, item))
      return fmt::format("type mismatch in import `{}::{}`: {}", name.first, name.second, *why);
  }
  return std::nullopt;
}

// Returns the entity as the ascription presents it, not as the item was: the result carries the
// ascribed type, or a new abstract resource, so later uses see what the ascription grants. The
// item itself comes back when it is a core module or when the ascribed type is unknown.
std::expected<Entity, std::string> ComponentDecoder::ascribe(const Entity& item, const ExternDesc& d) const {
  if (item.sort == ComponentSort::CoreModule) return item;  // core module types are checked when compiled
  if (d.sort != item.sort)
    return std::unexpected(fmt::format("the ascribed type is a {}, the item a {}", component_sort_name(d.sort),
                                       component_sort_name(item.sort)));
  // An item whose type is unknown passes the resource test and still yields a fresh resource.
  if (d.sort == ComponentSort::Type && d.sub_resource) {
    if (item.type && !is_resource(item.type))
      return std::unexpected(
          fmt::format("ascribed type mismatch: expected resource, found {}", kind_name(item.type->kind)));
    // An ascription may add `optional`, not take it away.
    if (is_optional(item.type.get()) && !d.optional) return std::unexpected("ascribed type mismatch: expected non-optional");
    // Exported as an abstract resource: a type of its own for everyone who sees the export.
    auto r = std::make_shared<Ty>();
    // Resources are told apart by the address of their Ty, so a new object is enough to make this
    // one differ from the item's resource.
    r->kind = TypeKind::Resource;
    r->resources = true;
    r->optional = d.optional;
    return Entity{item.sort, std::move(r)};
  }
  WASM_TRY(ascribed, described(d, scope_));
  if (!ascribed->type) return item;  // unknown until instantiation
  // The bindings start empty and are dropped afterwards; they serve to compare the resources of
  // this one pair of types.
  Subst subst;
  if (auto m = mismatch(item.type.get(), ascribed->type.get(), subst))
    return std::unexpected(fmt::format("ascribed type mismatch: {}", *m));
  return *ascribed;
}

// Rebuilds `t` with the resources in `s` replaced. The map holds both the replacements asked for
// and the result of each type already rewritten, so a shared child is rebuilt once and stays
// shared. With R bound to S, list<own R> becomes a new list of a new own, while list<u8> comes
// back as the same pointer. All bindings must be in `s` before the first call, since a cached
// result is not revisited.
TyP ComponentDecoder::substitute(const TyP& t, Subst& s) {
  if (!t) return t;
  if (auto it = s.find(t.get()); it != s.end()) return it->second;
  if (t->kind == TypeKind::Resource || t->kind == TypeKind::Prim) return t;
  // The copy is shallow and its children still belong to the original, which other types may
  // share; replacing a child changes the copy alone.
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
  // Handing back the original when nothing changed keeps its address, by which the sets and maps
  // of types identify it.
  TyP result = changed ? TyP(std::move(out)) : t;
  s.emplace(t.get(), result);
  return result;
}

// Null on either side counts as a match, so a caller for whom null means "no payload" must compare
// presence before calling. Matched pairs are remembered because types share children, and
// comparing a shared pair again at each use would grow exponentially with depth.
std::optional<std::string> ComponentDecoder::compare(const Ty* have, const Ty* want, Subst& s, Matched& matched) {
  if (have == nullptr || want == nullptr) return std::nullopt;
  if (matched.contains({have, want})) return std::nullopt;
  auto m = compare_once(have, want, s, matched);
  // A mismatch needs no record: the callers pass it straight up and the comparison ends.
  if (!m) matched.emplace(have, want);
  return m;
}

// Compares one level of two non-null types. Resources are settled first, by identity through the
// bindings, then optionality and kind, and after that the structure; the later steps rely on both
// kinds being equal.
std::optional<std::string> ComponentDecoder::compare_once(const Ty* have, const Ty* want, Subst& s, Matched& matched) {
  if (want->kind == TypeKind::Resource) {
    if (have->kind != TypeKind::Resource) return fmt::format("expected resource, found {}", kind_name(have->kind));
    // Either side may be the one bound: the imports of component types compare the other way.
    if (bound(want, s) != have && bound(have, s) != want) return std::string("resource types are not the same");
    return std::nullopt;
  }
  if (have->kind == TypeKind::Resource) return fmt::format("expected {}, found resource", kind_name(want->kind));
  // What may be absent can't stand where presence is asked for (the other way round is fine).
  if (have->optional && !want->optional && (want->kind == TypeKind::Func || want->kind == TypeKind::Instance))
    return std::string("expected non-optional");
  if (have->kind != want->kind) {
    if ((have->kind == TypeKind::Own || have->kind == TypeKind::Borrow) && (want->kind == TypeKind::Own || want->kind == TypeKind::Borrow))
      return fmt::format("expected {}, found {}", want->kind == TypeKind::Own ? "own" : "borrow", have->kind == TypeKind::Own ? "own" : "borrow");
    return fmt::format("expected {}, found {}", kind_name(want->kind), kind_name(have->kind));
  }
  switch (want->kind) {
    case TypeKind::Prim:
      // Primitives match exactly, without widening: a u8 is not accepted where a u16 is asked for.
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
        // The first meeting with an abstract resource binds it and needs no comparison; later uses
        // of it are checked against the binding. Imports run before exports so that an export
        // mentioning an imported resource finds it bound.
        if (h.sort == ComponentSort::Type && is_resource(w->second.type) && is_resource(h.type) && !s.contains(w->second.type.get())) {
          s.emplace(w->second.type.get(), h.type);
          continue;
        }
        // Arguments are swapped here, as the expected component's import plays the part of the
        // item given.
        if (auto m = compare(w->second.type.get(), h.type.get(), s, matched)) return fmt::format("import `{}`: {}", name, *m);
      }
      // Walking the wanted exports means that extra ones in `have` are never looked at.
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
  // Labels are compared in order as well as by name: a record of `a, b` differs from one of `b,
  // a`, and a function's parameter names count too.
  if (have->labels != want->labels) return std::string("type mismatch: different names of fields, cases or parameters");
  if (have->names != want->names) return std::string("type mismatch: different flags or enum cases");
  if (have->items.size() != want->items.size() || have->length != want->length) return std::string("type mismatch: different shapes");
  for (std::size_t i = 0; i < want->items.size(); ++i) {
    // A null item is a case without a payload. compare would take null for unknown and accept it,
    // so a case that holds a u8 and one that holds nothing must be told apart here.
    if ((have->items[i] == nullptr) != (want->items[i] == nullptr)) return std::string("type mismatch: a case payload differs");
    if (auto m = compare(have->items[i].get(), want->items[i].get(), s, matched)) return m;
  }
  // The same presence test for the element and the error, which keeps a result with an error type
  // from matching one without.
  if ((have->elem == nullptr) != (want->elem == nullptr) || (have->error == nullptr) != (want->error == nullptr))
    return std::string("type mismatch: different shapes");
  if (auto m = compare(have->elem.get(), want->elem.get(), s, matched)) return m;
  return compare(have->error.get(), want->error.get(), s, matched);
}

// Checks the arguments of one instantiation and gives the type of the resulting instance, or null
// when the component's type is unknown. Bindings gathered from earlier imports stay in force for
// the later ones, so a function import that uses an imported resource is compared against the
// resource the argument supplied.
std::expected<TyP, FrontError> ComponentDecoder::instantiated(const Instance& in, std::size_t index, std::size_t at) {
  const TyP ct = get(scope_.components, in.component);
  std::set<std::string, std::less<>> given;
  // Duplicates are refused before the component's type is consulted, so they are reported even
  // when that type is unknown.
  for (const auto& [name, si] : in.args) {
    if (!given.insert(name).second)
      return std::unexpected(item_error("instance", index, fmt::format("duplicate argument named `{}`", name), at));
  }
  if (!ct) return TyP();
  Subst subst;
  for (const auto& [name, want] : ct->imports) {
    const auto arg = std::find_if(in.args.begin(), in.args.end(), [&](const auto& a) { return a.first == name; });
    if (arg == in.args.end()) {
      if (want.type && want.type->optional) {
        // An optional import may be left out: it is absent. Every type import left out is the
        // same absent resource.
        if (want.sort == ComponentSort::Type && is_resource(want.type)) subst.emplace(want.type.get(), absent_resource());
        continue;
      }
      return std::unexpected(item_error("instance", index, fmt::format("missing import named `{}`", name), at));
    }
    const Entity have = entity_of(arg->second);
    if (have.sort != want.sort)
      return std::unexpected(item_error("instance", index, fmt::format("argument `{}`: expected {}, found {}", name,
                                                                        component_sort_name(want.sort), component_sort_name(have.sort)), at));
    // An abstract resource import takes the argument's resource for the rest of the check.
    if (want.sort == ComponentSort::Type && is_resource(want.type) && !subst.contains(want.type.get())) {
      if (have.type && !is_resource(have.type))
        return std::unexpected(item_error("instance", index, fmt::format("argument `{}`: expected resource, found {}", name, kind_name(have.type->kind)), at));
      if (is_optional(have.type.get()) && !want.type->optional)
        return std::unexpected(item_error("instance", index, fmt::format("argument `{}`: expected non-optional", name), at));
      // An argument of unknown type leaves the import unbound, and the rest of the check goes on
      // without it.
      if (have.type) subst.emplace(want.type.get(), have.type);
      continue;
    }
    if (want.sort == ComponentSort::CoreModule && have.module && want.module) {
      if (auto m = module_mismatch(*have.module, *want.module))
        return std::unexpected(item_error("instance", index, fmt::format("argument `{}`: {}", name, *m), at));
    }
    if (auto m = mismatch(have.type.get(), want.type.get(), subst))
      return std::unexpected(item_error("instance", index, fmt::format("argument `{}`: {}", name, *m), at));
  }
  // The instance's exports, with the resources it was given in place of its abstract imports
  // and fresh resources for those it defines: every instance has resources of its own.
  auto t = std::make_shared<Ty>();
  t->kind = TypeKind::Instance;
  t->exports = ct->exports;
  // Fresh resources are all bound before any export is rewritten. substitute caches what it has
  // rewritten, so a function visited before its resource was bound would keep the component's
  // resource for good.
  for (const auto& [name, e] : t->exports) {
    if (e.sort == ComponentSort::Type && is_resource(e.type) && !subst.contains(e.type.get())) {
      auto fresh = std::make_shared<Ty>(*e.type);
      // The raw pointer must be taken before the move in the next statement, which leaves `fresh`
      // null.
      instance_resources_.insert(fresh.get());
      subst.emplace(e.type.get(), std::move(fresh));
    }
  }
  // The export list was copied but its types are shared with the component; substitute returns new
  // types where something changes and leaves the component's own untouched.
  for (auto& [name, e] : t->exports) e.type = substitute(e.type, subst);
  return TyP(std::move(t));
}

// Imports are resolved in two steps: the first half of the name picks the argument, the second
// half an export of that core instance. An unknown module passes at once.
std::expected<void, FrontError> ComponentDecoder::check_core_args(const CoreInstance& ci, std::size_t index, std::size_t at) const {
  const auto m = get(scope_.core_modules, ci.module);
  if (!m) return {};
  for (const auto& [name, item] : m->imports) {
    const auto arg = std::find_if(ci.args.begin(), ci.args.end(), [&](const auto& a) { return a.first == name.first; });
    if (arg == ci.args.end())
      return std::unexpected(item_error("core instance", index, fmt::format("missing module instantiation argument named `{}`", name.first), at));
    const auto exports = get(scope_.core_instances, arg->second);
    // With unknown exports nothing more can be compared, though the argument itself had to be
    // there.
    if (!exports) continue;
    const auto found = exports->find(name.second);
    if (found == exports->end())
      return std::unexpected(item_error("core instance", index,
                                        fmt::format("module instantiation argument `{}` does not export an item named `{}`", name.first, name.second), at));
    if (auto why = core_item_mismatch(found->second, item))
      return std::unexpected(item_error("core instance", index, fmt::format("import `{}::{}`: {}", name.first, name.second, *why), at));
  }
  return {};
}

// Checks the items bundled into an instance against an ascribed instance type. The exports of
// `want` drive the loop in order, so a resource must be met before the functions that use it for
// its binding to apply to them; surplus items in `have` are ignored.
std::expected<void, FrontError> ComponentDecoder::check_ascribed_exports(const Ty& have, const Ty& want, std::size_t index,
                                                                       std::size_t at) const {
  Subst s;  // the type's abstract resources, bound to the items given for them
  for (const auto& [name, w] : want.exports) {
    const auto h = std::find_if(have.exports.begin(), have.exports.end(), [&](const auto& e) { return e.first == name; });
    if (h == have.exports.end()) {
      if (w.type && w.type->optional) continue;
      return std::unexpected(item_error("instance", index, fmt::format("missing expected export `{}`", name), at));
    }
    if (h->second.sort != w.sort)
      return std::unexpected(item_error("instance", index, fmt::format("type mismatch in instance export `{}`: expected {}, found {}", name,
                                                                        component_sort_name(w.sort), component_sort_name(h->second.sort)), at));
    TyP given = h->second.type;
    // When the wanted instance is itself optional, its exports may be absent along with it, so an
    // optional item is compared as if present. The flag is cleared on a copy, because the item's
    // type is shared.
    if (given && given->optional && want.optional) {
      auto present = std::make_shared<Ty>(*given);
      present->optional = false;
      given = std::move(present);
    }
    if (given && given->optional && w.type && !w.type->optional)
      return std::unexpected(item_error("instance", index, "expected non-optional", at));
    // Binding comes after the optionality test, so a resource that may be absent is not bound to
    // one that must be present.
    if (w.sort == ComponentSort::Type && is_resource(w.type) && !s.contains(w.type.get()) && is_resource(given)) {
      s.emplace(w.type.get(), given);
      continue;
    }
    if (auto m = mismatch(given.get(), w.type.get(), s))
      return std::unexpected(item_error("instance", index, fmt::format("type mismatch in instance export `{}`: {}", name, *m), at));
  }
  return {};
}

}  // namespace wasm::component::decoding
