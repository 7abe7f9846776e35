// The module reader: two passes over the module's fields. The first numbers every definition and
// records its `$name`; the second resolves names and encodes the sections.
#include "wasm/text/reader.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "support/utf8.h"
#include "text/sexpr.h"
#include "text/reader_result.h"
#include "wasm/binary_reader.h"
#include "wasm/opcodes.h"
#include "wasm/types.h"

namespace wasm::text {

namespace {

using detail::Out;
using detail::Result;

// Signed form, used for a type index that shares its place with one-byte type codes. Index 64
// comes out as 0xc0 0x00; the unsigned form would be the single byte 0x40, which in a block type
// means "empty".
void put_s64(Out& o, std::int64_t v) { write_s64_leb(o, v); }
void put_u32(Out& o, std::uint32_t v) { write_u32_leb(o, v); }

// Built on the first call and never freed, so it stays usable while other statics are destroyed at
// exit. The keys are views of the names held by op_info, so those names must outlive the table.
const std::unordered_map<std::string_view, Op>& op_names() {
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string_view, Op>();
    for (std::uint32_t i = 0; i < kOpTableSize; ++i) {
      const auto& info = op_info(static_cast<Op>(i));
      if (!info.name.empty()) m->emplace(info.name, static_cast<Op>(i));  // first wins: select, not select t
    }
    return m;
  }();
  return *table;
}

// The returned byte is already the binary code, and heap_type appends it as is. An unknown keyword
// gives nullopt, which leaves the error and its position to the caller.
std::optional<std::uint8_t> abs_heap(std::string_view k) {
  static const std::pair<std::string_view, AbsHeapType> kNames[] = {
      {"func", AbsHeapType::Func}, {"extern", AbsHeapType::Extern}, {"any", AbsHeapType::Any},
      {"eq", AbsHeapType::Eq}, {"i31", AbsHeapType::I31}, {"struct", AbsHeapType::Struct},
      {"array", AbsHeapType::Array}, {"none", AbsHeapType::None}, {"nofunc", AbsHeapType::NoFunc},
      {"noextern", AbsHeapType::NoExtern}, {"exn", AbsHeapType::Exn}, {"noexn", AbsHeapType::NoExn}};
  for (const auto& [n, h] : kNames)
    if (n == k) return static_cast<std::uint8_t>(h);
  return std::nullopt;
}

// kSpaces sizes the per-space arrays and also serves as "no such space": for an unknown import
// kind in pass1, and for an immediate that is a field or a count in the instruction writer.
enum Space { kType, kFunc, kTable, kMemory, kGlobal, kTag, kElem, kData, kSpaces };

// Indices are handed out in order, to unnamed entries too, so `count` can be larger than `ids`.
// The names are kept without their `$`. A function's parameters and locals use the same structure.
struct IndexSpace {
  std::unordered_map<std::string, std::uint32_t> ids;
  std::uint32_t count = 0;
};

// A function signature in value-type encodings (for matching implicit type uses).
struct Sig {
  // Each type is its own byte string, because a reference type can take several bytes: `i32` is
  // 0x7f, while `(ref null 3)` is 0x63 0x03. Two signatures are equal when these bytes are equal,
  // in order.
  std::vector<Out> params, results;
  bool operator==(const Sig&) const = default;
};

// type_defs_ holds these for the module's types; `node` points at a `(type ...)` form in the
// caller's tree and doesn't own it.
struct FuncDef {
  const Node* node = nullptr;
  bool imported = false;
};

class ModuleReader {
 public:
  // `first` is the position of the first field, after any `module` keyword and name. Pass 1 must
  // finish before pass 2 starts, or a name used ahead of its definition could not be resolved. The
  // tables are filled and never cleared, so one object reads one module, and `fields` must stay
  // alive throughout because nodes are kept by pointer.
  Result<Out> read(const std::vector<Node>& fields, std::size_t first) {
    fields_ = &fields;
    first_ = first;
    CHECK(pass1());
    CHECK(pass2());
    // A type use may name an implicitly declared type by its index, but no index past them all.
    if (last_type_use_ && last_type_use_->second >= sigs_.size())
      return std::unexpected(syntax_error(*last_type_use_->first, fmt::format("unknown type {}", last_type_use_->second)));
    return assemble();
  }

 private:
  // ---- names -------------------------------------------------------------------------------------

  Result<void> define(Space s, const Node& owner, std::size_t id_pos) {
    // The number is taken before the name is looked at, so an unnamed definition uses up an index
    // as well. In `(func) (func $f)`, `$f` becomes 1.
    const std::uint32_t index = spaces_[s].count++;
    if (id_pos < owner.items.size() && owner.items[id_pos].is_id()) {
      // emplace refuses a name already present, which is how duplicates are found. Each space has
      // its own map, so a function and a global may both be called `$x`.
      if (!spaces_[s].ids.emplace(owner.items[id_pos].text, index).second)
        return std::unexpected(syntax_error(owner.items[id_pos], "duplicate identifier $" + owner.items[id_pos].text));
    }
    return {};
  }

  // Turns a written number or `$name` into an index. A name must exist in the space, but a number
  // is returned without comparing it with the number of definitions, so callers that index a
  // vector with the result test its size first.
  Result<std::uint32_t> index(Space s, const Node& n) {
    if (n.is_number()) {
      auto v = parse_int_bits(n.text, 32);
      // An index is unsigned, so `+1` and `-1` are errors even though the digits would parse.
      if (!v || n.text[0] == '-' || n.text[0] == '+') return std::unexpected(syntax_error(n, "malformed index"));
      return static_cast<std::uint32_t>(*v);
    }
    if (n.is_id()) {
      auto it = spaces_[s].ids.find(n.text);
      if (it == spaces_[s].ids.end()) return std::unexpected(syntax_error(n, "unknown identifier $" + n.text));
      return it->second;
    }
    return std::unexpected(syntax_error(n, "expected an index"));
  }
  // Looks without consuming or reporting, so callers can tell an optional index from whatever
  // follows it. A signed number doesn't count as an index.
  static bool is_index(const Node& n) { return n.is_id() || (n.is_number() && n.text[0] != '-' && n.text[0] != '+'); }

  // ---- pass 1 ------------------------------------------------------------------------------------

  static const Node* inline_import(const Node& f) {
    // Searches all the items instead of a fixed position, because the name and any inline exports
    // can stand before the import.
    for (std::size_t i = 1; i < f.items.size(); ++i)
      if (f.items[i].is_form("import")) return &f.items[i];
    return nullptr;
  }

  // `$names` of struct fields, by the type just defined.
  Result<void> collect_fields(const Node& t) {
    // This relies on being called straight after define(kType, ...): the type just numbered is the
    // one at count - 1.
    const std::uint32_t type_index = spaces_[kType].count - 1;
    // The body is the last item of `(type $id? body)`, and inside `(sub final? supers* body)` it
    // is last again, so two steps reach the struct whatever comes before it. Types other than
    // structs have no fields to name and return early.
    const Node* d = t.items.empty() ? nullptr : &t.items.back();
    if (d && d->is_form("sub") && !d->items.empty()) d = &d->items.back();
    if (!d || !d->is_form("struct")) return {};
    std::uint32_t n = 0;
    for (std::size_t i = 1; i < d->items.size(); ++i) {
      const Node& f = d->items[i];
      if (!f.is_form("field")) continue;
      // A named field holds one type and takes one index, while an unnamed `(field ...)` takes one
      // for each type listed. In `(struct (field i32 i64) (field $x f32))` the first form moves n
      // to 2, so `$x` is field 2.
      if (f.items.size() >= 2 && f.items[1].is_id()) {
        if (!field_ids_[type_index].emplace(f.items[1].text, n++).second)
          return std::unexpected(syntax_error(f.items[1], "duplicate field $" + f.items[1].text));
      } else {
        n += static_cast<std::uint32_t>(f.items.size() - 1);
      }
    }
    return {};
  }

  // Import and export names are UTF-8 text (other strings, data for one, are bytes).
  static Result<void> check_names(const Node& f) {
    auto names = [](const Node& form) -> Result<void> {
      for (std::size_t i = 1; i < form.items.size(); ++i) {
        if (form.items[i].is_string() && !support::utf8::valid(form.items[i].text))
          return std::unexpected(syntax_error(form.items[i], "malformed UTF-8 encoding"));
      }
      return {};
    };
    if (f.is_form("import") || f.is_form("export")) CHECK(names(f));
    // Inline imports and exports are direct children of a definition, so looking one level down is
    // enough.
    for (const Node& it : f.items) {
      if (it.is_form("import") || it.is_form("export")) CHECK(names(it));
    }
    return {};
  }

  // Writes no bytes. It must number definitions in the same source order in which pass2 encodes
  // them, since pass2 counts along with its own `idx` and the two have to agree.
  Result<void> pass1() {
    // Imports come before every definition of a function, table, memory or global; one start.
    std::string_view defined;
    bool started = false;
    for (std::size_t k = first_; k < fields_->size(); ++k) {
      const Node& f = (*fields_)[k];
      const std::string_view h = f.head();
      if (!f.is_list) return std::unexpected(syntax_error(f, "expected a module field"));
      CHECK(check_names(f));
      const bool definition = h == "func" || h == "table" || h == "memory" || h == "global";
      // A definition with an inline import counts as an import for the ordering rule. After
      // `(func)`, the field `(global (import "m" "g") i32)` fails with "import after func".
      if (h == "import" || (definition && inline_import(f))) {
        if (!defined.empty()) return std::unexpected(syntax_error(f, fmt::format("import after {}", defined)));
      } else if (definition) {
        defined = h;
      }
      if (h == "start") {
        if (started) return std::unexpected(syntax_error(f, "multiple start sections"));
        started = true;
      }
      if (h == "type") {
        CHECK(define(kType, f, 1));
        CHECK(collect_fields(f));
        type_defs_.push_back({&f, false});
      } else if (h == "rec") {
        for (std::size_t i = 1; i < f.items.size(); ++i) {
          // Every member of a group must be a `(type ...)` form; each takes its own type index,
          // just like a type outside a group.
          if (!f.items[i].is_form("type")) return std::unexpected(syntax_error(f.items[i], "expected a type"));
          CHECK(define(kType, f.items[i], 1));
          CHECK(collect_fields(f.items[i]));
          type_defs_.push_back({&f.items[i], i == 1 ? true : false});
        }
        // The group is filed under the index of its first member. With two types before it and
        // three members, type_defs_ now holds 5, and 5 - 3 gives key 2 with size 3; types() looks
        // groups up by that key.
        rec_sizes_[type_defs_.size() - (f.items.size() - 1)] = static_cast<std::uint32_t>(f.items.size() - 1);
        if (f.items.size() == 1) empty_recs_.push_back(type_defs_.size());
      } else if (h == "import") {
        // Checks just enough to reach the description in items[3]. The exact length and the two
        // name strings are checked in pass2.
        if (f.items.size() < 4 || !f.items[3].is_list) return std::unexpected(syntax_error(f, "malformed import"));
        const Node& d = f.items[3];
        const Space s = d.head() == "func" ? kFunc : d.head() == "table" ? kTable : d.head() == "memory" ? kMemory
                        : d.head() == "global" ? kGlobal : d.head() == "tag" ? kTag : kSpaces;
        if (s == kSpaces) return std::unexpected(syntax_error(d, "unknown import kind"));
        // The name stands inside the description, as in `(import "m" "f" (func $f))`, so `d` is
        // passed as the owner and not the import field. Imports draw from the same counter as
        // definitions.
        CHECK(define(s, d, 1));
      } else if (h == "func" || h == "table" || h == "memory" || h == "global" || h == "tag") {
        const Space s = h == "func" ? kFunc : h == "table" ? kTable : h == "memory" ? kMemory : h == "global" ? kGlobal : kTag;
        CHECK(define(s, f, 1));
        // A table with inline elements and a memory with inline data define a segment too.
        if (!inline_import(f)) {
          if (s == kTable) {
            // The inline segment has no name but still takes an index. If it comes first, a later
            // `(elem $e ...)` is segment 1, matching the order in which pass2 writes the segments.
            for (const auto& it : f.items)
              if (it.is_form("elem")) ++spaces_[kElem].count;
          }
          if (s == kMemory) {
            for (const auto& it : f.items)
              if (it.is_form("data")) ++spaces_[kData].count;
          }
        }
      } else if (h == "elem") {
        CHECK(define(kElem, f, 1));
      } else if (h == "data") {
        CHECK(define(kData, f, 1));
      } else if (h == "export" || h == "start") {
      } else {
        // Every field head is accepted or refused here, so the matching chain in pass2 needs no
        // final error branch. Exports and starts take no index and have nothing to record in this
        // pass.
        return std::unexpected(syntax_error(f, fmt::format("unknown module field \"{}\"", h)));
      }
    }
    return {};
  }

  // ---- types -------------------------------------------------------------------------------------

  Result<void> heap_type(const Node& n, Out& o) {
    // A keyword is one of the abstract heap types and becomes one byte; anything else has to be a
    // type index.
    if (n.is_atom() && n.kind == AtomKind::Keyword) {
      auto h = abs_heap(n.text);
      if (!h) return std::unexpected(syntax_error(n, "unknown heap type " + n.text));
      o.push_back(*h);
      return {};
    }
    TRY(i, index(kType, n));
    // Must be signed, so that an index can't be mistaken for an abstract heap type. Index 112 is
    // written 0xf0 0x00; as an unsigned number it would be 0x70, the code for func.
    put_s64(o, i);
    return {};
  }

  Result<void> val_type(const Node& n, Out& o) {
    if (n.is_atom() && n.kind == AtomKind::Keyword) {
      // The one-byte types and the shorthand references. The packed `i8` and `i16` are here too
      // because field_type reads struct and array fields through this function.
      static const std::pair<std::string_view, std::uint8_t> kTypes[] = {
          {"i32", 0x7f}, {"i64", 0x7e}, {"f32", 0x7d}, {"f64", 0x7c}, {"v128", 0x7b}, {"i8", 0x78}, {"i16", 0x77},
          {"funcref", 0x70}, {"externref", 0x6f}, {"anyref", 0x6e}, {"eqref", 0x6d}, {"i31ref", 0x6c},
          {"structref", 0x6b}, {"arrayref", 0x6a}, {"nullref", 0x71}, {"nullfuncref", 0x73},
          {"nullexternref", 0x72}, {"exnref", 0x69}, {"nullexnref", 0x74}};
      for (const auto& [name, code] : kTypes) {
        if (n.text == name) {
          o.push_back(code);
          return {};
        }
      }
    } else if (n.is_form("ref")) {
      // `null` is looked for only in the three-item form. `(ref null 3)` becomes 0x63 0x03 and
      // `(ref 3)` becomes 0x64 0x03.
      const bool null = n.items.size() == 3 && n.items[1].is_keyword("null");
      if (n.items.size() != (null ? 3u : 2u)) return std::unexpected(syntax_error(n, "malformed reference type"));
      o.push_back(null ? 0x63 : 0x64);
      return heap_type(n.items.back(), o);
    }
    return std::unexpected(syntax_error(n, "unknown value type"));
  }

  // (param ...)/(result ...) lists from items[i]; names of parameters go to `names` when given.
  Result<void> params_results(const std::vector<Node>& items, std::size_t& i, Sig& sig,
                              std::vector<const Node*>* names) {
    // Parameters must all come before results. The function stops at the first item that fits
    // neither loop and leaves `i` there, so a `param` after a `result` is left for the caller to
    // deal with.
    while (i < items.size() && items[i].is_form("param")) {
      const Node& p = items[i];
      if (p.items.size() >= 2 && p.items[1].is_id()) {
        // A named parameter has exactly one type, so the form is the keyword, the name and the
        // type.
        if (p.items.size() != 3) return std::unexpected(syntax_error(p, "malformed parameter"));
        if (names) names->push_back(&p.items[1]);
        sig.params.emplace_back();
        CHECK(val_type(p.items[2], sig.params.back()));
      } else {
        for (std::size_t k = 1; k < p.items.size(); ++k) {
          // `names` gets one entry per parameter, null when unnamed, so a position in it is also
          // the parameter's local index.
          if (names) names->push_back(nullptr);
          sig.params.emplace_back();
          CHECK(val_type(p.items[k], sig.params.back()));
        }
      }
      ++i;
    }
    while (i < items.size() && items[i].is_form("result")) {
      for (std::size_t k = 1; k < items[i].items.size(); ++k) {
        sig.results.emplace_back();
        CHECK(val_type(items[i].items[k], sig.results.back()));
      }
      ++i;
    }
    return {};
  }

  // The type comes first and the mutability byte after it: `(mut i32)` gives 0x7f 0x01 and a bare
  // `i32` gives 0x7f 0x00.
  Result<void> field_type(const Node& n, Out& o) {
    if (n.is_form("mut")) {
      if (n.items.size() != 2) return std::unexpected(syntax_error(n, "malformed field"));
      CHECK(val_type(n.items[1], o));
      o.push_back(1);
    } else {
      CHECK(val_type(n, o));
      o.push_back(0);
    }
    return {};
  }

  // Encodes the body of a type without any subtype prefix. `sig_out` is filled for function types
  // and left alone for structs and arrays.
  Result<void> composite(const Node& c, Out& o, Sig* sig_out) {
    if (c.is_form("func")) {
      Sig sig;
      std::size_t i = 1;
      CHECK(params_results(c.items, i, sig, nullptr));
      // Reached when something other than leading params and then results is present, for example
      // a `param` after a `result`.
      if (i != c.items.size()) return std::unexpected(syntax_error(c.items[i], "unexpected item in function type"));
      o.push_back(0x60);
      put_u32(o, static_cast<std::uint32_t>(sig.params.size()));
      for (const auto& p : sig.params) o.insert(o.end(), p.begin(), p.end());
      put_u32(o, static_cast<std::uint32_t>(sig.results.size()));
      for (const auto& p : sig.results) o.insert(o.end(), p.begin(), p.end());
      if (sig_out) *sig_out = std::move(sig);
      return {};
    }
    if (c.is_form("struct")) {
      // The number of fields is written before them but is known only after the loop, so the
      // fields are collected in a buffer first.
      Out fields;
      std::uint32_t n = 0;
      for (std::size_t i = 1; i < c.items.size(); ++i) {
        const Node& f = c.items[i];
        if (!f.is_form("field")) return std::unexpected(syntax_error(f, "expected a field"));
        std::size_t k = 1;
        if (k < f.items.size() && f.items[k].is_id()) ++k;
        // `n` counts types and not `(field ...)` forms: `(field i32 i64)` adds two.
        for (; k < f.items.size(); ++k, ++n) CHECK(field_type(f.items[k], fields));
      }
      o.push_back(0x5f);
      put_u32(o, n);
      o.insert(o.end(), fields.begin(), fields.end());
      return {};
    }
    if (c.is_form("array") && c.items.size() == 2) {
      o.push_back(0x5e);
      return field_type(c.items[1], o);
    }
    return std::unexpected(syntax_error(c, "expected a function, struct or array type"));
  }

  // One `(type $id? sub-or-composite)` definition.
  Result<void> type_def(const Node& t, Out& o, Sig& sig, bool& is_func) {
    std::size_t i = 1;
    if (i < t.items.size() && t.items[i].is_id()) ++i;
    // After the optional name there must be exactly one more item, the body.
    if (i + 1 != t.items.size()) return std::unexpected(syntax_error(t, "malformed type definition"));
    const Node& d = t.items[i];
    if (d.is_form("sub")) {
      std::size_t k = 1;
      const bool final = k < d.items.size() && d.items[k].is_keyword("final");
      if (final) ++k;
      std::vector<std::uint32_t> supers;
      // Everything between the optional `final` and the last item is a supertype index; the loop
      // stops one short so that the body remains at `k`.
      for (; k + 1 < d.items.size(); ++k) {
        TRY(s, index(kType, d.items[k]));
        supers.push_back(s);
      }
      if (k >= d.items.size()) return std::unexpected(syntax_error(d, "missing composite type"));
      // 0x4f marks a final subtype and 0x50 an open one, followed by the list of supertypes. A
      // body written without `sub` gets no such prefix.
      o.push_back(final ? 0x4f : 0x50);
      put_u32(o, static_cast<std::uint32_t>(supers.size()));
      for (auto s : supers) put_u32(o, s);
      is_func = d.items[k].is_form("func");
      return composite(d.items[k], o, &sig);
    }
    is_func = d.is_form("func");
    return composite(d, o, &sig);
  }

  // A type use: `(type x)?` then params/results. Returns the type index, adding an implicit type
  // declaration when no `(type x)` was given and no plain function type matches.
  Result<std::uint32_t> type_use(const std::vector<Node>& items, std::size_t& i, std::vector<const Node*>* names,
                                 bool* had_sig = nullptr) {
    std::optional<std::uint32_t> explicit_index;
    if (i < items.size() && items[i].is_form("type")) {
      if (items[i].items.size() != 2) return std::unexpected(syntax_error(items[i], "malformed type use"));
      TRY(x, index(kType, items[i].items[1]));
      explicit_index = x;
      // Only uses written as a number are recorded, because a name was already looked up among the
      // defined types. The largest is kept with its node for the error message. The range check
      // waits until read() has run both passes: with one explicit type, `(type 1)` is still valid
      // if another use adds an implicit type 1.
      if (items[i].items[1].is_number() && (!last_type_use_ || x > last_type_use_->second))
        last_type_use_.emplace(&items[i].items[1], x);
      ++i;
    }
    Sig sig;
    const std::size_t before = i;
    CHECK(params_results(items, i, sig, names));
    if (had_sig) *had_sig = i != before;
    if (explicit_index) {
      // Parameters and results written after `(type x)` must repeat its signature.
      if (i != before && *explicit_index < sigs_.size() && sigs_[*explicit_index] && !(*sigs_[*explicit_index] == sig))
        return std::unexpected(syntax_error(items[before], "inline function type does not match the type use"));
      // With `(type x)` alone, the parameters have no names but still take the first local
      // indices. Filling `names` with nulls gives function() the right number of them.
      if (names && i == before && *explicit_index < sigs_.size() && sigs_[*explicit_index]) {
        names->assign(sigs_[*explicit_index]->params.size(), nullptr);  // parameters known only by index
      }
      return *explicit_index;
    }
    // Scans from index 0, so the lowest matching type is reused. Types in a rec group or written
    // with `sub` are passed over through matchable_, and sigs_ is empty for structs and arrays.
    for (std::size_t k = 0; k < sigs_.size(); ++k)
      if (matchable_[k] && sigs_[k] && *sigs_[k] == sig) return static_cast<std::uint32_t>(k);
    // Implicit declaration at the end of the type section.
    Out enc;
    enc.push_back(0x60);
    put_u32(enc, static_cast<std::uint32_t>(sig.params.size()));
    for (const auto& p : sig.params) enc.insert(enc.end(), p.begin(), p.end());
    put_u32(enc, static_cast<std::uint32_t>(sig.results.size()));
    for (const auto& p : sig.results) enc.insert(enc.end(), p.begin(), p.end());
    // These three vectors must grow together. type_entries_ has one element per group, while sigs_
    // and matchable_ have one per type, so the new index comes from sigs_. After a single group of
    // two types there is 1 entry but 2 signatures, and the implicit type is number 2.
    type_entries_.push_back(std::move(enc));
    sigs_.push_back(std::move(sig));
    matchable_.push_back(true);
    return static_cast<std::uint32_t>(sigs_.size() - 1);
  }

  // ---- pass 2 ------------------------------------------------------------------------------------

  Result<void> types() {
    // Explicit types first, so every implicit declaration comes after them.
    std::size_t k = 0;
    while (k < type_defs_.size()) {
      auto rec = rec_sizes_.find(k);
      // `k` is the index of the next type to encode; it either starts a recorded group or stands
      // alone as one type.
      const std::size_t n = rec == rec_sizes_.end() ? 1 : rec->second;
      Out group;
      if (rec != rec_sizes_.end()) {
        // A group is written as 0x4e and its size, followed by its members. A type outside any
        // group has neither.
        group.push_back(0x4e);
        put_u32(group, static_cast<std::uint32_t>(n));
      }
      for (std::size_t j = k; j < k + n; ++j) {
        Sig sig;
        bool is_func = false;
        CHECK(type_def(*type_defs_[j].node, group, sig, is_func));
        const bool is_sub = type_defs_[j].node->items.back().is_form("sub");
        // An implicit use may match a type only if it is a function type on its own, neither in a
        // group nor wrapped in `sub`. The signature itself is still stored for the others, so
        // explicit uses can be checked against it.
        matchable_.push_back(is_func && rec == rec_sizes_.end() && !is_sub);
        sigs_.push_back(is_func ? std::optional<Sig>(std::move(sig)) : std::nullopt);
      }
      // The whole group is one entry, because the count at the head of the type section counts
      // groups and not single types.
      type_entries_.push_back(std::move(group));
      k += n;
    }
    for (std::size_t e = 0; e < empty_recs_.size(); ++e) type_entries_.push_back(Out{0x4e, 0x00});
    return {};
  }

  // Reads `i32|i64? min max? shared?` and leaves `i` after the last part used. Whether min is at
  // most max isn't checked here.
  Result<void> limits(const std::vector<Node>& items, std::size_t& i, Out& o, bool allow_shared) {
    bool is64 = false;
    if (i < items.size() && (items[i].is_keyword("i64") || items[i].is_keyword("i32"))) is64 = items[i++].is_keyword("i64");
    // When the items have run out, the error points at the last one; the list always holds at
    // least its keyword.
    if (i >= items.size() || !items[i].is_number()) return std::unexpected(syntax_error(items[std::min(i, items.size() - 1)], "expected limits"));
    auto mn = parse_int_bits(items[i].text, 64);
    if (!mn) return std::unexpected(syntax_error(items[i], "malformed limit"));
    ++i;
    std::optional<std::uint64_t> mx;
    if (i < items.size() && items[i].is_number()) {
      mx = parse_int_bits(items[i].text, 64);
      if (!mx) return std::unexpected(syntax_error(items[i], "malformed limit"));
      ++i;
    }
    bool shared = false;
    if (allow_shared && i < items.size() && items[i].is_keyword("shared")) shared = true, ++i;
    // Flag byte: 1 for a maximum, 2 for shared, 4 for 64-bit addresses. `i64 1 2` gives 0x05 0x01
    // 0x02.
    o.push_back(static_cast<std::uint8_t>((mx ? 1 : 0) | (shared ? 2 : 0) | (is64 ? 4 : 0)));
    write_u64_leb(o, *mn);
    if (mx) write_u64_leb(o, *mx);
    return {};
  }

  Result<void> global_type(const Node& n, Out& o) {
    if (n.is_form("mut")) {
      if (n.items.size() != 2) return std::unexpected(syntax_error(n, "malformed global type"));
      CHECK(val_type(n.items[1], o));
      o.push_back(1);
      return {};
    }
    CHECK(val_type(n, o));
    o.push_back(0);
    return {};
  }

  // Inline exports and separate export fields both end up here, so the export section keeps source
  // order. The caller must have checked that items[1] is a string.
  void add_export(const Node& e, std::uint8_t kind, std::uint32_t idx) {
    Out& o = sections_[7];
    write_name(o, e.items[1].text);
    o.push_back(kind);
    put_u32(o, idx);
    ++counts_[7];
  }
  // Inline exports and import of a definition, from items[i]; returns the import node if any.
  Result<const Node*> inline_exports(const Node& f, std::size_t& i, std::uint8_t kind, std::uint32_t idx) {
    // Leaves `i` at the first item that is neither an export nor an import, where the definition's
    // own type or body begins. Exports are written at once with `idx`, the index of the definition
    // being read, so the caller must not have advanced its counter yet.
    const Node* imp = nullptr;
    for (; i < f.items.size(); ++i) {
      if (f.items[i].is_form("export")) {
        if (f.items[i].items.size() != 2 || !f.items[i].items[1].is_string())
          return std::unexpected(syntax_error(f.items[i], "malformed export"));
        add_export(f.items[i], kind, idx);
      } else if (f.items[i].is_form("import")) {
        if (f.items[i].items.size() != 3 || !f.items[i].items[1].is_string() || !f.items[i].items[2].is_string())
          return std::unexpected(syntax_error(f.items[i], "malformed import"));
        imp = &f.items[i];
      } else {
        break;
      }
    }
    return imp;
  }

  // Writes the part shared by all imports. The caller must append the description for `kind`
  // straight after it, before anything else goes into section 2. If that step fails, read()
  // returns the error and the half-written entry is never assembled.
  void begin_import(const Node& module_name, const Node& name, std::uint8_t kind) {
    Out& o = sections_[2];
    write_name(o, module_name.text);
    write_name(o, name.text);
    o.push_back(kind);
    ++counts_[2];
  }

  Result<void> const_expr(const std::vector<Node>& items, std::size_t from, Out& o);
  Result<void> function(const Node& f, std::size_t i, std::uint32_t type_index, const std::vector<const Node*>& params);
  Result<void> elem_segment(const Node& f);
  Result<void> data_segment(const Node& f);

  Result<void> pass2() {
    // Explicit types must be encoded before any field is read: type_use compares against their
    // signatures and numbers implicit types after them.
    CHECK(types());
    // The index the next definition in each space will get. Imports and definitions both advance
    // it, in the order pass1 numbered them.
    std::uint32_t idx[kSpaces] = {};
    for (std::size_t k = first_; k < fields_->size(); ++k) {
      const Node& f = (*fields_)[k];
      const std::string_view h = f.head();
      if (h == "import") {
        if (f.items.size() != 4 || !f.items[1].is_string() || !f.items[2].is_string())
          return std::unexpected(syntax_error(f, "malformed import"));
        const Node& d = f.items[3];
        std::size_t i = 1;
        if (i < d.items.size() && d.items[i].is_id()) ++i;
        const std::string_view dh = d.head();
        if (dh == "func" || dh == "tag") {
          TRY(t, type_use(d.items, i, nullptr));
          begin_import(f.items[1], f.items[2], dh == "func" ? 0 : 4);
          // A tag's type index is preceded by an attribute byte, which is 0.
          if (dh == "tag") sections_[2].push_back(0);
          put_u32(sections_[2], t);
          if (dh == "func") func_types_.push_back(t);
          ++idx[dh == "func" ? kFunc : kTag];
        } else if (dh == "table") {
          Out o;
          if (i + 1 >= d.items.size() + 1) return std::unexpected(syntax_error(d, "malformed table"));
          // The text puts the limits before the element type and the binary puts them after it, so
          // they wait in their own buffer.
          Out lim;
          CHECK(limits(d.items, i, lim, false));
          if (i >= d.items.size()) return std::unexpected(syntax_error(d, "missing element type"));
          CHECK(val_type(d.items[i++], o));
          o.insert(o.end(), lim.begin(), lim.end());
          begin_import(f.items[1], f.items[2], 1);
          sections_[2].insert(sections_[2].end(), o.begin(), o.end());
          // True only for the one-byte funcref encoding; a type such as `(ref func)` starts with
          // 0x64 and counts as something else. elem_segment uses this to choose how to write a
          // function list.
          table_elem_.push_back(o.front() == 0x70);
          ++idx[kTable];
        } else if (dh == "memory") {
          begin_import(f.items[1], f.items[2], 2);
          CHECK(limits(d.items, i, sections_[2], true));
          ++idx[kMemory];
        } else if (dh == "global") {
          if (i >= d.items.size()) return std::unexpected(syntax_error(d, "missing global type"));
          begin_import(f.items[1], f.items[2], 3);
          CHECK(global_type(d.items[i], sections_[2]));
          ++idx[kGlobal];
        }
      } else if (h == "func") {
        std::size_t i = 1;
        if (i < f.items.size() && f.items[i].is_id()) ++i;
        TRY(imp, inline_exports(f, i, 0, idx[kFunc]));
        std::vector<const Node*> params;
        TRY(t, type_use(f.items, i, &params));
        // An imported function adds an import entry and nothing else. A defined one adds its type
        // to section 3 and its body to section 10, and those two counts must stay equal.
        if (imp) {
          begin_import(imp->items[1], imp->items[2], 0);
          put_u32(sections_[2], t);
        } else {
          put_u32(sections_[3], t);
          ++counts_[3];
          CHECK(function(f, i, t, params));
        }
        func_types_.push_back(t);
        ++idx[kFunc];
      } else if (h == "table") {
        std::size_t i = 1;
        if (i < f.items.size() && f.items[i].is_id()) ++i;
        TRY(imp, inline_exports(f, i, 1, idx[kTable]));
        Out o;
        // `(table $t? reftype (elem ...))`: the limits come from the number of elements.
        bool addr64 = false;
        // Takes the address type here only when an inline element list follows the element type;
        // otherwise it is left for limits() to read.
        if (i + 2 < f.items.size() && (f.items[i].is_keyword("i64") || f.items[i].is_keyword("i32")) &&
            f.items[i + 2].is_form("elem")) {
          addr64 = f.items[i].is_keyword("i64");
          ++i;
        }
        if (i + 1 < f.items.size() && !f.items[i].is_number() && f.items[i + 1].is_form("elem")) {
          const Node& el = f.items[i + 1];
          std::uint32_t n = 0;
          // Every item after the `elem` keyword is one element, so the table is exactly that long.
          // The same n is written as minimum and as maximum.
          for (std::size_t k2 = 1; k2 < el.items.size(); ++k2) ++n;
          CHECK(val_type(f.items[i], o));
          // Limit flags: 1 says a maximum follows, and 5 adds the bit for 64-bit addresses.
          o.push_back(addr64 ? 5 : 1);
          put_u32(o, n);
          put_u32(o, n);
          // The segment: active, this table, offset 0.
          Node seg;
          // Builds the segment as if it had been written out, `(elem (table N) (i32.const 0)
          // ...)`, and passes it to elem_segment, so there is one encoder for element segments.
          // The line and column are copied so that errors about the whole segment point at the
          // source.
          seg.is_list = true;
          seg.line = el.line, seg.column = el.column;
          Node kw;
          kw.text = "elem";
          seg.items.push_back(kw);
          Node tbl;
          tbl.is_list = true;
          Node tk;
          tk.text = "table";
          Node ti;
          ti.kind = AtomKind::Number;
          // The table is named by number because it may have no `$name`.
          ti.text = std::to_string(idx[kTable]);
          tbl.items = {tk, ti};
          seg.items.push_back(tbl);
          Node off;
          off.is_list = true;
          Node c;
          c.text = addr64 ? "i64.const" : "i32.const";
          Node z;
          z.kind = AtomKind::Number;
          z.text = "0";
          off.items = {c, z};
          seg.items.push_back(off);
          // The first element decides for the whole list: if it is itself a list, all elements are
          // taken as expressions.
          const bool exprs = el.items.size() > 1 && el.items[1].is_list;
          // Function indices make a `func` list only for funcref tables; otherwise each becomes
          // `(ref.func x)` so the segment has the table's element type.
          const bool as_funcs = !exprs && f.items[i].is_keyword("funcref");
          if (as_funcs) {
            Node fk;
            fk.text = "func";
            seg.items.push_back(fk);
          } else {
            seg.items.push_back(f.items[i]);
          }
          for (std::size_t k2 = 1; k2 < el.items.size(); ++k2) {
            if (exprs || as_funcs) {
              seg.items.push_back(el.items[k2]);
              continue;
            }
            Node rf;
            rf.is_list = true;
            Node kw2;
            kw2.text = "ref.func";
            rf.items = {kw2, el.items[k2]};
            seg.items.push_back(std::move(rf));
          }
          // This table's entry in table_elem_ is added further down, so elem_segment doesn't
          // rewrite the function list here. It has no need to, as a `func` list was built only for
          // a funcref table.
          CHECK(elem_segment(seg));
          i += 2;
        } else {
          Out lim;
          CHECK(limits(f.items, i, lim, false));
          if (i >= f.items.size()) return std::unexpected(syntax_error(f, "missing element type"));
          CHECK(val_type(f.items[i++], o));
          o.insert(o.end(), lim.begin(), lim.end());
        }
        table_elem_.push_back(o.front() == 0x70);
        if (imp) {
          begin_import(imp->items[1], imp->items[2], 1);
          sections_[2].insert(sections_[2].end(), o.begin(), o.end());
        } else if (i < f.items.size() && !f.items[i].is_form("elem")) {
          Out& s = sections_[4];
          // A table with an initial value is written as 0x40 0x00, the table type, and then the
          // expression. Without one, the table type stands alone.
          s.push_back(0x40);
          s.push_back(0x00);
          s.insert(s.end(), o.begin(), o.end());
          CHECK(const_expr(f.items, i, s));
          ++counts_[4];
        } else {
          sections_[4].insert(sections_[4].end(), o.begin(), o.end());
          ++counts_[4];
        }
        ++idx[kTable];
      } else if (h == "memory") {
        std::size_t i = 1;
        if (i < f.items.size() && f.items[i].is_id()) ++i;
        TRY(imp, inline_exports(f, i, 2, idx[kMemory]));
        Out o;
        bool is64 = false;
        // `i64` is consumed here only if inline data follows; in the ordinary form limits() reads
        // it.
        if (i < f.items.size() && f.items[i].is_keyword("i64") && i + 1 < f.items.size() && f.items[i + 1].is_form("data"))
          is64 = true, ++i;
        if (i < f.items.size() && f.items[i].is_form("data")) {
          std::string bytes;
          for (std::size_t k2 = 1; k2 < f.items[i].items.size(); ++k2) bytes += f.items[i].items[k2].text;
          // Rounds up to whole 64 KiB pages: 1 byte and 65536 bytes both need 1 page, 65537 bytes
          // need 2, and no data gives 0. Minimum and maximum are both set to this.
          const std::uint64_t pages = (bytes.size() + 65535) / 65536;
          o.push_back(is64 ? 5 : 1);
          write_u64_leb(o, pages);
          write_u64_leb(o, pages);
          Out& d = sections_[11];
          // Writes the active segment directly: form 0 implies memory 0, and form 2 is followed by
          // a memory index.
          if (idx[kMemory] == 0) {
            d.push_back(0);
          } else {
            d.push_back(2);
            put_u32(d, idx[kMemory]);
          }
          // The offset expression is a constant zero, i64.const (0x42) or i32.const (0x41) to suit
          // the memory's address type, closed by 0x0b.
          d.push_back(is64 ? 0x42 : 0x41);
          d.push_back(0);
          d.push_back(0x0b);
          put_u32(d, static_cast<std::uint32_t>(bytes.size()));
          d.insert(d.end(), bytes.begin(), bytes.end());
          ++counts_[11];
        } else {
          CHECK(limits(f.items, i, o, true));
        }
        if (imp) {
          begin_import(imp->items[1], imp->items[2], 2);
          sections_[2].insert(sections_[2].end(), o.begin(), o.end());
        } else {
          sections_[5].insert(sections_[5].end(), o.begin(), o.end());
          ++counts_[5];
        }
        ++idx[kMemory];
      } else if (h == "global") {
        std::size_t i = 1;
        if (i < f.items.size() && f.items[i].is_id()) ++i;
        TRY(imp, inline_exports(f, i, 3, idx[kGlobal]));
        if (i >= f.items.size()) return std::unexpected(syntax_error(f, "missing global type"));
        Out o;
        CHECK(global_type(f.items[i++], o));
        if (imp) {
          begin_import(imp->items[1], imp->items[2], 3);
          sections_[2].insert(sections_[2].end(), o.begin(), o.end());
        } else {
          Out& s = sections_[6];
          s.insert(s.end(), o.begin(), o.end());
          CHECK(const_expr(f.items, i, s));
          ++counts_[6];
        }
        ++idx[kGlobal];
      } else if (h == "tag") {
        std::size_t i = 1;
        if (i < f.items.size() && f.items[i].is_id()) ++i;
        TRY(imp, inline_exports(f, i, 4, idx[kTag]));
        TRY(t, type_use(f.items, i, nullptr));
        if (imp) {
          begin_import(imp->items[1], imp->items[2], 4);
          sections_[2].push_back(0);
          put_u32(sections_[2], t);
        } else {
          sections_[13].push_back(0);
          put_u32(sections_[13], t);
          ++counts_[13];
        }
        ++idx[kTag];
      } else if (h == "export") {
        if (f.items.size() != 3 || !f.items[1].is_string() || !f.items[2].is_list || f.items[2].items.size() != 2)
          return std::unexpected(syntax_error(f, "malformed export"));
        const Node& d = f.items[2];
        const std::string_view dh = d.head();
        // The kind numbers double as positions in kSpaceOf below, so the two must be changed
        // together.
        const int kind = dh == "func" ? 0 : dh == "table" ? 1 : dh == "memory" ? 2 : dh == "global" ? 3 : dh == "tag" ? 4 : -1;
        if (kind < 0) return std::unexpected(syntax_error(d, "unknown export kind"));
        static constexpr Space kSpaceOf[] = {kFunc, kTable, kMemory, kGlobal, kTag};
        // Pass 1 has already numbered everything, so an export may stand before the definition it
        // names.
        TRY(x, index(kSpaceOf[kind], d.items[1]));
        add_export(f, static_cast<std::uint8_t>(kind), x);
      } else if (h == "start") {
        if (f.items.size() != 2) return std::unexpected(syntax_error(f, "malformed start"));
        TRY(x, index(kFunc, f.items[1]));
        // Kept aside until assemble(), because the start section has a fixed place in the output
        // whatever its place in the text.
        start_ = x;
      } else if (h == "elem") {
        CHECK(elem_segment(f));
      } else if (h == "data") {
        CHECK(data_segment(f));
      }
    }
    return {};
  }

  Out assemble() {
    // The magic bytes `\0asm` and version 1 as a 32-bit little-endian number. A module with no
    // content is just these eight bytes.
    Out out = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
    auto section = [&](std::uint8_t id, const Out& body) {
      out.push_back(id);
      put_u32(out, static_cast<std::uint32_t>(body.size()));
      out.insert(out.end(), body.begin(), body.end());
    };
    // sections_ holds entries without their count, so the count is put in front here. A section
    // without entries is left out completely.
    auto vec_section = [&](std::uint8_t id) {
      if (counts_[id] == 0) return;
      Out body;
      put_u32(body, counts_[id]);
      body.insert(body.end(), sections_[id].begin(), sections_[id].end());
      section(id, body);
    };
    if (!type_entries_.empty()) {
      Out body;
      put_u32(body, static_cast<std::uint32_t>(type_entries_.size()));
      for (const auto& t : type_entries_) body.insert(body.end(), t.begin(), t.end());
      section(1, body);
    }
    // This is the order the format requires, and it isn't numeric: the tag section (13) goes
    // between memory (5) and global (6). Likewise the data count (12) is written before the code
    // (10).
    for (std::uint8_t id : {2, 3, 4, 5, 13, 6, 7}) vec_section(id);
    if (start_) {
      Out body;
      put_u32(body, *start_);
      section(8, body);
    }
    vec_section(9);
    // Written only when some instruction refers to a data segment. It must precede the code, so
    // that a reader going through once knows the number of segments before it meets such an
    // instruction.
    if (uses_data_count_) {
      Out body;
      put_u32(body, counts_[11]);
      section(12, body);
    }
    vec_section(10);
    vec_section(11);
    return out;
  }

  // The instruction writer reads this class's signatures and field names, may add implicit types
  // through type_use, and sets uses_data_count_.
  friend class InstrWriter;

  const std::vector<Node>* fields_ = nullptr;
  std::size_t first_ = 0;
  // Filled in pass 1 and only read from then on.
  IndexSpace spaces_[kSpaces];
  // One entry per explicit type, so positions are type indices.
  std::vector<FuncDef> type_defs_;
  std::unordered_map<std::size_t, std::uint32_t> rec_sizes_;  // first type of a rec group -> its size
  std::vector<std::size_t> empty_recs_;
  std::optional<std::pair<const Node*, std::uint32_t>> last_type_use_;  // the highest numeric type use
  std::vector<bool> matchable_;  // plain function types outside rec groups: implicit uses may match them
  std::vector<Out> type_entries_;          // encoded type section entries (groups), implicit ones last
  // Set for every function type, also inside a rec group or under `sub`; matchable_ tells which of
  // them an implicit use may take.
  std::vector<std::optional<Sig>> sigs_;   // per type index: its signature when a plain function type
  std::vector<std::uint32_t> func_types_;
  // Indexed by section id, up to 13 for tags, with the number of entries kept in counts_. Types,
  // the start function and the data count aren't collected here; assemble() builds those sections
  // itself.
  Out sections_[14];
  std::uint32_t counts_[14] = {};
  std::optional<std::uint32_t> start_;
  bool uses_data_count_ = false;
  std::vector<bool> table_elem_;  // per table: is its element type funcref
  // Type index, then field name, to field index. Keeping the names per type lets two structs use
  // the same field name.
  std::unordered_map<std::uint32_t, std::unordered_map<std::string, std::uint32_t>> field_ids_;
};

// ---- instructions --------------------------------------------------------------------------------

class InstrWriter {
 public:
  // `locals` is null for constant expressions, where any named local is then reported as unknown.
  InstrWriter(ModuleReader& m, Out& out, const IndexSpace* locals) : m_(m), o_(&out), locals_(locals) {}

  // A sequence of flat and folded instructions: items[from, end).
  Result<void> seq(const std::vector<Node>& items, std::size_t from, std::size_t end) {
    // plain() moves `i` past the instruction and its immediates, while a folded instruction is one
    // item. A label opened by a flat `block` stays on labels_ over later turns until its `end` is
    // read.
    for (std::size_t i = from; i < end;) {
      if (items[i].is_list) {
        CHECK(folded(items[i]));
        ++i;
      } else if (items[i].kind == AtomKind::Keyword) {
        CHECK(plain(items, i, end));
      } else {
        return std::unexpected(syntax_error(items[i], "expected an instruction"));
      }
    }
    return {};
  }

 private:
  Result<std::uint32_t> label(const Node& n) {
    if (n.is_id()) {
      // Searches from the innermost block outwards, so an inner label hides an outer one of the
      // same name. The result is a distance: with labels a, b, c open, `$c` is 0 and `$a` is 2.
      for (std::size_t k = labels_.size(); k-- > 0;)
        if (labels_[k] == n.text) return static_cast<std::uint32_t>(labels_.size() - 1 - k);
      return std::unexpected(syntax_error(n, "unknown label $" + n.text));
    }
    // Names were handled above, so index() just parses the digits here and the space passed has no
    // effect.
    return m_.index(kType, n);  // a plain number
  }

  void op(Op code) {
    const auto& info = op_info(code);
    // An instruction with a prefix is the prefix byte and then a LEB number; any other is a single
    // byte.
    if (info.prefix != 0) {
      o_->push_back(info.prefix);
      put_u32(*o_, info.code);
    } else {
      o_->push_back(static_cast<std::uint8_t>(info.code));
    }
  }

  // An optional `$label` after block/loop/if/try.
  void open_label(const std::vector<Node>& items, std::size_t& i, std::size_t end) {
    // Pushes an entry even when there is no name, because branch distances count every open block
    // and each closing pops one.
    if (i < end && items[i].is_id()) labels_.push_back(items[i++].text);
    else labels_.emplace_back();
  }

  // The parameters of a block type or of call_indirect's type use have no names.
  static Result<void> unnamed_params(const std::vector<Node>& items, std::size_t i) {
    // Only looks ahead and leaves the caller's position alone; block_type and call_indirect read
    // the same items afterwards.
    for (std::size_t k = i; k < items.size() && (items[k].is_form("type") || items[k].is_form("param") ||
                                                  items[k].is_form("result"));
         ++k) {
      if (items[k].is_form("param") && items[k].items.size() > 1 && items[k].items[1].is_id())
        return std::unexpected(syntax_error(items[k].items[1], "unexpected token (parameter names are not allowed here)"));
    }
    return {};
  }

  Result<void> block_type(const std::vector<Node>& items, std::size_t& i) {
    CHECK(unnamed_params(items, i));
    // With results alone, no type is needed for zero or one of them, and skipping type_use avoids
    // adding an unused function type to the module. `k` is a copy, so two or more results can be
    // read again from `i` below.
    if (i < items.size() && !items[i].is_form("type") && !items[i].is_form("param")) {
      std::size_t k = i;
      Sig sig;
      CHECK(m_.params_results(items, k, sig, nullptr));
      if (sig.results.size() <= 1) {
        if (sig.results.empty()) o_->push_back(0x40);
        else o_->insert(o_->end(), sig.results[0].begin(), sig.results[0].end());
        i = k;
        return {};
      }
    } else if (i >= items.size()) {
      o_->push_back(0x40);
      return {};
    }
    // Reached with a `type` or `param`, or with several results. This can add an implicit type, as
    // for `(block (param i32))` when nothing matches.
    TRY(t, m_.type_use(items, i, nullptr));
    // A type without parameters and with at most one result is written inline, as a value type.
    if (t < m_.sigs_.size() && m_.sigs_[t] && m_.matchable_[t] && m_.sigs_[t]->params.empty() &&
        m_.sigs_[t]->results.size() <= 1) {
      if (m_.sigs_[t]->results.empty()) o_->push_back(0x40);
      else o_->insert(o_->end(), m_.sigs_[t]->results[0].begin(), m_.sigs_[t]->results[0].end());
      return {};
    }
    // Signed for the same reason as heap types: the index shares its place with the one-byte value
    // types and 0x40.
    put_s64(*o_, t);
    return {};
  }

  // Splits a reference type into nullability and heap type bytes, for instructions that encode the
  // two separately. `(ref null 3)` gives true and 0x03; the shorthand `funcref` is nullable and
  // gives true and 0x70.
  Result<std::pair<bool, Out>> ref_type(const Node& n) {
    Out o;
    CHECK(m_.val_type(n, o));
    if (o.empty() || (o[0] != 0x63 && o[0] != 0x64 && !is_abs_heap_type_code(o[0])))
      return std::unexpected(syntax_error(n, "expected a reference type"));
    if (o[0] == 0x63 || o[0] == 0x64) return std::pair<bool, Out>(o[0] == 0x63, Out(o.begin() + 1, o.end()));
    return std::pair<bool, Out>(true, o);
  }

  Result<void> memarg(const std::vector<Node>& items, std::size_t& i, std::size_t end, Op code, bool lane) {
    std::uint32_t mem = 0;
    if (i < end && MR::is_index(items[i])) {
      // With a lane, a single number is the lane, two are memory and lane.
      std::size_t k = i + 1;
      // Looks past `offset=` and `align=` for a second number. In `v128.load8_lane 1 offset=4 3`
      // it finds 3, so 1 is the memory; in `v128.load8_lane 3` it finds none, and 3 is left to be
      // read as the lane.
      while (k < end && items[k].is_atom() && items[k].kind == AtomKind::Keyword &&
             (items[k].text.starts_with("offset=") || items[k].text.starts_with("align=")))
        ++k;
      if (!lane || (k < end && items[k].is_number())) {
        TRY(x, m_.index(kMemory, items[i]));
        mem = x;
        ++i;
      }
    }
    std::uint64_t offset = 0;
    // Without `align=`, the instruction's own value is used. It is an exponent like the one
    // computed below, where `align=8` is stored as 3.
    std::uint32_t align = op_info(code).align;
    while (i < end && items[i].is_atom() && items[i].kind == AtomKind::Keyword) {
      const std::string& t = items[i].text;
      if (t.starts_with("offset=")) {
        auto v = parse_int_bits(std::string_view(t).substr(7), 64);
        if (!v || t[7] == '-' || t[7] == '+') return std::unexpected(syntax_error(items[i], "malformed offset"));
        offset = *v;
      } else if (t.starts_with("align=")) {
        auto v = parse_int_bits(std::string_view(t).substr(6), 64);
        if (!v || *v == 0 || (*v & (*v - 1)) != 0 || t[6] == '-' || t[6] == '+')
          return std::unexpected(syntax_error(items[i], "alignment must be a power of two"));
        align = static_cast<std::uint32_t>(std::countr_zero(*v));
      } else {
        // Any other keyword is the next flat instruction and must not be consumed.
        break;
      }
      ++i;
    }
    // Bit 0x40 says that a memory index follows; memory 0 is left implicit. Alignment 4, memory 1
    // and offset 4 give 0x42 0x01 0x04.
    put_u32(*o_, mem != 0 ? (align | 0x40) : align);
    if (mem != 0) put_u32(*o_, mem);
    write_u64_leb(*o_, offset);
    return {};
  }

  // A lane index or shuffle lane: unsigned, without a sign.
  Result<std::uint64_t> lane_index(const std::vector<Node>& items, std::size_t& i, std::size_t end, const Node& at) {
    if (i < end && items[i].is_number() && (items[i].text[0] == '-' || items[i].text[0] == '+'))
      return std::unexpected(syntax_error(items[i], "malformed lane index"));
    return number(items, i, end, 8, at);
  }

  Result<std::uint64_t> number(const std::vector<Node>& items, std::size_t& i, std::size_t end, int bits,
                               const Node& at) {
    // If the items have run out, the error points at `at`, the instruction itself. `i` moves only
    // after a successful parse.
    if (i >= end || !items[i].is_number()) return std::unexpected(syntax_error(i < end ? items[i] : at, "expected a number"));
    auto v = parse_int_bits(items[i].text, bits);
    if (!v) return std::unexpected(syntax_error(items[i], "constant out of range"));
    ++i;
    return *v;
  }

  Result<void> float_lit(const std::vector<Node>& items, std::size_t& i, std::size_t end, bool f64, const Node& at) {
    if (i >= end || !items[i].is_number()) return std::unexpected(syntax_error(i < end ? items[i] : at, "expected a number"));
    if (f64) {
      auto v = parse_f64_bits(items[i].text);
      if (!v) return std::unexpected(syntax_error(items[i], "constant out of range"));
      // Writes the bit pattern with the lowest byte first, whatever the byte order of the host.
      // The f32 branch has its own parser, since narrowing an f64 could round twice.
      for (int k = 0; k < 8; ++k) o_->push_back(static_cast<std::uint8_t>(*v >> (8 * k)));
    } else {
      auto v = parse_f32_bits(items[i].text);
      if (!v) return std::unexpected(syntax_error(items[i], "constant out of range"));
      for (int k = 0; k < 4; ++k) o_->push_back(static_cast<std::uint8_t>(*v >> (8 * k)));
    }
    ++i;
    return {};
  }

  Result<void> v128(const std::vector<Node>& items, std::size_t& i, std::size_t end, const Node& at) {
    if (i >= end || !items[i].is_atom()) return std::unexpected(syntax_error(at, "expected a vector shape"));
    const std::string shape = items[i++].text;
    int lanes = 0, bits = 0;
    bool fl = false;
    if (shape == "i8x16") lanes = 16, bits = 8;
    else if (shape == "i16x8") lanes = 8, bits = 16;
    else if (shape == "i32x4") lanes = 4, bits = 32;
    else if (shape == "i64x2") lanes = 2, bits = 64;
    else if (shape == "f32x4") lanes = 4, bits = 32, fl = true;
    else if (shape == "f64x2") lanes = 2, bits = 64, fl = true;
    else return std::unexpected(syntax_error(items[i - 1], "unknown vector shape"));
    // Lane 0 is written first and each lane lowest byte first. Lanes times width is 128 for every
    // shape, so the result is 16 bytes.
    for (int l = 0; l < lanes; ++l) {
      if (fl) {
        CHECK(float_lit(items, i, end, bits == 64, at));
      } else {
        TRY(v, number(items, i, end, bits, at));
        for (int k = 0; k < bits / 8; ++k) o_->push_back(static_cast<std::uint8_t>(v >> (8 * k)));
      }
    }
    return {};
  }

  // One flat instruction at items[i] with its immediates; advances i.
  Result<void> plain(const std::vector<Node>& items, std::size_t& i, std::size_t end) {
    const Node& kw = items[i++];
    const std::string& name = kw.text;
    // These names stand for two opcodes each, chosen by whether the type is nullable, so the type
    // must be read before the opcode is written and the name table can't be used.
    if (name == "ref.test" || name == "ref.cast") {
      if (i >= end) return std::unexpected(syntax_error(kw, "expected a reference type"));
      TRY(rt, ref_type(items[i++]));
      op(name == "ref.test" ? (rt.first ? Op::RefTestNull : Op::RefTest) : (rt.first ? Op::RefCastNull : Op::RefCast));
      o_->insert(o_->end(), rt.second.begin(), rt.second.end());
      return {};
    }
    const auto& names = op_names();
    auto it = names.find(name);
    if (it == names.end()) return std::unexpected(syntax_error(kw, "unknown operator \"" + name + "\""));
    Op code = it->second;
    // `select` with a `(result ...)` is a different opcode that carries its types. Several result
    // forms are joined into one list.
    if (code == Op::Select && i < end && items[i].is_form("result")) {
      op(Op::SelectT);
      Out types;
      std::uint32_t n = 0;
      while (i < end && items[i].is_form("result")) {
        for (std::size_t k = 1; k < items[i].items.size(); ++k, ++n) CHECK(m_.val_type(items[i].items[k], types));
        ++i;
      }
      put_u32(*o_, n);
      o_->insert(o_->end(), types.begin(), types.end());
      return {};
    }
    const OpInfo& info = op_info(code);
    switch (code) {
      case Op::End:
      case Op::Delegate:
        // `end` and `delegate` close the innermost block. The pop happens before the immediates
        // are read, so a label after `delegate` counts from outside the block being closed.
        if (labels_.empty()) return std::unexpected(syntax_error(kw, "\"" + name + "\" without a block"));
        // A name repeated after `end` must be that of the block it closes; a name after the end of
        // an unnamed block is an error too.
        if (code == Op::End && i < end && items[i].is_id() && items[i].text != labels_.back())
          return std::unexpected(syntax_error(items[i], "mismatching label"));
        labels_.pop_back();
        break;
      case Op::Else:
        if (i < end && items[i].is_id() && (labels_.empty() || items[i].text != labels_.back()))
          return std::unexpected(syntax_error(items[i], "mismatching label"));
        break;
      case Op::MemoryInit: case Op::DataDrop: m_.uses_data_count_ = true; break;
      default:
        // Instructions that refer to a data segment make assemble() write the data count section.
        if (info.imm == ImmKind::TypeData) m_.uses_data_count_ = true;  // array.new_data, array.init_data
        break;
    }
    op(code);
    switch (info.imm) {
      case ImmKind::None:
        // The optional repeated name produces no bytes and is just stepped over.
        if ((code == Op::End || code == Op::Else || code == Op::CatchAll) && i < end && items[i].is_id()) ++i;
        break;
      case ImmKind::Block:
        open_label(items, i, end);
        CHECK(block_type(items, i));
        break;
      case ImmKind::Label: {
        if (i >= end) return std::unexpected(syntax_error(kw, "expected a label"));
        TRY(l, label(items[i++]));
        put_u32(*o_, l);
        break;
      }
      case ImmKind::BrTable: {
        std::vector<std::uint32_t> ls;
        while (i < end && MR::is_index(items[i])) {
          TRY(l, label(items[i++]));
          ls.push_back(l);
        }
        if (ls.empty()) return std::unexpected(syntax_error(kw, "expected labels"));
        // The last label is the default and isn't counted: `br_table 0 1 2` gives 0x02 0x00 0x01
        // 0x02.
        put_u32(*o_, static_cast<std::uint32_t>(ls.size() - 1));
        for (auto l : ls) put_u32(*o_, l);
        break;
      }
      case ImmKind::Func: case ImmKind::Type: case ImmKind::Global: case ImmKind::Tag: case ImmKind::Data:
      case ImmKind::Elem: case ImmKind::Local: {
        if (i >= end || !MR::is_index(items[i])) return std::unexpected(syntax_error(kw, "expected an index"));
        if (code == Op::Catch && !labels_.empty()) {}
        Space s = info.imm == ImmKind::Func ? kFunc : info.imm == ImmKind::Type ? kType : info.imm == ImmKind::Global ? kGlobal
                  : info.imm == ImmKind::Tag ? kTag : info.imm == ImmKind::Data ? kData : kElem;
        std::uint32_t x = 0;
        // Locals are looked up in the function's own table and not in the module's spaces. For a
        // number index() is used only as a parser.
        if (info.imm == ImmKind::Local) {
          if (items[i].is_id()) {
            auto f = locals_ ? locals_->ids.find(items[i].text) : decltype(locals_->ids.find(""))();
            if (!locals_ || f == locals_->ids.end()) return std::unexpected(syntax_error(items[i], "unknown local $" + items[i].text));
            x = f->second;
          } else {
            TRY(v, m_.index(kType, items[i]));
            x = v;
          }
          ++i;
        } else {
          TRY(v, m_.index(s, items[i++]));
          x = v;
        }
        put_u32(*o_, x);
        break;
      }
      case ImmKind::Table: case ImmKind::Memory: {
        std::uint32_t x = 0;
        // The index is optional and defaults to 0. Peeking first keeps a following instruction
        // from being taken for it.
        if (i < end && MR::is_index(items[i])) {
          TRY(v, m_.index(info.imm == ImmKind::Table ? kTable : kMemory, items[i++]));
          x = v;
        }
        put_u32(*o_, x);
        break;
      }
      case ImmKind::CallIndirect: {
        std::uint32_t table = 0;
        if (i < end && MR::is_index(items[i])) {
          TRY(v, m_.index(kTable, items[i++]));
          table = v;
        }
        std::size_t k = i;
        CHECK(unnamed_params(items, k));
        // The text gives the table before the type and the binary wants the type first, so both
        // are read before either is written.
        TRY(t, m_.type_use(items, k, nullptr));
        i = k;
        put_u32(*o_, t);
        put_u32(*o_, table);
        break;
      }
      case ImmKind::MemArg: CHECK(memarg(items, i, end, code, false)); break;
      case ImmKind::MemLane: {
        CHECK(memarg(items, i, end, code, true));
        TRY(l, lane_index(items, i, end, kw));
        o_->push_back(static_cast<std::uint8_t>(l));
        break;
      }
      case ImmKind::Lane: {
        TRY(l, lane_index(items, i, end, kw));
        o_->push_back(static_cast<std::uint8_t>(l));
        break;
      }
      case ImmKind::I32: {
        TRY(v, number(items, i, end, 32, kw));
        // Narrowed to 32 bits and then sign-extended, so 0xffffffff and -1 both become the single
        // byte 0x7f. Widened without the sign, it would be written as a positive number too large
        // for an i32.
        put_s64(*o_, static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
        break;
      }
      case ImmKind::I64: {
        TRY(v, number(items, i, end, 64, kw));
        put_s64(*o_, static_cast<std::int64_t>(v));
        break;
      }
      case ImmKind::F32: CHECK(float_lit(items, i, end, false, kw)); break;
      case ImmKind::F64: CHECK(float_lit(items, i, end, true, kw)); break;
      case ImmKind::V128: CHECK(v128(items, i, end, kw)); break;
      case ImmKind::Shuffle:
        for (int l = 0; l < 16; ++l) {
          TRY(v, lane_index(items, i, end, kw));
          o_->push_back(static_cast<std::uint8_t>(v));
        }
        break;
      // Nothing to read, as the typed form was handled near the top, before the opcode was
      // written.
      case ImmKind::SelectT: break;
      case ImmKind::HeapType:
        if (i >= end) return std::unexpected(syntax_error(kw, "expected a heap type"));
        CHECK(m_.heap_type(items[i++], *o_));
        break;
      case ImmKind::TryTable: {
        // Labels in the catch clauses count from outside this block. Its own label is therefore
        // only remembered by position here and is pushed after the clauses are read.
        const std::size_t label_at = i;
        if (i < end && items[i].is_id()) ++i;
        CHECK(block_type(items, i));
        Out clauses;
        std::uint32_t n = 0;
        for (; i < end && items[i].is_list && items[i].head().starts_with("catch"); ++i, ++n) {
          const Node& c = items[i];
          const std::string_view h = c.head();
          // 0 and 1 name a tag and have three items, 2 and 3 catch everything and have two; 9
          // marks an unknown head and is never written.
          const std::uint8_t kind = h == "catch" ? 0 : h == "catch_ref" ? 1 : h == "catch_all" ? 2 : h == "catch_all_ref" ? 3 : 9;
          if (kind == 9 || c.items.size() != (kind < 2 ? 3u : 2u)) return std::unexpected(syntax_error(c, "malformed catch clause"));
          clauses.push_back(kind);
          if (kind < 2) {
            TRY(t, m_.index(kTag, c.items[1]));
            put_u32(clauses, t);
          }
          TRY(l, label(c.items.back()));
          put_u32(clauses, l);
        }
        put_u32(*o_, n);
        o_->insert(o_->end(), clauses.begin(), clauses.end());
        if (label_at < end && items[label_at].is_id()) labels_.push_back(items[label_at].text);
        else labels_.emplace_back();
        break;
      }
      case ImmKind::MemoryInit: case ImmKind::TableInit: {
        const bool mem = info.imm == ImmKind::MemoryInit;
        // One index is the segment, with target 0; two are the target and then the segment. The
        // binary has the segment first, so `memory.init 1 2` writes 2 and then 1.
        const Node* a = i < end && MR::is_index(items[i]) ? &items[i] : nullptr;
        const Node* b = a && i + 1 < end && MR::is_index(items[i + 1]) ? &items[i + 1] : nullptr;
        if (!a) return std::unexpected(syntax_error(kw, "expected an index"));
        std::uint32_t target = 0;
        if (b) {
          TRY(t, m_.index(mem ? kMemory : kTable, *a));
          target = t;
        }
        TRY(seg, m_.index(mem ? kData : kElem, b ? *b : *a));
        i += b ? 2 : 1;
        put_u32(*o_, seg);
        put_u32(*o_, target);
        break;
      }
      case ImmKind::MemoryCopy: case ImmKind::TableCopy: {
        const Space s = info.imm == ImmKind::MemoryCopy ? kMemory : kTable;
        std::uint32_t d = 0, src = 0;
        // Either both indices are given, destination first, or neither is and both are 0.
        if (i + 1 < end && MR::is_index(items[i]) && MR::is_index(items[i + 1])) {
          TRY(x, m_.index(s, items[i]));
          TRY(y, m_.index(s, items[i + 1]));
          d = x, src = y, i += 2;
        }
        put_u32(*o_, d);
        put_u32(*o_, src);
        break;
      }
      case ImmKind::TypeField: case ImmKind::TypeCount: case ImmKind::TypeData: case ImmKind::TypeElem:
      case ImmKind::TypeType: {
        if (i + 1 >= end + 0 && i + 1 > end) return std::unexpected(syntax_error(kw, "expected two indices"));
        if (i + 2 > end) return std::unexpected(syntax_error(kw, "expected two indices"));
        TRY(t, m_.index(kType, items[i++]));
        // kSpaces stands for a second immediate that isn't a module index: a field or a count.
        const Space s2 = info.imm == ImmKind::TypeData ? kData : info.imm == ImmKind::TypeElem ? kElem
                         : info.imm == ImmKind::TypeType ? kType : kSpaces;
        std::uint32_t second = 0;
        // A field name has meaning only within its struct, so it is looked up under the type index
        // just read.
        if (s2 == kSpaces && info.imm == ImmKind::TypeField && items[i].is_id()) {
          auto fields = m_.field_ids_.find(t);
          auto f = fields == m_.field_ids_.end() ? decltype(fields->second.end()){} : fields->second.find(items[i].text);
          if (fields == m_.field_ids_.end() || f == fields->second.end())
            return std::unexpected(syntax_error(items[i], "unknown field $" + items[i].text));
          second = f->second;
          ++i;
        } else if (s2 == kSpaces) {
          TRY(v, number(items, i, end, 32, kw));
          second = static_cast<std::uint32_t>(v);
        } else {
          TRY(v, m_.index(s2, items[i++]));
          second = v;
        }
        put_u32(*o_, t);
        put_u32(*o_, second);
        break;
      }
      case ImmKind::BrOnCast: {
        if (i + 3 > end) return std::unexpected(syntax_error(kw, "expected a label and two reference types"));
        TRY(l, label(items[i++]));
        TRY(a, ref_type(items[i++]));
        TRY(b, ref_type(items[i++]));
        // Bit 0 is the nullability of the first type and bit 1 that of the second; the heap types
        // follow without their own null marks. For `anyref (ref i31)` the flags are 1.
        o_->push_back(static_cast<std::uint8_t>((a.first ? 1 : 0) | (b.first ? 2 : 0)));
        put_u32(*o_, l);
        o_->insert(o_->end(), a.second.begin(), a.second.end());
        o_->insert(o_->end(), b.second.begin(), b.second.end());
        break;
      }
    }
    return {};
  }

  // Writes one parenthesised instruction, with everything nested in it, in the order the binary
  // needs. Blocks get their closing 0x0b here because the closing parenthesis takes the place of
  // `end`.
  Result<void> folded(const Node& n) {
    const std::string_view h = n.head();
    if (h.empty()) return std::unexpected(syntax_error(n, "expected an instruction"));
    const auto& items = n.items;
    const std::size_t end = items.size();
    if (h == "block" || h == "loop") {
      op(h == "block" ? Op::Block : Op::Loop);
      std::size_t i = 1;
      open_label(items, i, end);
      CHECK(block_type(items, i));
      CHECK(seq(items, i, end));
      o_->push_back(0x0b);
      labels_.pop_back();
      return {};
    }
    if (h == "if") {
      std::size_t i = 1;
      std::string lbl;
      if (i < end && items[i].is_id()) lbl = items[i++].text;
      // The block type stands before the condition in the text but after the `if` opcode in the
      // binary, and the condition must be written before both. So the type goes to a buffer, with
      // o_ pointing there for the moment.
      Out bt;
      Out* saved = o_;
      o_ = &bt;
      auto r = block_type(items, i);
      // Put back before the result is checked, so an error can't leave o_ pointing at a local
      // buffer.
      o_ = saved;
      CHECK(r);
      for (; i < end && !items[i].is_form("then"); ++i) CHECK(folded(items[i]));
      if (i >= end) return std::unexpected(syntax_error(n, "expected (then ...)"));
      op(Op::If);
      o_->insert(o_->end(), bt.begin(), bt.end());
      // Pushed only now because the condition runs outside the block: branches in it must neither
      // see this label nor count it.
      labels_.push_back(lbl);
      CHECK(seq(items[i].items, 1, items[i].items.size()));
      ++i;
      if (i < end && items[i].is_form("else")) {
        if (items[i].items.size() > 1) o_->push_back(0x05);  // an empty else adds nothing
        CHECK(seq(items[i].items, 1, items[i].items.size()));
        ++i;
      }
      if (i != end) return std::unexpected(syntax_error(items[i], "unexpected item after if branches"));
      o_->push_back(0x0b);
      labels_.pop_back();
      return {};
    }
    if (h == "try") {
      op(Op::Try);
      std::size_t i = 1;
      open_label(items, i, end);
      CHECK(block_type(items, i));
      // These track what has been seen, so that no catch clause can follow `catch_all` and no
      // `delegate` can follow a catch.
      bool caught_all = false, caught = false;
      for (; i < end; ++i) {
        const Node& c = items[i];
        if (caught_all && (c.is_form("catch") || c.is_form("catch_all")))
          return std::unexpected(syntax_error(c, "unexpected token (a clause after catch_all)"));
        if (caught && c.is_form("delegate"))
          return std::unexpected(syntax_error(c, "unexpected token (delegate after a catch)"));
        caught_all = caught_all || c.is_form("catch_all");
        caught = caught || c.is_form("catch") || c.is_form("catch_all");
        if (c.is_form("do")) {
          CHECK(seq(c.items, 1, c.items.size()));
        } else if (c.is_form("catch")) {
          op(Op::Catch);
          if (c.items.size() < 2) return std::unexpected(syntax_error(c, "expected a tag"));
          TRY(t, m_.index(kTag, c.items[1]));
          put_u32(*o_, t);
          CHECK(seq(c.items, 2, c.items.size()));
        } else if (c.is_form("catch_all")) {
          op(Op::CatchAll);
          CHECK(seq(c.items, 1, c.items.size()));
        } else if (c.is_form("delegate")) {
          // The label of `delegate` counts from outside this try, so the try's own label is
          // removed first. `delegate` also ends the block, which is why this path returns without
          // writing 0x0b.
          labels_.pop_back();
          op(Op::Delegate);
          if (c.items.size() != 2) return std::unexpected(syntax_error(c, "expected a label"));
          TRY(l, label(c.items[1]));
          put_u32(*o_, l);
          return {};
        } else {
          return std::unexpected(syntax_error(c, "unexpected item in try"));
        }
      }
      o_->push_back(0x0b);
      labels_.pop_back();
      return {};
    }
    if (h == "try_table") {
      // Starts at 0 and not 1 because plain() reads the keyword itself. It also pushes the label
      // that is popped below.
      std::size_t i = 0;
      CHECK(plain(items, i, end));  // opcode, label, block type, catch clauses
      CHECK(seq(items, i, end));
      o_->push_back(0x0b);
      labels_.pop_back();
      return {};
    }
    // Clauses of if and try stand only inside their instruction.
    if (h == "then" || h == "else" || h == "do" || h == "catch" || h == "catch_all" || h == "delegate")
      return std::unexpected(syntax_error(n, fmt::format("unexpected token \"{}\" outside its instruction", h)));
    // A plain instruction: its operands first, then itself.
    Out self;
    // The instruction's immediates come before its operands in the text, but the operands must be
    // written first, so the instruction goes to a buffer. `(i32.add (local.get 0) (i32.const 1))`
    // becomes 0x20 0x00 0x41 0x01 0x6a.
    Out* saved = o_;
    o_ = &self;
    std::size_t i = 0;
    auto r = plain(items, i, end);
    o_ = saved;
    CHECK(r);
    for (; i < end; ++i) {
      // plain() has taken every immediate it knows, so what remains must be operands in
      // parentheses.
      if (!items[i].is_list) return std::unexpected(syntax_error(items[i], "unexpected immediate"));
      CHECK(folded(items[i]));
    }
    o_->insert(o_->end(), self.begin(), self.end());
    return {};
  }

  using MR = ModuleReader;
  ModuleReader& m_;
  // A pointer and not a reference, because folded() redirects output to a buffer for a while.
  Out* o_;
  const IndexSpace* locals_;
  // The open blocks, innermost last, with an empty string for an unnamed one.
  std::vector<std::string> labels_;
};

Result<void> ModuleReader::const_expr(const std::vector<Node>& items, std::size_t from, Out& o) {
  // Expressions outside functions have no locals. The closing 0x0b is written here, so callers
  // must not add one.
  InstrWriter w(*this, o, nullptr);
  CHECK(w.seq(items, from, items.size()));
  o.push_back(0x0b);
  return {};
}

Result<void> ModuleReader::function(const Node& f, std::size_t i, std::uint32_t type_index,
                                    const std::vector<const Node*>& params) {
  IndexSpace locals;
  std::size_t nparams = params.size();
  if (params.empty() && type_index < sigs_.size() && sigs_[type_index]) nparams = sigs_[type_index]->params.size();
  for (std::size_t k = 0; k < params.size(); ++k) {
    // Unnamed parameters are null and are skipped, but their positions still count: in `(param
    // i32) (param $y i32)`, `$y` is 1.
    if (params[k] && !locals.ids.emplace(params[k]->text, static_cast<std::uint32_t>(k)).second)
      return std::unexpected(syntax_error(*params[k], "duplicate local $" + params[k]->text));
  }
  // Locals are numbered on from the parameters, so after two parameters the first local is 2.
  locals.count = static_cast<std::uint32_t>(nparams);
  std::vector<Out> types;
  for (; i < f.items.size() && f.items[i].is_form("local"); ++i) {
    const Node& l = f.items[i];
    if (l.items.size() >= 2 && l.items[1].is_id()) {
      if (l.items.size() != 3) return std::unexpected(syntax_error(l, "malformed local"));
      // Parameters and locals share one map, so a local can't reuse a parameter's name either.
      if (!locals.ids.emplace(l.items[1].text, locals.count).second)
        return std::unexpected(syntax_error(l.items[1], "duplicate local $" + l.items[1].text));
      types.emplace_back();
      CHECK(val_type(l.items[2], types.back()));
      ++locals.count;
    } else {
      for (std::size_t k = 1; k < l.items.size(); ++k) {
        types.emplace_back();
        CHECK(val_type(l.items[k], types.back()));
        ++locals.count;
      }
    }
  }
  Out body;
  // Runs of equal types.
  std::uint32_t runs = 0;
  Out decls;
  // Neighbouring locals of the same type are written as a count and a type. `i32 i32 i64` gives
  // two runs: 0x02, then 0x02 0x7f and 0x01 0x7e.
  for (std::size_t k = 0; k < types.size();) {
    std::size_t e = k;
    while (e < types.size() && types[e] == types[k]) ++e;
    put_u32(decls, static_cast<std::uint32_t>(e - k));
    decls.insert(decls.end(), types[k].begin(), types[k].end());
    ++runs;
    k = e;
  }
  put_u32(body, runs);
  body.insert(body.end(), decls.begin(), decls.end());
  InstrWriter w(*this, body, &locals);
  CHECK(w.seq(f.items, i, f.items.size()));
  body.push_back(0x0b);
  // The body is preceded by its size in bytes, so it is built in a buffer of its own first.
  put_u32(sections_[10], static_cast<std::uint32_t>(body.size()));
  sections_[10].insert(sections_[10].end(), body.begin(), body.end());
  ++counts_[10];
  return {};
}

Result<void> ModuleReader::elem_segment(const Node& f) {
  std::size_t i = 1;
  if (i < f.items.size() && f.items[i].is_id()) ++i;
  enum { Passive, Active, Declarative } mode = Passive;
  std::uint32_t table = 0;
  Out offset;
  if (i < f.items.size() && f.items[i].is_keyword("declare")) mode = Declarative, ++i;
  if (i < f.items.size() && (f.items[i].is_form("table") || is_index(f.items[i]))) {
    if (f.items[i].is_list && f.items[i].items.size() != 2) return std::unexpected(syntax_error(f.items[i], "expected (table <index>)"));
    const Node& t = f.items[i].is_list ? f.items[i].items[1] : f.items[i];
    TRY(x, index(kTable, t));
    table = x;
    ++i;
  }
  // A list at this place is the offset, unless it is `(item ...)`, an element, or `(ref ...)`, an
  // element type. Its presence is what makes the segment active.
  if (i < f.items.size() && f.items[i].is_list && !f.items[i].is_form("item") && !f.items[i].is_form("ref")) {
    mode = Active;
    if (f.items[i].is_form("offset")) {
      CHECK(const_expr(f.items[i].items, 1, offset));
    } else {
      // const_expr takes a sequence of items, so the single folded instruction is wrapped in a
      // list of one.
      std::vector<Node> one{f.items[i]};
      CHECK(const_expr(one, 0, offset));
    }
    ++i;
  }
  // The element list: `func x*`, bare `x*`, or a reference type with expressions.
  bool funcs = true;
  Out type;
  if (i < f.items.size() && f.items[i].is_keyword("func")) {
    ++i;
  } else if (i < f.items.size() && !is_index(f.items[i])) {
    // Anything that isn't an index must be the element type, and the elements after it are then
    // expressions. Bare indices leave `funcs` true, as does an empty list.
    funcs = false;
    CHECK(val_type(f.items[i++], type));
  }
  Out items;
  std::uint32_t n = 0;
  for (; i < f.items.size(); ++i, ++n) {
    if (funcs) {
      TRY(x, index(kFunc, f.items[i]));
      put_u32(items, x);
    } else if (f.items[i].is_form("item")) {
      CHECK(const_expr(f.items[i].items, 1, items));
    } else {
      std::vector<Node> one{f.items[i]};
      CHECK(const_expr(one, 0, items));
    }
  }
  // A function list for a table of non-nullable or typed references is written as expressions of
  // type (ref func), which fit where funcref doesn't.
  if (funcs && mode == Active && table < table_elem_.size() && !table_elem_[table]) {
    // The indices are already LEB-encoded with varying lengths, so they are decoded again, each
    // becoming `ref.func x` (0xd2, x, 0x0b). `items` is replaced only after the loop has finished
    // reading from it.
    Reader r(items);
    Out exprs;
    for (std::uint32_t k = 0; k < n; ++k) {
      auto x = r.u32();
      if (!x) return std::unexpected(syntax_error(f, "bad element"));
      exprs.push_back(0xd2);
      put_u32(exprs, *x);
      exprs.push_back(0x0b);
    }
    items = std::move(exprs);
    funcs = false;
    type = Out{0x64, 0x70};
  }
  Out& s = sections_[9];
  const bool plain_funcref = !funcs && type == Out{0x70};
  if (mode == Active) {
    // Forms 0 and 4 imply both table 0 and funcref. Any other table or element type needs form 2
    // or 6, which spell them out, so even table 0 with externref elements uses 6.
    if (table == 0 && (funcs || plain_funcref)) {
      s.push_back(funcs ? 0 : 4);
      s.insert(s.end(), offset.begin(), offset.end());
    } else {
      s.push_back(funcs ? 2 : 6);
      put_u32(s, table);
      s.insert(s.end(), offset.begin(), offset.end());
      // A list of function indices is marked by the kind byte 0, where a list of expressions has
      // its reference type.
      if (funcs) s.push_back(0);
      else s.insert(s.end(), type.begin(), type.end());
    }
  } else {
    // Passive is 1 and declarative 3, with 4 added for expressions, giving 1, 3, 5 or 7.
    s.push_back(static_cast<std::uint8_t>((mode == Passive ? 1 : 3) + (funcs ? 0 : 4)));
    if (funcs) s.push_back(0);
    else s.insert(s.end(), type.begin(), type.end());
  }
  put_u32(s, n);
  s.insert(s.end(), items.begin(), items.end());
  ++counts_[9];
  return {};
}

Result<void> ModuleReader::data_segment(const Node& f) {
  std::size_t i = 1;
  if (i < f.items.size() && f.items[i].is_id()) ++i;
  std::uint32_t mem = 0;
  if (i < f.items.size() && (f.items[i].is_form("memory") || is_index(f.items[i]))) {
    if (f.items[i].is_list && f.items[i].items.size() != 2) return std::unexpected(syntax_error(f.items[i], "expected (memory <index>)"));
    const Node& t = f.items[i].is_list ? f.items[i].items[1] : f.items[i];
    TRY(x, index(kMemory, t));
    mem = x;
    ++i;
  }
  Out& s = sections_[11];
  // A list here is the offset and makes the segment active. Form 0 implies memory 0, and form 2 is
  // followed by the memory index.
  if (i < f.items.size() && f.items[i].is_list) {
    if (mem == 0) {
      s.push_back(0);
    } else {
      s.push_back(2);
      put_u32(s, mem);
    }
    if (f.items[i].is_form("offset")) {
      CHECK(const_expr(f.items[i].items, 1, s));
    } else {
      std::vector<Node> one{f.items[i]};
      CHECK(const_expr(one, 0, s));
    }
    ++i;
  } else {
    // Without an offset the segment is passive: no memory and no offset are written, just the
    // bytes.
    s.push_back(1);
  }
  std::string bytes;
  for (; i < f.items.size(); ++i) {
    if (!f.items[i].is_string()) return std::unexpected(syntax_error(f.items[i], "expected a string"));
    // Several strings form one run of bytes: `"ab" "c"` is a segment of 3.
    bytes += f.items[i].text;
  }
  put_u32(s, static_cast<std::uint32_t>(bytes.size()));
  s.insert(s.end(), bytes.begin(), bytes.end());
  ++counts_[11];
  return {};
}
}  // namespace

std::expected<std::vector<std::uint8_t>, TextError> read_module_form(const Node& m) {
  std::size_t i = 1;
  // Skips the optional `definition` and the module's own name, in that order. The name plays no
  // part in the binary.
  if (i < m.items.size() && m.items[i].is_keyword("definition")) ++i;
  if (i < m.items.size() && m.items[i].is_id()) ++i;
  return read_module_items(m, i);
}

std::expected<std::vector<std::uint8_t>, TextError> read_module_items(const Node& m, std::size_t i) {
  // For these two forms the strings are joined, and no fields are read from `m` itself.
  if (i < m.items.size() && (m.items[i].is_keyword("binary") || m.items[i].is_keyword("quote"))) {
    std::string s;
    for (std::size_t k = i + 1; k < m.items.size(); ++k) {
      if (!m.items[k].is_string()) return std::unexpected(syntax_error(m.items[k], "expected a string"));
      s += m.items[k].text;
    }
    // The bytes are returned just as written, without being parsed or checked.
    if (m.items[i].is_keyword("binary")) return std::vector<std::uint8_t>(s.begin(), s.end());
    // The joined text goes back through read_module, so it may be a whole `(module ...)` or bare
    // fields.
    return read_module(s);
  }
  ModuleReader r;
  return r.read(m.items, i);
}

std::expected<std::vector<std::uint8_t>, TextError> read_module(std::string_view text) {
  TRY(nodes, parse_sexprs(text));
  // A single top-level `(module ...)` is unwrapped; anything else is read as the fields of a
  // module written without its wrapper. With no nodes at all, the result is the bare eight-byte
  // header.
  if (nodes.size() == 1 && nodes[0].is_form("module")) return read_module_form(nodes[0]);
  ModuleReader r;
  return r.read(nodes, 0);
}

}  // namespace wasm::text
