// The component linker (host interfaces by name, semver-compatible lookup) and the value and
// type helpers of the public headers.
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "internal.h"

namespace wasm::component {

// ---- types ----

namespace {
// Builds a type that has no parts, so `depth` keeps its default. Parts and their depth are handled
// by `laid_out`.
TypePtr make(ValKind k) {
  auto t = std::make_shared<Type>();
  t->kind = k;
  t->cached_flat = abi_flat_count(*t);
  // The 64-bit figures wait in locals until the 32-bit size and alignment are worked out: once a
  // layout is cached, the layout functions answer from it.
  const std::uint32_t size64 = abi_size(*t, Addr::I64), align64 = abi_align(*t, Addr::I64);
  t->cached_size = abi_size(*t);
  t->cached_align = abi_align(*t);
  t->cached_size64 = size64;
  t->cached_align64 = align64;
  t->full_size = t->cached_size;
  return t;
}
// The layout of a compound type, from its parts' (every load and store of a value needs it),
// and its depth. Sizes are computed from the parts' saturated sizes, so a type built to wrap
// 32 bits is seen as too large rather than as small.
TypePtr laid_out(std::shared_ptr<Type> t) {
  // With no parts this stays 0, so an `own` handle gets depth 1 and a list of such handles depth
  // 2.
  std::uint32_t depth = 0;
  const auto part = [&](const TypePtr& p) {
    // A null part, such as the missing payload of a result, adds nothing to the depth.
    if (p) depth = std::max(depth, p->depth);
  };
  for (const auto& f : t->fields) part(f.second);
  part(t->elem);
  part(t->error);
  t->depth = depth + 1;
  // Computed while nothing is cached yet (the layout functions answer from the cache once it is).
  const std::uint64_t full = abi_full_size(*t);
  const std::uint32_t align = abi_align(*t);
  const std::uint64_t full64 = abi_full_size(*t, Addr::I64);
  const std::uint32_t align64 = abi_align(*t, Addr::I64);
  t->cached_flat = abi_flat_count(*t);
  t->full_size = full;
  // Clamped rather than truncated: a full size of 2^32 + 8 is cached as UINT32_MAX, where a plain
  // cast would give 8. `full_size` keeps the 64-bit figure.
  t->cached_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(full, UINT32_MAX));
  t->cached_size64 = static_cast<std::uint32_t>(std::min<std::uint64_t>(full64, UINT32_MAX));
  t->cached_align64 = align64;
  t->cached_align = align;
  return t;
}
}  // namespace

// Kinds up to `String` are built once, on first use, and every later call shares the same object.
// The cache is indexed by the enum's value, so those kinds must stay numbered from 0 without gaps.
TypePtr Type::prim(ValKind k) {
  static const auto cache = [] {
    std::vector<TypePtr> v;
    for (int i = 0; i <= static_cast<int>(ValKind::String); ++i) v.push_back(make(static_cast<ValKind>(i)));
    return v;
  }();
  if (static_cast<int>(k) <= static_cast<int>(ValKind::String)) return cache[static_cast<int>(k)];
  // A kind past `String` gets a new object on each call, with no element, fields or resource set.
  return make(k);
}
TypePtr Type::list(TypePtr e) {
  auto t = std::make_shared<Type>();
  t->kind = ValKind::List;
  t->elem = std::move(e);
  return laid_out(std::move(t));
}
TypePtr Type::option(TypePtr e) {
  auto t = std::make_shared<Type>();
  t->kind = ValKind::Option;
  t->elem = std::move(e);
  return laid_out(std::move(t));
}
// Either side may be null for a result without that payload; the depth walk skips it.
TypePtr Type::result(TypePtr ok, TypePtr err) {
  auto t = std::make_shared<Type>();
  t->kind = ValKind::Result;
  t->elem = std::move(ok);
  t->error = std::move(err);
  return laid_out(std::move(t));
}
TypePtr Type::record(std::vector<std::pair<std::string, TypePtr>> fields) {
  auto t = std::make_shared<Type>();
  t->kind = ValKind::Record;
  t->fields = std::move(fields);
  return laid_out(std::move(t));
}
// Elements go into `fields` under empty names, so the depth walk covers them just as it does
// record fields.
TypePtr Type::tuple(std::vector<TypePtr> elems) {
  auto t = std::make_shared<Type>();
  t->kind = ValKind::Tuple;
  for (auto& e : elems) t->fields.emplace_back("", std::move(e));
  return laid_out(std::move(t));
}
// Cases share the `fields` member with records and tuples; only `kind` tells them apart.
TypePtr Type::variant(std::vector<std::pair<std::string, TypePtr>> cases) {
  auto t = std::make_shared<Type>();
  t->kind = ValKind::Variant;
  t->fields = std::move(cases);
  return laid_out(std::move(t));
}
// The labels go into `names`, not `fields`, so an enum has no parts and its depth is 1.
TypePtr Type::enum_(std::vector<std::string> names) {
  auto t = std::make_shared<Type>();
  t->kind = ValKind::Enum;
  t->names = std::move(names);
  return laid_out(std::move(t));
}
TypePtr Type::flags(std::vector<std::string> names) {
  auto t = std::make_shared<Type>();
  t->kind = ValKind::Flags;
  t->names = std::move(names);
  return laid_out(std::move(t));
}
// The type holds a bare pointer and does not keep the resource type alive; whoever supplies `r`
// must keep it for as long as the type is used.
TypePtr Type::own(const ResourceType* r) {
  auto t = std::make_shared<Type>();
  t->kind = ValKind::Own;
  t->resource = r;
  return laid_out(std::move(t));
}
TypePtr Type::borrow(const ResourceType* r) {
  auto t = std::make_shared<Type>();
  t->kind = ValKind::Borrow;
  t->resource = r;
  return laid_out(std::move(t));
}

// Renders a value by its own kind alone, without its type, so record fields print in order without
// names and variant cases print as numbers. Nested values recurse through `items`.
std::string to_string(const Val& v) {
  auto items = [&](const char* open, const char* close) {
    std::string s = open;
    for (std::size_t i = 0; i < v.items.size(); ++i) s += (i ? ", " : "") + to_string(v.items[i]);
    return s + close;
  };
  switch (v.kind) {
    case ValKind::Bool: return v.bits ? "true" : "false";
    case ValKind::S8: case ValKind::S16: case ValKind::S32: case ValKind::S64: return std::to_string(v.as_s64());
    case ValKind::U8: case ValKind::U16: case ValKind::U32: case ValKind::U64: return std::to_string(v.bits);
    case ValKind::F32: case ValKind::F64: return fmt::format("{}", v.f);
    case ValKind::Char: return fmt::format("char({})", v.bits);
    case ValKind::String: return "\"" + v.str + "\"";
    // A list can carry its content as raw bytes in `str` with `items` empty: three bytes print as
    // `bytes(3)`. With both empty it prints as `[]`.
    case ValKind::List: return v.items.empty() && !v.str.empty() ? fmt::format("bytes({})", v.str.size()) : items("[", "]");
    case ValKind::Record: return items("{", "}");
    case ValKind::Tuple: return items("(", ")");
    case ValKind::Flags: {
      std::string s = "flags(";
      // One digit per flag, in stored order: first and third of three set gives `flags(101)`.
      for (bool b : v.flag_bits) s += b ? '1' : '0';
      return s + ")";
    }
    case ValKind::Own: return fmt::format("own({})", v.bits);
    case ValKind::Borrow: return fmt::format("borrow({})", v.bits);
    // Kinds not named above print the case index and any payload: index 1 holding 5 gives
    // `case1(5)`, index 0 without payload gives `case0`.
    default: return fmt::format("case{}{}", v.disc, v.items.empty() ? std::string() : items("(", ")"));
  }
}

// ---- names ----

namespace {
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Kept with its leading `-` or `+`; empty for a plain release.
  std::string pre;  // pre-release and build metadata
};
// Needs all three numbers: `1.2` fails for want of the second dot, while `1.2.3-rc1` gives 1, 2, 3
// and `-rc1`.
std::optional<Version> parse_version(std::string_view s) {
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = s.data();
  const char* end = s.data() + s.size();
  for (int k = 0; k < 3; ++k) {
    auto r = std::from_chars(p, end, *parts[k]);
    // A number too large for 64 bits is an error here too, so it never wraps into a smaller
    // version.
    if (r.ec != std::errc() || r.ptr == p) return std::nullopt;
    p = r.ptr;
    if (k < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  v.pre.assign(p, end);
  // Rejects trailing text that is not a suffix, as in `1.2.3x`.
  if (!v.pre.empty() && v.pre[0] != '-' && v.pre[0] != '+') return std::nullopt;
  return v;
}
}  // namespace

bool names_compatible(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto at_a = a.rfind('@'), at_b = b.rfind('@');
  // A name without a version matches only itself.
  if (at_a == std::string_view::npos || at_b == std::string_view::npos) return false;
  if (a.substr(0, at_a) != b.substr(0, at_b)) return false;
  const auto va = parse_version(a.substr(at_a + 1)), vb = parse_version(b.substr(at_b + 1));
  if (!va || !vb) return false;
  if (!va->pre.empty() || !vb->pre.empty()) return false;  // pre-releases match only exactly
  if (va->major != vb->major) return false;
  if (va->major != 0) return true;
  if (va->minor != vb->minor) return false;
  if (va->minor != 0) return true;
  return va->patch == vb->patch;
}

// ---- linker ----

LinkerInstance& LinkerInstance::func(const std::string& name, CFuncType type, HostFunc fn) {
  // Type and function are stored under the same name in two maps; defining the name again replaces
  // both.
  func_types[name] = std::move(type);
  funcs[name] = std::make_shared<const HostFunc>(std::move(fn));
  return *this;
}

LinkerInstance& LinkerInstance::resource(const std::string& name, std::function<void(std::uint32_t)> dtor) {
  auto r = std::make_shared<ResourceType>();
  r->name = name;
  r->host = true;
  // An empty `dtor` leaves `host_dtor` unset, since a wrapper around it would throw when called.
  // This form ignores the context pointer.
  if (dtor) r->host_dtor = [dtor = std::move(dtor)](void*, std::uint32_t rep) { dtor(rep); };
  resources[name] = std::move(r);
  return *this;
}

LinkerInstance& LinkerInstance::resource(const std::string& name, std::function<void(CallContext&, std::uint32_t)> dtor) {
  auto r = std::make_shared<ResourceType>();
  r->name = name;
  r->host = true;
  // Whoever calls `host_dtor` must pass a `CallContext` as the untyped pointer, because it is
  // dereferenced unchecked.
  if (dtor) r->host_dtor = [dtor = std::move(dtor)](void* cx, std::uint32_t rep) { dtor(*static_cast<CallContext*>(cx), rep); };
  resources[name] = std::move(r);
  return *this;
}

// Resources defined here take precedence over those in `used`. The returned pointer is borrowed
// from the map entry, and null means neither map has the name.
const ResourceType* LinkerInstance::resource_type(const std::string& name) const {
  if (auto it = resources.find(name); it != resources.end()) return it->second.get();
  if (auto it = used.find(name); it != used.end()) return it->second.get();
  return nullptr;
}

LinkerInstance& Linker::instance(const std::string& name) { return instances[name]; }

void Linker::func(const std::string& name, std::string_view type, HostFunc fn) {
  // The signature is parsed against an empty instance, so it has no named resources to draw on.
  func_types[name] = parse_func_type(type, LinkerInstance{});
  funcs[name] = std::make_shared<const HostFunc>(std::move(fn));
}

const LinkerInstance* Linker::find_instance(std::string_view import_name) const {
  auto it = instances.find(std::string(import_name));
  if (it != instances.end()) return &it->second;
  // Reached only without an exact match; the first compatible name in iteration order wins,
  // whatever its version.
  for (const auto& [name, li] : instances)
    if (names_compatible(name, import_name)) return &li;
  return nullptr;
}

std::shared_ptr<void> CallContext::host_data(const std::string& key) const {
  // Null stands both for a context without instance state and for a key nobody has stored.
  if (state == nullptr) return nullptr;
  auto it = state->host_data.find(key);
  return it == state->host_data.end() ? nullptr : it->second;
}

void CallContext::exit(int code) {
  // Recorded even when there is no host context to pass the exit on to.
  exited = true;
  if (host) host->exit(code);
}

void CallContext::suspend_until(std::function<void(std::function<void()> wake)> start) {
  // Without a host context `start` is dropped and never called.
  if (host) host->suspend_until(std::move(start));
}

}  // namespace wasm::component
