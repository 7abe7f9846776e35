/*
 * Builds the graph of component types and derives from it flattened core signatures, byte sizes,
 * which types may appear in an import or export, and the entries of the index spaces. resolve
 * turns a definition into a shared Ty, children first, and calls declare for the items inside
 * component and instance types, which in turn calls resolve in a nested Scope. A null type stands
 * for unknown: it passes the checks and makes the types built on it unknown, while errors travel
 * as text. Types share children and resources are identified by address, so the walks remember the
 * nodes they have seen and a copied resource is a different resource.
 */
#include <algorithm>
#include <map>
#include <set>
#include <span>

#include <fmt/format.h>

#include "component_decoder.h"
#include "component_names.h"
#include "try.h"

namespace wasm::component::decoding {

// The core type that can carry either of two in one slot of a variant. An i32 and an f32 both have
// 32 bits and share an i32; any other unequal pair, such as f32 with f64 or i32 with i64, needs an
// i64.
static ValType join(ValType a, ValType b) {
  if (a == b) return a;
  if ((a == ValType::i32() && b == ValType::f32()) || (a == ValType::f32() && b == ValType::i32())) return ValType::i32();
  return ValType::i64();
}

// The flattened core types of a variant's case type, once per type: types share their children,
// so a chain of variants whose cases are the variant before would be flattened 2^depth times.
using FlatMemo = std::map<const Ty*, Flat>;

// The flattened core types of `t`, stopping once more than `cap` are there (only "more than the
// limit" matters beyond it); `ptr` is the type of an address in the memory of the options.
static void flatten(const Ty& t, Flat& out, std::size_t cap, FlatMemo& memo, ValType ptr) {
  // The test is made on entry, so the list may end up longer than `cap` + 1 by what one type adds
  // at once. Callers ask whether the size exceeds the cap and don't use the exact length beyond
  // it.
  if (out.size() > cap) return;
  switch (t.kind) {
    case TypeKind::Prim:
      switch (t.prim) {
        case PrimValType::S64: case PrimValType::U64: out.push_back(ValType::i64()); return;
        case PrimValType::F32: out.push_back(ValType::f32()); return;
        case PrimValType::F64: out.push_back(ValType::f64()); return;
        // A string takes two slots, its address and its length, and both have the width of an
        // address.
        case PrimValType::String: out.push_back(ptr); out.push_back(ptr); return;
        default: out.push_back(ValType::i32()); return;
      }
    case TypeKind::List:
    case TypeKind::Map: out.push_back(ptr); out.push_back(ptr); return;
    case TypeKind::FixedList:
      // The loop tests the cap itself so that a long list doesn't run to its end: with cap 4 and
      // an empty `out`, a fixed list of 1000 u8 adds five i32 and stops.
      for (std::uint32_t i = 0; i < t.length && out.size() <= cap; ++i) flatten(*t.elem, out, cap, memo, ptr);
      return;
    case TypeKind::Record:
    case TypeKind::Tuple:
      for (const auto& i : t.items) flatten(*i, out, cap, memo, ptr);
      return;
    case TypeKind::Flags:
      // One i32 for each 32 flags, rounded up: 33 flags give (33 + 31) / 32 = 2, and no flags give
      // none.
      for (std::size_t i = 0; i < (t.names.size() + 31) / 32; ++i) out.push_back(ValType::i32());
      return;
    case TypeKind::Variant:
    case TypeKind::Option:
    case TypeKind::Result: {
      // The three kinds are brought to one list of payloads, where null is a case that carries
      // nothing, such as the empty case of an option.
      std::vector<const Ty*> cases;
      if (t.kind == TypeKind::Variant) {
        for (const auto& i : t.items) cases.push_back(i.get());
      } else if (t.kind == TypeKind::Option) {
        cases = {nullptr, t.elem.get()};
      } else {
        cases = {t.elem.get(), t.error.get()};
      }
      // The discriminant comes first, outside the slots that the cases share.
      out.push_back(ValType::i32());
      Flat joined;
      for (const Ty* c : cases) {
        if (c == nullptr) continue;
        // The recursion may add entries to the memo while this one is being filled; a std::map
        // keeps its iterators and references valid through that. Each case is flattened into a
        // list of its own, so its cap counts from zero. A list cut short is already over the cap,
        // and the joined one is then over it too.
        auto [known, fresh] = memo.try_emplace(c);
        if (fresh) flatten(*c, known->second, cap, memo, ptr);
        const Flat& f = known->second;
        // Cases overlay each other slot by slot. With 32-bit addresses, a u32 gives [i32], a
        // string widens that to [i32, i32], and an f64 turns the first slot into i64; with the
        // discriminant the variant flattens to [i32, i64, i32].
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

// Values of a type must fit in 2^28 bytes, measured in a 64-bit memory (where a value is never
// smaller than in a 32-bit one), so that lifting and lowering can size any value without overflow.
constexpr std::uint64_t kMaxValueBytes = std::uint64_t{1} << 28;

// Rounds `n` up to a multiple of `a`, which must not be zero: 5 to a multiple of 4 is (5 + 3) / 4
// * 4 = 8, and 8 stays 8.
static std::uint64_t align_to(std::uint64_t n, std::uint32_t a) { return (n + a - 1) / a * a; }

// The canonical ABI's discriminant size for a variant or enum of `n` cases.
static std::uint32_t discriminant_bytes(std::size_t n) { return n <= 0x100 ? 1 : n <= 0x10000 ? 2 : 4; }

// Sets `t`'s size and alignment from its children's (each below the limit, so the products and
// sums here stay far from overflowing 64 bits).
static void measure(Ty& t) {
  // Size and alignment are stored together; kinds that are not values reach neither and keep what
  // they had.
  const auto set = [&](std::uint64_t size, std::uint32_t align) { t.byte_size = size, t.byte_align = align; };
  switch (t.kind) {
    // A primitive aligns to its own size, but to no more than 8 bytes.
    case TypeKind::Prim: return set(prim_bytes(t.prim), std::min<std::uint32_t>(prim_bytes(t.prim), 8));
    case TypeKind::List:
    // An address and a length of eight bytes each, as in a 64-bit memory.
    case TypeKind::Map: return set(16, 8);
    // An element below 2^28 bytes times a 32-bit length stays below 2^60, so the product can't
    // wrap before resolve compares it with the limit.
    case TypeKind::FixedList: return set(t.elem->byte_size * t.length, t.elem->byte_align);
    case TypeKind::Record:
    case TypeKind::Tuple: {
      std::uint64_t size = 0;
      std::uint32_t align = 1;
      // Each field starts at the next multiple of its alignment. For {u8, u32, u8} the size goes
      // 1, then 4 + 4 = 8, then 9, and rounding to the record's alignment of 4 gives 12.
      for (const TyP& i : t.items) {
        size = align_to(size, i->byte_align) + i->byte_size;
        align = std::max(align, i->byte_align);
        // Past the limit the exact size no longer matters, and stopping keeps the sum small. The
        // final rounding can only raise it, so the type is still refused.
        if (size >= kMaxValueBytes) break;
      }
      return set(align_to(size, align), align);
    }
    case TypeKind::Variant:
    case TypeKind::Option:
    case TypeKind::Result:
    case TypeKind::Enum: {
      // The two payloads of an option are nothing and its element, those of a result its element
      // and its error. The array outlives the span that may point at it below.
      const TyP pair[2] = {t.kind == TypeKind::Result ? t.elem : nullptr, t.kind == TypeKind::Result ? t.error : t.elem};
      std::span<const TyP> cases = t.items;
      std::size_t n = t.items.size();
      if (t.kind == TypeKind::Option || t.kind == TypeKind::Result) cases = pair, n = 2;
      // An enum has names and no items, so its payload stays empty and the count decides the width
      // of its discriminant.
      if (t.kind == TypeKind::Enum) n = t.names.size();
      std::uint64_t payload = 0;
      std::uint32_t payload_align = 1;
      for (const TyP& c : cases) {
        if (!c) continue;
        payload = std::max(payload, c->byte_size);
        payload_align = std::max(payload_align, c->byte_align);
      }
      const std::uint32_t disc = discriminant_bytes(n);
      const std::uint32_t align = std::max(disc, payload_align);
      // The payload follows the discriminant at its own alignment. For cases u8 and u64 the
      // discriminant is 1 byte, the payload 8 bytes aligned to 8, so the size is 8 + 8 = 16.
      return set(align_to(align_to(disc, payload_align) + payload, align), align);
    }
    case TypeKind::Flags: {
      const std::size_t n = t.names.size();
      // Up to 16 flags pack into one or two bytes, beyond that into whole 32-bit words: 9 flags
      // take 2 bytes, 33 take 4 * 2 = 8, and none take 0.
      if (n <= 8) return set(n == 0 ? 0 : 1, 1);
      if (n <= 16) return set(2, 2);
      return set(4 * ((n + 31) / 32), 4);
    }
    case TypeKind::Own:
    case TypeKind::Borrow:
    case TypeKind::Stream:
    case TypeKind::Future: return set(4, 4);
    default: return;  // functions, instances, components and resources are not values
  }
}

// Whether values of `t` live in linear memory through a pointer (strings and lists), as its
// definition found from its children (walking the shared children again is exponential).
static bool uses_memory(const Ty& t) { return t.memory; }

// Computes the core signature of a component function. The parameters are flattened into one list,
// so the limit applies to their total, not to each one. `f` must be fully resolved: its items are
// dereferenced without a test, which holds because resolve returns null for a function with an
// unknown child.
FuncShape func_shape(const Ty& f, bool memory64) {
  const ValType ptr = memory64 ? ValType::i64() : ValType::i32();
  FuncShape s;
  FlatMemo params_memo, results_memo;  // one per cap: a case is flattened as far as its cap
  for (const auto& p : f.items) {
    flatten(*p, s.params, kMaxFlatParams, params_memo, ptr);
    s.params_memory = s.params_memory || uses_memory(*p);
  }
  if (f.elem) {
    flatten(*f.elem, s.results, kMaxFlatResults, results_memo, ptr);
    s.results_memory = uses_memory(*f.elem);
  }
  // Both flags are taken from the flattened lengths before the lists are replaced; afterwards a
  // spilled list has a single entry, the address of the values in memory.
  s.params_spill = s.params.size() > kMaxFlatParams;
  s.results_spill = s.results.size() > kMaxFlatResults;
  if (s.params_spill) s.params = {ptr};
  if (s.results_spill) s.results = {ptr};
  return s;
}

// Writes a signature half as text, for instance `[i32, i64]`, or `[]` when there is nothing in it.
std::string flat_text(const std::vector<ValType>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + to_string(v[i]);
  return out + "]";
}


// Collects into `r` what `t` leads to: resources, named types, private references and the types
// declared by exports or imports inside it. The `seen` set belongs to `r`, so several calls with
// one Reach gather a union and visit a shared child once. The results point into the types, which
// must outlive `r`.
void ComponentDecoder::reach(const Ty* t, Reach& r) const {
  if (t == nullptr || !r.seen.insert(t).second) return;
  // A resource is a leaf, recorded before the kinds that have names are considered.
  if (t->kind == TypeKind::Resource) {
    r.resources.push_back(t);
    return;
  }
  if (is_named_kind(t->kind)) r.named.push_back(t);
  r.local.insert(t->local_named.begin(), t->local_named.end());
  for (const PrivateRef& p : t->private_refs) {
    // A reference counts when it went through an alias or when its target is among this
    // component's own named types; others are passed over.
    if (p.alias || own_named_.contains(p.target.get())) r.private_refs.push_back(&p);
  }
  for (const TyP& i : t->items) reach(i.get(), r);
  reach(t->elem.get(), r);
  reach(t->error.get(), r);
  for (const auto* list : {&t->imports, &t->exports}) {
    for (const auto& [n, e] : *list) {
      // A type that an instance or component declares by name is visible to whoever sees that
      // instance, so the checks later exempt it.
      if (e.sort == ComponentSort::Type && e.type) r.declared.insert(e.type.get());
      reach(e.type.get(), r);
    }
  }
}

std::optional<std::string> ComponentDecoder::unexportable(const Entity& e) const { return invisible(e, false); }

std::optional<std::string> ComponentDecoder::unimportable(const Entity& e) const { return invisible(e, true); }

// Gives the first reason why `e` may not be imported or exported, or nothing. Resources are
// examined first, then references to private types, then types hidden inside nested declarations.
// Unknown types and core modules pass.
std::optional<std::string> ComponentDecoder::invisible(const Entity& e, bool is_import) const {
  if (!e.type || e.sort == ComponentSort::CoreModule) return std::nullopt;
  Reach r;
  reach(e.type.get(), r);
  // An export may use what was imported or exported before it, an import only what was imported.
  const std::set<const Ty*>& named = is_import ? imported_resources_ : public_resources_;
  const std::string_view nowhere = is_import ? "not imported" : "neither imported nor exported";
  for (const Ty* res : r.resources) {
    // Three kinds of resource are acceptable: the item itself, one declared inside it, and one
    // already made public under the rule above.
    if (res == e.type.get() || r.declared.contains(res) || named.contains(res)) continue;
    const auto at = type_index_of(res);
    return at ? fmt::format("it uses resource type {}, which is {}", *at, nowhere)
              : fmt::format("it uses a resource type that is {}", nowhere);
  }
  for (const PrivateRef* p : r.private_refs) {
    if (r.declared.contains(p->target.get())) continue;
    return fmt::format("it refers to {} type {}, which is not {}", named_kind_name(p->target->kind), p->index,
                       is_import ? "imported" : "exported (the export must use the type its export introduces)");
  }
  return hidden_local(r);
}

// A named type defined inside a nested instance or component type can't be named from outside
// unless a declaration there exposes it, so using it without that is refused.
std::optional<std::string> ComponentDecoder::hidden_local(const Reach& r) {
  for (const Ty* t : r.named) {
    if (r.local.contains(t) && !r.declared.contains(t))
      return fmt::format("its type uses a {} that an instance or component type inside defines without exporting it",
                         named_kind_name(t->kind));
  }
  return std::nullopt;
}

// Tells whether an instance comes, through any number of export aliases, from an import or an
// export. If instance 3 is an alias out of 2, and 2 out of the imported instance 0, the index goes
// 3, 2, 0 and the answer is true.
bool ComponentDecoder::public_instance(std::uint32_t index) const {
  // A chain of aliases, each out of the instance before: followed without recursion.
  while (index < c_.instance_space.size()) {
    const Origin& o = c_.instance_space[index];
    if (o.kind == Origin::Kind::Import || o.kind == Origin::Kind::Export) return true;
    if (o.kind != Origin::Kind::Alias) return false;
    const Alias& a = c_.aliases[o.index];
    // An alias must lead to a lower index. This makes the index shrink on each round, so the loop
    // ends whatever the aliases contain.
    if (a.target != Alias::Target::Export || a.instance >= index) return false;
    index = a.instance;
  }
  return false;
}

// The counterpart of the visibility check for a declaration inside a component type, judged
// against that type's own scope. It also has an effect: on success it records what the declaration
// makes public, so it must run once per declaration and in their order, as later ones are judged
// by those records.
std::optional<std::string> ComponentDecoder::declaration_hidden(const Entity& e, Scope& s, bool is_import) {
  if (!e.type) return std::nullopt;
  Reach r;
  // The named types and resources of other scopes are not this one's to judge.
  const auto walk = [&](const auto& self, const Ty* t) -> void {
    // Unlike reach, this walk gathers neither private references nor local types. The lambda
    // receives itself as `self` because it can't refer to its own name.
    if (t == nullptr || !r.seen.insert(t).second) return;
    if (t->kind == TypeKind::Resource) {
      r.resources.push_back(t);
      return;
    }
    if (is_named_kind(t->kind)) r.named.push_back(t);
    for (const TyP& i : t->items) self(self, i.get());
    self(self, t->elem.get());
    self(self, t->error.get());
    for (const auto* list : {&t->imports, &t->exports}) {
      for (const auto& [n, x] : *list) {
        if (x.sort == ComponentSort::Type && x.type) r.declared.insert(x.type.get());
        self(self, x.type.get());
      }
    }
  };
  walk(walk, e.type.get());
  for (const Ty* t : r.named) {
    // A named type is a problem when this scope defined it and nothing has exposed it yet. The
    // declared type itself is exempt, since this very declaration is what exposes it.
    if (t == e.type.get() || r.declared.contains(t) || !s.defined_named.contains(t) || s.named_public.contains(t)) continue;
    return fmt::format("it uses a {} the type defines without importing or exporting it", named_kind_name(t->kind));
  }
  if (is_import) {
    for (const Ty* res : r.resources) {
      if (s.exported_resources.contains(res)) return std::string("it uses a resource the type exports");
    }
  }
  // The sets are updated after all the tests, so a refused declaration leaves them as they were.
  if (e.sort == ComponentSort::Type) s.named_public.insert(e.type.get());
  s.named_public.insert(r.declared.begin(), r.declared.end());
  if (!is_import) s.exported_resources.insert(r.resources.begin(), r.resources.end());
  return std::nullopt;
}

// Finds a type by address and gives the lowest index at which it stands; aliases can put one type
// at several. Two types of equal structure are not taken for each other.
std::optional<std::uint32_t> ComponentDecoder::type_index_of(const Ty* t) const {
  for (std::size_t i = 0; i < scope_.types.size(); ++i) {
    if (scope_.types[i].get() == t) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

// A snapshot of the imports and exports gathered up to this call; entities added later don't
// appear in it.
TyP ComponentDecoder::component_type() const {
  auto t = std::make_shared<Ty>();
  t->kind = TypeKind::Component;
  t->imports = import_entities_;
  t->exports = export_entities_;
  return t;
}

// Turns a value type, either a primitive or an index, into a Ty. Null without an error means that
// the index is valid but its type is unknown; an index that names a function, instance or other
// non-value is an error.
ComponentDecoder::Checked ComponentDecoder::value_type(const CValType& v, const Scope& s) {
  if (v.primitive) return prim_ty(v.prim);
  WASM_TRY(t, type_at(s, v.index));
  if (*t && !is_value_kind((*t)->kind))
    return std::unexpected(fmt::format("type {}: expected defined type, found {}", v.index, kind_name((*t)->kind)));
  return *t;
}

std::string_view ComponentDecoder::named_kind_name(TypeKind k) {
  switch (k) {
    case TypeKind::Record: return "record";
    case TypeKind::Variant: return "variant";
    case TypeKind::Enum: return "enum";
    case TypeKind::Flags: return "flags";
    case TypeKind::Resource: return "resource";
    default: return "defined type";
  }
}

// Whether a value of `t` can hold a handle (own, borrow, stream, future), each shared child
// looked at once.
static bool holds_handle(const Ty& t, std::set<const Ty*>& seen) {
  // Answering false on a second visit is correct: had the first visit found a handle, true would
  // already have travelled up and ended the walk.
  if (!seen.insert(&t).second) return false;
  switch (t.kind) {
    case TypeKind::Own: case TypeKind::Borrow: case TypeKind::Stream: case TypeKind::Future: return true;
    // These are not values, so nothing below them is held by a value of `t`.
    case TypeKind::Func: case TypeKind::Component: case TypeKind::Instance: case TypeKind::Resource: return false;
    default: break;
  }
  for (const TyP& i : t.items)
    if (i && holds_handle(*i, seen)) return true;
  return (t.elem && holds_handle(*t.elem, seen)) || (t.error && holds_handle(*t.error, seen));
}

static bool holds_handle(const Ty& t) {
  std::set<const Ty*> seen;
  return holds_handle(t, seen);
}

// Builds the Ty of a definition from its children. The kinds below fill the structure and pass
// properties of the children upward, then the shared tail settles the memory flag, the depth limit
// and the size. There are three outcomes: an error text, null when some child is unknown, or a
// complete type, in which a null child means "nothing there".
ComponentDecoder::Checked ComponentDecoder::resolve(const TypeDef& d, Scope& s) {
  auto t = std::make_shared<Ty>();
  t->kind = d.kind;
  t->prim = d.prim;
  // Remembered instead of returned at once, so that the labels and the other children are still
  // checked when one child is unknown.
  bool unknown = false;
  const auto child = [&](const CValType& v) -> Checked {
    auto c = value_type(v, s);
    if (c && !*c) unknown = true;
    // Primitives have no index, so they can't refer to a private type.
    if (c && !v.primitive) note_private_use(*t, s, v.index);
    return c;
  };
  // Carries a child's properties into its parent. Storing them here spares later questions a walk
  // over the shared children. A null child adds nothing.
  const auto take = [&](const TyP& c) {
    if (!c) return;
    // The depth is one more than that of the deepest child: a list of a record of u8 has depth 2
    // if the u8 has 0.
    t->depth = std::max(t->depth, c->depth + 1);
    t->borrows = t->borrows || c->borrows;
    t->resources = t->resources || c->resources;
    t->memory = t->memory || c->memory;
  };
  switch (d.kind) {
    case TypeKind::Prim: break;
    case TypeKind::Record:
      for (const auto& f : d.fields) {
        if (!names::is_kebab(f.label)) return std::unexpected(fmt::format("record field name `{}` is not in kebab case", f.label));
        WASM_TRY(c, child(f.type));
        take(*c);
        // Labels and items grow together, so the entry at one position in either belongs to the
        // same field.
        t->labels.push_back(f.label);
        t->items.push_back(*c);
      }
      break;
    case TypeKind::Variant:
      for (const auto& vc : d.cases) {
        if (!names::is_kebab(vc.label)) return std::unexpected(fmt::format("variant case name `{}` is not in kebab case", vc.label));
        // Stays null for a case without a payload. A payload of unknown type is null as well, but
        // then `unknown` is set and the whole type is dropped at the end.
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
        if (!names::is_kebab(n)) return std::unexpected(fmt::format("{} name `{}` is not in kebab case", d.kind == TypeKind::Flags ? "flag" : "enum tag", n));
      }
      t->names = d.names;
      break;
    case TypeKind::List:
    case TypeKind::FixedList:
    case TypeKind::Option:
    case TypeKind::Stream:
    case TypeKind::Future:
      // The element may be left out, which leaves `elem` null.
      if (d.elem) {
        WASM_TRY(c, child(*d.elem));
        take(*c);
        t->elem = *c;
      }
      t->length = d.length;
      // The check stands after the element, so an error in the element type is reported first.
      if (d.kind == TypeKind::FixedList && d.length == 0) return std::unexpected("fixed-length list must have a length");
      if (d.kind == TypeKind::Stream && t->elem && t->elem->kind == TypeKind::Prim && t->elem->prim == PrimValType::Char)
        return std::unexpected("stream<char> is not valid: text moves as stream<u8> or strings");
      break;
    case TypeKind::Map: {
      // Keys are values a map can be looked up by (equality without a float's NaN); values hold
      // no handle, as a map's contents are copied whole.
      WASM_TRY(k, child(d.elems.at(0)));
      WASM_TRY(v, child(d.elems.at(1)));
      const auto keyable = [](const Ty& key) {
        return key.kind == TypeKind::Prim && key.prim != PrimValType::F32 && key.prim != PrimValType::F64 &&
               key.prim != PrimValType::ErrorContext;
      };
      // An unknown key or value can't be judged and is let through here; the map itself then comes
      // out unknown.
      if (*k && !keyable(**k))
        return std::unexpected("invalid map key type: keys are booleans, integers, characters or strings");
      if (*v && holds_handle(**v)) return std::unexpected("map value type cannot contain a handle");
      take(*k);
      take(*v);
      t->items = {*k, *v};
      break;
    }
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
      // The resource is not passed through `take`, so the flags are set by hand. One bound by a
      // component or instance type has `resources` false, and handles to it then don't count as
      // using a free resource.
      t->resources = r && r->resources;
      t->borrows = d.kind == TypeKind::Borrow;
      break;
    }
    case TypeKind::Resource:
      // A component or instance type can declare an abstract resource through an import or export
      // but can't define one.
      if (s.type_decl) return std::unexpected("resources can only be defined within a concrete component");
      if (d.destructor) {
        const auto sig = get(s.core_funcs, *d.destructor);
        // A destructor takes a single i32 and returns nothing; when the signature is unknown the
        // test is skipped.
        if (sig && !(sig->params == Flat{ValType::i32()} && sig->results.empty()))
          return std::unexpected(fmt::format("wrong signature for a destructor: {}", to_string(*sig)));
      }
      t->resources = true;
      break;
    case TypeKind::Func: {
      std::set<std::string, std::less<>> seen;
      for (const auto& p : d.func.params) {
        if (!names::is_kebab(p.label)) return std::unexpected(fmt::format("function parameter name `{}` is not in kebab case", p.label));
        WASM_TRY(c, child(p.type));
        take(*c);
        t->labels.push_back(p.label);
        t->items.push_back(*c);
      }
      if (d.func.result) {
        WASM_TRY(c, child(*d.func.result));
        // Tested before the parameters' own borrows are cleared below, and on the result alone:
        // borrows are allowed in parameters.
        if (*c && (*c)->borrows) return std::unexpected("function result cannot contain a `borrow` type");
        take(*c);
        t->elem = *c;
      }
      // A borrow in a parameter ends with the function type. If the flag stayed, a type containing
      // this function would seem to contain a borrow itself.
      t->borrows = false;
      t->optional = d.func.optional;
      // Needs the parameters and the result in place, as it walks both.
      if (!t->optional && uses_optional_resource(*t, s))
        return std::unexpected("a function type that uses an optional resource type must be optional");
      break;
    }
    case TypeKind::Component:
    case TypeKind::Instance: {
      // The nested scope points at the enclosing one and lives as long as this block. It starts
      // with empty index spaces of its own; outer types are reached through aliases that climb
      // `outer`.
      Scope inner;
      inner.outer = &s;
      inner.type_decl = true;
      inner.optional_instance = d.kind == TypeKind::Instance && d.optional;
      Namespace imports, exports;
      // Order matters: a declaration can refer to the ones before it by index, and declare appends
      // to `inner` as it goes.
      for (const auto& decl : d.decls) {
        WASM_TRY(e, declare(decl, inner, imports, exports, d.kind == TypeKind::Component));
        // Core types, type definitions and aliases extend the scope without being part of the
        // interface, so they yield no entity.
        if (!*e) continue;
        take((*e)->type);
        (decl.kind == Decl::Kind::Import ? t->imports : t->exports).emplace_back(decl.name, **e);
      }
      // The types it defines are kept alive by the declarations that use them.
      t->local_named.assign(inner.defined_named.begin(), inner.defined_named.end());
      t->borrows = false;
      t->optional = d.optional;
      break;
    }
  }
  // Only the values of these kinds hold their children's values (a stream's, a function's or a
  // handle's do not).
  if (d.kind == TypeKind::List || d.kind == TypeKind::Map) t->memory = true;
  else if (d.kind == TypeKind::Prim) t->memory = d.prim == PrimValType::String;
  else if (d.kind != TypeKind::Record && d.kind != TypeKind::Tuple && d.kind != TypeKind::Variant &&
           d.kind != TypeKind::Option && d.kind != TypeKind::Result && d.kind != TypeKind::FixedList)
    t->memory = false;
  // Walks such as flatten, reach and substitute recurse once per level, so this limit bounds the
  // stack they use. It comes before the test for unknown children, so that case doesn't escape it.
  if (t->depth > kMaxTypeDepth) return std::unexpected(fmt::format("type nesting is deeper than {} levels", kMaxTypeDepth));
  // Must precede measure, which dereferences the items of records and the element of fixed lists
  // without testing them for null.
  if (unknown) return TyP();
  measure(*t);
  // The limit itself is already too large: 2^28 - 1 bytes is the biggest value accepted. Children
  // were held to the same rule when they were resolved.
  if (t->byte_size >= kMaxValueBytes)
    return std::unexpected(fmt::format("value type exceeds maximum byte size (a value takes at most {} bytes)", kMaxValueBytes - 1));
  return TyP(std::move(t));
}

// Processes one declaration inside a component or instance type. Each kind appends to an index
// space of `s`, and an import or export also returns its entity for the type being built.
std::expected<std::optional<Entity>, std::string> ComponentDecoder::declare(const Decl& d, Scope& s, Namespace& imports, Namespace& exports,
                                                          bool component_type) {
  switch (d.kind) {
    case Decl::Kind::CoreType: s.core_types.push_back(core_type_info(d.core_type)); return std::nullopt;
    case Decl::Kind::Type: {
      WASM_TRY(t, resolve(*d.type, s));
      // Named types defined here are remembered so that declaration_hidden can tell whether they
      // were later exposed.
      if (*t && is_named_kind((*t)->kind)) s.defined_named.insert(t->get());
      // An unknown type is appended as null, since leaving it out would shift the indexes of all
      // the types after it.
      s.types.push_back(*t);
      return std::nullopt;
    }
    case Decl::Kind::Alias: {
      if (d.alias_core) {  // a core type: an outer one is followed, others are unknown
        const Scope* o = &s;
        for (std::uint32_t i = 0; d.alias_outer && i < d.alias_count && o; ++i) o = o->outer;
        // An empty entry holds the place of a core type that can't be followed, so later indexes
        // stay right.
        s.core_types.push_back(d.alias_outer && o != nullptr ? get(o->core_types, d.alias_index) : CoreTypeInfo{});
        return std::nullopt;
      }
      Entity e{d.alias_sort, nullptr};
      if (d.alias_outer) {
        const Scope* o = &s;
        // A count of 0 means this scope and 1 the one around it; climbing past the outermost scope
        // leaves null, which is an error.
        for (std::uint32_t i = 0; i < d.alias_count && o; ++i) o = o->outer;
        if (o == nullptr) return std::unexpected(fmt::format("invalid outer alias count of {}", d.alias_count));
        if (d.alias_sort != ComponentSort::Type) return std::unexpected("outer aliases inside types may only refer to types");
        const auto& space = o->types;
        if (d.alias_index >= space.size()) return std::unexpected(fmt::format("outer alias index {} out of bounds", d.alias_index));
        e.type = space[d.alias_index];
        // A type tied to a free resource belongs to one component, so it may not be taken across
        // the boundary of a concrete one. Between nested type declarations it may.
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
      // Marks the resource as declared by this scope. uses_optional_resource looks for it here to
      // learn where a resource comes from.
      if (d.desc.sort == ComponentSort::Type && d.desc.sub_resource && e->type) s.declared_resources.insert(e->type.get());
      // The name is checked and entered before the visibility test, so a bad or clashing name is
      // reported first. Imports and exports have separate namespaces, and the same name may occur
      // in both.
      WASM_TRY_VOID(name_in(is_import ? imports : exports, d.name, *e, is_import ? "import" : "export", true, &d.attributes));
      if (component_type) {
        if (auto why = declaration_hidden(*e, s, is_import))
          return std::unexpected(fmt::format("{} not valid to be used as {}: {}", component_sort_name(e->sort),
                                             is_import ? "import" : "export", *why));
      }
      // The declared item takes the next index of its sort, through which later declarations refer
      // to it.
      push(s, *e);
      return *e;
    }
  }
  return std::nullopt;
}

// Looks at the scopes that are left on the way out, not at the one reached. From a type declared
// directly in a component, a count of 1 leaves only that type and gives false; a count of 2 also
// leaves the component and gives true. A count of 0 leaves nothing.
bool ComponentDecoder::crosses_component(const Scope& s, std::uint32_t count) {
  const Scope* o = &s;
  for (std::uint32_t i = 0; i < count && o; o = o->outer, ++i) {
    if (!o->type_decl) return true;
  }
  return false;
}

// Appends the entity to the list of its sort, null types included, to keep the indexes in step.
void ComponentDecoder::push(Scope& s, const Entity& e) {
  switch (e.sort) {
    case ComponentSort::Type: s.types.push_back(e.type); break;
    case ComponentSort::Func: s.funcs.push_back(e.type); break;
    case ComponentSort::Instance: s.instances.push_back(e.type); break;
    case ComponentSort::Component: s.components.push_back(e.type); break;
    default: break;
  }
}

// An unknown instance gives an unknown type and no error. For a known one, the first export of
// that name decides: if its sort is wrong the search fails there.
ComponentDecoder::Checked ComponentDecoder::export_of(const TyP& inst, std::string_view name, ComponentSort sort) {
  if (!inst) return TyP();
  for (const auto& [n, e] : inst->exports) {
    if (n != name) continue;
    if (e.sort != sort)
      return std::unexpected(fmt::format("export `{}` is a {}, not a {}", name, component_sort_name(e.sort), component_sort_name(sort)));
    return e.type;
  }
  return std::unexpected(fmt::format("instance has no export named `{}`", name));
}

// Turns the description of an import or export into an entity, reading indexes in scope `s`. A
// type of the wrong kind is an error, an unknown one leaves the entity's type null.
std::expected<Entity, std::string> ComponentDecoder::described(const ExternDesc& d, const Scope& s) {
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
      // Each declared instance gets resources of its own, even when two of them use the same
      // instance type.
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
        r->optional = d.optional;
        e.type = r;
      } else {
        WASM_TRY(t, type_at(s, d.index));
        e.type = *t;
      }
      break;
    case ComponentSort::CoreModule: {
      if (d.index >= s.core_types.size()) {
        // Inside a type declaration an index out of range is an error; in a concrete component the
        // entity keeps a null module, which the comparisons treat as unknown.
        if (s.type_decl) return std::unexpected(fmt::format("unknown core type {}", d.index));
        break;
      }
      const CoreTypeInfo& ct = s.core_types[d.index];
      if (ct.kind == CoreTypeInfo::Kind::Func) return std::unexpected(fmt::format("core type index {} is not a module type", d.index));
      e.module = ct.module;
      break;
    }
    default: break;
  }
  return e;
}

// Makes the type of one particular instance from an instance type. Resources bound by the type,
// those with `resources` false, are replaced by new ones, so two instances of a type exporting `r`
// have two distinct resources and an own of one is not an own of the other. Resources that were
// already free stay shared.
TyP ComponentDecoder::instance_of(const TyP& t, bool in_type_decl) {
  if (!t) return t;
  Subst fresh;
  for (const auto& [name, e] : t->exports) {
    if (e.sort == ComponentSort::Type && is_resource(e.type) && !e.type->resources) {
      auto r = std::make_shared<Ty>(*e.type);
      r->resources = !in_type_decl;
      fresh.emplace(e.type.get(), std::move(r));
    }
  }
  // With nothing to replace, the original pointer is kept and so is its identity.
  if (fresh.empty()) return t;
  auto out = std::make_shared<Ty>(*t);
  for (auto& [name, e] : out->exports) e.type = substitute(e.type, fresh);
  return out;
}

// Enters a name into a namespace after checking its syntax, attributes and clashes, then checks
// that a constructor, method or static function fits the resource it is named after. That resource
// must have been named in the same namespace earlier, so the order of the items matters.
std::expected<void, std::string> ComponentDecoder::name_in(Namespace& ns, const std::string& name, const Entity& e, std::string_view what,
                                                bool names_resources, const NameAttributes* attributes) {
  WASM_TRY(n, names::parse_extern_name(name, attributes));
  if (attributes) {
    if (auto bad = names::check_attributes(name, *n, *attributes, e.sort == ComponentSort::Instance)) return std::unexpected(*bad);
  }
  // What a name says it implements only an instance can.
  if (!n->implements.empty() && e.sort != ComponentSort::Instance)
    return std::unexpected(fmt::format("`[implements=<{}>]` must be on an instance import or export", n->implements));
  using K = names::ExternName::Kind;
  const auto clash = [&](const std::string& other) {
    return std::unexpected(fmt::format("{} name `{}` conflicts with previous name `{}`", what, name, other));
  };
  // The table maps the comparison key to the name as written, which lets the message quote the
  // earlier spelling.
  if (auto it = ns.keys.find(n->key); it != ns.keys.end()) return clash(it->second);
  // The clash between a plain label `r` and `[method]r.r` has to be caught in either order: this
  // branch finds a label entered before the method, and `method_labels` lets a label that comes
  // later find the method.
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
      // Kept in both directions: static functions look a resource up by name, constructors and
      // methods find the name of the resource they use. emplace doesn't overwrite, so a resource
      // entered under two names keeps the first one for that second lookup.
      ns.resources.emplace(name, e.type.get());
      ns.resource_names.emplace(e.type.get(), name);
    }
    return {};
  }
  if (n->kind == K::Interface) return {};
  // Labels and interfaces have returned by now; the annotated forms that remain are for functions.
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
      // A constructor that can fail returns a result, whose success type is then examined in its
      // place: `result<own r, string>` is treated like `own r`.
      if (r->kind == TypeKind::Result && r->elem) r = r->elem.get();
      if (r->kind != TypeKind::Own)
        return std::unexpected(fmt::format("`{}`: function should return `(own $T)` or `(result (own $T))`", name));
      return named(r->elem.get());
    }
    case K::Method: {
      if (!f) return {};
      if (f->items.empty()) return std::unexpected(fmt::format("`{}`: function should have at least one argument", name));
      // Reading the first label is in range because resolve adds a label with each parameter, and
      // there is at least one parameter here.
      if (f->labels[0] != "self") return std::unexpected(fmt::format("`{}`: function should have a first argument called `self`", name));
      if (!f->items[0] || f->items[0]->kind != TypeKind::Borrow)
        return std::unexpected(fmt::format("`{}`: function should take a first argument of `(borrow $T)`", name));
      return named(f->items[0]->elem.get());
    }
    case K::Static: {
      // A static function need not mention its resource in its signature, so the name is looked up
      // instead of a type.
      const auto r = ns.resources.find(n->resource);
      if (r == ns.resources.end())
        return std::unexpected(fmt::format("`{}`: static resource name is not known in this context", name));
      // A static function of a resource that may be absent is absent with it.
      if (f && !f->optional && r->second->optional)
        return std::unexpected(fmt::format("`{}`: a static function of an optional resource must be optional", name));
      return {};
    }
    default: return {};
  }
}

// Checks an alias in a concrete component and records the type of what it refers to. It must run
// before the alias is added to its index space in `c_`, because the size of that space is used as
// the new item's index.
std::expected<void, FrontError> ComponentDecoder::alias_item(const Alias& a, std::size_t index, std::size_t at) {
  const SortIdx& s = a.sort;
  switch (a.target) {
    case Alias::Target::Export: {
      // A component or core module can't be absent, so none is taken from an instance that can.
      if (const TyP inst = get(scope_.instances, a.instance); inst && inst->optional && (s.sort == ComponentSort::Component || s.is_core))
        return std::unexpected(item_error("alias", index, fmt::format("a {} can't be aliased from an optional instance", sort_name(s)), at));
      if (s.is_core) {  // a core module: what it is is unknown, but the export must be one
        // The call is made for its error, which covers an absent export or one of another sort;
        // the type it gives is not used.
        auto t = export_of(get(scope_.instances, a.instance), a.name, ComponentSort::CoreModule);
        if (!t) return std::unexpected(item_error("alias", index, t.error(), at));
        return {};
      }
      const TyP inst = get(scope_.instances, a.instance);
      auto t = export_of(inst, a.name, s.sort);
      if (!t) return std::unexpected(item_error("alias", index, t.error(), at));
      // What an optional instance exports may be absent with it.
      if (inst && inst->optional && *t && (s.sort == ComponentSort::Func || s.sort == ComponentSort::Instance) && !(*t)->optional) {
        auto opt = std::make_shared<Ty>(**t);
        opt->optional = true;
        *t = std::move(opt);
      }
      note(s.sort, *t);
      return {};
    }
    case Alias::Target::CoreExport: {
      const auto exports = get(scope_.core_instances, a.instance);
      std::optional<FuncType> sig;
      // The two enumerations are compared by number, so for the sorts up to this bound their
      // values have to agree.
      if (exports && static_cast<std::uint8_t>(s.core) <= 0x04) {
        const auto found = exports->find(a.name);
        if (found == exports->end())
          return std::unexpected(item_error("alias", index, fmt::format("core instance {} has no export named `{}`", a.instance, a.name), at));
        if (static_cast<std::uint8_t>(found->second.kind) != static_cast<std::uint8_t>(s.core))
          return std::unexpected(item_error("alias", index, fmt::format("export `{}` is a {}, not a {}", a.name,
                                                                        extern_kind_name(found->second.kind), sort_name(s)), at));
        sig = found->second.sig;
      }
      // Recorded even when the signature is unknown, so that the function still has its place in
      // the index space.
      if (s.core == CoreSort::Func) put(scope_.core_funcs, c_.core_funcs.size(), sig);
      if (s.core == CoreSort::Memory && exports) {
        const auto found = exports->find(a.name);
        // An export that isn't a memory after all or carries no description yields an empty entry.
        put(scope_.core_memories, c_.core_memories.size(), found == exports->end() ? std::nullopt : found->second.memory);
      }
      if (s.core == CoreSort::Global && exports) {
        const auto found = exports->find(a.name);
        put(scope_.core_globals, c_.core_globals.size(), found == exports->end() ? std::nullopt : found->second.global);
      }
      return {};
    }
    case Alias::Target::Outer: {
      const Scope* o = &scope_;
      for (std::uint32_t i = 0; i < a.outer_count && o; ++i) o = o->outer;
      if (o == nullptr) return {};
      if (s.is_core) {
        if (s.core == CoreSort::Module) put(scope_.core_modules, c_.core_module_space.size(), get(o->core_modules, a.outer_index));
        if (s.core == CoreSort::Type) put(scope_.core_types, c_.core_type_space.size(), get(o->core_types, a.outer_index));
        return {};
      }
      // Types and components are the sorts read from an outer scope here; the lookup uses the
      // scope that was reached, while the result is noted in the current one.
      const TyP t = get(s.sort == ComponentSort::Type ? o->types : o->components, a.outer_index);
      if (s.sort == ComponentSort::Type && t && t->resources && crosses_component(scope_, a.outer_count))
        return std::unexpected(item_error("alias", index, "outer alias of a type that transitively refers to resources", at));
      note(s.sort, t);
      return {};
    }
  }
  return {};
}

// Stores the type under the index that the next item of its sort will get, null for unknown.
// Calling it after the item was appended to `c_` would file the type one place too far.
void ComponentDecoder::note(ComponentSort sort, TyP t) {
  switch (sort) {
    case ComponentSort::Func: put(scope_.funcs, c_.funcs.size(), std::move(t)); break;
    case ComponentSort::Type: put(scope_.types, c_.type_space.size(), std::move(t)); break;
    case ComponentSort::Instance: put(scope_.instances, c_.instance_space.size(), std::move(t)); break;
    case ComponentSort::Component: put(scope_.components, c_.component_space.size(), std::move(t)); break;
    default: break;
  }
}

// Gathers what the scope knows of an item given by sort and index. A core item is taken for a
// module, and its description goes into `module` while `type` stays null.
Entity ComponentDecoder::entity_of(const SortIdx& si) const {
  Entity e{si.is_core ? ComponentSort::CoreModule : si.sort, nullptr};
  if (si.is_core) {
    e.module = get(scope_.core_modules, si.index);
    return e;
  }
  switch (si.sort) {
    case ComponentSort::Func: e.type = get(scope_.funcs, si.index); break;
    case ComponentSort::Type: e.type = get(scope_.types, si.index); break;
    case ComponentSort::Instance: e.type = get(scope_.instances, si.index); break;
    case ComponentSort::Component: e.type = get(scope_.components, si.index); break;
    default: break;
  }
  return e;
}

// Tells whether a function type has to be optional because a resource it uses may be absent. An
// optional instance type around it can lift that demand: the instance is absent as a whole, so its
// functions needn't say so themselves.
bool ComponentDecoder::uses_optional_resource(const Ty& f, const Scope& s) const {
  Reach r;
  // Parameters and result are walked with one Reach, so a resource used in both is listed once.
  for (const TyP& p : f.items) reach(p.get(), r);
  reach(f.elem.get(), r);
  for (const Ty* res : r.resources) {
    if (!is_optional(res)) continue;
    bool stripped = false;
    // Climbs the enclosing type declarations. A scope that declares the resource ends the search
    // with the demand standing; an optional instance type met before that lifts it. A function in
    // an optional instance type that uses an optional resource declared further out may thus be
    // non-optional, whereas with the resource declared in that same instance type it may not.
    for (const Scope* p = &s; p != nullptr && p->type_decl; p = p->outer) {
      if (p->declared_resources.contains(res)) break;
      if (p->optional_instance) {
        stripped = true;
        break;
      }
    }
    if (!stripped) return true;
  }
  return false;
}

// Gives the message to report when an item can't be treated as optional, or nothing when it can.
// Core items and sorts other than functions, instances and types can't be optional at all.
std::optional<std::string> ComponentDecoder::not_optional(const SortIdx& si) const {
  const std::string why = fmt::format("{} {} is not optional", sort_name(si), si.index);
  if (si.is_core || (si.sort != ComponentSort::Func && si.sort != ComponentSort::Instance && si.sort != ComponentSort::Type))
    return why;
  const Entity e = entity_of(si);
  // An unknown type is given the benefit of the doubt and passes as optional.
  if (e.type && !is_optional(e.type.get())) return why;
  return std::nullopt;
}

}  // namespace wasm::component::decoding
