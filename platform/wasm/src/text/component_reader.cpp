// The component reader: one pass over a component's fields, in order, since every index space of
// a component only grows and a definition can only name what comes before it. Each field is
// encoded when it is read; what the text writes inline is written as definitions of its own:
//  - inline types (`(list u8)` as a field type, `(func (param ...))` in an import) become type
//    definitions just before the field that uses them;
//  - inline instances (`(with "a" (instance (export ...)))`) become instances just before it;
//  - item references through an instance export (`(func $i "f")`, `(core memory $i "m")`) become
//    aliases just before the field, after its inline types;
//  - inline exports (`(func $f (export "e") ...)`) become exports just after it, and an inline
//    import (`(func $f (import "i") ...)`) is that import.
// Consecutive definitions of one kind share a section; core modules and nested components each
// have their own. No name section is written.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/utf8.h"
#include "text/sexpr.h"
#include "text/reader_result.h"
#include "wasm/binary_reader.h"
#include "wasm/text/reader.h"

namespace wasm::text {

namespace {

using detail::Out;
using detail::Result;

std::unexpected<TextError> fail(const Node& at, std::string_view what) { return std::unexpected(syntax_error(at, what)); }
// For forms that are recognised but not encoded by this reader. The separate code lets a caller
// tell them from the syntax errors made by `fail`.
std::unexpected<TextError> unsupported(const Node& at, std::string_view what) {
  return std::unexpected(TextError(TextErrorCode::Unsupported, fmt::format("{}:{}: {}", at.line, at.column, what)));
}

void put_u32(Out& o, std::uint32_t v) { write_u32_leb(o, v); }
void put_bytes(Out& o, const Out& b) { o.insert(o.end(), b.begin(), b.end()); }
// A name is its length in bytes and then the bytes, so `run` gives 03 72 75 6e. The length counts
// UTF-8 bytes, not characters.
void put_name(Out& o, std::string_view s) {
  put_u32(o, static_cast<std::uint32_t>(s.size()));
  o.insert(o.end(), s.begin(), s.end());
}

// The index spaces of a component (and of a component or instance type, which has its own).
enum Sort : std::uint8_t {
  // The order carries meaning: `is_core` compares with the last core sort, `put_sort` computes a
  // byte from the distance to `kFunc`, and `core_sort_byte` and `sort_name` use the value as a
  // table index. A new sort has to be fitted into all four. `kSorts` is the number of sorts and
  // sizes `Scope::spaces`.
  kCoreFunc, kCoreTable, kCoreMemory, kCoreGlobal, kCoreTag, kCoreType, kCoreModule, kCoreInstance,
  kFunc, kValue, kType, kComponent, kInstance, kSorts
};

bool is_core(Sort s) { return s <= kCoreInstance; }

// Takes core sorts only: the table has eight entries, and a component sort would index past its
// end. The bytes jump from 0x04 to 0x10, so they cannot be computed from the sort.
std::uint8_t core_sort_byte(Sort s) {
  static constexpr std::uint8_t kBytes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x10, 0x11, 0x12};
  return kBytes[s];
}

// sort ::= 0x00 core:sort | 0x01 func | 0x02 value | 0x03 type | 0x04 component | 0x05 instance
void put_sort(Out& o, Sort s) {
  if (is_core(s)) {
    o.push_back(0x00);
    o.push_back(core_sort_byte(s));
  } else {
    // The component sorts stand in the order of their bytes: `kFunc` gives 8 - 8 + 1 = 1 and
    // `kInstance` gives 12 - 8 + 1 = 5.
    o.push_back(static_cast<std::uint8_t>(s - kFunc + 1));
  }
}

std::string_view sort_name(Sort s) {
  static constexpr std::string_view kNames[] = {"core func", "core table", "core memory", "core global", "core tag",
                                                "core type", "core module", "core instance", "func", "value", "type",
                                                "component", "instance"};
  return kNames[s];
}

// Reads the word that follows `core`. An unknown word gives an empty result, and the caller
// chooses the error.
std::optional<Sort> core_sort_keyword(const Node& n) {
  if (!n.is_atom() || n.kind != AtomKind::Keyword) return std::nullopt;
  static constexpr std::pair<std::string_view, Sort> kNames[] = {
      {"func", kCoreFunc}, {"table", kCoreTable}, {"memory", kCoreMemory}, {"global", kCoreGlobal}, {"tag", kCoreTag},
      {"type", kCoreType}, {"module", kCoreModule}, {"instance", kCoreInstance}};
  for (const auto& [k, s] : kNames)
    if (n.text == k) return s;
  return std::nullopt;
}

// `func`, `type` and `instance` are in this table and in the core one but mean different index
// spaces, so a `core` prefix has to be looked for first, as `read_sort` does.
std::optional<Sort> sort_keyword(const Node& n) {
  if (!n.is_atom() || n.kind != AtomKind::Keyword) return std::nullopt;
  static constexpr std::pair<std::string_view, Sort> kNames[] = {
      {"func", kFunc}, {"value", kValue}, {"type", kType}, {"component", kComponent}, {"instance", kInstance}};
  for (const auto& [k, s] : kNames)
    if (n.text == k) return s;
  return std::nullopt;
}

// A sort written at `items[i]` (`func`, `core func`, ...); `i` moves past it.
std::optional<Sort> read_sort(const std::vector<Node>& items, std::size_t& i) {
  // `(core func $f)` moves `i` by two and `(func $f)` by one. If the sort is not recognised, `i`
  // stays where it was, even when `core` was found.
  if (i < items.size() && items[i].is_keyword("core")) {
    if (i + 1 >= items.size()) return std::nullopt;
    auto s = core_sort_keyword(items[i + 1]);
    if (s) i += 2;
    return s;
  }
  if (i >= items.size()) return std::nullopt;
  auto s = sort_keyword(items[i]);
  if (s) ++i;
  return s;
}

std::optional<std::uint8_t> primitive(std::string_view k) {
  // The floats have two spellings with one byte: `f32` and `float32` both give 0x76.
  static constexpr std::pair<std::string_view, std::uint8_t> kNames[] = {
      {"bool", 0x7f}, {"s8", 0x7e}, {"u8", 0x7d}, {"s16", 0x7c}, {"u16", 0x7b}, {"s32", 0x7a}, {"u32", 0x79},
      {"s64", 0x78}, {"u64", 0x77}, {"f32", 0x76}, {"float32", 0x76}, {"f64", 0x75}, {"float64", 0x75},
      {"char", 0x74}, {"string", 0x73}, {"error-context", 0x64}};
  for (const auto& [n, b] : kNames)
    if (n == k) return b;
  return std::nullopt;
}

// These bytes differ from those of `primitive`: `f32` is 0x7d in a core type and 0x76 as a
// component value type, so the two tables cannot stand in for each other.
std::optional<std::uint8_t> core_valtype(std::string_view k) {
  static constexpr std::pair<std::string_view, std::uint8_t> kNames[] = {
      {"i32", 0x7f}, {"i64", 0x7e}, {"f32", 0x7d}, {"f64", 0x7c}, {"v128", 0x7b}, {"funcref", 0x70},
      {"externref", 0x6f}, {"anyref", 0x6e}, {"eqref", 0x6d}, {"i31ref", 0x6c}, {"structref", 0x6b},
      {"arrayref", 0x6a}, {"exnref", 0x69}, {"nullref", 0x71}, {"nullfuncref", 0x73}, {"nullexternref", 0x72}};
  for (const auto& [n, b] : kNames)
    if (n == k) return b;
  return std::nullopt;
}

// One index space. `count` is the next free index and grows for named and unnamed items alike,
// while `ids` holds just the named ones.
struct Space {
  std::unordered_map<std::string, std::uint32_t> ids;
  std::uint32_t count = 0;
};

// A component, or a component or instance type: its index spaces and what it has encoded.
struct Scope {
  // The kind decides which byte goes in front of an entry: a section id in a component, a
  // declaration tag in a type.
  enum Kind { Component, ComponentType, InstanceType } kind = Component;
  // Not owned. The enclosing scope is a local of the call that is reading the outer form, so it
  // outlives this one.
  Scope* parent = nullptr;
  std::string id;  // its `$id`, by which outer aliases name it
  Space spaces[kSorts];
  // Component: (section id, one entry of it; a whole module or component for ids 1 and 4).
  // Types: (declaration tag, the declaration).
  std::vector<std::pair<std::uint8_t, Out>> items;
  struct InlineExport {
    // The index is taken when the definition is made and is still right at the end, since items
    // already numbered do not move.
    Sort sort;
    std::uint32_t index;
    std::string name;
  };
  std::vector<InlineExport> inline_exports;  // written after the last field
};

// Section ids of a component, and declaration tags of component and instance types.
enum : std::uint8_t {
  kSecCoreModule = 1, kSecCoreInstance = 2, kSecCoreType = 3, kSecComponent = 4, kSecInstance = 5, kSecAlias = 6,
  kSecType = 7, kSecCanon = 8, kSecStart = 9, kSecImport = 10, kSecExport = 11
};

// How deep inline types, type declarations and nested components may nest: each level costs
// the reader a few kilobytes of stack, and no real component comes near it.
constexpr int kMaxNesting = 100;

// Turns parsed forms into a component binary. `read` hands the fields one by one to `field`, which
// picks a method by the head word; that method resolves its operands, takes an index with `define`
// and adds its bytes with `emit`, and `assemble` joins the entries into sections. The state lives
// in the `Scope` passed along, and the reader itself holds just the nesting depth. An index is the
// position of an item in the binary, so `define` and `emit` must run in the same order.
class ComponentReader {
 public:
  // A nested component is read by a new reader that starts at the depth reached so far, so the
  // limit covers the whole chain.
  explicit ComponentReader(int depth = 0) : depth_(depth) {}

  // Reads the fields from `form.items[first]` on; the caller has stepped over the head word and
  // the id. `parent` is null for an outermost component. Inline exports have to be flushed before
  // `assemble`, which looks at `scope.items` alone.
  Result<Out> read(const Node& form, std::size_t first, Scope* parent, std::string id) {
    Scope scope;
    scope.parent = parent;
    scope.id = std::move(id);
    for (std::size_t i = first; i < form.items.size(); ++i) CHECK(field(scope, form.items[i]));
    flush_inline_exports(scope);
    return assemble(scope);
  }

 private:
  int depth_ = 0;  // of the component, type or inline type being read

  // Entered for each nested level; the guard leaves it again.
  class Level {
   public:
    explicit Level(int* depth) : depth_(depth) {}
    // Moving clears the pointer in the source, so the depth goes down once, when the last holder
    // is destroyed. Otherwise passing the guard out through `Result` would lower it more than
    // once.
    Level(Level&& o) noexcept : depth_(std::exchange(o.depth_, nullptr)) {}
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    Level& operator=(Level&&) = delete;
    ~Level() {
      if (depth_) --*depth_;
    }

   private:
    int* depth_;
  };
  Result<Level> enter(const Node& at) {
    // Checked before the increase: at depth 99 one more level can be entered, which makes 100, and
    // the next attempt fails. The returned guard must be kept in a variable while the level is
    // read, since its destructor lowers the depth again.
    if (depth_ >= kMaxNesting)
      return fail(at, fmt::format("types and components nested more than {} deep", kMaxNesting));
    ++depth_;
    return Level(&depth_);
  }

  // ---- names -------------------------------------------------------------------------------------

  static Result<std::uint32_t> define(Scope& sc, Sort s, const Node* id) {
    // Hands out the next index of sort `s`: after three types the new one is 3. An unnamed item
    // takes an index too. A name may be used once per sort, so a type and a function can share
    // one. The matching entry has to be emitted before another item of the sort is defined, or the
    // numbers no longer fit the binary.
    Space& space = sc.spaces[s];
    const std::uint32_t index = space.count++;
    if (id && id->is_id() && !space.ids.emplace(id->text, index).second)
      return fail(*id, fmt::format("duplicate {} identifier ${}", sort_name(s), id->text));
    return index;
  }

  static bool is_index(const Node& n) { return n.is_id() || (n.is_number() && n.text[0] != '-' && n.text[0] != '+'); }

  // An index of sort `s` in `sc`; an identifier defined only in an enclosing scope becomes an
  // outer alias here (bound to the same identifier, so it is made once).
  static Result<std::uint32_t> resolve(Scope& sc, Sort s, const Node& n) {
    // A number is used as it stands, and a name known here wins over the same name outside.
    // Otherwise the scopes are searched outward: an item with index 3 found two levels up gives
    // the target 02 02 03. Since this can emit an alias, callers resolve their operands before
    // they define their own item. If no scope has the name, the last `lookup` supplies the error.
    if (!n.is_id() || sc.spaces[s].ids.contains(n.text)) return lookup(sc, s, n);
    std::uint32_t depth = 0;
    for (const Scope* up = sc.parent; up; up = up->parent) {
      ++depth;
      const auto it = up->spaces[s].ids.find(n.text);
      if (it == up->spaces[s].ids.end()) continue;
      Out target{0x02};
      put_u32(target, depth);
      put_u32(target, it->second);
      return emit_alias(sc, s, std::move(target), &n);
    }
    return lookup(sc, s, n);
  }

  // Searches the given scope alone and emits nothing, which is why `outer_ref` can use it on an
  // enclosing scope. A number is not compared with the size of the space but passed on as written.
  static Result<std::uint32_t> lookup(const Scope& sc, Sort s, const Node& n) {
    if (n.is_number()) {
      auto v = parse_int_bits(n.text, 32);
      // A sign is refused even if the number would fit in 32 bits, so `+1` is no index.
      if (!v || n.text[0] == '-' || n.text[0] == '+') return fail(n, "malformed index");
      return static_cast<std::uint32_t>(*v);
    }
    if (n.is_id()) {
      const auto it = sc.spaces[s].ids.find(n.text);
      if (it == sc.spaces[s].ids.end()) return fail(n, fmt::format("unknown {} ${}", sort_name(s), n.text));
      return it->second;
    }
    return fail(n, fmt::format("expected a {} index", sort_name(s)));
  }

  // The optional `$id` at `items[i]`; `i` moves past it.
  static const Node* opt_id(const std::vector<Node>& items, std::size_t& i) {
    if (i < items.size() && items[i].is_id()) return &items[i++];
    return nullptr;
  }

  // Names must be valid UTF-8 in the binary, so this is checked before a name reaches the output.
  // If there is no item at `i`, the error points at `owner`, the form that should hold it.
  static Result<std::string> name_at(const std::vector<Node>& items, std::size_t i, const Node& owner) {
    if (i >= items.size() || !items[i].is_string()) return fail(i < items.size() ? items[i] : owner, "expected a name");
    if (!support::utf8::valid(items[i].text)) return fail(items[i], "malformed UTF-8 encoding");
    return items[i].text;
  }

  // ---- emitting ----------------------------------------------------------------------------------

  static void emit(Scope& sc, std::uint8_t section, Out entry) { sc.items.emplace_back(section, std::move(entry)); }

  // A type definition (a section entry in a component, a declaration in a type).
  static Result<std::uint32_t> emit_type(Scope& sc, Out t, const Node* id) {
    // The index comes first, so a duplicate identifier fails before anything is added to the
    // scope.
    TRY(index, define(sc, kType, id));
    emit(sc, sc.kind == Scope::Component ? kSecType : 0x01, std::move(t));
    return index;
  }
  static Result<std::uint32_t> emit_core_type(Scope& sc, Out t, const Node* id) {
    TRY(index, define(sc, kCoreType, id));
    emit(sc, sc.kind == Scope::Component ? kSecCoreType : 0x00, std::move(t));
    return index;
  }
  // An alias is a new item in the space of its sort, so an aliased function takes the next
  // function index just like a defined one. The entry is the sort and then the target: function
  // `f` of instance 0 gives 01 00 00 01 66.
  static Result<std::uint32_t> emit_alias(Scope& sc, Sort s, Out target, const Node* id) {
    Out a;
    put_sort(a, s);
    put_bytes(a, target);
    TRY(index, define(sc, s, id));
    emit(sc, sc.kind == Scope::Component ? kSecAlias : 0x02, std::move(a));
    return index;
  }

  // ---- item references ---------------------------------------------------------------------------

  // An index of sort `s` written at `items[i]`: a plain index, or an instance and the names of
  // exports through it (`$i "f"`), which become aliases. `i` moves past it.
  Result<std::uint32_t> ref(Scope& sc, Sort s, const std::vector<Node>& items, std::size_t& i, const Node& owner) {
    if (i >= items.size()) return fail(owner, fmt::format("expected a {} index", sort_name(s)));
    const Node& first = items[i];
    if (i + 1 < items.size() && items[i + 1].is_string()) {
      // Core modules are exported by component instances, every other core item by core ones.
      const bool core = is_core(s) && s != kCoreModule;
      TRY(inst, resolve(sc, core ? kCoreInstance : kInstance, first));
      ++i;
      // For a function written `$i "a" "f"`, the first alias has the instance sort and yields a
      // new instance index, and the second takes that as its instance and has sort `s`. The
      // aliases are unnamed and are not reused, so writing the same reference twice makes two of
      // them.
      std::uint32_t at = inst;
      while (i < items.size() && items[i].is_string()) {
        TRY(name, name_at(items, i, owner));
        const bool last = !(i + 1 < items.size() && items[i + 1].is_string());
        if (core && !last) return fail(items[i], "a core instance export names one item");
        Out target;
        target.push_back(core ? 0x01 : 0x00);
        put_u32(target, at);
        put_name(target, name);
        TRY(index, emit_alias(sc, last ? s : kInstance, std::move(target), nullptr));
        at = index;
        ++i;
      }
      return at;
    }
    ++i;
    return resolve(sc, s, first);
  }

  // `(<sort> <ref>)`, the sort expected to be `s`.
  Result<std::uint32_t> sort_ref(Scope& sc, Sort s, const Node& n) {
    // The list must be used up by the reference: `(func $f 3)` fails at `3`.
    std::size_t i = 0;
    if (!n.is_list) return fail(n, fmt::format("expected ({} ...)", sort_name(s)));
    auto got = read_sort(n.items, i);
    if (!got || *got != s) return fail(n, fmt::format("expected ({} ...)", sort_name(s)));
    TRY(index, ref(sc, s, n.items, i, n));
    if (i != n.items.size()) return fail(n.items[i], "unexpected token");
    return index;
  }

  // An option's core item: a plain index (`(memory $m)`) or `(memory (core memory $i "m"))`.
  Result<std::uint32_t> core_item(Scope& sc, Sort s, const Node& opt) {
    // A function option names a core function whichever way it is spelled: the older form
    // `(realloc (func $i "realloc"))` leaves out `core`, as no component function fits there.
    if (opt.items.size() == 2 && opt.items[1].is_form("func") && s == kCoreFunc) {
      const Node& n = opt.items[1];
      std::size_t i = 1;
      TRY(index, ref(sc, s, n.items, i, n));
      if (i != n.items.size()) return fail(n.items[i], "unexpected token");
      return index;
    }
    // A list is a full reference with its sort. Otherwise the reference is read from the option's
    // own items, so `(memory $i "m")` works as well as `(memory $m)`.
    if (opt.items.size() == 2 && opt.items[1].is_list) return sort_ref(sc, s, opt.items[1]);
    std::size_t i = 1;
    TRY(index, ref(sc, s, opt.items, i, opt));
    if (i != opt.items.size()) return fail(opt.items[i], "unexpected token");
    return index;
  }

  // sortidx ::= sort idx, from `(<sort> <ref>)`.
  Result<Out> sortidx(Scope& sc, const Node& n) {
    // Unlike in `sort_ref`, the sort is free here and becomes part of the result: `(func 3)` gives
    // 01 03 and `(core module 0)` gives 00 11 00. Aliases the reference needs are emitted by `ref`
    // before the caller emits the entry that holds these bytes.
    std::size_t i = 0;
    if (!n.is_list) return fail(n, "expected an item reference");
    auto s = read_sort(n.items, i);
    if (!s) return fail(n, "expected an item reference");
    TRY(index, ref(sc, *s, n.items, i, n));
    if (i != n.items.size()) return fail(n.items[i], "unexpected token");
    Out o;
    put_sort(o, *s);
    put_u32(o, index);
    return o;
  }

  // ---- fields of a component --------------------------------------------------------------------

  Result<void> field(Scope& sc, const Node& f) {
    // Picks the method by the head word, or by the second word after `core`. The order of the core
    // checks matters: a `global` that ends in a `canon` form is a built-in and has to be caught
    // before the general alias case further down.
    if (!f.is_list || f.items.empty()) return fail(f, "expected a component field");
    const std::string_view h = f.head();
    if (h == "core") {
      if (f.items.size() < 2) return fail(f, "expected a core definition");
      const Node& k = f.items[1];
      if (k.is_keyword("module")) return core_module(sc, f);
      if (k.is_keyword("instance")) return core_instance(sc, f);
      if (k.is_keyword("type")) return core_type_field(sc, f);
      if (k.is_keyword("func")) return core_func(sc, f);
      if (k.is_keyword("global") && f.items.back().is_form("canon")) {  // `(core global $id? (canon optional.present ...))`
        std::size_t i = 2;
        const Node* id = opt_id(f.items, i);
        if (i + 1 != f.items.size()) return fail(f, "expected (core global $id? (canon ...))");
        return canon(sc, f.items[i], 1, id, nullptr);
      }
      if (k.is_keyword("rec")) return unsupported(k, "core rec groups in components are not supported");
      // What is left for this line is `table`, `memory`, `tag` and the other globals, which can be
      // defined here just by an alias, such as `(core memory $m (alias core export $i "memory"))`.
      if (auto s = core_sort_keyword(k)) return alias_sugar(sc, f, 2, *s);
      return fail(k, "unknown core definition");
    }
    if (h == "component") return nested_component(sc, f);
    if (h == "instance") return instance(sc, f);
    if (h == "alias") return alias(sc, f);
    if (h == "type") return type_field(sc, f);
    if (h == "canon") return canon(sc, f, 1, nullptr, nullptr);
    if (h == "func") return func(sc, f);
    if (h == "start") return start(sc, f);
    if (h == "import") return import(sc, f);
    if (h == "export") return export_(sc, f);
    if (h == "value") return unsupported(f, "value definitions are not supported");
    return fail(f, h.empty() ? "expected a component field" : fmt::format("unknown component field {}", h));
  }

  // The inline `(export "name")` forms of a definition from `items[i]`; `i` moves past them.
  static Result<std::vector<std::string>> inline_exports(const std::vector<Node>& items, std::size_t& i) {
    // Stops at the first form of another shape and leaves `i` on it. An `(export)` without a name
    // is still taken in, so that it gets an error of its own.
    std::vector<std::string> names;
    // `(export "name" <item>)` is an export of an instance's own, not of the definition.
    for (; i < items.size() && items[i].is_form("export") && items[i].items.size() <= 2; ++i) {
      const Node& e = items[i];
      if (e.items.size() != 2) return fail(e, "an inline export takes one name");
      TRY(name, name_at(e.items, 1, e));
      names.push_back(std::move(name));
    }
    return names;
  }

  // The exports after a definition of `s` at `index`; each export is an index of its own.
  // They come at the end of the component, after every field: the indices they add follow all
  // of its definitions.
  static Result<void> emit_exports(Scope& sc, Sort s, std::uint32_t index, const std::vector<std::string>& names) {
    for (const std::string& name : names) sc.inline_exports.push_back({s, index, name});
    return {};
  }

  // Function 2 exported as `e` gives 00 01 65 01 02 00: the plain name, the sort, the index and no
  // ascribed type. The count still goes up, as an export is a new item of its sort.
  static void flush_inline_exports(Scope& sc) {
    for (const auto& x : sc.inline_exports) {
      Out e;
      e.push_back(0x00);
      put_name(e, x.name);
      put_sort(e, x.sort);
      put_u32(e, x.index);
      e.push_back(0x00);
      ++sc.spaces[x.sort].count;
      emit(sc, kSecExport, std::move(e));
    }
    sc.inline_exports.clear();
  }

  // `(<sort> $id? (export "e")* (alias <target>))`: the alias, written in the item's place.
  Result<void> alias_sugar(Scope& sc, const Node& f, std::size_t i, Sort s, const Node* id = nullptr,
                           const std::vector<std::string>& exports = {}) {
    // Some callers have already read the id and exports and pass `i` behind them; others pass
    // neither and leave `i` on the id, which is then read here. If the first kind found neither,
    // `i` is on the alias form and no id is picked up.
    if (!id && exports.empty()) id = opt_id(f.items, i);
    if (i + 1 != f.items.size() || !f.items[i].is_form("alias"))
      return fail(f, fmt::format("{} is defined only by an alias here", sort_name(s)));
    const Node& a = f.items[i];
    TRY(target, alias_target(sc, a, 1, s));
    // The first byte of the target tells how long the form must be. A core export, 0x01, has the
    // extra word `core`, so `(alias core export $i "f")` has five items and the other targets have
    // four.
    if (a.items.size() != (target[0] == 0x01 ? 5u : 4u)) return fail(a, "unexpected token in alias");
    TRY(index, emit_alias(sc, s, std::move(target), id));
    // An alias can also stand in a component or instance type. `type_decls` does not flush inline
    // exports, so they are refused here and not lost.
    if (!exports.empty() && sc.kind != Scope::Component) return fail(f, "exports are not declared inline here");
    return emit_exports(sc, s, index, exports);
  }

  Result<void> core_module(Scope& sc, const Node& f) {
    std::size_t i = 2;
    const Node* id = opt_id(f.items, i);
    TRY(exports, inline_exports(f.items, i));
    // `(import "name")` imports the module; an import of the module's own has two names.
    if (i < f.items.size() && f.items[i].is_form("import") && f.items[i].items.size() == 2)
      return inline_import(sc, f, i, id, kCoreModule, exports);
    TRY(bytes, read_module_items(f, i));
    TRY(index, define(sc, kCoreModule, id));
    emit(sc, kSecCoreModule, std::move(bytes));
    return emit_exports(sc, kCoreModule, index, exports);
  }

  Result<void> nested_component(Scope& sc, const Node& f) {
    std::size_t i = 1;
    const Node* id = opt_id(f.items, i);
    TRY(exports, inline_exports(f.items, i));
    // `(import "name")` imports the component, but `(import "name" ...)` is a field of its own.
    if (i < f.items.size() && f.items[i].is_form("import") && f.items[i].items.size() == 2)
      return inline_import(sc, f, i, id, kComponent, exports);
    Out bytes;
    if (i < f.items.size() && (f.items[i].is_keyword("binary") || f.items[i].is_keyword("quote"))) {
      TRY(b, read_component_form(f));
      bytes = std::move(b);
    } else {
      // The guard lives until the body has been read. The inner reader gets this scope as parent,
      // so identifiers it does not know can become outer aliases into it.
      TRY(level, enter(f));
      ComponentReader inner(depth_);
      TRY(b, inner.read(f, i, &sc, id ? id->text : std::string()));
      bytes = std::move(b);
    }
    // Defined after the body was read, so inside the body the component is not yet in the parent's
    // index space and cannot be referred to there.
    TRY(index, define(sc, kComponent, id));
    emit(sc, kSecComponent, std::move(bytes));
    return emit_exports(sc, kComponent, index, exports);
  }

  // `(core instance $id? (instantiate $m (with "n" (instance ...))*))` or inline exports.
  Result<void> core_instance(Scope& sc, const Node& f) {
    std::size_t i = 2;
    const Node* id = opt_id(f.items, i);
    if (i < f.items.size() && f.items[i].is_form("alias")) return alias_sugar(sc, f, 2, kCoreInstance);
    Out e;
    if (i < f.items.size() && f.items[i].is_form("instantiate")) {
      const Node& inst = f.items[i];
      if (i + 1 != f.items.size()) return fail(f.items[i + 1], "unexpected token");
      // Inline instances first: they are definitions of their own before this one.
      std::vector<std::optional<std::uint32_t>> inline_args(inst.items.size());
      // The arguments are walked twice. This pass emits inline instances and notes their indices
      // by argument position, and the later one writes the instantiation. An entry goes out whole,
      // so the inline ones must be finished before this one is emitted.
      for (std::size_t k = 2; k < inst.items.size(); ++k) {
        const Node& w = inst.items[k];
        if (w.is_form("with") && w.items.size() == 3 && w.items[2].is_form("instance") && w.items[2].items.size() >= 2 &&
            w.items[2].items[1].is_form("export")) {
          TRY(exports, core_inline_exports(sc, w.items[2], 1));
          // The exports were resolved just above, so aliases they needed are already out when this
          // instance takes its index.
          TRY(index, define(sc, kCoreInstance, nullptr));
          emit(sc, kSecCoreInstance, std::move(exports));
          inline_args[k] = index;
        }
      }
      std::size_t m = 1;
      std::uint32_t module = 0;
      if (m < inst.items.size() && inst.items[m].is_form("module")) {  // `(module $i "m")`
        const Node& r = inst.items[m++];
        std::size_t k = 1;
        TRY(index, ref(sc, kCoreModule, r.items, k, r));
        if (k != r.items.size()) return fail(r.items[k], "unexpected token");
        module = index;
      } else {
        // Afterwards `m` is behind the module reference, which is one item for `$m` and two for
        // `$i "m"`. The items left are the arguments, and their number is written before them.
        TRY(index, ref(sc, kCoreModule, inst.items, m, inst));
        module = index;
      }
      e.push_back(0x00);
      put_u32(e, module);
      put_u32(e, static_cast<std::uint32_t>(inst.items.size() - m));
      for (std::size_t k = m; k < inst.items.size(); ++k) {
        const Node& w = inst.items[k];
        if (!w.is_form("with") || w.items.size() != 3) return fail(w, "expected (with \"name\" (instance ...))");
        TRY(name, name_at(w.items, 1, w));
        put_name(e, name);
        // The core sort byte for an instance, the one sort this reader accepts as a core
        // instantiation argument.
        e.push_back(0x12);
        if (inline_args[k]) {
          put_u32(e, *inline_args[k]);
        } else {
          // `(instance $i)`: in a core instantiation the instance is a core one.
          const Node& arg = w.items[2];
          if (!arg.is_form("instance")) return fail(arg, "expected (instance $i)");
          std::size_t a = 1;
          TRY(index, ref(sc, kCoreInstance, arg.items, a, arg));
          if (a != arg.items.size()) return fail(arg.items[a], "unexpected token");
          put_u32(e, index);
        }
      }
    } else {
      // Without `instantiate`, the rest of the form is a list of exports. An empty list is allowed
      // and gives 01 00.
      TRY(exports, core_inline_exports(sc, f, i));
      e = std::move(exports);
    }
    // Taken last because inline arguments use the same index space: with two of them in an empty
    // scope, they are 0 and 1 and this instance is 2.
    CHECK(define(sc, kCoreInstance, id));
    emit(sc, kSecCoreInstance, std::move(e));
    return {};
  }

  // 0x01 vec(name core:sortidx), from `(export "n" (func $f))` forms at `items[from..]`.
  Result<Out> core_inline_exports(Scope& sc, const Node& f, std::size_t from) {
    Out e;
    e.push_back(0x01);
    // The count is written before the forms are checked. A form that does not fit ends the whole
    // read, so a count that is too high does not get out.
    put_u32(e, static_cast<std::uint32_t>(f.items.size() - from));
    for (std::size_t k = from; k < f.items.size(); ++k) {
      const Node& x = f.items[k];
      if (!x.is_form("export") || x.items.size() != 3 || !x.items[2].is_list || x.items[2].items.empty())
        return fail(x, "expected (export \"name\" (<core sort> ...))");
      TRY(name, name_at(x.items, 1, x));
      const Node& item = x.items[2];
      auto s = core_sort_keyword(item.items[0]);
      if (!s) return fail(item, "expected a core item");
      std::size_t i = 1;
      TRY(index, ref(sc, *s, item.items, i, item));
      if (i != item.items.size()) return fail(item.items[i], "unexpected token");
      put_name(e, name);
      // The core sort stands without the 0x00 that `put_sort` would write, since nothing but core
      // items can be listed. `(export "f" (func 2))` gives 01 66 00 02.
      e.push_back(core_sort_byte(*s));
      put_u32(e, index);
    }
    return e;
  }

  // `(instance $id? (instantiate $c (with "n" <item>)*))` or inline exports.
  Result<void> instance(Scope& sc, const Node& f) {
    std::size_t i = 1;
    const Node* id = opt_id(f.items, i);
    TRY(exports, inline_exports(f.items, i));
    if (i < f.items.size() && f.items[i].is_form("import")) return inline_import(sc, f, i, id, kInstance, exports);
    if (i < f.items.size() && f.items[i].is_form("alias")) return alias_sugar(sc, f, i, kInstance, id, exports);
    Out e;
    if (i < f.items.size() && f.items[i].is_form("instantiate")) {
      const Node& inst = f.items[i];
      if (i + 1 != f.items.size()) return fail(f.items[i + 1], "unexpected token");
      std::vector<std::optional<std::uint32_t>> inline_args(inst.items.size());
      // The same two passes as in `core_instance`. An `(instance)` without items counts as inline
      // and makes an empty instance, while `(instance $i)` is a reference and is left to `sortidx`
      // below.
      for (std::size_t k = 2; k < inst.items.size(); ++k) {
        const Node& w = inst.items[k];
        if (w.is_form("with") && w.items.size() == 3 && w.items[2].is_form("instance") &&
            (w.items[2].items.size() == 1 || w.items[2].items[1].is_form("export"))) {
          TRY(x, instance_exports(sc, w.items[2], 1));
          TRY(index, define(sc, kInstance, nullptr));
          emit(sc, kSecInstance, std::move(x));
          inline_args[k] = index;
        }
      }
      std::size_t c = 1;
      std::uint32_t component = 0;
      if (c < inst.items.size() && inst.items[c].is_form("component")) {  // `(component $i "c")`
        const Node& r = inst.items[c++];
        std::size_t k = 1;
        TRY(index, ref(sc, kComponent, r.items, k, r));
        if (k != r.items.size()) return fail(r.items[k], "unexpected token");
        component = index;
      } else {
        TRY(index, ref(sc, kComponent, inst.items, c, inst));
        component = index;
      }
      e.push_back(0x00);
      put_u32(e, component);
      put_u32(e, static_cast<std::uint32_t>(inst.items.size() - c));
      for (std::size_t k = c; k < inst.items.size(); ++k) {
        const Node& w = inst.items[k];
        if (!w.is_form("with") || w.items.size() != 3) return fail(w, "expected (with \"name\" <item>)");
        TRY(name, name_at(w.items, 1, w));
        put_name(e, name);
        if (inline_args[k]) {
          // Component arguments carry their sort, so an inline instance with index 4 is written as
          // 05 04.
          put_sort(e, kInstance);
          put_u32(e, *inline_args[k]);
        } else {
          TRY(s, sortidx(sc, w.items[2]));
          put_bytes(e, s);
        }
      }
    } else if (i < f.items.size() && f.items[i].is_form("type")) {
      // 0x02 typeidx vec(inlineexport): the exports ascribed an instance type.
      const Node& t = f.items[i];
      if (t.items.size() != 2) return fail(t, "expected (type $t)");
      TRY(type, resolve(sc, kType, t.items[1]));
      TRY(x, instance_exports(sc, f, i + 1));
      e.push_back(0x02);
      put_u32(e, type);
      // `instance_exports` begins with the tag 0x01, which this form replaces by 0x02 and the
      // type, so the copy skips one byte. For type 5 and no exports, 01 00 becomes 02 05 00.
      e.insert(e.end(), x.begin() + 1, x.end());
    } else {
      TRY(x, instance_exports(sc, f, i));
      e = std::move(x);
    }
    TRY(index, define(sc, kInstance, id));
    emit(sc, kSecInstance, std::move(e));
    return emit_exports(sc, kInstance, index, exports);
  }

  // 0x01 vec(exportname sortidx), from `(export "n" <item>)` forms at `items[from..]`.
  Result<Out> instance_exports(Scope& sc, const Node& f, std::size_t from) {
    Out e;
    e.push_back(0x01);
    put_u32(e, static_cast<std::uint32_t>(f.items.size() - from));
    for (std::size_t k = from; k < f.items.size(); ++k) {
      const Node& x = f.items[k];
      if (!x.is_form("export") || x.items.size() < 3) return fail(x, "expected (export \"name\" <item>)");
      std::size_t i = 1;
      // The name may be followed by attributes, so `i` moves by one item or more. The next item
      // must then be the last one.
      TRY(name, extern_name(x.items, i, x));
      if (i + 1 != x.items.size()) return fail(i < x.items.size() ? x.items[i] : x, "expected (export \"name\" <item>)");
      TRY(s, sortidx(sc, x.items[i]));
      put_bytes(e, name);
      put_bytes(e, s);
    }
    return e;
  }

  // The target of `(alias <target> (<sort> $id?))` from `a.items[i]`, the sort checked.
  Result<Out> alias_target(Scope& sc, const Node& a, std::size_t i, Sort s) {
    // The result is 00, instance and name for an export, 01, instance and name for a core export,
    // or 02, count and index for an outer item. Items left over behind the target are not checked
    // here; the callers do that, using the first byte to know the length.
    Out t;
    const auto& it = a.items;
    if (i < it.size() && it[i].is_keyword("export")) {
      if (i + 2 >= it.size()) return fail(a, "expected (alias export $instance \"name\" ...)");
      TRY(inst, resolve(sc, kInstance, it[i + 1]));
      TRY(name, name_at(it, i + 2, a));
      t.push_back(0x00);
      put_u32(t, inst);
      put_name(t, name);
      return t;
    }
    if (i + 1 < it.size() && it[i].is_keyword("core") && it[i + 1].is_keyword("export")) {
      if (i + 3 >= it.size()) return fail(a, "expected (alias core export $instance \"name\" ...)");
      if (!is_core(s)) return fail(a, "a core instance exports core items");
      TRY(inst, resolve(sc, kCoreInstance, it[i + 2]));
      TRY(name, name_at(it, i + 3, a));
      t.push_back(0x01);
      put_u32(t, inst);
      put_name(t, name);
      return t;
    }
    if (i < it.size() && it[i].is_keyword("outer")) {
      if (i + 2 >= it.size()) return fail(a, "expected (alias outer $component $item ...)");
      TRY(outer, outer_ref(sc, s, it[i + 1], it[i + 2]));
      t.push_back(0x02);
      put_u32(t, outer.first);
      put_u32(t, outer.second);
      return t;
    }
    return fail(a, "expected an alias target (export, core export or outer)");
  }

  // The (count, index) of an outer alias: the enclosing scope named or counted by `c`.
  static Result<std::pair<std::uint32_t, std::uint32_t>> outer_ref(Scope& sc, Sort s, const Node& c, const Node& item) {
    // Count 0 is the current scope, 1 its parent and so on. An identifier is compared with the ids
    // of the scopes themselves, starting with the current one, and a number is followed along the
    // parent links.
    const Scope* target = &sc;
    std::uint32_t count = 0;
    if (c.is_id()) {
      while (target && target->id != c.text) target = target->parent, ++count;
      if (!target) return fail(c, fmt::format("unknown enclosing component ${}", c.text));
    } else {
      // `c` is no identifier here, so this just parses a number and cannot emit an alias. The
      // component sort matters for the error text alone.
      TRY(n, resolve(sc, kComponent, c));
      count = n;
      for (std::uint32_t k = 0; k < n && target; ++k) target = target->parent;
      // A count past every enclosing component is the validator's to refuse.
      if (!target && !item.is_number()) return fail(c, "no enclosing component that far out");
      if (!target) return std::pair{count, static_cast<std::uint32_t>(parse_int_bits(item.text, 32).value_or(0))};
    }
    // `lookup` and not `resolve`, since the chosen scope must hold the item itself and reading
    // this form must not add an alias to an outer scope.
    TRY(index, lookup(*target, s, item));
    return std::pair{count, index};
  }

  Result<void> alias(Scope& sc, const Node& f) {
    // `(alias <target> (<sort> $id?))`: the sort comes last.
    const Node& last = f.items.back();
    // `field` and `decl` refuse empty lists, so the form has at least its head word when `back` is
    // called above.
    if (f.items.size() < 3 || !last.is_list) return fail(f, "expected (alias <target> (<sort> $id?))");
    std::size_t k = 0;
    auto s = read_sort(last.items, k);
    if (!s) return fail(last, "expected a sort");
    const Node* id = opt_id(last.items, k);
    if (k != last.items.size()) return fail(last.items[k], "unexpected token");
    // The target without the trailing sort.
    Node target = f;
    // Works on a copy so that `alias_target` sees the same shape as in the sugar form, where no
    // sort follows the target. `last` and `id` point into the original `f` and stay valid.
    target.items.pop_back();
    TRY(t, alias_target(sc, target, 1, *s));
    if (target.items.size() != (t[0] == 0x01 ? 5u : 4u)) return fail(f, "unexpected token in alias");
    CHECK(emit_alias(sc, *s, std::move(t), id));
    return {};
  }

  // ---- types -------------------------------------------------------------------------------------

  // valtype ::= primitive | typeidx; an inline type becomes a definition of its own first.
  Result<Out> valtype(Scope& sc, const Node& n) {
    Out o;
    if (n.is_atom() && n.kind == AtomKind::Keyword) {
      auto p = primitive(n.text);
      if (!p) return fail(n, fmt::format("unknown value type {}", n.text));
      o.push_back(*p);
      return o;
    }
    std::uint32_t index = 0;
    if (n.is_list) {
      // The parts of an inline type get their indices before the type itself. In an empty scope,
      // `(type (list (list u8)))` makes `(list u8)` type 0 and the outer list type 1, which refers
      // to 0.
      TRY(level, enter(n));
      TRY(t, defined_type(sc, n));
      TRY(i, emit_type(sc, std::move(t), nullptr));
      index = i;
    } else {
      TRY(i, resolve(sc, kType, n));
      index = i;
    }
    // The signed form keeps indices apart from primitives, whose bytes read as negative numbers:
    // 0x7f is -1. Index 64 needs two bytes, c0 00, because a single 40 would read as -64.
    write_s64_leb(o, static_cast<std::int64_t>(index));  // typeidx as a non-negative s33
    return o;
  }

  Result<Out> opt_valtype(Scope& sc, const Node* n) {
    Out o;
    // A null node means that no type was written and gives the one byte 00. Otherwise 01 goes in
    // front of the type, so `u8` becomes 01 7d.
    if (!n) {
      o.push_back(0x00);
      return o;
    }
    TRY(t, valtype(sc, *n));
    o.push_back(0x01);
    put_bytes(o, t);
    return o;
  }

  static Result<void> labels(const Node& n, Out& o) {
    // The head word is not a label, hence the minus one: `(flags "a" "b")` writes 02 01 61 01 62
    // here.
    put_u32(o, static_cast<std::uint32_t>(n.items.size() - 1));
    for (std::size_t i = 1; i < n.items.size(); ++i) {
      TRY(name, name_at(n.items, i, n));
      put_name(o, name);
    }
    return {};
  }

  // A type definition written as a list: defined value types, functions, component and instance
  // types, resources.
  Result<Out> defined_type(Scope& sc, const Node& n) {
    // Returns the bytes without giving them an index, so the caller decides on the identifier and
    // emits them. Types written inline within `n` are emitted to `sc` along the way and so come
    // before this one.
    const std::string_view h = n.head();
    if (h == "record" || h == "variant" || h == "tuple") return compound_type(sc, n, h);
    if (h == "list" || h == "option" || h == "result" || h == "own" || h == "borrow" || h == "stream" || h == "future")
      return wrapper_type(sc, n, h);
    if (h == "flags" || h == "enum") {
      Out o{static_cast<std::uint8_t>(h == "flags" ? 0x6e : 0x6d)};
      CHECK(labels(n, o));
      return o;
    }
    if (h == "map") {
      if (n.items.size() != 3) return fail(n, "expected (map <key type> <value type>)");
      TRY(k, valtype(sc, n.items[1]));
      TRY(v, valtype(sc, n.items[2]));
      Out o{0x63};
      put_bytes(o, k);
      put_bytes(o, v);
      return o;
    }
    if (h == "func") return func_type(sc, n, 1);
    if (h == "component" || h == "instance")
      return type_decls(sc, n, 1, h == "component" ? Scope::ComponentType : Scope::InstanceType, nullptr);
    if (h == "resource") return resource(sc, n);
    return fail(n, h.empty() ? "expected a type" : fmt::format("unknown type {}", h));
  }

  // record, variant and tuple. Each kind of type is read by a function of its own so that the
  // frames of types nested in types stay small: the text may nest them as deep as it nests lists.
  [[gnu::noinline]] Result<Out> compound_type(Scope& sc, const Node& n, std::string_view h) {
    Out o;
    const auto& it = n.items;
    if (h == "record") {
      // `(record (field "x" u32))` gives 72 01 01 78 79: the tag, one field, its name and its
      // type. The count can be written first because each item after the head has to be a field.
      o.push_back(0x72);
      put_u32(o, static_cast<std::uint32_t>(it.size() - 1));
      for (std::size_t i = 1; i < it.size(); ++i) {
        const Node& fl = it[i];
        if (!fl.is_form("field") || fl.items.size() != 3) return fail(fl, "expected (field \"name\" <type>)");
        TRY(name, name_at(fl.items, 1, fl));
        TRY(t, valtype(sc, fl.items[2]));
        put_name(o, name);
        put_bytes(o, t);
      }
    } else if (h == "variant") {
      o.push_back(0x71);
      put_u32(o, static_cast<std::uint32_t>(it.size() - 1));
      for (std::size_t i = 1; i < it.size(); ++i) {
        const Node& c = it[i];
        std::size_t k = 1;
        if (!c.is_form("case")) return fail(c, "expected (case \"name\" <type>?)");
        // An identifier on a case is accepted and dropped; the binary has no place for it.
        opt_id(c.items, k);
        TRY(name, name_at(c.items, k, c));
        ++k;
        const Node* t = nullptr;
        if (k < c.items.size() && !c.items[k].is_form("refines")) t = &c.items[k++];
        if (k < c.items.size() && c.items[k].is_form("refines")) return unsupported(c.items[k], "refined variant cases are not supported");
        if (k != c.items.size()) return fail(c.items[k], "unexpected token");
        TRY(ty, opt_valtype(sc, t));
        put_name(o, name);
        put_bytes(o, ty);
        // A case ends in 0x00. Case `a` without a type is 01 61 00 00, where the first 00 is the
        // missing type and the second this byte.
        o.push_back(0x00);
      }
    } else {
      o.push_back(0x6f);
      put_u32(o, static_cast<std::uint32_t>(it.size() - 1));
      for (std::size_t i = 1; i < it.size(); ++i) {
        TRY(t, valtype(sc, it[i]));
        put_bytes(o, t);
      }
    }
    return o;
  }

  // list, option, result, own, borrow, stream and future.
  [[gnu::noinline]] Result<Out> wrapper_type(Scope& sc, const Node& n, std::string_view h) {
    Out o;
    const auto& it = n.items;
    if (h == "list") {
      if (it.size() != 2 && it.size() != 3) return fail(n, "expected (list <type>)");
      TRY(t, valtype(sc, it[1]));
      // A third item is a fixed length. It changes the tag and goes behind the element type:
      // `(list u8)` is 70 7d and `(list u8 4)` is 67 7d 04.
      if (it.size() == 3) {
        auto len = it[2].is_number() ? parse_int_bits(it[2].text, 32) : std::nullopt;
        if (!len) return fail(it[2], "expected a list length");
        o.push_back(0x67);
        put_bytes(o, t);
        put_u32(o, static_cast<std::uint32_t>(*len));
      } else {
        o.push_back(0x70);
        put_bytes(o, t);
      }
    } else if (h == "option") {
      if (it.size() != 2) return fail(n, "expected (option <type>)");
      TRY(t, valtype(sc, it[1]));
      o.push_back(0x6b);
      put_bytes(o, t);
    } else if (h == "result") {
      std::size_t i = 1;
      const Node* ok = nullptr;
      const Node* err = nullptr;
      // A first item that is no `error` form is the success type. Both sides may be missing:
      // `(result)` gives 6a 00 00 and `(result (error string))` gives 6a 00 01 73.
      if (i < it.size() && !it[i].is_form("error")) ok = &it[i++];
      if (i < it.size() && it[i].is_form("error")) {
        if (it[i].items.size() != 2) return fail(it[i], "expected (error <type>)");
        err = &it[i++].items[1];
      }
      if (i != it.size()) return fail(it[i], "unexpected token");
      TRY(a, opt_valtype(sc, ok));
      TRY(b, opt_valtype(sc, err));
      o.push_back(0x6a);
      put_bytes(o, a);
      put_bytes(o, b);
    } else if (h == "own" || h == "borrow") {
      if (it.size() != 2) return fail(n, fmt::format("expected ({} <resource type>)", h));
      // Goes straight to `resolve`, so an inline type is refused and the resource type must be
      // named or numbered. The index is written unsigned here, unlike in `valtype`.
      TRY(t, resolve(sc, kType, it[1]));
      o.push_back(h == "own" ? 0x69 : 0x68);
      put_u32(o, t);
    } else if (h == "stream" || h == "future") {
      if (it.size() > 2) return fail(n, fmt::format("expected ({} <type>?)", h));
      TRY(t, opt_valtype(sc, it.size() == 2 ? &it[1] : nullptr));
      o.push_back(h == "stream" ? 0x66 : 0x65);
      put_bytes(o, t);
    }
    return o;
  }

  // functype ::= 0x40 vec(label valtype) resultlist, from `(param "n" t)* (result t)?` at `items[i..]`;
  // `optional` makes it 0x44 funcimms with the flags `optional` (bit 0) and `async` (bit 1).
  Result<Out> func_type(Scope& sc, const Node& n, std::size_t i) {
    Out o;
    const auto& it = n.items;
    bool async = false, optional = false;
    // `optional` has to come before `async`. In the other order it is left standing after the
    // loops and reported there as an unexpected item.
    if (i < it.size() && it[i].is_keyword("optional")) optional = true, ++i;
    if (i < it.size() && it[i].is_keyword("async")) async = true, ++i;
    // Collected before anything is written, since the number of parameters goes in front of them
    // and is known after the loop.
    std::vector<std::pair<std::string, Out>> params, results;
    bool unnamed_result = false;
    Out result;
    for (; i < it.size() && it[i].is_form("param"); ++i) {
      const Node& p = it[i];
      if (p.items.size() != 3) return fail(p, "expected (param \"name\" <type>)");
      TRY(name, name_at(p.items, 1, p));
      TRY(t, valtype(sc, p.items[2]));
      params.emplace_back(std::move(name), std::move(t));
    }
    for (; i < it.size() && it[i].is_form("result"); ++i) {
      const Node& r = it[i];
      // An unnamed result must be the sole one, while several named results can be collected as
      // long as no unnamed one came before.
      if (r.items.size() == 2 && !unnamed_result && results.empty()) {
        TRY(t, valtype(sc, r.items[1]));
        result = std::move(t);
        unnamed_result = true;
      } else if (r.items.size() == 3 && !unnamed_result && r.items[1].is_string()) {
        TRY(name, name_at(r.items, 1, r));
        TRY(t, valtype(sc, r.items[2]));
        results.emplace_back(std::move(name), std::move(t));
      } else {
        return fail(r, "a function has at most one result: (result <type>)");
      }
    }
    if (i != it.size()) return fail(it[i], "expected (param ...) or (result ...)");
    // The plain form has its own tag for async, the optional form a flag byte: `(func async)`
    // begins with 43 and `(func optional async)` with 44 03.
    if (optional) {
      o.push_back(0x44);
      o.push_back(static_cast<std::uint8_t>(0x01 | (async ? 0x02 : 0x00)));
    } else {
      o.push_back(async ? 0x43 : 0x40);
    }
    put_u32(o, static_cast<std::uint32_t>(params.size()));
    for (auto& [name, t] : params) put_name(o, name), put_bytes(o, t);
    // 00 announces one unnamed type and 01 a list of named ones. A function without a result uses
    // an empty list, so `(func (param "x" u32))` is 40 01 01 78 79 01 00.
    if (unnamed_result) {
      o.push_back(0x00);
      put_bytes(o, result);
    } else {
      o.push_back(0x01);
      put_u32(o, static_cast<std::uint32_t>(results.size()));
      for (auto& [name, t] : results) put_name(o, name), put_bytes(o, t);
    }
    return o;
  }

  // resource ::= 0x3f 0x7f funcidx?, from `(resource (rep i32) (dtor (func $f))?)`.
  Result<Out> resource(Scope& sc, const Node& n) {
    const auto& it = n.items;
    if (it.size() < 2 || !it[1].is_form("rep") || it[1].items.size() != 2 || !it[1].items[1].is_keyword("i32"))
      return fail(n, "expected (resource (rep i32) (dtor ...)?)");
    // The check above allows no representation but `i32`, so 0x7f is fixed. Then 00 means no
    // destructor, and 01 is followed by its index: with core function 2 the type is 3f 7f 01 02.
    Out o{0x3f, 0x7f};
    if (it.size() == 2) {
      o.push_back(0x00);
      return o;
    }
    const Node& d = it[2];
    if (it.size() != 3 || !d.is_form("dtor") || d.items.size() < 2) return fail(it.size() > 3 ? it[3] : d, "expected (dtor (func $f))");
    if (d.items[1].is_keyword("async")) return unsupported(d.items[1], "asynchronous destructors are not supported");
    std::uint32_t f = 0;
    if (d.items.size() == 2 && d.items[1].is_form("core")) {  // `(dtor (core func $i "f"))`
      TRY(index, sort_ref(sc, kCoreFunc, d.items[1]));
      f = index;
    } else if (d.items.size() == 2 && d.items[1].is_list) {
      const Node& r = d.items[1];
      if (!r.is_form("func")) return fail(r, "expected (func $f)");
      std::size_t k = 1;
      // Written without `core`, but the function is still looked up among the core functions.
      TRY(index, ref(sc, kCoreFunc, r.items, k, r));
      if (k != r.items.size()) return fail(r.items[k], "unexpected token");
      f = index;
    } else {
      std::size_t k = 1;
      TRY(index, ref(sc, kCoreFunc, d.items, k, d));  // the bare index of the older spelling
      if (k != d.items.size()) return fail(d.items[k], "unexpected token");
      f = index;
    }
    o.push_back(0x01);
    put_u32(o, f);
    return o;
  }

  // componenttype ::= 0x41 vec(decl), instancetype ::= 0x42 vec(decl): declarations in a scope
  // of their own; `(instance optional ...)` is 0x45 0x01 vec(decl).
  Result<Out> type_decls(Scope& sc, const Node& n, std::size_t i, Scope::Kind kind, const Node* id) {
    TRY(level, enter(n));
    bool optional = false;
    if (kind == Scope::InstanceType && i < n.items.size() && n.items[i].is_keyword("optional")) optional = true, ++i;
    // The type gets index spaces of its own that start at zero, so numbers inside it do not
    // continue those outside. Through `parent`, a name not found inside can become an outer alias
    // among the declarations.
    Scope inner;
    inner.kind = kind;
    inner.parent = &sc;
    if (id) inner.id = id->text;
    for (; i < n.items.size(); ++i) CHECK(decl(inner, n.items[i]));
    Out o;
    if (optional) o = {0x45, 0x01};
    else o.push_back(kind == Scope::ComponentType ? 0x41 : 0x42);
    // The count is taken from the encoded items and not from the text, because inline types and
    // aliases add declarations of their own.
    put_u32(o, static_cast<std::uint32_t>(inner.items.size()));
    for (auto& [tag, body] : inner.items) {
      o.push_back(tag);
      put_bytes(o, body);
    }
    return o;
  }

  Result<void> decl(Scope& sc, const Node& d) {
    if (!d.is_list || d.items.empty()) return fail(d, "expected a declaration");
    const std::string_view h = d.head();
    if (h == "core") {
      if (d.items.size() >= 2 && d.items[1].is_keyword("type")) return core_type_field(sc, d);
      return fail(d, "only core types are declared in a type");
    }
    if (h == "type") return type_field(sc, d);
    if (h == "alias") return alias(sc, d);
    if (h == "import") {
      if (sc.kind == Scope::InstanceType) return fail(d, "an instance type has no imports");
      return import(sc, d);
    }
    if (h == "export") {
      // exportdecl ::= exportname externdesc; the id may stand after `export` or in the item.
      std::size_t i = 1;
      const Node* id = opt_id(d.items, i);
      TRY(name, extern_name(d.items, i, d));
      if (i + 1 != d.items.size()) return fail(i < d.items.size() ? d.items[i] : d, "expected (export \"name\" <extern type>)");
      // Inline types and aliases in the description become declarations during this call, ahead of
      // the export that is added below.
      TRY(desc, externdesc(sc, d.items[i], id));
      Out o;
      put_bytes(o, name);
      put_bytes(o, desc);
      emit(sc, 0x04, std::move(o));
      return {};
    }
    return fail(d, fmt::format("unknown declaration {}", h));
  }

  // externdesc, from `(func $id? <type use>)` and the other sorts; defines the item in `sc`.
  Result<Out> externdesc(Scope& sc, const Node& n, const Node* outer_id) {
    if (!n.is_list || n.items.empty()) return fail(n, "expected an extern type");
    std::size_t i = 0;
    auto s = read_sort(n.items, i);
    if (!s) return fail(n, "expected an extern type");
    const Node* id = opt_id(n.items, i);
    if (id && outer_id) return fail(*id, "two identifiers for one item");
    if (!id) id = outer_id;
    Out o;
    const auto& it = n.items;
    // Gives the index of the item's type and emits an inline type if one is written. It reads from
    // `i`, which by now is behind the sort and the identifier, and is called before the item
    // itself is defined.
    auto type_use = [&]() -> Result<std::uint32_t> {
      // `(type $t)` alone is a type use; otherwise it is the first declaration of an inline type.
      if (i + 1 == it.size() && it[i].is_form("type") && it[i].items.size() == 2) {
        // The type of a core module lives in the core type space, those of the other sorts in the
        // component's type space.
        return resolve(sc, *s == kCoreModule ? kCoreType : kType, it[i].items[1]);
      }
      Out t;
      if (*s == kFunc) {
        TRY(f, func_type(sc, n, i));
        t = std::move(f);
      } else if (*s == kCoreModule) {
        TRY(m, module_type(sc, n, i, nullptr));
        return emit_core_type(sc, std::move(m), nullptr);
      } else {
        TRY(c, type_decls(sc, n, i, *s == kComponent ? Scope::ComponentType : Scope::InstanceType, nullptr));
        t = std::move(c);
      }
      return emit_type(sc, std::move(t), nullptr);
    };
    switch (*s) {
      case kCoreModule: {
        TRY(t, type_use());
        // A core module takes two bytes, 00 for core and 11 for module, where the other sorts take
        // one.
        o = {0x00, 0x11};
        put_u32(o, t);
        break;
      }
      case kFunc:
      case kComponent:
      case kInstance: {
        TRY(t, type_use());
        o.push_back(*s == kFunc ? 0x01 : *s == kComponent ? 0x04 : 0x05);
        put_u32(o, t);
        break;
      }
      case kValue: {
        if (i + 1 != it.size()) return fail(n, "expected (value <type>)");
        o.push_back(0x02);
        // A value is tied to an existing one or given a type: `(value (eq 3))` is 02 01 03 and
        // `(value u8)` is 02 00 7d.
        if (it[i].is_form("eq")) {
          if (it[i].items.size() != 2) return fail(it[i], "expected (eq $v)");
          TRY(v, resolve(sc, kValue, it[i].items[1]));
          o.push_back(0x01);
          put_u32(o, v);
        } else {
          TRY(t, valtype(sc, it[i]));
          o.push_back(0x00);
          put_bytes(o, t);
        }
        break;
      }
      case kType: {
        if (i + 1 != it.size()) return fail(n, "expected (type (eq $t)) or (type (sub resource))");
        const Node& b = it[i];
        o.push_back(0x03);
        // `(eq $t)` ties the type to an existing one and is written with its index, so type 5
        // gives 03 00 05. `(sub resource)` makes a new resource type and is just 03 01.
        if (b.is_form("eq") && b.items.size() == 2) {
          TRY(t, resolve(sc, kType, b.items[1]));
          o.push_back(0x00);
          put_u32(o, t);
        } else if (b.is_form("sub") && b.items.size() == 2 && b.items[1].is_keyword("resource")) {
          o.push_back(0x01);
        } else if (b.is_form("sub") && b.items.size() == 3 && b.items[1].is_keyword("optional") && b.items[2].is_keyword("resource")) {
          o.push_back(0x02);  // 0x02 opt
          o.push_back(0x01);
        } else {
          return fail(b, "expected (eq $t) or (sub resource)");
        }
        break;
      }
      default: return fail(n, "expected an extern type");
    }
    // Defined last because reading the type can use up indices of the same sort: if `$t` in `(type
    // (eq $t))` comes from an enclosing scope, its alias takes the next type index and this item
    // the one after. `inline_import` and `externdesc_no_define` rely on this item having the
    // newest index of its sort.
    CHECK(define(sc, *s, id));
    return o;
  }

  // An import or export name at `items[i]` and the attributes after it, `(implements "a:b/c")`,
  // `(version-suffix ".2.3")` and `(external-id "x")`, each at most once and in that order, as
  // the binary writes them; `i` moves past them.
  static Result<Out> extern_name(const std::vector<Node>& items, std::size_t& i, const Node& owner) {
    TRY(name, name_at(items, i, owner));
    ++i;
    static constexpr std::string_view kAttributes[] = {"implements", "version-suffix", "external-id"};
    Out attrs;
    std::uint32_t count = 0;
    // Going over the keywords and not the items enforces the order: a keyword that does not match
    // is passed over, and `i` moves on a match. `(external-id "x")` alone skips the first two and
    // writes 02 01 78, its kind, length and text.
    for (std::size_t kind = 0; kind < std::size(kAttributes) && i < items.size(); ++kind) {
      const Node& a = items[i];
      if (!a.is_form(kAttributes[kind])) continue;
      if (a.items.size() != 2) return fail(a, fmt::format("expected ({} \"value\")", kAttributes[kind]));
      TRY(value, name_at(a.items, 1, a));
      attrs.push_back(static_cast<std::uint8_t>(kind));
      put_name(attrs, value);
      ++count;
      ++i;
    }
    if (i < items.size()) {
      // An attribute still standing here was repeated or out of order. Other items are left for
      // the caller.
      for (const std::string_view a : kAttributes)
        if (items[i].is_form(a)) return fail(items[i], "unexpected token");
    }
    Out o;
    // A plain name starts with 00. With attributes it starts with 02, and their count and bytes
    // follow the name.
    o.push_back(count ? 0x02 : 0x00);
    put_name(o, name);
    if (count) {
      put_u32(o, count);
      put_bytes(o, attrs);
    }
    return o;
  }

  Result<void> import(Scope& sc, const Node& f) {
    std::size_t i = 1;
    TRY(name, extern_name(f.items, i, f));
    if (i + 1 != f.items.size()) return fail(i < f.items.size() ? f.items[i] : f, "expected (import \"name\" <extern type>)");
    // No identifier is passed from here, as an import has it within the item: `(import "f" (func
    // $f (type 0)))`.
    TRY(desc, externdesc(sc, f.items[i], nullptr));
    Out o;
    put_bytes(o, name);
    put_bytes(o, desc);
    emit(sc, sc.kind == Scope::Component ? kSecImport : 0x03, std::move(o));
    return {};
  }

  // `(<sort> $id? (import "name") <type>...)`: the import of that item.
  Result<void> inline_import(Scope& sc, const Node& f, std::size_t at, const Node* id, Sort s,
                             const std::vector<std::string>& exports = {}) {
    const Node& im = f.items[at];
    if (im.items.size() != 2) return fail(im, "an inline import takes one name");
    TRY(name, name_at(im.items, 1, im));
    // The extern type: this form without its id and import.
    Node desc;
    desc.is_list = true;
    desc.line = f.line, desc.column = f.column;
    // `core module` takes two items and a component sort one. `(func $f (import "i") (param "x"
    // u8))` is rebuilt as `(func (param "x" u8))`, and `$f` goes along separately.
    const std::size_t head = is_core(s) ? 2 : 1;
    for (std::size_t k = 0; k < head; ++k) desc.items.push_back(f.items[k]);
    for (std::size_t k = at + 1; k < f.items.size(); ++k) desc.items.push_back(f.items[k]);
    TRY(d, externdesc(sc, desc, id));
    Out o;
    o.push_back(0x00);
    put_name(o, name);
    put_bytes(o, d);
    emit(sc, kSecImport, std::move(o));
    // `externdesc` defines the imported item as its last step, so the newest index of the sort is
    // the import's own.
    return emit_exports(sc, s, sc.spaces[s].count - 1, exports);
  }

  Result<void> export_(Scope& sc, const Node& f) {
    std::size_t i = 1;
    const Node* id = opt_id(f.items, i);
    TRY(name, extern_name(f.items, i, f));
    if (i >= f.items.size()) return fail(f, "expected (export \"name\" <item>)");
    const Node& item = f.items[i++];
    // Only the sort is read at first. `k` stays behind it, so the reference can be resolved after
    // the ascribed type.
    std::size_t k = 0;
    auto s = item.is_list ? read_sort(item.items, k) : std::nullopt;
    if (!s) return fail(item, "expected an item reference");
    // The ascribed type first: inline types in it are definitions before the export.
    std::optional<Out> desc;
    if (i < f.items.size()) {
      TRY(d, externdesc_no_define(sc, f.items[i++]));
      desc = std::move(d);
    }
    if (i != f.items.size()) return fail(f.items[i], "unexpected token");
    TRY(index, ref(sc, *s, item.items, k, item));
    if (k != item.items.size()) return fail(item.items[k], "unexpected token");
    Out o;
    put_bytes(o, name);
    put_sort(o, *s);
    put_u32(o, index);
    if (desc) {
      o.push_back(0x01);
      put_bytes(o, *desc);
    } else {
      o.push_back(0x00);
    }
    // The export is a new item of its sort, and `id` names it and not the item behind it.
    // Exporting function 0 from a scope with two functions creates function 2.
    CHECK(define(sc, *s, id));
    emit(sc, kSecExport, std::move(o));
    return {};
  }

  Result<Out> externdesc_no_define(Scope& sc, const Node& n) {
    std::size_t i = 0;
    auto s = n.is_list ? read_sort(n.items, i) : std::nullopt;
    if (!s) return fail(n, "expected an extern type");
    TRY(d, externdesc(sc, n, nullptr));
    // An ascribed type describes the export and is no item, so the index `externdesc` gave out is
    // taken back. That works because defining is its last step and nothing was numbered after it.
    // Inline types emitted on the way keep their indices.
    sc.spaces[*s].count--;
    return d;
  }

  // `(type $id? (export "e")* <type>)`.
  Result<void> type_field(Scope& sc, const Node& f) {
    std::size_t i = 1;
    const Node* id = opt_id(f.items, i);
    TRY(exports, inline_exports(f.items, i));
    if (i < f.items.size() && f.items[i].is_form("import")) return inline_import(sc, f, i, id, kType, exports);
    if (i < f.items.size() && f.items[i].is_form("alias")) return alias_sugar(sc, f, i, kType, id, exports);
    if (i + 1 != f.items.size()) return fail(i < f.items.size() ? f.items[i + 1] : f, "expected (type $id? <type>)");
    const Node& t = f.items[i];
    Out o;
    if (t.is_atom()) {
      auto p = t.kind == AtomKind::Keyword ? primitive(t.text) : std::nullopt;
      if (!p) return fail(t, "expected a type");
      o.push_back(*p);
    } else if (t.is_form("component") || t.is_form("instance")) {
      // These two do not go through `defined_type`, which has no identifier to pass on. Here `id`
      // also becomes the name of the inner scope, so outer aliases inside can count from it.
      TRY(d, type_decls(sc, t, 1, t.is_form("component") ? Scope::ComponentType : Scope::InstanceType, id));
      o = std::move(d);
    } else {
      TRY(level, enter(t));
      TRY(d, defined_type(sc, t));
      o = std::move(d);
    }
    // The identifier is bound once the body has been read, so a type cannot refer to itself by its
    // own index.
    TRY(index, emit_type(sc, std::move(o), id));
    if (!exports.empty() && sc.kind != Scope::Component) return fail(f.items[2], "exports are not declared inline here");
    return emit_exports(sc, kType, index, exports);
  }

  // ---- core types -----------------------------------------------------------------------------

  static Result<Out> core_val(const Node& n) {
    Out o;
    if (n.is_atom() && n.kind == AtomKind::Keyword) {
      auto b = core_valtype(n.text);
      if (!b) return fail(n, fmt::format("unknown core value type {}", n.text));
      o.push_back(*b);
      return o;
    }
    // Reference types written as lists, such as `(ref null func)`, end up here, while short names
    // such as `funcref` are in the table.
    return unsupported(n, "reference types with a heap type are not supported in component core types");
  }

  // 0x60 vec(valtype) vec(valtype), from `(param ...)* (result ...)*` at `items[i..]`.
  static Result<Out> core_func_type(const Node& n, std::size_t i) {
    Out params, results;
    std::uint32_t np = 0, nr = 0;
    for (; i < n.items.size() && n.items[i].is_form("param"); ++i) {
      const Node& p = n.items[i];
      std::size_t k = 1;
      // A parameter with an identifier holds one type, while one without may list several, so
      // `(param i32 i32)` counts as two. The identifier is dropped.
      if (k < p.items.size() && p.items[k].is_id()) {
        if (p.items.size() != 3) return fail(p, "a named parameter has one type");
        ++k;
      }
      for (; k < p.items.size(); ++k, ++np) {
        TRY(t, core_val(p.items[k]));
        put_bytes(params, t);
      }
    }
    for (; i < n.items.size() && n.items[i].is_form("result"); ++i) {
      const Node& r = n.items[i];
      for (std::size_t k = 1; k < r.items.size(); ++k, ++nr) {
        TRY(t, core_val(r.items[k]));
        put_bytes(results, t);
      }
    }
    if (i != n.items.size()) return fail(n.items[i], "expected (param ...) or (result ...)");
    // Parameters and results were gathered apart because each count goes in front of its types:
    // `(param i32 i32) (result i32)` gives 60 02 7f 7f 01 7f.
    Out o{0x60};
    put_u32(o, np);
    put_bytes(o, params);
    put_u32(o, nr);
    put_bytes(o, results);
    return o;
  }

  // `(core type $id? (func ...))` or `(core type $id? (module ...))`.
  Result<void> core_type_field(Scope& sc, const Node& f) {
    std::size_t i = 2;
    const Node* id = opt_id(f.items, i);
    if (i < f.items.size() && f.items[i].is_form("alias")) return alias_sugar(sc, f, 2, kCoreType);
    if (i + 1 != f.items.size()) return fail(f, "expected (core type $id? <type>)");
    const Node& t = f.items[i];
    Out o;
    if (t.is_form("func")) {
      TRY(d, core_func_type(t, 1));
      o = std::move(d);
    } else if (t.is_form("module")) {
      // A module type is a scope that outer aliases count from, so its identifier goes along.
      TRY(d, module_type(sc, t, 1, id));
      o = std::move(d);
    } else if (t.is_form("sub") || t.is_form("struct") || t.is_form("array") || t.is_form("rec")) {
      return unsupported(t, "core struct, array and sub types in components are not supported");
    } else {
      return fail(t, "expected (func ...) or (module ...)");
    }
    CHECK(emit_core_type(sc, std::move(o), id));
    return {};
  }

  // moduletype ::= 0x50 vec(moduledecl). Inline function types of imports and exports become type
  // declarations before them, one per signature.
  Result<Out> module_type(Scope& sc, const Node& n, std::size_t i, const Node* id) {
    // Declarations are kept as finished byte strings, since an inline signature adds one before
    // the import or export that uses it. `types` is the module type's own type space, so its first
    // type is 0 whatever the component has defined.
    std::vector<Out> decls;
    Space types;
    // Encodes what an import or export is. It can append to `decls`, so it must run before the
    // caller adds its own entry. `(import "a" "b" (func (param i32)))` first adds the type 01 60
    // 01 7f 00 and then the import 00 01 61 01 62 00 00.
    auto core_desc = [&](const Node& d) -> Result<Out> {
      if (!d.is_list || d.items.empty()) return fail(d, "expected a core import description");
      const std::string_view h = d.head();
      std::size_t k = 1;
      // The identifier is skipped, as no other declaration here looks one up for an imported or
      // exported item.
      if (k < d.items.size() && d.items[k].is_id()) ++k;
      Out o;
      if (h == "func" || h == "tag") {
        std::uint32_t t = 0;
        if (k < d.items.size() && d.items[k].is_form("type")) {
          if (d.items[k].items.size() != 2) return fail(d.items[k], "expected (type $t)");
          const Node& r = d.items[k].items[1];
          if (r.is_id()) {
            auto it = types.ids.find(r.text);
            if (it == types.ids.end()) return fail(r, "unknown core type $" + r.text);
            t = it->second;
          } else {
            auto v = r.is_number() ? parse_int_bits(r.text, 32) : std::nullopt;
            if (!v) return fail(r, "expected a type index");
            t = static_cast<std::uint32_t>(*v);
          }
          if (k + 1 != d.items.size()) {
            // `(type $t)` followed by its signature: the signature only restates it, but must
            // be well-formed.
            CHECK(core_func_type(d, k + 1));
          }
        } else {
          // Each inline signature is a type declaration of its own, just before its item.
          TRY(sig, core_func_type(d, k));
          t = types.count++;
          Out decl{0x01};
          put_bytes(decl, sig);
          decls.push_back(std::move(decl));
        }
        // A tag has an attribute byte, 00, between its kind and its type index; a function does
        // not.
        if (h == "tag") o.push_back(0x04), o.push_back(0x00);
        else o.push_back(0x00);
        put_u32(o, t);
        return o;
      }
      if (h == "memory" || h == "table") {
        Out limits;
        std::uint8_t flags = 0;
        std::vector<std::uint64_t> nums;
        Out ref;
        bool i64 = false, shared = false;
        // Words and numbers are told apart by what they are and not by where they stand, so
        // `shared` and `i64` are accepted before or after the limits.
        for (; k < d.items.size(); ++k) {
          const Node& x = d.items[k];
          if (x.is_keyword("i64")) i64 = true;
          else if (x.is_keyword("i32")) {}
          else if (x.is_keyword("shared")) shared = true;
          else if (x.is_number()) {
            auto v = parse_int_bits(x.text, 64);
            if (!v) return fail(x, "malformed limit");
            nums.push_back(*v);
          } else if (h == "table" && x.is_atom()) {
            TRY(r, core_val(x));
            ref = std::move(r);
          } else {
            return fail(x, "unexpected token");
          }
        }
        if (nums.empty() || nums.size() > 2) return fail(d, "expected limits");
        // One number is the minimum and a second the maximum, whose presence sets the lowest bit.
        // `(memory 1 2 shared)` gives 02 03 01 02: the memory kind, the flags 0x01 and 0x02
        // together, and the two limits.
        if (nums.size() == 2) flags |= 0x01;
        if (shared) flags |= 0x02;
        if (i64) flags |= 0x04;
        limits.push_back(flags);
        for (auto v : nums) write_u64_leb(limits, v);
        if (h == "memory") {
          o.push_back(0x02);
        } else {
          if (ref.empty()) return fail(d, "expected a reference type");
          // The element type goes in front of the limits: `(table 1 funcref)` gives 01 70 00 01.
          o.push_back(0x01);
          put_bytes(o, ref);
        }
        put_bytes(o, limits);
        return o;
      }
      if (h == "global") {
        if (k + 1 != d.items.size()) return fail(d, "expected (global <type>)");
        const Node& g = d.items[k];
        o.push_back(0x03);
        // Mutability is a byte after the type: `(global (mut i32))` gives 03 7f 01 and `(global
        // i32)` gives 03 7f 00.
        if (g.is_form("mut")) {
          if (g.items.size() != 2) return fail(g, "expected (mut <type>)");
          TRY(t, core_val(g.items[1]));
          put_bytes(o, t);
          o.push_back(0x01);
        } else {
          TRY(t, core_val(g));
          put_bytes(o, t);
          o.push_back(0x00);
        }
        return o;
      }
      return fail(d, "expected a core import description");
    };
    // Its index spaces stay empty, as the module type's own types are kept in `types`. It is there
    // so that count 1 means the component or type around it.
    Scope self;  // the module type, for outer aliases counted from it
    self.parent = &sc;
    if (id) self.id = id->text;
    for (; i < n.items.size(); ++i) {
      const Node& d = n.items[i];
      const std::string_view h = d.head();
      if (h == "import") {
        if (d.items.size() != 4) return fail(d, "expected (import \"module\" \"name\" <description>)");
        TRY(m, name_at(d.items, 1, d));
        TRY(nm, name_at(d.items, 2, d));
        TRY(desc, core_desc(d.items[3]));
        Out o{0x00};
        put_name(o, m);
        put_name(o, nm);
        put_bytes(o, desc);
        decls.push_back(std::move(o));
      } else if (h == "export") {
        if (d.items.size() != 3) return fail(d, "expected (export \"name\" <description>)");
        TRY(nm, name_at(d.items, 1, d));
        TRY(desc, core_desc(d.items[2]));
        Out o{0x03};
        put_name(o, nm);
        put_bytes(o, desc);
        decls.push_back(std::move(o));
      } else if (h == "type") {
        std::size_t k = 1;
        const Node* tid = opt_id(d.items, k);
        if (k + 1 != d.items.size() || !d.items[k].is_form("func")) {
          if (k < d.items.size() && d.items[k].is_form("module")) return fail(d.items[k], "nested module types are not allowed");
          return fail(d, "expected (type $id? (func ...))");
        }
        TRY(sig, core_func_type(d.items[k], 1));
        // Written types, inline signatures and aliases share this counter: after a written type 0,
        // an inline signature becomes 1.
        const std::uint32_t t = types.count++;
        if (tid && !types.ids.emplace(tid->text, t).second) return fail(*tid, "duplicate core type identifier $" + tid->text);
        Out o{0x01};
        put_bytes(o, sig);
        decls.push_back(std::move(o));
      } else if (h == "alias") {
        // `(alias outer $c $t (type $id?))`
        if (d.items.size() != 5 || !d.items[1].is_keyword("outer") || !d.items[4].is_form("type"))
          return fail(d, "expected (alias outer $component $type (type $id?))");
        const Node& c = d.items[2];
        std::uint32_t count = 0;
        const Scope* target = nullptr;
        if (c.is_id()) {
          target = &self;
          while (target && target->id != c.text) target = target->parent, ++count;
          if (!target) return fail(c, "unknown enclosing component $" + c.text);
        } else {
          auto v = c.is_number() ? parse_int_bits(c.text, 32) : std::nullopt;
          if (!v) return fail(c, "expected an outer count");
          count = static_cast<std::uint32_t>(*v);
          target = &self;
          for (std::uint32_t k = 0; k < count && target; ++k) target = target->parent;
          if (!target) return fail(c, "no enclosing component that far out");
        }
        std::uint32_t idx = 0;
        // Count 0 would be the module type itself, whose types need no alias.
        if (count == 0) {
          return fail(c, "an outer alias names an enclosing component");
        } else {
          // The search is in the core types of the enclosing scope. The alias then takes the next
          // index in `types`, just like a written type.
          TRY(x, lookup(*target, kCoreType, d.items[3]));
          idx = x;
        }
        const std::uint32_t t = types.count++;
        if (d.items[4].items.size() == 2 && d.items[4].items[1].is_id()) types.ids.emplace(d.items[4].items[1].text, t);
        // The bytes are 02 for an alias declaration, 10 for the core type sort and 01 for an outer
        // target: `(alias outer 1 4 (type))` gives 02 10 01 01 04.
        Out o{0x02, 0x10, 0x01};
        put_u32(o, count);
        put_u32(o, idx);
        decls.push_back(std::move(o));
      } else {
        return fail(d, "expected a module type declaration");
      }
    }
    Out o{0x50};
    put_u32(o, static_cast<std::uint32_t>(decls.size()));
    for (const Out& d : decls) put_bytes(o, d);
    return o;
  }

  // ---- functions ---------------------------------------------------------------------------------

  // `(core func $id? (canon lower ...))` and the other canonical built-ins, or an alias.
  Result<void> core_func(Scope& sc, const Node& f) {
    std::size_t i = 2;
    const Node* id = opt_id(f.items, i);
    // Passes the position of the identifier and not `i`, because `alias_sugar` reads the
    // identifier itself when none is given.
    if (i < f.items.size() && f.items[i].is_form("alias")) return alias_sugar(sc, f, 2, kCoreFunc);
    if (i + 1 != f.items.size() || !f.items[i].is_form("canon")) return fail(f, "expected (core func $id? (canon ...))");
    return canon(sc, f.items[i], 1, id, nullptr);
  }

  // `(func $id? (export "e")* <type use> (canon lift ...))`, an inline import or an alias.
  Result<void> func(Scope& sc, const Node& f) {
    std::size_t i = 1;
    const Node* id = opt_id(f.items, i);
    TRY(exports, inline_exports(f.items, i));
    if (i < f.items.size() && f.items[i].is_form("import")) {
      return inline_import(sc, f, i, id, kFunc, exports);
    }
    if (i < f.items.size() && f.items[i].is_form("alias")) return alias_sugar(sc, f, i, kFunc, id, exports);
    if (f.items.empty() || !f.items.back().is_form("canon")) return fail(f, "expected (func ... (canon lift ...))");
    // The type use is everything between the exports and the canon form.
    Node use;
    // Builds a plain `(func <type use>)` without the id, the exports and the canon form, so that
    // `func_type_use` can read it like a written one. The position is copied for error messages.
    use.is_list = true;
    use.line = f.line, use.column = f.column;
    use.items.push_back(f.items[0]);
    for (std::size_t k = i; k + 1 < f.items.size(); ++k) use.items.push_back(f.items[k]);
    const Node& c = f.items.back();
    if (c.items.size() < 2 || !c.items[1].is_keyword("lift")) return fail(c, "a component function is defined by (canon lift ...)");
    // Done before `canon` resolves the core function and the options, so an inline type is emitted
    // ahead of their aliases.
    TRY(type, func_type_use(sc, use, 1));
    CHECK(canon(sc, c, 1, id, &type));
    // `canon` defines the function as its last step, so the newest function index is the one to
    // export.
    return emit_exports(sc, kFunc, sc.spaces[kFunc].count - 1, exports);
  }

  // The function type of `(func (type $t))` or of `(func (param ...) (result ...))` from `items[i]`.
  Result<std::uint32_t> func_type_use(Scope& sc, const Node& n, std::size_t i) {
    // `(type $t)` must stand alone. A signature repeated after it is refused here, unlike in the
    // descriptions of a core module type.
    if (i < n.items.size() && n.items[i].is_form("type")) {
      if (i + 1 != n.items.size() || n.items[i].items.size() != 2) return fail(n.items[i], "expected (type $t)");
      return resolve(sc, kType, n.items[i].items[1]);
    }
    TRY(t, func_type(sc, n, i));
    return emit_type(sc, std::move(t), nullptr);
  }

  // canonopt*, from `items[i..end)`.
  Result<Out> canon_opts(Scope& sc, const std::vector<Node>& items, std::size_t i, std::size_t end) {
    // Options are written in the order of the text, with their number in front: `async (memory 0)`
    // gives 02 06 03 00. `end` lets the caller keep a trailing definition form out.
    Out o;
    std::uint32_t n = 0;
    for (; i < end; ++i, ++n) {
      const Node& x = items[i];
      if (x.is_keyword("string-encoding=utf8")) o.push_back(0x00);
      else if (x.is_keyword("string-encoding=utf16")) o.push_back(0x01);
      else if (x.is_keyword("string-encoding=latin1+utf16")) o.push_back(0x02);
      else if (x.is_keyword("async")) o.push_back(0x06);
      else if (x.is_form("memory")) {
        TRY(m, core_item(sc, kCoreMemory, x));
        o.push_back(0x03);
        put_u32(o, m);
      } else if (x.is_form("realloc") || x.is_form("post-return") || x.is_form("callback")) {
        TRY(fn, core_item(sc, kCoreFunc, x));
        o.push_back(x.is_form("realloc") ? 0x04 : x.is_form("post-return") ? 0x05 : 0x07);
        put_u32(o, fn);
      } else {
        return fail(x, "unknown canonical option");
      }
    }
    Out out;
    put_u32(out, n);
    put_bytes(out, o);
    return out;
  }

  // `(canon lift|lower|resource.new|resource.drop|resource.rep ...)`; `id` and `type` are given by
  // the sugar forms, otherwise the last item `(func $id? <type use>)` or `(core func $id?)` holds them.
  Result<void> canon(Scope& sc, const Node& c, std::size_t i, const Node* id, const std::uint32_t* type) {
    const auto& it = c.items;
    if (i >= it.size() || !it[i].is_atom()) return fail(c, "expected a canonical built-in");
    const Node& what = it[i++];
    std::size_t end = it.size();
    // The trailing definition form of the plain `(canon ...)` field.
    const Node* def = nullptr;
    // The last form counts as the definition only if it has the sort this built-in makes. In
    // `(canon lower (func $f))` it is the function to lower: a lowering defines a `core func`, so
    // the form does not match and stays an operand.
    if (end > i && it[end - 1].is_list && (it[end - 1].is_form("func") || it[end - 1].is_form("core"))) {
      const Node& last = it[end - 1];
      const bool lift = what.is_keyword("lift");
      const std::string_view core_sort = what.is_keyword("optional.present") ? "global" : "func";
      if (lift ? last.is_form("func") : (last.is_form("core") && last.items.size() >= 2 && last.items[1].is_keyword(core_sort))) {
        def = &last;
        --end;
      }
    }
    Out o;
    if (what.is_keyword("lift")) {
      std::uint32_t ft = 0;
      const Node* fid = id;
      if (def) {
        // The sugar form has already supplied the type, so a second one is refused.
        if (type) return fail(*def, "unexpected token");
        std::size_t k = 1;
        fid = opt_id(def->items, k);
        TRY(t, func_type_use(sc, *def, k));
        ft = t;
      } else if (type) {
        ft = *type;
      } else {
        return fail(c, "expected (func $id? <type>) after (canon lift ...)");
      }
      if (i >= end || !it[i].is_form("core")) return fail(c, "expected (core func ...)");
      // The function and the options can both emit aliases, so they are read before this entry is
      // put together and before the new function takes its index.
      TRY(core, sort_ref(sc, kCoreFunc, it[i]));
      TRY(opts, canon_opts(sc, it, i + 1, end));
      // The type follows the options: core function 2 with no options and type 5 gives 00 00 02 00
      // 05.
      o = {0x00, 0x00};
      put_u32(o, core);
      put_bytes(o, opts);
      put_u32(o, ft);
      CHECK(define(sc, kFunc, fid));
      emit(sc, kSecCanon, std::move(o));
      return {};
    }
    const Node* fid = id;
    if (def) {
      if (id) return fail(*def, "unexpected token");
      // Steps over `core` and the sort word, which are two items.
      std::size_t k = 2;
      fid = opt_id(def->items, k);
      if (k != def->items.size()) return fail(def->items[k], "unexpected token");
    }
    if (what.is_keyword("lower")) {
      if (i >= end || !it[i].is_form("func")) return fail(c, "expected (func ...)");
      TRY(fn, sort_ref(sc, kFunc, it[i]));
      TRY(opts, canon_opts(sc, it, i + 1, end));
      // No type is written, as the component function already has one: function 1 without options
      // gives 01 00 01 00.
      o = {0x01, 0x00};
      put_u32(o, fn);
      put_bytes(o, opts);
    } else if (what.is_keyword("resource.new") || what.is_keyword("resource.drop") || what.is_keyword("resource.rep")) {
      if (i >= end) return fail(c, "expected a resource type");
      TRY(t, resolve(sc, kType, it[i]));
      ++i;
      if (what.is_keyword("resource.drop") && i < end && it[i].is_keyword("async"))
        return unsupported(it[i], "asynchronous resource destructors are not supported");
      if (i != end) return fail(it[i], "unexpected token");
      o.push_back(what.is_keyword("resource.new") ? 0x02 : what.is_keyword("resource.rep") ? 0x04 : 0x03);
      put_u32(o, t);
    } else if (what.is_keyword("optional.present")) {
      // 0x07 sortidx: a core global that says whether the item is present.
      if (i + 1 != end) return fail(c, "expected (canon optional.present (<sort> $item))");
      TRY(item, sortidx(sc, it[i]));
      o.push_back(0x07);
      put_bytes(o, item);
      // This built-in makes a core global, so it defines and emits on its own and returns before
      // the shared end, which defines a core function.
      CHECK(define(sc, kCoreGlobal, fid));
      emit(sc, kSecCanon, std::move(o));
      return {};
    } else {
      return unsupported(what, fmt::format("the canonical built-in {} is not supported", what.text));
    }
    CHECK(define(sc, kCoreFunc, fid));
    emit(sc, kSecCanon, std::move(o));
    return {};
  }

  // start ::= funcidx vec(valueidx) u32, from `(start $f (value $v)* (result (value $id?))*)`.
  Result<void> start(Scope& sc, const Node& f) {
    if (f.items.size() < 2) return fail(f, "expected (start $f ...)");
    std::size_t i = 1;
    TRY(fn, ref(sc, kFunc, f.items, i, f));
    // Encoded aside because their number goes in front of them.
    Out args;
    std::uint32_t n = 0;
    for (; i < f.items.size() && f.items[i].is_form("value"); ++i, ++n) {
      std::size_t k = 1;
      TRY(v, ref(sc, kValue, f.items[i].items, k, f.items[i]));
      put_u32(args, v);
    }
    std::uint32_t results = 0;
    for (; i < f.items.size() && f.items[i].is_form("result"); ++i, ++results) {
      const Node& r = f.items[i];
      if (r.items.size() != 2 || !r.items[1].is_form("value")) return fail(r, "expected (result (value $id?))");
      std::size_t k = 1;
      // The results become new values. They are defined after the arguments were resolved, so an
      // argument cannot name a result of the same start.
      CHECK(define(sc, kValue, opt_id(r.items[1].items, k)));
    }
    if (i != f.items.size()) return fail(f.items[i], "unexpected token");
    Out o;
    // Function 2 with value 0 and one result gives 02 01 00 01.
    put_u32(o, fn);
    put_u32(o, n);
    put_bytes(o, args);
    put_u32(o, results);
    emit(sc, kSecStart, std::move(o));
    return {};
  }

  // ---- the binary --------------------------------------------------------------------------------

  static Out assemble(Scope& sc) {
    // The wasm magic, then version 0d 00 and layer 01 00; the layer is what tells a component from
    // a core module.
    Out o{0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00};
    auto section = [&](std::uint8_t id, const Out& body) {
      o.push_back(id);
      put_u32(o, static_cast<std::uint32_t>(body.size()));
      put_bytes(o, body);
    };
    for (std::size_t k = 0; k < sc.items.size();) {
      const std::uint8_t id = sc.items[k].first;
      // These sections hold one item and no count, so two modules in a row become two sections.
      if (id == kSecCoreModule || id == kSecComponent || id == kSecStart) {
        section(id, sc.items[k].second);
        ++k;
        continue;
      }
      // Finds the run of neighbours with one id: two types, an import and a type become section 7
      // with two entries, section 10 with one and section 7 with one. Entries are not moved to
      // make longer runs, since a definition may refer only to what comes before it.
      std::size_t end = k;
      while (end < sc.items.size() && sc.items[end].first == id) ++end;
      Out body;
      put_u32(body, static_cast<std::uint32_t>(end - k));
      for (; k < end; ++k) put_bytes(body, sc.items[k].second);
      section(id, body);
    }
    return o;
  }
};

}  // namespace

// Reads one of three shapes: raw bytes, quoted text or written fields. The component is read
// without a parent, so a name it does not define itself is an error and does not become an outer
// alias.
std::expected<std::vector<std::uint8_t>, TextError> read_component_form(const Node& c) {
  std::size_t i = 1;
  std::string id;
  if (i < c.items.size() && c.items[i].is_id()) id = c.items[i++].text;
  // The word `definition` may stand in front, and an identifier after it replaces one read before
  // it.
  if (i < c.items.size() && c.items[i].is_keyword("definition")) {
    ++i;
    if (i < c.items.size() && c.items[i].is_id()) id = c.items[i++].text;
  }
  if (i < c.items.size() && (c.items[i].is_keyword("binary") || c.items[i].is_keyword("quote"))) {
    std::string s;
    for (std::size_t k = i + 1; k < c.items.size(); ++k) {
      if (!c.items[k].is_string()) return std::unexpected(syntax_error(c.items[k], "expected a string"));
      s += c.items[k].text;
      // The space keeps the last token of one string from running into the first token of the
      // next.
      if (c.items[i].is_keyword("quote")) s += ' ';
    }
    // The strings hold the component itself, so the bytes are returned as they are and nothing is
    // encoded.
    if (c.items[i].is_keyword("binary")) return std::vector<std::uint8_t>(s.begin(), s.end());
    TRY(nodes, parse_sexprs(s));
    // A quoted component is its fields; the head and its id stay in this form.
    Node whole;
    // Wraps the parsed fields in a list with the original head, so `read` can start at item 1 just
    // as for written fields.
    whole.is_list = true;
    whole.line = c.line, whole.column = c.column;
    whole.items.push_back(c.items[0]);
    for (Node& n : nodes) whole.items.push_back(std::move(n));
    ComponentReader r;
    return r.read(whole, 1, nullptr, id);
  }
  ComponentReader r;
  return r.read(c, i, nullptr, id);
}

std::expected<std::vector<std::uint8_t>, TextError> read_component(std::string_view text) {
  TRY(nodes, parse_sexprs(text));
  // The text must hold one form. With several, the error points at the second, and an empty text
  // is reported at its start, as there is no node to point at.
  if (nodes.size() != 1 || !nodes[0].is_form("component")) {
    if (nodes.empty()) return std::unexpected(syntax_error(1, 1, "expected (component ...)"));
    return std::unexpected(syntax_error(nodes.size() == 1 ? nodes[0] : nodes[1], "expected one (component ...) form"));
  }
  return read_component_form(nodes[0]);
}

}  // namespace wasm::text
