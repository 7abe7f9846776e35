// Component types written as text for host functions ("func(len: u64) -> list<u8>"), the full
// readable form of a type for link errors, and the structural comparison the linker uses.
//
// Host interfaces register every function with its type so that linking can refuse a guest that
// declares another one: a host function then only ever sees arguments of the type it was written
// for. The text is the interface-definition notation guests' toolchains use, restricted to what
// function signatures need.
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "internal.h"

namespace wasm::component {

namespace {

// The order must match the first values of ValKind: type() casts an index found here to a ValKind,
// and append_name indexes the table by kind. "u8" at index 2 thus becomes ValKind 2. A name added
// or moved here needs the same change in the enum and in kind_name.
const char* const kPrimNames[] = {"bool", "s8", "u8", "s16", "u16", "s32", "u32", "s64", "u64",
                                  "f32",  "f64", "char", "string"};

// A recursive-descent parser with one cursor, `i_`, that moves forward except for the one rewind
// in definition(). It holds a view of the text and a reference to the scope, so both must outlive
// it. Errors leave as std::invalid_argument.
class TypeText {
 public:
  TypeText(std::string_view text, const LinkerInstance& scope) : s_(text), scope_(scope) {}

  // "func(len: u64) -> list<u8>" gives one parameter, ("len", u64), and a list result. Without an
  // arrow `result` stays null, which means the function returns nothing. A comma must be followed
  // by another parameter here, unlike in the braces list_of reads.
  CFuncType func() {
    word("func");
    CFuncType out;
    expect('(');
    if (!peek(')')) {
      do {
        std::string name = ident();
        expect(':');
        out.params.emplace_back(std::move(name), type());
      } while (accept(','));
    }
    expect(')');
    if (accept('-')) {
      expect('>');
      out.result = type();
    }
    // Without this check, text after a complete signature would be dropped unnoticed.
    end();
    return out;
  }

  // The words record, variant, enum and flags act as keywords only when `{` follows. Otherwise the
  // text is read as an ordinary type, which makes aliases such as "u64" possible.
  TypePtr definition() {
    skip();
    const std::size_t save = i_;
    const std::string head = ident();
    if (head == "record" && peek('{')) {
      std::vector<std::pair<std::string, TypePtr>> fields;
      list_of([&] {
        std::string n = ident();
        expect(':');
        fields.emplace_back(std::move(n), type());
      });
      end();
      return Type::record(std::move(fields));
    }
    if (head == "variant" && peek('{')) {
      std::vector<std::pair<std::string, TypePtr>> cases;
      list_of([&] {
        std::string n = ident();
        // Stays null for a case without parentheses, such as `closed` in "variant {
        // last-operation-failed(error), closed }". same_type and append_name both rely on null
        // meaning no payload.
        TypePtr payload;
        if (accept('(')) {
          payload = type();
          expect(')');
        }
        cases.emplace_back(std::move(n), std::move(payload));
      });
      end();
      return Type::variant(std::move(cases));
    }
    if ((head == "enum" || head == "flags") && peek('{')) {
      std::vector<std::string> names;
      list_of([&] { names.push_back(ident()); });
      end();
      return head == "enum" ? Type::enum_(std::move(names)) : Type::flags(std::move(names));
    }
    // ident() has already consumed the first word, and type() must see it again: for "list<u8>"
    // the cursor goes back from `<` to `l`.
    i_ = save;
    TypePtr t = type();
    end();
    return t;
  }

 private:
  [[noreturn]] void error(std::string_view what) const {
    throw std::invalid_argument(fmt::format("type text `{}` at {}: {}", s_, i_, what));
  }
  // The cast to unsigned char matters because std::isspace is undefined for negative values, which
  // a plain char can hold for non-ASCII text.
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Moves past whitespace even when the answer is false, so a caller may test several characters
  // in turn. At the end of the text the answer is false.
  bool peek(char c) {
    skip();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool accept(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  void expect(char c) {
    if (!accept(c)) error(fmt::format("expected `{}`", c));
  }
  void end() {
    skip();
    if (i_ != s_.size()) error("unexpected text");
  }
  // Takes the longest run of letters, digits and hyphens, so "input-stream" is one name and
  // "list<u8>" yields "list". An arrow written straight after a name would lose its hyphen to the
  // name; in signatures it follows `)`.
  std::string ident() {
    skip();
    const std::size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-')) ++i_;
    if (i_ == start) error("expected a name");
    return std::string(s_.substr(start, i_ - start));
  }
  void word(std::string_view w) {
    if (ident() != w) error(fmt::format("expected `{}`", w));
  }
  // `item` must consume exactly one element. Empty braces call it zero times, and "{ a, b, }"
  // calls it twice, because the brace is tested again after a comma.
  template <class F>
  void list_of(F item) {
    expect('{');
    if (!peek('}')) {
      do {
        if (peek('}')) break;  // a trailing comma
        item();
      } while (accept(','));
    }
    expect('}');
  }
  // The type keeps this raw pointer, and same_type compares resources by that pointer rather than
  // by name.
  const ResourceType* resource(const std::string& name) {
    const ResourceType* r = scope_.resource_type(name);
    if (r == nullptr) error(fmt::format("unknown resource `{}`", name));
    return r;
  }
  // The underscore is tested first because ident() does not accept it as part of a name. Null
  // stands for an absent payload.
  TypePtr optional_type() {
    skip();
    if (accept('_')) return nullptr;
    return type();
  }
  // Names are resolved in a fixed order: primitives, built-in constructors, types named in the
  // scope, then resources. A scope entry called "list" or "u8" therefore cannot be reached by that
  // name.
  TypePtr type() {
    const std::string n = ident();
    for (int k = 0; k <= static_cast<int>(ValKind::String); ++k)
      if (n == kPrimNames[k]) return Type::prim(static_cast<ValKind>(k));
    if (n == "list" || n == "option") {
      expect('<');
      TypePtr e = type();
      expect('>');
      return n == "list" ? Type::list(std::move(e)) : Type::option(std::move(e));
    }
    if (n == "result") {
      // Three short forms leave parts null: "result" has neither payload, "result<u64>" has no
      // error type, and "result<_, stream-error>" has no ok type.
      if (!accept('<')) return Type::result(nullptr, nullptr);
      TypePtr ok = optional_type();
      TypePtr err;
      if (accept(',')) err = type();
      expect('>');
      return Type::result(std::move(ok), std::move(err));
    }
    if (n == "tuple") {
      expect('<');
      std::vector<TypePtr> elems;
      do elems.push_back(type());
      while (accept(','));
      expect('>');
      return Type::tuple(std::move(elems));
    }
    if (n == "own" || n == "borrow") {
      expect('<');
      const ResourceType* r = resource(ident());
      expect('>');
      return n == "own" ? Type::own(r) : Type::borrow(r);
    }
    if (TypePtr named = scope_.named_type(n)) return named;
    // A bare resource name means ownership, so "-> pollable" is the same type as "->
    // own<pollable>". A name that is neither a type nor a resource throws in resource().
    return Type::own(resource(n));
  }

  std::string_view s_;
  std::size_t i_ = 0;
  const LinkerInstance& scope_;
};

// Appends the readable form of `t`, stopping once `out` holds `budget` characters: guest types
// can be large, and a message needs only enough to see the difference.
void append_name(const Type& t, std::string& out, std::size_t budget) {
  // `budget` is a total length for `out`, not what remains for this type. It is tested on entry to
  // each nested type, so closing brackets can still run past it. The suffix test keeps directly
  // adjacent cuts from stacking up dots.
  if (out.size() >= budget) {
    if (!out.ends_with("...")) out += "...";
    return;
  }
  const auto opt = [&](const TypePtr& p) {
    if (p) append_name(*p, out, budget);
    else out += '_';
  };
  const auto names = [&](const char* head) {
    out += head;
    out += " { ";
    for (std::size_t k = 0; k < t.names.size() && out.size() < budget; ++k) out += (k ? ", " : "") + t.names[k];
    out += " }";
  };
  switch (t.kind) {
    case ValKind::List: out += "list<"; append_name(*t.elem, out, budget); out += '>'; return;
    case ValKind::Option: out += "option<"; append_name(*t.elem, out, budget); out += '>'; return;
    case ValKind::Result:
      out += "result";
      // A bare "result" mirrors the parser's short form. With only an error type the text is
      // "result<_, E>", so the error cannot be mistaken for the ok type.
      if (!t.elem && !t.error) return;
      out += '<';
      opt(t.elem);
      if (t.error) {
        out += ", ";
        append_name(*t.error, out, budget);
      }
      out += '>';
      return;
    case ValKind::Record:
      out += "record { ";
      for (std::size_t k = 0; k < t.fields.size() && out.size() < budget; ++k) {
        out += (k ? ", " : "") + t.fields[k].first + ": ";
        append_name(*t.fields[k].second, out, budget);
      }
      out += " }";
      return;
    // Tuple elements are stored in `fields` like record fields; their name halves are not printed.
    case ValKind::Tuple:
      out += "tuple<";
      for (std::size_t k = 0; k < t.fields.size() && out.size() < budget; ++k) {
        if (k) out += ", ";
        append_name(*t.fields[k].second, out, budget);
      }
      out += '>';
      return;
    case ValKind::Variant:
      out += "variant { ";
      for (std::size_t k = 0; k < t.fields.size() && out.size() < budget; ++k) {
        out += (k ? ", " : "") + t.fields[k].first;
        if (t.fields[k].second) {
          out += '(';
          append_name(*t.fields[k].second, out, budget);
          out += ')';
        }
      }
      out += " }";
      return;
    case ValKind::Enum: names("enum"); return;
    case ValKind::Flags: names("flags"); return;
    case ValKind::Own: case ValKind::Borrow:
      out += t.kind == ValKind::Own ? "own<" : "borrow<";
      out += t.resource ? t.resource->name : std::string("?");
      out += '>';
      return;
    // The kinds left over here are the primitives, for which the enum value is a valid index into
    // kPrimNames.
    default: out += kPrimNames[static_cast<int>(t.kind)]; return;
  }
}

constexpr std::size_t kNameBudget = 600;

}  // namespace

// The table follows the order of ValKind, and its first thirteen entries repeat kPrimNames. A
// value beyond the table yields "unknown" instead of reading past its end.
std::string_view kind_name(ValKind k) {
  static const char* const names[] = {"bool",   "s8",     "u8",    "s16",   "u16",  "s32",    "u32",  "s64",
                                      "u64",    "f32",    "f64",   "char",  "string", "list", "record", "tuple",
                                      "variant", "enum",  "option", "result", "flags", "own",  "borrow"};
  const auto i = static_cast<std::size_t>(k);
  return i < std::size(names) ? names[i] : "unknown";
}

std::string type_name(const Type& t) {
  std::string out;
  append_name(t, out, kNameBudget);
  return out;
}

std::string func_type_name(const CFuncType& t) {
  std::string s = "func(";
  for (std::size_t i = 0; i < t.params.size() && s.size() < kNameBudget; ++i) {
    s += (i ? ", " : "") + t.params[i].first + ": ";
    // The budget is counted from the current length, so a large parameter does not use up the room
    // for the result. With 599 characters written, one more parameter may run to about 1199 before
    // it is cut.
    append_name(*t.params[i].second, s, s.size() + kNameBudget);
  }
  s += ")";
  if (t.result) {
    s += " -> ";
    append_name(*t.result, s, s.size() + kNameBudget);
  }
  return s;
}

// Compares by structure, so separately parsed copies of a type are equal. Names and their order
// count: "enum { a, b }" differs from "enum { b, a }". Resources are equal only if they are the
// same object.
bool same_type(const Type& a, const Type& b) {
  if (&a == &b) return true;
  // Equal field counts are established here, before the loop below indexes both vectors with one
  // counter.
  if (a.kind != b.kind || a.names != b.names || a.resource != b.resource || a.fields.size() != b.fields.size()) return false;
  // Two nulls match and a null against a type does not, so a variant case without a payload
  // differs from one that carries a value.
  auto same_ptr = [](const TypePtr& x, const TypePtr& y) { return (!x && !y) || (x && y && same_type(*x, *y)); };
  for (std::size_t i = 0; i < a.fields.size(); ++i)
    if (a.fields[i].first != b.fields[i].first || !same_ptr(a.fields[i].second, b.fields[i].second)) return false;
  return same_ptr(a.elem, b.elem) && same_ptr(a.error, b.error);
}

// Parameter names are part of the type: "func(a: u32)" and "func(b: u32)" do not match.
bool same_func_type(const CFuncType& a, const CFuncType& b) {
  if (a.params.size() != b.params.size()) return false;
  for (std::size_t i = 0; i < a.params.size(); ++i)
    if (a.params[i].first != b.params[i].first || !same_type(*a.params[i].second, *b.params[i].second)) return false;
  return (!a.result && !b.result) || (a.result && b.result && same_type(*a.result, *b.result));
}

CFuncType parse_func_type(std::string_view text, const LinkerInstance& scope) { return TypeText(text, scope).func(); }

// The text is resolved against this instance as it stands now, so types and resources a signature
// mentions must be registered or taken with use() first. A mistake throws at registration, not at
// link time.
LinkerInstance& LinkerInstance::func(const std::string& name, std::string_view type, HostFunc fn) {
  return func(name, parse_func_type(type, *this), std::move(fn));
}

// The definition is parsed before the entry is assigned, so a bad one leaves `types` unchanged,
// and a new type cannot refer to itself. Defining an existing name replaces its entry.
LinkerInstance& LinkerInstance::type(const std::string& name, std::string_view definition) {
  types[name] = TypeText(definition, *this).definition();
  return *this;
}

// Looks for each name among the types, then the resources of `from`, then those `from` took from
// elsewhere. The last step lets a resource pass along a chain of instances. Names handled before a
// failing one stay registered.
LinkerInstance& LinkerInstance::use(const LinkerInstance& from, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    // "error as io-error" takes `error` under another name.
    std::string local(n);
    if (const auto as = n.find(" as "); as != std::string_view::npos) {
      // `local` must be cut out before `n` is shortened. For "error as io-error" the match is at
      // 5, so `local` starts at 9 and `n` keeps the first five characters.
      local = std::string(n.substr(as + 4));
      n = n.substr(0, as);
    }
    const std::string key(n);
    if (auto t = from.named_type(key)) {
      types[local] = std::move(t);
    } else if (auto r = from.resources.find(key); r != from.resources.end()) {
      used[local] = r->second;
    } else if (auto u = from.used.find(key); u != from.used.end()) {
      used[local] = u->second;
    } else {
      throw std::invalid_argument(fmt::format("use: `{}` is not defined", key));
    }
  }
  return *this;
}

TypePtr LinkerInstance::named_type(const std::string& name) const {
  auto it = types.find(name);
  return it == types.end() ? nullptr : it->second;
}

}  // namespace wasm::component
