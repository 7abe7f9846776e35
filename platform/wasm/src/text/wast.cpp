/*
 * Turns a test script in the text format into a flat list of commands. read_wast parses the text
 * into Node trees and makes one WastCommand per top-level form, using module for module forms,
 * action for calls and reads of exports, and value for arguments and expected results. A form with
 * a broken shape ends the whole read with a syntax error, but a module that cannot be read only
 * leaves its message in its own command.
 */
#include "wasm/text/wast.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "text/sexpr.h"

namespace wasm::text {

namespace {

template <class T>
using Result = std::expected<T, TextError>;

Result<std::string> scalar(const Node& at, std::string_view kind, std::string_view text) {
  if (text == "nan:canonical" || text == "nan:arithmetic") return std::string(text);
  std::optional<std::uint64_t> v;
  if (kind == "i8") v = parse_int_bits(text, 8);
  else if (kind == "i16") v = parse_int_bits(text, 16);
  else if (kind == "i32") v = parse_int_bits(text, 32);
  else if (kind == "i64") v = parse_int_bits(text, 64);
  else if (kind == "f32") v = parse_f32_bits(text);
  else if (kind == "f64") v = parse_f64_bits(text);
  if (!v) return std::unexpected(syntax_error(at, "malformed constant"));
  return std::to_string(*v);
}

Result<WastValue> value(const Node& n) {
  const std::string_view h = n.head();
  WastValue v;
  // Nine characters means a three-letter type before ".const", as in "i32.const".
  if (h.size() == 9 && h.ends_with(".const") && h != "v128.const") {
    v.type = std::string(h.substr(0, 3));
    if (n.items.size() != 2) return std::unexpected(syntax_error(n, "malformed constant"));
    auto s = scalar(n.items[1], v.type, n.items[1].text);
    if (!s) return std::unexpected(s.error());
    v.values.push_back(std::move(*s));
    return v;
  }
  if (h == "v128.const") {
    if (n.items.size() < 2) return std::unexpected(syntax_error(n, "malformed constant"));
    v.type = "v128";
    const std::string& shape = n.items[1].text;
    // The lane type is the part before the 'x': "i32x4" gives "i32", which scalar then applies to
    // each lane.
    v.lane_type = shape.substr(0, shape.find('x'));
    for (std::size_t k = 2; k < n.items.size(); ++k) {
      auto s = scalar(n.items[k], v.lane_type, n.items[k].text);
      if (!s) return std::unexpected(s.error());
      v.values.push_back(std::move(*s));
    }
    return v;
  }
  if (h == "ref.null") {
    const std::string ht = n.items.size() > 1 ? n.items[1].text : "";
    // "func" becomes "funcref"; the three bottom types below are then given the name of the top
    // type of their hierarchy.
    v.type = ht.empty() ? "refnull" : ht + "ref";
    if (ht == "noextern") v.type = "externref";
    if (ht == "nofunc") v.type = "funcref";
    if (ht == "none") v.type = "anyref";
    v.values.push_back("null");
    return v;
  }
  // Must follow the ref.null case, which has the same prefix. A bare pattern such as ref.func
  // gives "funcref" with no values.
  if (h.starts_with("ref.")) {
    // ref.extern N, ref.host N, and the bare patterns ref.func, ref.any, ref.struct, ...
    v.type = std::string(h.substr(4)) + "ref";
    if (h == "ref.host") v.type = "externref";
    if (n.items.size() > 1) v.values.push_back(n.items[1].text);
    return v;
  }
  if (h == "either") {
    v.type = "either";
    return v;
  }
  return std::unexpected(syntax_error(n, "expected a value"));
}

Result<WastAction> action(const Node& n) {
  WastAction a;
  a.type = std::string(n.head());
  if (a.type != "invoke" && a.type != "get") return std::unexpected(syntax_error(n, "expected an action"));
  std::size_t i = 1;
  // Node keeps ids without their '$', so it is put back here and wherever else a name is stored.
  if (i < n.items.size() && n.items[i].is_id()) a.module = "$" + n.items[i++].text;
  if (i >= n.items.size() || !n.items[i].is_string()) return std::unexpected(syntax_error(n, "expected a name"));
  a.field = n.items[i++].text;
  for (; i < n.items.size(); ++i) {
    auto v = value(n.items[i]);
    if (!v) return std::unexpected(v.error());
    a.args.push_back(std::move(*v));
  }
  return a;
}

// A module form of a command: bytes from our reader, or its quoted text.
void module(const Node& m, WastCommand& c) {
  std::size_t i = 1;
  if (i < m.items.size() && m.items[i].is_keyword("definition")) {
    // Only a plain module command is renamed; inside an assertion the command keeps the
    // assertion's type.
    if (c.type == "module") c.type = "module_definition";
    ++i;
  }
  if (i < m.items.size() && m.items[i].is_id()) c.name = "$" + m.items[i++].text;
  if (i < m.items.size() && m.items[i].is_keyword("quote")) {
    c.module_type = "text";
    // The quoted strings are joined with nothing between them, and the text is not parsed here.
    for (std::size_t k = i + 1; k < m.items.size(); ++k) c.module_text += m.items[k].text;
    return;
  }
  c.binary_form = i < m.items.size() && m.items[i].is_keyword("binary");
  auto bytes = read_module_form(m);
  if (!bytes) {
    // A failed read is recorded and not returned, so the rest of the script is still read and an
    // assertion about a bad module keeps its command. module_type and module_bytes are then left
    // as they were.
    c.read_error = bytes.error().display();
    return;
  }
  c.module_type = "binary";
  c.module_bytes = std::move(*bytes);
}

}  // namespace

std::expected<WastScript, TextError> read_wast(std::string_view text) {
  auto forms = parse_sexprs(text);
  if (!forms) return std::unexpected(forms.error());
  WastScript script;
  // A script that is only a module's fields is that module.
  static constexpr std::string_view kFields[] = {"type", "rec", "import", "func", "table", "memory", "global",
                                                 "tag", "export", "start", "elem", "data"};
  // Only the first form's head is tested; all the forms are then moved into one made-up module
  // list, so the loop below sees a single command.
  if (!forms->empty() && std::find(std::begin(kFields), std::end(kFields), (*forms)[0].head()) != std::end(kFields)) {
    Node m;
    m.is_list = true;
    m.line = (*forms)[0].line, m.column = (*forms)[0].column;
    Node kw;
    // A new Node is already a keyword atom, so setting its text is enough.
    kw.text = "module";
    m.items.push_back(std::move(kw));
    for (auto& f : *forms) m.items.push_back(std::move(f));
    forms->clear();
    forms->push_back(std::move(m));
  }
  for (const Node& f : *forms) {
    WastCommand c;
    c.line = static_cast<int>(f.line);
    c.type = std::string(f.head());
    // head() is empty for an atom, an empty list and a list that does not start with a keyword.
    if (c.type.empty()) return std::unexpected(syntax_error(f, "expected a command"));
    if (c.type == "module" && f.items.size() >= 3 && f.items[1].is_keyword("instance")) {
      // (module instance $instance $definition)
      c.type = "module_instance";
      // For (module instance $i $m), name becomes "$i" and as becomes "$m".
      if (f.items[2].is_id()) c.name = "$" + f.items[2].text;
      if (f.items.size() > 3 && f.items[3].is_id()) c.as = "$" + f.items[3].text;
    } else if (c.type == "module") {
      module(f, c);
    } else if (c.type == "register") {
      if (f.items.size() < 2 || !f.items[1].is_string()) return std::unexpected(syntax_error(f, "malformed register"));
      c.as = f.items[1].text;
      if (f.items.size() > 2 && f.items[2].is_id()) c.name = "$" + f.items[2].text;
    } else if (c.type == "invoke" || c.type == "get") {
      auto a = action(f);
      if (!a) return std::unexpected(a.error());
      c.type = "action";
      c.action = std::move(*a);
    } else if (c.type == "assert_return" || c.type == "assert_trap" || c.type == "assert_exhaustion" ||
               c.type == "assert_exception" || c.type == "assert_invalid" || c.type == "assert_malformed" ||
               c.type == "assert_unlinkable" || c.type == "assert_uninstantiable") {
      if (f.items.size() < 2 || !f.items[1].is_list) return std::unexpected(syntax_error(f, "malformed assertion"));
      const Node& target = f.items[1];
      c.target_line = static_cast<int>(target.line);
      if (target.is_form("module")) {
        module(target, c);
        if (c.type == "assert_trap") c.type = "assert_uninstantiable";  // a trap while instantiating
      } else {
        auto a = action(target);
        if (!a) return std::unexpected(a.error());
        c.action = std::move(*a);
      }
      for (std::size_t k = 2; k < f.items.size(); ++k) {
        // A string is the expected message, and if there are several the last one stays; other
        // items are expected results.
        if (f.items[k].is_string()) {
          c.text = f.items[k].text;
        } else {
          auto v = value(f.items[k]);
          if (!v) return std::unexpected(v.error());
          c.expected.push_back(std::move(*v));
        }
      }
    } else {
      c.type = "skipped";  // newer commands (module definitions, instances, threads): not read
    }
    script.commands.push_back(std::move(c));
  }
  return script;
}

}  // namespace wasm::text
