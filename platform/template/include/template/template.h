// A text template engine with Jinja-family syntax.
//
//   tmpl::Environment env;
//   if (auto ok = env.add_template("index.html", "<h1>{{ title|upper }}</h1>"); !ok) ...
//   auto ctx = tmpl::Value::map();
//   ctx.set("title", "a < b");
//   auto text = env.render("index.html", ctx);   // "<h1>A &lt; B</h1>"
//
// Syntax: `{{ expr }}` prints, `{% tag %}` controls, `{# ... #}` is a comment; a `-` right inside
// a delimiter (`{{-`, `-%}`, ...) removes the white space on that side of the tag.
//
// Expressions: names, `a.b` and `a[expr]`, literals (strings in ' or ", integers, floats, true,
// false, none, [lists], {maps}), + - * / // % **, comparisons (== != < <= > >= in, `not in`, and
// chains such as `a < b < c`), `and`, `or`, `not`, `~` (joins the text forms) and filters
// `expr|name` or `expr|name(args, key=value)`: lower, upper, capitalize, title, trim, replace,
// default, length, join, first, last, safe, escape.
//
// Tags: if/elif/else/endif; for/else/endfor (one name or several to unpack lists; `loop.index`,
// `loop.index0`, `loop.first`, `loop.last`); set name = expr and set name ... endset; raw ...
// endraw; include expr; extends expr with block name ... endblock.
//
// Strictness: a name that is not in the context, a missing map key or an unknown filter is an
// error naming the template, line and column (only `default` accepts an undefined value). Output
// of `{{ }}` is HTML-escaped only in templates whose names end ".html", ".htm" or ".xml" (`safe`
// marks text as already escaped). An include or extends cycle is refused, and nesting of
// expressions, tags and templates is bounded, so no template can exhaust the stack.
//
// Templates are parsed once when registered; rendering appends into one string. No function here
// reads the process environment, and only add_glob reads files (when it is called). A const
// Environment may render from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.h"

namespace tmpl {

namespace detail {
struct Template;
struct Undefined;
struct Access;
}  // namespace detail

// A context value: null, boolean, 64-bit integer, double, text, list, map (insertion-ordered).
// Copies are cheap: lists and maps are shared until one copy is changed.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, List, Map };
  using Entry = std::pair<std::string, Value>;

  Value() = default;  // null
  Value(bool b) : data_(b) {}
  Value(std::int64_t i) : data_(i) {}
  Value(int i) : data_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : data_(static_cast<std::int64_t>(i)) {}
  // Sizes and counts; a number past the largest 64-bit integer is kept as a double.
  Value(std::uint64_t u);
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) {  // a null pointer gives null
    if (s != nullptr) data_ = std::string(s);
  }

  static Value list(std::vector<Value> items = {});
  static Value map();  // empty insertion-ordered map

  // Map only (any other value becomes an empty map first); replaces an existing key in place.
  Value& set(std::string key, Value v);
  // List only (any other value becomes an empty list first).
  void push_back(Value v);

  Kind kind() const noexcept;
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_int() const noexcept { return kind() == Kind::Int; }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_list() const noexcept { return kind() == Kind::List; }
  bool is_map() const noexcept { return kind() == Kind::Map; }

  // Accessors give a neutral value (false, 0, empty) for a value of another kind.
  bool as_bool() const noexcept;
  std::int64_t as_int() const noexcept;
  double as_float() const noexcept;
  const std::string& as_string() const noexcept;
  std::span<const Value> items() const noexcept;    // list items
  std::span<const Entry> entries() const noexcept;  // map entries in insertion order
  const Value* find(std::string_view key) const noexcept;  // map lookup; nullptr when absent
  // Items of a list, entries of a map, bytes of a text; 0 otherwise.
  std::size_t size() const noexcept;

  // The text the template engine prints for this value ({{ value }} without escaping).
  std::string to_string() const;

 private:
  friend struct detail::Access;
  using List = std::vector<Value>;
  using Map = std::vector<Entry>;
  std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<List>,
               std::shared_ptr<Map>, std::shared_ptr<const detail::Undefined>>
      data_;
  bool safe_ = false;  // text already escaped for HTML (the `safe` and `escape` filters)
};

enum class ErrorKind { Syntax, UndefinedVariable, UnknownFilter, UnknownTemplate, Type, Cycle, Io };
std::string_view debug_name(ErrorKind kind) noexcept;

// Why a template was refused or did not render: the variant, the template's name, the 1-based
// line and column in it (0 when no place in a template applies) and the message. The display
// form is "<template>:<line>:<column>: <message>" ("<template>: <message>" without a place).
class Error : public support::Error<ErrorKind> {
 public:
  Error(ErrorKind kind, std::string template_name, std::size_t line, std::size_t column, std::string message);

  const std::string& template_name() const noexcept { return template_name_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string template_name_;
  std::size_t line_;
  std::size_t column_;
  std::string message_;
};

class Environment {
 public:
  Environment();
  ~Environment();
  Environment(const Environment&);
  Environment& operator=(const Environment&);
  Environment(Environment&&) noexcept;
  Environment& operator=(Environment&&) noexcept;

  // Parses `text` and registers it under `name`, replacing a template of that name. A text that
  // is not UTF-8 or not a valid template is refused with its line and column; nothing changes then.
  std::expected<void, Error> add_template(std::string name, std::string text);
  // Loads every regular file under `root` matching the glob `pattern` (support/glob.h semantics,
  // taken relative to `root`), each registered under its path relative to `root` with "/"
  // separators. Either every file is registered or, on the first failure, none.
  std::expected<void, Error> add_glob(const std::filesystem::path& root, std::string_view pattern);
  std::vector<std::string> template_names() const;  // sorted by byte order
  bool has_template(std::string_view name) const;

  // Renders; HTML escaping of {{ }} output only when `name` ends ".html", ".htm" or ".xml".
  std::expected<std::string, Error> render(std::string_view name, const Value& context) const;
  // Renders a one-off text (used for file paths like "src/{{name}}.rs") without registering it.
  // It may include or extend registered templates; its own output is escaped by the same rule
  // as render, applied to `name_for_errors`.
  std::expected<std::string, Error> render_string(std::string_view text, const Value& context,
                                                  std::string_view name_for_errors = "<string>") const;

 private:
  std::map<std::string, std::shared_ptr<const detail::Template>, std::less<>> templates_;
};

}  // namespace tmpl
