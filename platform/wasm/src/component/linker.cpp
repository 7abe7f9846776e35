// The component linker (host interfaces by name, semver-compatible lookup) and the value and
// type helpers of the public headers.
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "internal.h"

namespace wasm::component {

// ---- types ----

namespace {
TypePtr make(ValKind k) {
  auto t = std::make_shared<Type>();
  t->kind = k;
  t->cached_size = abi_size(*t);
  t->cached_align = abi_align(*t);
  return t;
}
// The layout of a compound type, from its parts' (every load and store of a value needs it).
TypePtr laid_out(std::shared_ptr<Type> t) {
  t->cached_size = abi_size(*t);
  t->cached_align = abi_align(*t);
  return t;
}
}  // namespace

TypePtr Type::prim(ValKind k) {
  static const auto cache = [] {
    std::vector<TypePtr> v;
    for (int i = 0; i <= static_cast<int>(ValKind::String); ++i) v.push_back(make(static_cast<ValKind>(i)));
    return v;
  }();
  if (static_cast<int>(k) <= static_cast<int>(ValKind::String)) return cache[static_cast<int>(k)];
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
TypePtr Type::tuple(std::vector<TypePtr> elems) {
  auto t = std::make_shared<Type>();
  t->kind = ValKind::Tuple;
  for (auto& e : elems) t->fields.emplace_back("", std::move(e));
  return laid_out(std::move(t));
}
TypePtr Type::variant(std::vector<std::pair<std::string, TypePtr>> cases) {
  auto t = std::make_shared<Type>();
  t->kind = ValKind::Variant;
  t->fields = std::move(cases);
  return laid_out(std::move(t));
}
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

std::string type_name(const Type& t) {
  static const char* const prims[] = {"bool", "s8", "u8", "s16", "u16", "s32", "u32", "s64", "u64",
                                      "f32",  "f64", "char", "string"};
  const auto opt = [](const TypePtr& p) { return p ? type_name(*p) : std::string("_"); };
  switch (t.kind) {
    case ValKind::List: return "list<" + type_name(*t.elem) + ">";
    case ValKind::Option: return "option<" + type_name(*t.elem) + ">";
    case ValKind::Result: return "result<" + opt(t.elem) + ", " + opt(t.error) + ">";
    case ValKind::Record: return fmt::format("record({} fields)", t.fields.size());
    case ValKind::Tuple: return fmt::format("tuple({})", t.fields.size());
    case ValKind::Variant: return fmt::format("variant({} cases)", t.fields.size());
    case ValKind::Enum: return fmt::format("enum({} cases)", t.names.size());
    case ValKind::Flags: return fmt::format("flags({})", t.names.size());
    case ValKind::Own: return "own<" + (t.resource ? t.resource->name : std::string("?")) + ">";
    case ValKind::Borrow: return "borrow<" + (t.resource ? t.resource->name : std::string("?")) + ">";
    default: return prims[static_cast<int>(t.kind)];
  }
}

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
    case ValKind::List: return v.items.empty() && !v.str.empty() ? fmt::format("bytes({})", v.str.size()) : items("[", "]");
    case ValKind::Record: return items("{", "}");
    case ValKind::Tuple: return items("(", ")");
    case ValKind::Flags: {
      std::string s = "flags(";
      for (bool b : v.flag_bits) s += b ? '1' : '0';
      return s + ")";
    }
    case ValKind::Own: return fmt::format("own({})", v.bits);
    case ValKind::Borrow: return fmt::format("borrow({})", v.bits);
    default: return fmt::format("case{}{}", v.disc, v.items.empty() ? std::string() : items("(", ")"));
  }
}

// ---- names ----

namespace {
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;  // pre-release and build metadata
};
std::optional<Version> parse_version(std::string_view s) {
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = s.data();
  const char* end = s.data() + s.size();
  for (int k = 0; k < 3; ++k) {
    auto r = std::from_chars(p, end, *parts[k]);
    if (r.ec != std::errc() || r.ptr == p) return std::nullopt;
    p = r.ptr;
    if (k < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  v.pre.assign(p, end);
  if (!v.pre.empty() && v.pre[0] != '-' && v.pre[0] != '+') return std::nullopt;
  return v;
}
}  // namespace

bool names_compatible(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto at_a = a.rfind('@'), at_b = b.rfind('@');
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

LinkerInstance& LinkerInstance::func(const std::string& name, HostFunc fn) {
  funcs[name] = std::make_shared<const HostFunc>(std::move(fn));
  return *this;
}

LinkerInstance& LinkerInstance::func(const std::string& name, CFuncType type, HostFunc fn) {
  func_types[name] = std::move(type);
  return func(name, std::move(fn));
}

bool same_type(const Type& a, const Type& b) {
  if (&a == &b) return true;
  if (a.kind != b.kind || a.names != b.names || a.resource != b.resource || a.fields.size() != b.fields.size()) return false;
  auto same_ptr = [](const TypePtr& x, const TypePtr& y) { return (!x && !y) || (x && y && same_type(*x, *y)); };
  for (std::size_t i = 0; i < a.fields.size(); ++i)
    if (a.fields[i].first != b.fields[i].first || !same_ptr(a.fields[i].second, b.fields[i].second)) return false;
  return same_ptr(a.elem, b.elem) && same_ptr(a.error, b.error);
}

bool same_func_type(const CFuncType& a, const CFuncType& b) {
  if (a.params.size() != b.params.size()) return false;
  for (std::size_t i = 0; i < a.params.size(); ++i)
    if (a.params[i].first != b.params[i].first || !same_type(*a.params[i].second, *b.params[i].second)) return false;
  return (!a.result && !b.result) || (a.result && b.result && same_type(*a.result, *b.result));
}

std::string func_type_name(const CFuncType& t) {
  std::string s = "func(";
  for (std::size_t i = 0; i < t.params.size(); ++i)
    s += (i ? ", " : "") + t.params[i].first + ": " + type_name(*t.params[i].second);
  s += ")";
  if (t.result) s += " -> " + type_name(*t.result);
  return s;
}

LinkerInstance& LinkerInstance::resource(const std::string& name, std::function<void(std::uint32_t)> dtor) {
  auto r = std::make_shared<ResourceType>();
  r->name = name;
  r->host = true;
  if (dtor) r->host_dtor = [dtor = std::move(dtor)](void*, std::uint32_t rep) { dtor(rep); };
  resources[name] = std::move(r);
  return *this;
}

LinkerInstance& LinkerInstance::resource(const std::string& name, std::function<void(CallContext&, std::uint32_t)> dtor) {
  auto r = std::make_shared<ResourceType>();
  r->name = name;
  r->host = true;
  if (dtor) r->host_dtor = [dtor = std::move(dtor)](void* cx, std::uint32_t rep) { dtor(*static_cast<CallContext*>(cx), rep); };
  resources[name] = std::move(r);
  return *this;
}

const ResourceType* LinkerInstance::resource_type(const std::string& name) const {
  auto it = resources.find(name);
  return it == resources.end() ? nullptr : it->second.get();
}

LinkerInstance& Linker::instance(const std::string& name) { return instances[name]; }

void Linker::func(const std::string& name, HostFunc fn) { funcs[name] = std::make_shared<const HostFunc>(std::move(fn)); }

const LinkerInstance* Linker::find_instance(std::string_view import_name) const {
  auto it = instances.find(std::string(import_name));
  if (it != instances.end()) return &it->second;
  for (const auto& [name, li] : instances)
    if (names_compatible(name, import_name)) return &li;
  return nullptr;
}

std::shared_ptr<void> CallContext::host_data(const std::string& key) const {
  if (state == nullptr) return nullptr;
  auto it = state->host_data.find(key);
  return it == state->host_data.end() ? nullptr : it->second;
}

void CallContext::exit(int code) {
  exited = true;
  if (host) host->exit(code);
}

void CallContext::suspend_until(std::function<void(std::function<void()> wake)> start) {
  if (host) host->suspend_until(std::move(start));
}

}  // namespace wasm::component
