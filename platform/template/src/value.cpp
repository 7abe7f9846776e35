/*
 * Implements the engine's dynamic value, its printed form and its errors. Lists and maps sit
 * behind shared pointers, so copies of a value share them, and set and push_back clone the
 * container first when it is shared. The typed getters check the stored type and return a zero or
 * empty result on a mismatch instead of converting. to_string runs append_printed without a limit,
 * and append_printed calls itself for nested values.
 */
#include <fmt/format.h>

#include <limits>

#include "ast.h"
#include "template/template.h"
#include "text.h"

namespace tmpl {

// Numbers above the int64 range become doubles and can lose exactness: 2^63 + 1 is stored as
// 9223372036854775808.0.
Value::Value(std::uint64_t u) {
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    data_ = static_cast<std::int64_t>(u);
  } else {
    data_ = static_cast<double>(u);
  }
}

Value Value::list(std::vector<Value> items) {
  Value v;
  v.data_ = std::make_shared<List>(std::move(items));
  return v;
}

Value Value::map() {
  Value v;
  v.data_ = std::make_shared<Map>();
  return v;
}

// A value that is not a map becomes an empty one first, losing its old content. An existing key
// keeps its place and gets the new value, so set adds no duplicate keys and keeps insertion order.
Value& Value::set(std::string key, Value v) {
  auto* map = std::get_if<std::shared_ptr<Map>>(&data_);
  if (map == nullptr) {
    data_ = std::make_shared<Map>();
    safe_ = false;
    map = std::get_if<std::shared_ptr<Map>>(&data_);
  } else if (map->use_count() > 1) {
    *map = std::make_shared<Map>(**map);  // shared with a copy: change our own
  }
  for (auto& entry : **map) {
    if (entry.first == key) {
      entry.second = std::move(v);
      return *this;
    }
  }
  (*map)->emplace_back(std::move(key), std::move(v));
  return *this;
}

// Since v is a separate value, pushing a copy of a list into that list makes use_count at least 2;
// the clone then receives the old list and no pointer cycle forms.
void Value::push_back(Value v) {
  auto* list = std::get_if<std::shared_ptr<List>>(&data_);
  if (list == nullptr) {
    data_ = std::make_shared<List>();
    safe_ = false;
    list = std::get_if<std::shared_ptr<List>>(&data_);
  } else if (list->use_count() > 1) {
    *list = std::make_shared<List>(**list);
  }
  (*list)->push_back(std::move(v));
}

Value::Kind Value::kind() const noexcept {
  // The numbers follow the order of data_'s alternatives, so a change there must be matched here.
  switch (data_.index()) {
    case 1: return Kind::Bool;
    case 2: return Kind::Int;
    case 3: return Kind::Float;
    case 4: return Kind::String;
    case 5: return Kind::List;
    case 6: return Kind::Map;
    default: return Kind::Null;
  }
}

bool Value::as_bool() const noexcept {
  const auto* b = std::get_if<bool>(&data_);
  return b != nullptr && *b;
}

// A Float gives 0 here, not a rounded number, so callers check the kind first.
std::int64_t Value::as_int() const noexcept {
  const auto* i = std::get_if<std::int64_t>(&data_);
  return i != nullptr ? *i : 0;
}

double Value::as_float() const noexcept {
  const auto* d = std::get_if<double>(&data_);
  return d != nullptr ? *d : 0.0;
}

const std::string& Value::as_string() const noexcept {
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&data_);
  return s != nullptr ? *s : empty;
}

// The span points into the shared vector; a later push_back on this value can reallocate it and
// leave the span dangling.
std::span<const Value> Value::items() const noexcept {
  const auto* l = std::get_if<std::shared_ptr<List>>(&data_);
  return l != nullptr ? std::span<const Value>(**l) : std::span<const Value>();
}

std::span<const Value::Entry> Value::entries() const noexcept {
  const auto* m = std::get_if<std::shared_ptr<Map>>(&data_);
  return m != nullptr ? std::span<const Entry>(**m) : std::span<const Entry>();
}

const Value* Value::find(std::string_view key) const noexcept {
  for (const auto& entry : entries())
    if (entry.first == key) return &entry.second;
  return nullptr;
}

// For a string this is bytes, not characters: "é" counts 2.
std::size_t Value::size() const noexcept {
  switch (kind()) {
    case Kind::String: return as_string().size();
    case Kind::List: return items().size();
    case Kind::Map: return entries().size();
    default: return 0;
  }
}

namespace detail {

// Returns false once out, counting text already in it, is longer than limit. The check follows
// each item, so out can overshoot and is left without its closing bracket: [1, 'a'] with limit 3
// stops at "[1, 'a'".
bool append_printed(std::string& out, const Value& v, std::size_t limit) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "None"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "True" : "False"; break;
    case Value::Kind::Int: out += fmt::to_string(v.as_int()); break;
    case Value::Kind::Float: out += float_text(v.as_float()); break;
    case Value::Kind::String: out += v.as_string(); break;
    case Value::Kind::List:
    case Value::Kind::Map: {
      // Texts inside a list or map print quoted.
      const auto nested = [&](const Value& item) {
        if (item.is_string()) {
          out += detail::quoted(item.as_string());
          return out.size() <= limit;
        }
        return append_printed(out, item, limit);
      };
      out += v.is_list() ? '[' : '{';
      bool first = true;
      if (v.is_list()) {
        for (const auto& item : v.items()) {
          if (!first) out += ", ";
          first = false;
          if (!nested(item)) return false;
        }
      } else {
        for (const auto& [key, item] : v.entries()) {
          if (!first) out += ", ";
          first = false;
          out += detail::quoted(key);
          out += ": ";
          if (!nested(item)) return false;
        }
      }
      out += v.is_list() ? ']' : '}';
      break;
    }
  }
  return out.size() <= limit;
}

}  // namespace detail

std::string Value::to_string() const {
  std::string out;
  detail::append_printed(out, *this, std::numeric_limits<std::size_t>::max());
  return out;
}

std::string_view debug_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Syntax: return "Syntax";
    case ErrorKind::UndefinedVariable: return "UndefinedVariable";
    case ErrorKind::UnknownFilter: return "UnknownFilter";
    case ErrorKind::UnknownTemplate: return "UnknownTemplate";
    case ErrorKind::Type: return "Type";
    case ErrorKind::Cycle: return "Cycle";
    case ErrorKind::Io: return "Io";
  }
  return "Unknown";
}

namespace {

std::string error_display(std::string_view template_name, std::size_t line, std::size_t column,
                          std::string_view message) {
  if (line == 0) return fmt::format("{}: {}", template_name, message);
  return fmt::format("{}:{}:{}: {}", template_name, line, column, message);
}

}  // namespace

// The base is built before the members, so error_display reads template_name and message before
// they are moved from.
Error::Error(ErrorKind kind, std::string template_name, std::size_t line, std::size_t column, std::string message)
    : support::Error<ErrorKind>(kind, error_display(template_name, line, column, message)),
      template_name_(std::move(template_name)),
      line_(line),
      column_(column),
      message_(std::move(message)) {}

}  // namespace tmpl
