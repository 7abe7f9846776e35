// The component model's reference test scripts, run whole: those handed over with the project
// (testdata/component-model) and the public suite's own, kept in reference/ beside this file
// (named "reference/<script>" here and in the known failures). Every
// `(component ...)` form of a script is read by our text reader as the script writes it, then
// the script's commands run in order:
//  - a component the script expects to be valid must decode and pass pre-instantiation; a plain
//    one (not a `definition`) without imports is instantiated and becomes the current instance,
//    as does `(component instance $i $D)` of a definition;
//  - `assert_invalid` and `assert_malformed` components must be refused by decoding or
//    pre-instantiation, an `assert_trap` component must trap while it is instantiated;
//  - `invoke`, `assert_return` and `assert_trap` call an export of the current instance with the
//    script's values, written for the function's parameter and result types.
// Commands that need the asynchronous component model, which the engine does not support, are
// skipped one by one with that reason. The scripts the suite's nyi.txt lists (those its own
// reference interpreter does not run yet) run like the others. Commands
// that fail today are listed in reference_known_failures.txt with a reason; a listed command
// that passes fails the test, so the list only shrinks. Every command runs with bounded fuel and
// a time limit, so a guest that loops fails its command instead of hanging the test.
// jco's text-to-binary converter is the reference of our reader: ReferenceSuiteReader compares
// the two on every component of the suite (the conversions are cached in the build folder).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/testing/fixture_build.h"
#include "support/testing/tools.h"
#include "wasm/component.h"
#include "wasm/component/runtime.h"
#include "wasm/store.h"
#include "wasm/text/printer.h"
#include "wasm/text/reader.h"

namespace wasm::component {
namespace {

namespace fs = std::filesystem;

const fs::path kSuite = fs::path(KELV_TESTDATA_DIR) / "component-model";
// The public suite's scripts, kept in the repository.
const fs::path kPublicSuite = fs::path(KELV_SOURCE_DIR) / "platform/wasm/tests/component/reference";
constexpr std::string_view kPublicPrefix = "reference/";

// The folder a script's name (as `scripts()` lists it) lives under, and its path there.
const fs::path& suite_of(const std::string& rel) { return rel.starts_with(kPublicPrefix) ? kPublicSuite : kSuite; }
std::string script_in_suite(const std::string& rel) {
  return rel.starts_with(kPublicPrefix) ? rel.substr(kPublicPrefix.size()) : rel;
}
fs::path script_path(const std::string& rel) { return suite_of(rel) / script_in_suite(rel); }

// The bounds of one command: by default enough fuel and time for every command of the suite many
// times over, small enough that a guest that never ends fails its command within seconds.
struct Limits {
  std::uint64_t fuel = 200'000'000;
  std::chrono::milliseconds time{20'000};
};

// ---- a small S-expression splitter ----------------------------------------------------------

// The end of the form that opens at `text[open]` ('('), skipping strings and comments; npos when
// it never closes.
std::size_t form_end(const std::string& text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == ';' && i + 1 < text.size() && text[i + 1] == ';') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '(' && i + 1 < text.size() && text[i + 1] == ';') {
      int nest = 1;
      for (i += 2; i < text.size() && nest > 0; ++i) {
        if (text[i] == '(' && i + 1 < text.size() && text[i + 1] == ';') ++nest, ++i;
        else if (text[i] == ';' && i + 1 < text.size() && text[i + 1] == ')') --nest, ++i;
      }
      --i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string::npos;
}

// The position of the next token at or after `i` (whitespace and comments skipped).
std::size_t skip_blank(const std::string& text, std::size_t i) {
  while (i < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
    } else if (text.compare(i, 2, ";;") == 0) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text.compare(i, 2, "(;") == 0) {
      int nest = 0;
      do {
        if (text.compare(i, 2, "(;") == 0) ++nest, i += 2;
        else if (text.compare(i, 2, ";)") == 0) --nest, i += 2;
        else ++i;
      } while (nest > 0 && i < text.size());
    } else {
      break;
    }
  }
  return i;
}

// The atom (keyword, identifier, number) at `i`.
std::string atom_at(const std::string& text, std::size_t i) {
  std::size_t j = i;
  while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) && text[j] != '(' && text[j] != ')' &&
         text[j] != '"')
    ++j;
  return text.substr(i, j - i);
}

// The contents of the string literal at `text[i]` ('"'), escapes resolved; `i` moves past it.
std::string string_at(const std::string& text, std::size_t& i) {
  std::string out;
  for (++i; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    const char e = text[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '"': case '\'': case '\\': out += e; break;
      case 'u': {  // \u{hex}: UTF-8 of the code point
        const std::size_t close = text.find('}', i);
        const unsigned long cp = std::stoul(text.substr(i + 2, close - i - 2), nullptr, 16);
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xc0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
          out += static_cast<char>(0xe0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
          out += static_cast<char>(0xf0 | (cp >> 18));
          out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (cp & 0x3f));
        }
        i = close;
        break;
      }
      default: out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)); ++i; break;
    }
  }
  ++i;
  return out;
}

// The converter of the test tools predates the option forms that name a core item by instance
// export (`(memory (core memory $i "mem"))`) or by a plain core index (`(memory (core memory
// 0))`): the first becomes an alias just before the definition that uses it, the second
// `(memory 0)`.
std::string hoist_inline_exports(std::string text) {
  int hoisted = 0;
  for (std::size_t at = 0; (at = text.find(" (core ", at)) != std::string::npos; ++at) {
    // `(<option> (core <sort> <item> ["name"]))`
    const std::size_t open = text.rfind('(', at);
    const std::string option = atom_at(text, open + 1);
    if (open + 1 + option.size() != at || (option != "memory" && option != "realloc" && option != "post-return" && option != "dtor"))
      continue;
    std::size_t i = at + 7;
    const std::string sort = atom_at(text, i);
    i = skip_blank(text, i + sort.size());
    const std::string item = atom_at(text, i);
    i = skip_blank(text, i + item.size());
    std::string name;
    if (text[i] == '"') {
      const std::size_t q = i;
      string_at(text, i);
      name = text.substr(q, i - q);
      i = skip_blank(text, i);
    }
    if (text.compare(i, 2, "))") != 0 || item.empty()) continue;
    if (name.empty()) {
      text.replace(open, i + 2 - open, fmt::format("({} {})", option, item));
      continue;
    }
    // The definition holding the option: the child of the innermost enclosing component.
    std::vector<std::pair<std::size_t, std::string>> stack;
    for (std::size_t j = 0; j < open; ++j) {
      if (text[j] == '"') {
        string_at(text, j);
        --j;
      } else if (text[j] == '(') {
        stack.emplace_back(j, atom_at(text, j + 1));
      } else if (text[j] == ')' && !stack.empty()) {
        stack.pop_back();
      }
    }
    std::size_t insert = std::string::npos;
    for (std::size_t d = stack.size(); d-- > 1;) {
      if (stack[d - 1].second == "component") {
        insert = stack[d].first;
        break;
      }
    }
    if (insert == std::string::npos) continue;
    const std::string id = fmt::format("$inline{}", hoisted++);
    text.replace(open, i + 2 - open, fmt::format("({} {})", option, id));
    const std::string alias = fmt::format("(alias core export {} {} (core {} {})) ", item, name, sort, id);
    text.insert(insert, alias);
    at = open + alias.size();
  }
  return text;
}

// The converter also predates two spellings the scripts use: a destructor named by a bare index
// (`(dtor $f)`, now `(dtor (func $f))`) and an identifier bound inside an export declaration of
// an instance or component type (`(export "r" (type $r (sub resource)))`, now `(export $r "r"
// (type (sub resource)))`; in a component body the identifier there is a reference and is
// followed by `)`, not by a type).
std::string modernise(std::string text) {
  static const std::regex dtor(R"re(\(dtor\s+([$0-9][^\s()"]*)\s*\))re");
  static const std::regex bound(R"re(\(export\s+("(?:[^"\\]|\\.)*")\s+\((type|instance|func|component)\s+(\$[^\s()"]+)\s+\()re");
  text = std::regex_replace(text, dtor, "(dtor (func $1))");
  return std::regex_replace(text, bound, "(export $3 $1 ($2 (");
}

// Whether a component uses the asynchronous component model (async built-ins, lifts and
// lowerings, stream and future types), which the engine does not support: the commands that need
// it are skipped, each with that reason.
bool needs_async(const std::string& text) {
  static constexpr std::string_view kPrefixes[] = {"task.", "context.", "backpressure.", "waitable", "subtask.", "stream.",
                                                   "future.", "error-context", "thread."};
  static constexpr std::string_view kWords[] = {"async", "stream", "future", "callback", "yield", "error-context"};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {  // names are not keywords
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      continue;
    }
    if (text[i] != '(' && !std::isspace(static_cast<unsigned char>(text[i]))) continue;
    const std::string a = atom_at(text, i + 1);
    for (auto w : kWords)
      if (a == w) return true;
    for (auto p : kPrefixes)
      if (a.starts_with(p)) return true;
  }
  return false;
}

// Trap: its instantiation traps; Unlinkable: valid, but the host's definitions do not satisfy
// its imports.
enum class Expect { Valid, Invalid, Malformed, Trap, Unlinkable };

struct Case {
  std::size_t line = 0;      // of the script command
  Expect expect = Expect::Valid;
  bool definition = false;   // `(component definition ...)`: not instantiated by the script itself
  bool async = false;        // needs the asynchronous component model
  std::string name;          // its `$id`, if any
  std::string source;        // the component as the script writes it (`definition` dropped)
  std::string text;          // the component, as the converter takes it
  std::string trap;          // Expect::Trap: the trap's text
};

// A script command: a component form (`cases[case_index]`), `(component instance $i $D)`, or an
// action or assertion on the current instance (`form`).
struct Command {
  std::size_t line = 0;
  std::string kind;  // "component", "assert_invalid", "assert_malformed", "component instance", "invoke", ...
  int case_index = -1;
  std::string name, of;  // component instance: its name and the definition it instantiates
  std::string form;      // the whole command text, for actions and assertions
};

struct Script {
  std::vector<Case> cases;
  std::vector<Command> commands;
  std::map<std::string, int> skipped;  // script commands this test does not know, by kind
};

// The component form at `open`, rewritten into what the converter reads: the script-only
// `definition` keyword dropped, a `quote` form's strings joined into text.
std::optional<std::string> component_text(const std::string& text, std::size_t open, std::size_t end, Case& c) {
  std::size_t i = skip_blank(text, open + 1);
  if (atom_at(text, i) != "component") return std::nullopt;
  i = skip_blank(text, i + 9);
  std::string head = "(component";
  if (text[i] == '$') {
    c.name = atom_at(text, i);
    head += " " + c.name;
    i = skip_blank(text, i + c.name.size());
  }
  if (atom_at(text, i) == "definition") {
    c.definition = true;
    i = skip_blank(text, i + 10);
    if (text[i] == '$') {
      c.name = atom_at(text, i);
      head += " " + c.name;  // outer aliases may name the component by it
      i = skip_blank(text, i + c.name.size());
    }
  }
  if (atom_at(text, i) == "quote") {
    std::string body;
    for (i = skip_blank(text, i + 5); i < end && text[i] == '"'; i = skip_blank(text, i)) body += string_at(text, i) + " ";
    return head + " " + body + ")";
  }
  return head + " " + text.substr(i, end - i) + ")";
}

Script split(const std::string& text) {
  static constexpr std::string_view kActions[] = {"invoke", "assert_return", "assert_trap"};
  Script s;
  std::size_t line = 1, counted = 0;
  for (std::size_t i = skip_blank(text, 0); i < text.size(); i = skip_blank(text, i)) {
    const std::size_t end = text[i] == '(' ? form_end(text, i) : std::string::npos;
    if (end == std::string::npos) break;
    for (; counted < i; ++counted)
      if (text[counted] == '\n') ++line;
    const std::size_t k = skip_blank(text, i + 1);
    const std::string kind = atom_at(text, k);
    Command cmd;
    cmd.line = line;
    cmd.kind = kind;
    Case c;
    c.line = line;
    std::optional<std::string> comp;
    if (kind == "component") {
      const std::size_t n = skip_blank(text, k + 9);
      if (atom_at(text, n) == "instance") {
        cmd.kind = "component instance";
        const std::size_t a = skip_blank(text, n + 8);
        cmd.name = atom_at(text, a);
        cmd.of = atom_at(text, skip_blank(text, a + cmd.name.size()));
      } else {
        comp = component_text(text, i, end - 1, c);
      }
    } else if (kind == "assert_invalid" || kind == "assert_malformed" || kind == "assert_unlinkable") {
      c.expect = kind == "assert_invalid" ? Expect::Invalid : kind == "assert_malformed" ? Expect::Malformed : Expect::Unlinkable;
      const std::size_t inner = skip_blank(text, k + kind.size());
      if (text[inner] == '(') comp = component_text(text, inner, form_end(text, inner) - 1, c);
    } else if (kind == "assert_trap" && atom_at(text, skip_blank(text, skip_blank(text, k + kind.size()) + 1)) == "component") {
      c.expect = Expect::Trap;
      const std::size_t inner = skip_blank(text, k + kind.size());
      const std::size_t inner_end = form_end(text, inner);
      comp = component_text(text, inner, inner_end - 1, c);
      std::size_t q = skip_blank(text, inner_end);
      if (text[q] == '"') c.trap = string_at(text, q);
    }
    if (comp) {
      c.async = needs_async(*comp);
      c.source = *comp;
      c.text = modernise(hoist_inline_exports(std::move(*comp)));
      cmd.case_index = static_cast<int>(s.cases.size());
      s.cases.push_back(std::move(c));
      s.commands.push_back(std::move(cmd));
    } else if (cmd.kind == "component instance" ||
               std::find(std::begin(kActions), std::end(kActions), kind) != std::end(kActions)) {
      cmd.form = text.substr(i, end - i);
      s.commands.push_back(std::move(cmd));
    } else {
      ++s.skipped[kind];
    }
    i = end;
  }
  return s;
}

// ---- values of the script ---------------------------------------------------------------------

// An S-expression of a script command: an atom, a string literal or a list.
struct Sx {
  enum Kind { Atom, Str, List } kind = Atom;
  std::string text;  // Atom, Str (escapes resolved)
  std::vector<Sx> items;
};

Sx read_sx(const std::string& text, std::size_t& i) {
  i = skip_blank(text, i);
  Sx x;
  if (text[i] == '"') {
    x.kind = Sx::Str;
    x.text = string_at(text, i);
  } else if (text[i] == '(') {
    x.kind = Sx::List;
    for (i = skip_blank(text, i + 1); i < text.size() && text[i] != ')'; i = skip_blank(text, i)) x.items.push_back(read_sx(text, i));
    ++i;
  } else {
    x.text = atom_at(text, i);
    i += x.text.size();
  }
  return x;
}

Sx read_sx(const std::string& text) {
  std::size_t i = 0;
  return read_sx(text, i);
}

using Made = std::expected<Val, std::string>;

template <typename T>
std::optional<T> number(const std::string& a) {
  std::string digits;
  for (char ch : a)
    if (ch != '_') digits += ch;
  const bool neg = digits.starts_with('-');
  std::string_view body(digits);
  if (neg || body.starts_with('+')) body.remove_prefix(1);
  int base = 10;
  if (body.starts_with("0x")) body.remove_prefix(2), base = 16;
  std::uint64_t mag = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), mag, base);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  if (neg) return static_cast<T>(-static_cast<std::int64_t>(mag));
  return static_cast<T>(mag);
}

std::uint32_t code_point(const std::string& s) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
  if (s.empty()) return 0;
  if (b(0) < 0x80) return b(0);
  if (b(0) < 0xe0) return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
  if (b(0) < 0xf0) return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
}

std::optional<std::uint32_t> label_index(const std::vector<std::string>& names, const std::string& name) {
  for (std::size_t k = 0; k < names.size(); ++k)
    if (names[k] == name) return static_cast<std::uint32_t>(k);
  return std::nullopt;
}

// The value that `(<head> args...)` (`x.items[from..]` after the head at `x.items[from - 1]`)
// writes for a parameter or result of type `t`.
Made make_value(const Sx& x, std::size_t from, const Type& t);

Made make_value(const Sx& x, const Type& t) {
  if (x.kind != Sx::List || x.items.empty() || x.items[0].kind != Sx::Atom) return std::unexpected("not a value: " + x.text);
  return make_value(x, 1, t);
}

Made make_value(const Sx& x, std::size_t from, const Type& t) {
  const std::string& head = x.items[from - 1].text;
  const std::size_t n = x.items.size() - from;
  auto arg = [&](std::size_t k) -> const Sx& { return x.items[from + k]; };
  auto atom = [&]() -> std::string { return n > 0 ? arg(0).text : std::string(); };
  auto want = [&](std::string_view h) -> std::optional<std::string> {
    if (head == h) return std::nullopt;
    return fmt::format("{} given for a {}", head, type_name(t));
  };
  auto integer = [&](std::string_view h, auto make) -> Made {
    if (auto bad = want(h)) return std::unexpected(*bad);
    const auto v = number<std::int64_t>(atom());
    if (!v) return std::unexpected(fmt::format("bad number {}", atom()));
    return make(*v);
  };
  switch (t.kind) {
    case ValKind::Bool:
      if (auto bad = want("bool.const")) return std::unexpected(*bad);
      return Val::boolean(atom() == "true");
    case ValKind::S8: return integer("s8.const", [](std::int64_t v) { return Val::s8(static_cast<std::int8_t>(v)); });
    case ValKind::U8: return integer("u8.const", [](std::int64_t v) { return Val::u8(static_cast<std::uint8_t>(v)); });
    case ValKind::S16: return integer("s16.const", [](std::int64_t v) { return Val::s16(static_cast<std::int16_t>(v)); });
    case ValKind::U16: return integer("u16.const", [](std::int64_t v) { return Val::u16(static_cast<std::uint16_t>(v)); });
    case ValKind::S32: return integer("s32.const", [](std::int64_t v) { return Val::s32(static_cast<std::int32_t>(v)); });
    case ValKind::U32: return integer("u32.const", [](std::int64_t v) { return Val::u32(static_cast<std::uint32_t>(v)); });
    case ValKind::S64: return integer("s64.const", [](std::int64_t v) { return Val::s64(v); });
    case ValKind::U64: return integer("u64.const", [](std::int64_t v) { return Val::u64(static_cast<std::uint64_t>(v)); });
    case ValKind::F32:
    case ValKind::F64: {
      const bool f32 = t.kind == ValKind::F32;
      if (auto bad = want(f32 ? "f32.const" : "f64.const")) return std::unexpected(*bad);
      const double d = std::strtod(atom().c_str(), nullptr);
      return f32 ? Val::f32(static_cast<float>(d)) : Val::f64(d);
    }
    case ValKind::Char: {
      if (auto bad = want("char.const")) return std::unexpected(*bad);
      if (n > 0 && arg(0).kind == Sx::Str) return Val::character(code_point(arg(0).text));
      const auto v = number<std::uint32_t>(atom());
      if (!v) return std::unexpected("bad char " + atom());
      return Val::character(*v);
    }
    case ValKind::String:
      if (auto bad = want("str.const")) return std::unexpected(*bad);
      return Val::string(n > 0 ? arg(0).text : "");
    case ValKind::List:
    case ValKind::Tuple: {
      const bool list = t.kind == ValKind::List;
      if (auto bad = want(list ? "list.const" : "tuple.const")) return std::unexpected(*bad);
      if (!list && n != t.fields.size()) return std::unexpected(fmt::format("{} values for a {}", n, type_name(t)));
      std::vector<Val> items;
      for (std::size_t k = 0; k < n; ++k) {
        auto v = make_value(arg(k), list ? *t.elem : *t.fields[k].second);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return list ? Val::list(std::move(items)) : Val::tuple(std::move(items));
    }
    case ValKind::Record: {
      if (auto bad = want("record.const")) return std::unexpected(*bad);
      std::vector<Val> fields(t.fields.size());
      std::vector<bool> given(t.fields.size());
      for (std::size_t k = 0; k < n; ++k) {
        const Sx& f = arg(k);  // (field "name" <head> args...)
        if (f.kind != Sx::List || f.items.size() < 3 || f.items[0].text != "field") return std::unexpected("bad record field");
        std::size_t at = 0;
        while (at < t.fields.size() && t.fields[at].first != f.items[1].text) ++at;
        if (at == t.fields.size() || given[at]) return std::unexpected("unknown or repeated field " + f.items[1].text);
        auto v = make_value(f, 3, *t.fields[at].second);
        if (!v) return v;
        fields[at] = std::move(*v);
        given[at] = true;
      }
      if (std::find(given.begin(), given.end(), false) != given.end()) return std::unexpected("a record field is missing");
      return Val::record(std::move(fields));
    }
    case ValKind::Variant: {
      if (auto bad = want("variant.const")) return std::unexpected(*bad);
      std::size_t c = 0;
      while (c < t.fields.size() && t.fields[c].first != atom()) ++c;
      if (c == t.fields.size()) return std::unexpected("unknown case " + atom());
      if (!t.fields[c].second) return Val::variant(static_cast<std::uint32_t>(c));
      if (n < 2) return std::unexpected("case " + atom() + " needs a payload");
      auto v = make_value(arg(1), *t.fields[c].second);
      if (!v) return v;
      return Val::variant(static_cast<std::uint32_t>(c), std::move(*v));
    }
    case ValKind::Enum: {
      if (auto bad = want("enum.const")) return std::unexpected(*bad);
      const auto c = label_index(t.names, atom());
      if (!c) return std::unexpected("unknown case " + atom());
      return Val::enum_(*c);
    }
    case ValKind::Flags: {
      if (auto bad = want("flags.const")) return std::unexpected(*bad);
      std::vector<bool> set(t.names.size());
      for (std::size_t k = 0; k < n; ++k) {
        const auto c = label_index(t.names, arg(k).text);
        if (!c) return std::unexpected("unknown flag " + arg(k).text);
        set[*c] = true;
      }
      return Val::flags(std::move(set));
    }
    case ValKind::Option: {
      if (head == "option.none") return Val::none();
      if (auto bad = want("option.some")) return std::unexpected(*bad);
      if (n != 1) return std::unexpected("option.some takes one value");
      auto v = make_value(arg(0), *t.elem);
      if (!v) return v;
      return Val::some(std::move(*v));
    }
    case ValKind::Result: {
      const bool ok = head == "result.ok";
      if (!ok && head != "result.err") return std::unexpected(head + " given for a " + type_name(t));
      const TypePtr& payload = ok ? t.elem : t.error;
      if (!payload) return ok ? Val::ok() : Val::err();
      if (n != 1) return std::unexpected(head + " needs a payload");
      auto v = make_value(arg(0), *payload);
      if (!v) return v;
      return ok ? Val::ok(std::move(*v)) : Val::err(std::move(*v));
    }
    default: return std::unexpected("values of type " + type_name(t) + " cannot be written in a script");
  }
}

// `v` with a list of bytes held as `str` (how the canonical ABI lifts list<u8>) spelled out as
// one value per element, so lifted and written values compare.
Val spelled_out(Val v, const Type& t) {
  if (t.kind == ValKind::List && v.items.empty() && !v.str.empty()) {
    for (unsigned char b : v.str) v.items.push_back(t.elem->kind == ValKind::S8 ? Val::s8(static_cast<std::int8_t>(b)) : Val::u8(b));
    v.str.clear();
  }
  for (std::size_t k = 0; k < v.items.size(); ++k) {
    const Type* e = nullptr;
    switch (t.kind) {
      case ValKind::List: e = t.elem.get(); break;
      case ValKind::Record: case ValKind::Tuple: e = t.fields[k].second.get(); break;
      case ValKind::Variant: e = t.fields[v.disc].second.get(); break;
      case ValKind::Option: e = t.elem.get(); break;
      case ValKind::Result: e = (v.disc == 0 ? t.elem : t.error).get(); break;
      default: break;
    }
    if (e) v.items[k] = spelled_out(std::move(v.items[k]), *e);
  }
  return v;
}

// ---- conversion -----------------------------------------------------------------------------

std::string jco_dir() { return (support::testing::npm_tools_dir() / "@bytecodealliance" / "jco").string(); }

// Converts every case of `script` (named `stem` in the build folder) once per set of texts; the
// result of case i is `<folder>/<i>.wasm`, or `<i>.err` with the converter's refusal.
std::optional<fs::path> convert(const std::string& stem, const Script& script) {
  const fs::path dir = fs::path(KELV_BINARY_DIR) / "wasm_component_reference" / stem;
  fs::create_directories(dir);
  const std::string converter = std::string(KELV_SOURCE_DIR) + "/platform/wasm/tests/component/wat_to_component.mjs";
  std::string inputs = support::testing::read_text(converter);
  for (const Case& c : script.cases) inputs += '\0' + c.text;
  const auto done = support::testing::build_fixture(
      (dir / "converted").string(), inputs, [&](const std::string& tmp) {
        for (const auto& entry : fs::directory_iterator(dir)) {
          const auto ext = entry.path().extension();
          if (ext == ".wat" || ext == ".wasm" || ext == ".err") fs::remove(entry.path());
        }
        for (std::size_t i = 0; i < script.cases.size(); ++i)
          std::ofstream(dir / fmt::format("{}.wat", i)) << script.cases[i].text;
        const std::string cmd =
            fmt::format("node '{}' '{}' '{}' >/dev/null 2>&1", converter, jco_dir(), dir.string());
        if (std::system(cmd.c_str()) != 0) return false;
        std::ofstream(tmp) << "ok";
        return true;
      });
  if (done.empty()) return std::nullopt;
  return dir;
}

// ---- the check ------------------------------------------------------------------------------

// The known failures: "<script>:<line> <reason>" per line.
std::map<std::string, std::string> known_failures() {
  std::map<std::string, std::string> out;
  std::ifstream in(std::string(KELV_SOURCE_DIR) + "/platform/wasm/tests/component/reference_known_failures.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find(' ');
    out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return out;
}

// The scripts handed over with the project, and with `with_public` the public suite's too (as
// "reference/<script>").
std::vector<std::string> scripts(bool with_public = false) {
  std::vector<std::string> out;
  for (const bool public_suite : {false, true}) {
    if (public_suite && !with_public) break;
    const fs::path& root = public_suite ? kPublicSuite : kSuite;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
      const auto rel = fs::relative(it->path(), root).generic_string();
      if (it->path().extension() == ".wast") out.push_back((public_suite ? std::string(kPublicPrefix) : "") + rel);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Interrupts a store once a command runs past its time: a thread that waits for the deadline of
// the command under way, if any.
class Watchdog {
 public:
  explicit Watchdog(wasm::Store& store) : store_(store), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(std::chrono::steady_clock::duration limit) {
    {
      std::lock_guard lock(mutex_);
      deadline_ = std::chrono::steady_clock::now() + limit;
    }
    wake_.notify_one();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    deadline_.reset();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!deadline_) {
        wake_.wait(lock);
      } else if (wake_.wait_until(lock, *deadline_) == std::cv_status::timeout && deadline_ &&
                 std::chrono::steady_clock::now() >= *deadline_) {
        store_.interrupt();
        deadline_.reset();
      }
    }
  }

  wasm::Store& store_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members it uses are there
};

// The host instance "host" that the public suite's runtime scripts import: two resources
// (`resource1-again` is `resource1` under a second name), a function that is not a resource,
// and resource1's constructor, methods and statics that check representations and count the
// drops of its handles.
struct HostHarness {
  std::uint32_t drops = 0, last_drop = 0;
};

void define_host(Linker& linker, const std::shared_ptr<HostHarness>& state) {
  LinkerInstance& host = linker.instance("host");
  host.resource("resource1", [state](std::uint32_t rep) {
    ++state->drops;
    state->last_drop = rep;
  });
  host.resource("resource2");
  host.resources["resource1-again"] = host.resources["resource1"];
  const auto none = [](CallContext&, std::span<const Val>) -> HostResult { return std::vector<Val>{}; };
  const auto u32 = [](std::uint32_t v) { return HostResult(std::vector<Val>{Val::u32(v)}); };
  // The handle's representation must be the one the guest says.
  const auto holds = [](CallContext&, std::span<const Val> args) -> HostResult {
    if (args[0].bits != args[1].bits) return host_trap(fmt::format("representation {} is not {}", args[0].bits, args[1].bits));
    return std::vector<Val>{};
  };
  host.func("return-three", "func() -> u32", [u32](CallContext&, std::span<const Val>) { return u32(3); });
  host.func("[constructor]resource1", "func(r: u32) -> resource1",
            [](CallContext&, std::span<const Val> args) -> HostResult { return std::vector<Val>{Val::own(static_cast<std::uint32_t>(args[0].bits))}; });
  host.func("[static]resource1.assert", "func(r: resource1, rep: u32)", holds);
  host.func("[static]resource1.last-drop", "func() -> u32", [state, u32](CallContext&, std::span<const Val>) { return u32(state->last_drop); });
  host.func("[static]resource1.drops", "func() -> u32", [state, u32](CallContext&, std::span<const Val>) { return u32(state->drops); });
  // The scripts name this method's second parameter `rep` in some components and `b` in others:
  // the harness's host, like the suite's own, leaves its parameters unnamed.
  host.func("[method]resource1.simple",
            CFuncType{{{"", Type::borrow(host.resource_type("resource1"))}, {"", Type::prim(ValKind::U32)}}, nullptr}, holds);
  host.func("[method]resource1.take-borrow", "func(self: borrow<resource1>, b: borrow<resource1>)", none);
  host.func("[method]resource1.take-own", "func(self: borrow<resource1>, b: resource1)", none);
}

// Whether the host defines what `c` imports: nothing, or only the harness's "host".
bool host_satisfies(const Component& c) {
  return std::all_of(c.imports.begin(), c.imports.end(), [](const Import& i) { return i.name == "host"; });
}

// The scripts' text of the core `unreachable` trap, which this engine calls "unreachable" as the
// core test suite does.
constexpr std::string_view kUnreachable = "wasm `unreachable` instruction executed";

// The state of one script: its definitions, its instances and the store they live in.
class Runner {
 public:
  explicit Runner(const Script& script, Limits limits = {}) : script_(script), limits_(limits) { define_host(linker_, host_); }

  // What is wrong with the result of `cmd` (nullopt: it passed); sets `skip` instead for a
  // command that needs the asynchronous component model.
  std::optional<std::string> run(const Command& cmd, std::string& skip) {
    store_.clear_interrupt();
    store_.set_fuel(limits_.fuel);
    watchdog_.arm(limits_.time);
    auto fault = run_bounded(cmd, skip);
    watchdog_.disarm();
    if (fault && store_.interrupt_requested()) *fault += fmt::format(" (stopped at the time limit of {} ms)", limits_.time.count());
    return fault;
  }

  // Components refused as text by the reader where a refusal was expected.
  int text_level = 0;
  // Valid components (unlinkable and trapping ones included) refused by reading, decoding or
  // pre-instantiation, and invalid or malformed ones accepted.
  int valid_refused = 0, invalid_accepted = 0;

 private:
  std::optional<std::string> run_bounded(const Command& cmd, std::string& skip) {
    if (cmd.case_index >= 0) return component(cmd, script_.cases[static_cast<std::size_t>(cmd.case_index)], skip);
    if (cmd.kind == "component instance") {
      current_ = nullptr;
      const auto def = definitions_.find(cmd.of);
      if (def == definitions_.end()) return "no definition " + cmd.of;
      current_async_ = def->second.async;
      if (def->second.async) return skip = "needs the asynchronous component model", std::nullopt;
      if (!def->second.pre) return "its definition " + cmd.of + " did not pass";
      return instantiate(*def->second.pre, cmd.name);
    }
    const Sx form = read_sx(cmd.form);
    const Sx& action = cmd.kind == "invoke" ? form : form.items.at(1);
    if (current_async_) return skip = "needs the asynchronous component model", std::nullopt;
    ComponentInstance* target = current_;
    std::size_t at = 1;
    if (action.items.at(at).kind == Sx::Atom) {  // `(invoke $i "f" ...)`
      const auto named = named_.find(action.items[at++].text);
      target = named == named_.end() ? nullptr : named->second;
    }
    if (!target) return "no instance to invoke";
    const std::string& name = action.items.at(at).text;
    const Func* f = target->export_func("", name);
    if (!f) return "no exported function " + name;
    const auto type = target->func_type(*f);
    if (!type) return "no type for " + name;
    std::vector<Val> args;
    if (action.items.size() - at - 1 != type->params.size()) return fmt::format("{} takes {} arguments", name, type->params.size());
    for (std::size_t k = 0; k < type->params.size(); ++k) {
      auto v = make_value(action.items[at + 1 + k], *type->params[k].second);
      if (!v) return "argument " + std::to_string(k) + ": " + v.error();
      args.push_back(std::move(*v));
    }
    const CallOutcome out = target->call(*f, args);
    if (cmd.kind == "assert_trap") {
      // "wasm trap: " is how some engines tag every trap; the text after it is the trap's.
      std::string want = form.items.at(2).text;
      if (want.starts_with("wasm trap: ")) want.erase(0, 11);
      if (out.kind != Outcome::Trap) return "did not trap";
      if (out.trap.message.find(want) == std::string::npos && !(out.trap.kind == wasm::TrapKind::Unreachable && want == kUnreachable))
        return fmt::format("trapped with \"{}\", expected \"{}\"", out.trap.message, want);
      return std::nullopt;
    }
    if (out.kind == Outcome::OutOfFuel) return fmt::format("ran out of fuel ({} units)", limits_.fuel);
    if (out.kind == Outcome::Interrupted) return "interrupted";
    if (!out.ok()) return "trapped: " + out.trap.message;
    if (cmd.kind == "invoke") return std::nullopt;
    const std::size_t expected = form.items.size() - 2;
    if (expected != out.values.size() || expected > 1 || (expected == 1) != static_cast<bool>(type->result))
      return fmt::format("{} results, expected {}", out.values.size(), expected);
    if (expected == 0) return std::nullopt;
    auto want = make_value(form.items[2], *type->result);
    if (!want) return "expected result: " + want.error();
    const std::string got_text = to_string(spelled_out(out.values[0], *type->result));
    const std::string want_text = to_string(spelled_out(std::move(*want), *type->result));
    if (got_text != want_text) return fmt::format("returned {}, expected {}", got_text, want_text);
    return std::nullopt;
  }

  struct Definition {
    std::shared_ptr<const InstancePre> pre;  // null when the component did not pass
    bool async = false;
  };

  std::optional<std::string> component(const Command& cmd, const Case& c, std::string& skip) {
    const std::size_t i = static_cast<std::size_t>(cmd.case_index);
    if (c.expect != Expect::Invalid && c.expect != Expect::Malformed && c.expect != Expect::Unlinkable && !c.definition) current_ = nullptr, current_async_ = c.async;
    Definition& def = definitions_[c.name.empty() ? fmt::format("#{}", i) : c.name];
    def = Definition{nullptr, c.async};
    if (c.async) return skip = "needs the asynchronous component model", std::nullopt;
    auto read = wasm::text::read_component(c.source);
    if (!read) {
      if (c.expect == Expect::Invalid || c.expect == Expect::Malformed) return ++text_level, std::nullopt;  // the text itself is at fault
      return ++valid_refused, "the reader refuses this valid component: " + read.error().display();
    }
    const std::vector<std::uint8_t> bytes = std::move(*read);
    std::optional<std::string> why;
    auto decoded = decode_component(bytes);
    std::shared_ptr<const InstancePre> pre;
    std::optional<std::string> unlinked;
    if (!decoded) {
      why = decoded.error().display();
    } else if (host_satisfies(*decoded)) {  // other imports are the outside's, which no host here defines
      auto made = InstancePre::create(linker_, bytes);
      if (made) pre = *made;
      else if (made.error().code() == ComponentErrorCode::LinkError) unlinked = made.error().full_display();
      else why = made.error().full_display();
    }
    if (c.expect == Expect::Invalid || c.expect == Expect::Malformed) {
      if (why) return std::nullopt;
      return ++invalid_accepted, "accepted";
    }
    if (why) return ++valid_refused, "refused: " + *why;
    if (c.expect == Expect::Unlinkable) return unlinked ? std::nullopt : std::optional<std::string>("linked");
    if (unlinked) return "unlinkable: " + *unlinked;
    if (c.expect == Expect::Trap) {
      if (!pre) return "has imports";
      auto inst = pre->instantiate(store_);
      if (inst) return "instantiation did not trap";
      const std::string got = inst.error().full_display();
      if (got.find(c.trap) == std::string::npos) return fmt::format("instantiation failed with \"{}\", expected \"{}\"", got, c.trap);
      return std::nullopt;
    }
    def.pre = pre;
    if (c.definition || !pre) return std::nullopt;
    return instantiate(*pre, c.name);
  }

  std::optional<std::string> instantiate(const InstancePre& pre, const std::string& name) {
    auto inst = pre.instantiate(store_);
    if (!inst) return "instantiation: " + inst.error().full_display();
    instances_.push_back(std::move(*inst));
    current_ = instances_.back().get();
    if (!name.empty()) named_[name] = current_;
    current_async_ = false;
    return std::nullopt;
  }

  const Script& script_;
  const Limits limits_;
  std::shared_ptr<HostHarness> host_ = std::make_shared<HostHarness>();
  Linker linker_;
  std::map<std::string, Definition> definitions_;
  wasm::Store store_;
  Watchdog watchdog_{store_};  // stopped before the store goes
  std::vector<std::unique_ptr<ComponentInstance>> instances_;  // destroyed before the store
  std::map<std::string, ComponentInstance*> named_;  // by the script's `$id`
  ComponentInstance* current_ = nullptr;
  bool current_async_ = false;
};

// The counts of every script this process ran, printed at the end (running the executable
// itself gives the whole suite's).
struct Counts {
  int scripts = 0, passed = 0, failed = 0, known = 0, text_level = 0, skipped = 0;
  int valid_refused = 0, invalid_accepted = 0;
};
Counts total;

class ReferenceScript : public ::testing::TestWithParam<std::string> {
 public:
  static void TearDownTestSuite() {
    if (total.scripts < 2) return;
    std::printf("whole suite (%d scripts): %d commands passed, %d failed, %d known failures, "
                "%d refused as text by the reader, %d skipped (asynchronous component model); "
                "valid components refused: %d, invalid ones accepted: %d\n",
                total.scripts, total.passed, total.failed, total.known, total.text_level, total.skipped,
                total.valid_refused, total.invalid_accepted);
  }
};

TEST_P(ReferenceScript, RunsWhole) {
  const std::string rel = GetParam();
  const std::string text = support::testing::read_text(script_path(rel).string());
  ASSERT_FALSE(text.empty()) << "cannot read " << rel;
  const Script script = split(text);
  const auto known = known_failures();
  Runner runner(script);
  int passed = 0, failed = 0, listed = 0;
  std::map<std::string, int> skipped;
  for (const Command& cmd : script.commands) {
    const std::string key = fmt::format("{}:{}", rel, cmd.line);
    const bool is_known = known.contains(key);
    std::string skip;
    const int text_level = runner.text_level;
    const std::optional<std::string> fault = runner.run(cmd, skip);
    if (runner.text_level != text_level) continue;
    if (!skip.empty()) {
      ++skipped[cmd.kind];
      if (is_known) {
        ++failed;
        ADD_FAILURE() << key << " is skipped (" << skip << "): take it off reference_known_failures.txt";
      }
    } else if (fault && is_known) {
      ++listed;
    } else if (fault) {
      ++failed;
      ADD_FAILURE() << key << " (" << cmd.kind << "): " << *fault << "\n"
                    << (cmd.case_index >= 0 ? script.cases[static_cast<std::size_t>(cmd.case_index)].text : cmd.form);
    } else if (is_known) {
      ++failed;
      ADD_FAILURE() << key << " passes now: take it off reference_known_failures.txt";
    } else {
      ++passed;
    }
  }
  int skips = 0;
  std::string kinds;
  for (const auto& [kind, n] : skipped) {
    skips += n;
    kinds += fmt::format(" {} {}", n, kind);
  }
  int unknown = 0;
  for (const auto& [kind, n] : script.skipped) unknown += n;
  total.scripts += 1;
  total.passed += passed;
  total.failed += failed;
  total.known += listed;
  total.text_level += runner.text_level;
  total.skipped += skips;
  total.valid_refused += runner.valid_refused;
  total.invalid_accepted += runner.invalid_accepted;
  std::printf("%s: %d passed, %d failed, %d known failures, %d refused as text by the reader, "
              "%d skipped (asynchronous component model):%s%s; valid components refused: %d, invalid ones accepted: %d\n",
              rel.c_str(), passed, failed, listed, runner.text_level, skips, kinds.c_str(),
              unknown ? fmt::format(", {} commands of unknown kinds", unknown).c_str() : "", runner.valid_refused,
              runner.invalid_accepted);
  EXPECT_EQ(unknown, 0) << "commands this runner does not know";
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.substr(0, info.param.size() - 5);  // without ".wast"
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(ComponentModel, ReferenceScript, ::testing::ValuesIn(scripts(true)), test_name);

// The binary without custom sections (names), nested core modules and components included:
// what two writers of one text must agree on.
std::vector<std::uint8_t> without_custom_sections(const std::vector<std::uint8_t>& in, bool component) {
  if (in.size() < 8) return in;
  std::vector<std::uint8_t> out(in.begin(), in.begin() + 8);
  std::size_t i = 8;
  while (i < in.size()) {
    const std::uint8_t id = in[i++];
    std::uint64_t size = 0;
    for (int shift = 0; i < in.size(); shift += 7) {
      const std::uint8_t b = in[i++];
      size |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    if (i + size > in.size()) return in;  // not ours to judge: compared as it is
    std::vector<std::uint8_t> body(in.begin() + static_cast<std::ptrdiff_t>(i), in.begin() + static_cast<std::ptrdiff_t>(i + size));
    i += size;
    if (id == 0) continue;
    if (component && (id == 1 || id == 4)) body = without_custom_sections(body, id == 4);
    out.push_back(id);
    wasm::write_u32_leb(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

// The shape of a component: how many definitions of each kind and in each index space, and its
// import and export names, nested components included (custom sections left out).
std::string shape(const Component& c) {
  std::string out = fmt::format("[{} {} {} {} {} {} {} {} | {} {} {} {} {} {} {} {} {} {} {} {} {} |", c.core_modules.size(),
                                c.core_instances.size(), c.core_types.size(), c.instances.size(), c.aliases.size(),
                                c.types.size(), c.canons.size(), c.starts.size(), c.core_funcs.size(),
                                c.core_tables.size(), c.core_memories.size(), c.core_globals.size(), c.core_tags.size(),
                                c.core_type_space.size(), c.core_module_space.size(), c.core_instance_space.size(),
                                c.funcs.size(), c.values.size(), c.type_space.size(), c.component_space.size(),
                                c.instance_space.size());
  for (const Import& i : c.imports) out += " import " + i.name;
  for (const Export& e : c.exports) out += " export " + e.name;
  for (const Component& n : c.components) out += " " + shape(n);
  return out + "]";
}
std::string shape(const std::vector<std::uint8_t>& bytes) {
  auto c = decode_component(bytes);
  if (c) return shape(*c);
  const std::string why = c.error().display();
  return "not decoded: " + why.substr(0, why.find(" at offset "));  // the offsets differ with the layout
}

// Our text reader against the converter: every component form of the suite that the converter
// reads (the runner's own conversions) must read to the same binary, up to custom sections.
// Asynchronous components are left out: the engine does not run them.
TEST(ReferenceSuiteReader, MatchesTheConverter) {
  int same = 0, differ = 0, refused = 0, not_converted = 0;
  std::string report;
  for (const std::string& rel : scripts()) {
    const Script script = split(support::testing::read_text((kSuite / rel).string()));
    std::string stem = rel;
    for (char& ch : stem)
      if (ch == '/' || ch == '.') ch = '_';
    const auto dir = convert(stem, script);
    if (!dir) KELV_MISSING_TOOL("node", "jco");
    for (std::size_t i = 0; i < script.cases.size(); ++i) {
      const Case& c = script.cases[i];
      if (c.async) continue;
      if (!support::testing::read_text((*dir / fmt::format("{}.err", i)).string()).empty()) {
        ++not_converted;
        const auto ours = wasm::text::read_component(c.source);
        report += fmt::format("  {}:{} the converter refuses it; ours: {}\n", rel, c.line,
                              ours ? "read (" + shape(*ours) + ")" : "refused too: " + ours.error().display());
        continue;
      }
      const std::string wasm = support::testing::read_text((*dir / fmt::format("{}.wasm", i)).string());
      const auto want = without_custom_sections(std::vector<std::uint8_t>(wasm.begin(), wasm.end()), true);
      const auto ours = wasm::text::read_component(c.text);
      if (!ours) {
        ++refused;
        report += fmt::format("  {}:{} refused: {}\n", rel, c.line, ours.error().display());
        continue;
      }
      const auto got = without_custom_sections(*ours, true);
      if (got == want) {
        ++same;
        // The script's own spelling, which the converter does not read, gives the same component.
        const auto own = wasm::text::read_component(c.source);
        if (!own) {
          ++refused;
          report += fmt::format("  {}:{} refused as the script writes it: {}\n", rel, c.line, own.error().display());
        } else if (*own != *ours && shape(*own) != shape(*ours)) {
          // The converter's spelling moves the aliases of option items ahead of the definition,
          // so the two number some items differently; they must still have the same shape.
          ++differ;
          report += fmt::format("  {}:{} differs as the script writes it: {} against {}\n", rel, c.line, shape(*own), shape(*ours));
        }
        continue;
      }
      ++differ;
      // Ours next to the converter's, to compare them.
      std::ofstream(*dir / fmt::format("{}.ours.wasm", i), std::ios::binary)
          .write(reinterpret_cast<const char*>(ours->data()), static_cast<std::streamsize>(ours->size()));
      std::size_t at = 0;
      while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
      report += fmt::format("  {}:{} differs at byte {} (ours {} bytes, the converter's {}; case {})\n", rel, c.line, at, got.size(), want.size(), i);
    }
  }
  std::printf("our reader against the converter: %d the same, %d differ, %d refused by us, %d refused by the converter\n%s",
              same, differ, refused, not_converted, report.c_str());
  EXPECT_EQ(differ + refused, 0);
}

// Our printer's text of every component of the suite that reads and decodes reads back to a
// component of the same shape.
TEST(ReferenceSuiteReader, ReadsThePrintersText) {
  int same = 0, differ = 0;
  std::string report;
  for (const std::string& rel : scripts()) {
    const Script script = split(support::testing::read_text((kSuite / rel).string()));
    for (const Case& c : script.cases) {
      const auto bytes = wasm::text::read_component(c.source);
      if (!bytes || !decode_component(*bytes)) continue;
      const auto text = wasm::text::print_component(*bytes);
      ASSERT_TRUE(text) << rel << ":" << c.line << ": " << text.error().display();
      const auto again = wasm::text::read_component(*text);
      if (!again) {
        ++differ;
        report += fmt::format("  {}:{} its printed text is refused: {}\n", rel, c.line, again.error().display());
      } else if (shape(*again) != shape(*bytes)) {
        ++differ;
        report += fmt::format("  {}:{} reads back as {}, not {}\n", rel, c.line, shape(*again), shape(*bytes));
      } else {
        ++same;
      }
    }
  }
  std::printf("printed and read back: %d the same, %d differ\n%s", same, differ, report.c_str());
  EXPECT_EQ(differ, 0);
}

// The splitter itself, on the shapes the scripts use.
TEST(ReferenceScriptSplit, FindsComponentFormsAndCommands) {
  const Script s = split(R"WAST(;; a comment (component)
(component $a (core module))
(; block (; nested ;) comment ;)
(assert_invalid
  (component (type (record))) "record type must have at least one field")
(assert_malformed (component quote "(type \"x\")" "(core module)") "unexpected")
(component definition $D (import "f" (func)))
(component instance $i $D)
(assert_return (invoke "f" (str.const ")")) (u32.const 1))
)WAST");
  ASSERT_EQ(s.cases.size(), 4u);
  EXPECT_EQ(s.cases[0].line, 2u);
  EXPECT_EQ(s.cases[0].expect, Expect::Valid);
  EXPECT_EQ(s.cases[0].text, "(component $a (core module))");
  EXPECT_EQ(s.cases[1].line, 4u);
  EXPECT_EQ(s.cases[1].expect, Expect::Invalid);
  EXPECT_EQ(s.cases[1].text, "(component (type (record)))");
  EXPECT_EQ(s.cases[2].expect, Expect::Malformed);
  EXPECT_EQ(s.cases[2].text, "(component (type \"x\") (core module) )");
  EXPECT_TRUE(s.cases[3].definition);
  EXPECT_EQ(s.cases[3].text, "(component $D (import \"f\" (func)))");
  ASSERT_EQ(s.commands.size(), 6u);
  EXPECT_EQ(s.commands[4].kind, "component instance");
  EXPECT_EQ(s.commands[4].name, "$i");
  EXPECT_EQ(s.commands[4].of, "$D");
  EXPECT_EQ(s.commands[5].kind, "assert_return");
  EXPECT_EQ(s.commands[5].line, 9u);
  EXPECT_TRUE(s.skipped.empty());
  EXPECT_EQ(hoist_inline_exports("(component (core instance $i) (func (canon lift (core func $i \"f\") (memory (core memory $i \"m\")))))"),
            "(component (core instance $i) (alias core export $i \"m\" (core memory $inline0)) "
            "(func (canon lift (core func $i \"f\") (memory $inline0))))");
  EXPECT_EQ(modernise("(type $R (resource (rep i32) (dtor $d))) (type (resource (rep i32) (dtor 3)))"),
            "(type $R (resource (rep i32) (dtor (func $d)))) (type (resource (rep i32) (dtor (func 3))))");
  EXPECT_EQ(modernise("(instance (export \"r\" (type $r (sub resource)))) (export \"r\" (type $r))"),
            "(instance (export $r \"r\" (type (sub resource)))) (export \"r\" (type $r))");
  EXPECT_TRUE(needs_async("(component (canon task.return (core func)))"));
  EXPECT_FALSE(needs_async("(component (import \"stream\" (func)) (import \"\\zz\" (func)))"));
}

// Script values against the types they are written for.
// A guest that never ends fails its command, by fuel or by the time limit, and the commands after
// it run in the same store with their own bounds.
TEST(ReferenceScriptRunner, BoundsEachCommand) {
  const Script script = split(R"((component
  (core module $m
    (func (export "spin") (loop $l (br $l)))
    (func (export "one") (result i32) (i32.const 1)))
  (core instance $i (instantiate $m))
  (func (export "spin") (canon lift (core func $i "spin")))
  (func (export "one") (result u32) (canon lift (core func $i "one"))))
(invoke "spin")
(assert_return (invoke "one") (u32.const 1))
)");
  ASSERT_EQ(script.commands.size(), 3u);
  struct Case {
    Limits limits;
    const char* fault;
  };
  const Case cases[] = {
      {Limits{1'000'000, std::chrono::milliseconds(60'000)}, "ran out of fuel"},
      {Limits{~std::uint64_t{0}, std::chrono::milliseconds(200)}, "time limit of 200 ms"},
  };
  for (const Case& c : cases) {
    Runner runner(script, c.limits);
    std::string skip;
    ASSERT_EQ(runner.run(script.commands[0], skip), std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    const auto fault = runner.run(script.commands[1], skip);
    ASSERT_TRUE(fault) << c.fault;
    EXPECT_NE(fault->find(c.fault), std::string::npos) << *fault;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(runner.run(script.commands[2], skip), std::nullopt) << c.fault;
  }
}

TEST(ReferenceScriptValues, AreMadeByTheirType) {
  const TypePtr u8 = Type::prim(ValKind::U8), str = Type::prim(ValKind::String);
  const TypePtr rec = Type::record({{"s", str}, {"n", Type::prim(ValKind::U32)}});
  const TypePtr var = Type::variant({{"a", nullptr}, {"b", u8}});
  struct Row {
    const char* text;
    TypePtr type;
    std::string want;  // to_string of the value, or the error's start
  };
  const Row rows[] = {
      {"(u8.const 255)", u8, "255"},
      {"(s64.const -14)", Type::prim(ValKind::S64), "-14"},
      {"(u64.const 18446744073709551615)", Type::prim(ValKind::U64), "18446744073709551615"},
      {"(char.const \"\\u{1F600}\")", Type::prim(ValKind::Char), "char(128512)"},
      {"(record.const (field \"n\" u32.const 7) (field \"s\" str.const \"v\"))", rec, "{\"v\", 7}"},
      {"(variant.const \"b\" (u8.const 3))", var, "case1(3)"},
      {"(variant.const \"a\")", var, "case0"},
      {"(flags.const \"y\")", Type::flags({"x", "y"}), "flags(01)"},
      {"(option.none)", Type::option(u8), "case0"},
      {"(result.err (str.const \"e\"))", Type::result(u8, str), "case1(\"e\")"},
      {"(list.const (u8.const 1) (u8.const 2))", Type::list(u8), "[1, 2]"},
      {"(u32.const 1)", u8, "u32.const given for a u8"},
      {"(variant.const \"c\")", var, "unknown case c"},
      {"(record.const (field \"s\" str.const \"v\"))", rec, "a record field is missing"},
  };
  for (const Row& r : rows) {
    const auto v = make_value(read_sx(r.text), *r.type);
    EXPECT_EQ(v ? to_string(*v) : v.error(), r.want) << r.text;
  }
  EXPECT_EQ(to_string(spelled_out(Val::bytes("\x01\x02"), *Type::list(u8))), "[1, 2]");
}

}  // namespace
}  // namespace wasm::component
