/*
 * Turns the generic JSON value of an OpenAPI document into typed schemas, reads and builds JSON
 * Pointers, and maps a pointer back to a line and column in the text. check_document visits the
 * places that hold schemas and hands each one to decode_schema_or_ref, which works with
 * decode_schema in mutual recursion over properties and array items. Every level extends the
 * pointer it was given, so an error names the exact value that did not decode. Decoding stops at
 * the first error, which travels up through std::expected. locate works on the raw text alone and
 * walks it with a small scanner.
 */
#include "document/document.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kelv::openapi::document {

namespace {

// Scalars are shown with their content, arrays and objects only by shape, so a large subtree does
// not end up in an error message. Strings go through dump(), which adds the quotes and escapes:
// the value abc reads as string "abc".
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::string: return fmt::format("string {}", v.dump());
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

// The place stays out of the sentence and travels in the pointer field. The number 5 where text
// was wanted gives "invalid type: integer `5`, expected a string".
DecodeError invalid(const Value& v, std::string_view expected, const std::string& pointer) {
  return DecodeError{fmt::format("invalid type: {}, expected {}", describe(v), expected), pointer};
}

// Two layers of result: an absent member is a success holding an empty optional, while a member of
// another type is an error. An explicit null counts as present, so `"title": null` fails.
std::expected<std::optional<std::string>, DecodeError> opt_string(const Value& object, std::string_view name,
                                                                  const std::string& pointer) {
  const Value* v = member(&object, name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return std::unexpected(invalid(*v, "a string", pointer_append(pointer, name)));
  return v->get<std::string>();
}

std::expected<std::optional<std::uint64_t>, DecodeError> opt_unsigned(const Value& object, std::string_view name,
                                                                      const std::string& pointer) {
  const Value* v = member(&object, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A whole number may be stored as signed, so a non-negative one is accepted here as well. What
  // falls through to the error is -1, 3.0 (stored as floating point) and everything that is not a
  // number.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::unexpected(invalid(*v, "u64", pointer_append(pointer, name)));
}

std::expected<bool, DecodeError> opt_bool(const Value& object, std::string_view name, const std::string& pointer) {
  const Value* v = member(&object, name);
  // Absence and an explicit false give the same result, so callers cannot tell them apart.
  if (v == nullptr) return false;
  if (!v->is_boolean()) return std::unexpected(invalid(*v, "a boolean", pointer_append(pointer, name)));
  return v->get<bool>();
}

// is_number_integer() is also true for unsigned storage, hence the extra test in the first line.
// Negative values pass there; unsigned ones must not exceed the signed maximum, so
// 9223372036854775807 fits and 9223372036854775808 does not.
bool fits_i64(const Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  return v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// A number member: for an integer schema a 64-bit integer, for a number schema any number.
std::expected<std::optional<Value>, DecodeError> opt_number(const Value& object, std::string_view name, bool integer,
                                                            const std::string& pointer) {
  const Value* v = member(&object, name);
  if (v == nullptr) return std::nullopt;
  // For an integer schema even 1.0 is refused, because it is stored as floating point; a number
  // schema takes both 1 and 1.0.
  if (integer ? !fits_i64(*v) : !v->is_number())
    return std::unexpected(invalid(*v, integer ? "i64" : "f64", pointer_append(pointer, name)));
  // The value itself is returned rather than a double, so a large integer keeps all its digits.
  return *v;
}

}  // namespace

std::string_view kind_text(SchemaKind kind) noexcept {
  switch (kind) {
    case SchemaKind::Type: return "Type";
    case SchemaKind::OneOf: return "OneOf";
    case SchemaKind::AllOf: return "AllOf";
    case SchemaKind::AnyOf: return "AnyOf";
    case SchemaKind::Not: return "Not";
    case SchemaKind::Any: return "Any";
  }
  // Reached only by a value outside the enumerators; it gives the function a result on every path.
  return "Any";
}

// Taking a pointer that may be null lets calls be chained, as in member(member(&document,
// "components"), "schemas"). The result points into `value`, so it must not be used after that
// value is changed or destroyed.
const Value* member(const Value* value, std::string_view name) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(name);
  return it == value->end() ? nullptr : &*it;
}

// A member of the wrong type counts as absent here, whereas opt_string reports it as an error.
std::optional<std::string> string_member(const Value* value, std::string_view name) {
  const Value* v = member(value, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Escaping goes character by character in one pass, so the `~` of a freshly written `~1` is not
// escaped again. Appending the step "/pets/{id}" to "/paths" gives "/paths/~1pets~1{id}".
std::string pointer_append(std::string pointer, std::string_view step) {
  pointer += '/';
  for (char c : step) {
    if (c == '~')
      pointer += "~0";
    else if (c == '/')
      pointer += "~1";
    else
      pointer += c;
  }
  return pointer;
}

const Value* lookup(const Value& document, std::string_view pointer) {
  if (pointer.empty()) return &document;
  if (pointer.front() != '/') return nullptr;
  const Value* at = &document;
  std::size_t start = 1;
  while (true) {
    // The split happens on the raw text and unescaping comes afterwards, so a `~1` inside a step
    // does not divide it.
    const std::size_t end = pointer.find('/', start);
    std::string step;
    for (std::size_t i = start; i < (end == std::string_view::npos ? pointer.size() : end); ++i) {
      // Only `~0` and `~1` are escapes; any other `~` is kept as an ordinary character.
      if (pointer[i] == '~' && i + 1 < pointer.size() && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        step += pointer[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        step += pointer[i];
      }
    }
    if (at->is_object()) {
      auto it = at->find(step);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // An index must be plain digits without a leading zero: "0" and "10" are taken, "01", "-"
      // and the empty step are not. The limit of 18 digits keeps std::stoull below from
      // overflowing.
      if (step.empty() || step.size() > 18 || step.find_first_not_of("0123456789") != std::string::npos ||
          (step.size() > 1 && step[0] == '0'))
        return nullptr;
      const std::size_t index = std::stoull(step);
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    // The test comes after the step was followed, so a trailing slash counts as one more, empty
    // step: "/a/" looks for the member named "" inside `a`.
    if (end == std::string_view::npos) return at;
    start = end + 1;
  }
}

std::expected<SchemaOrRef, DecodeError> decode_schema_or_ref(const Value& value, const std::string& pointer) {
  if (!value.is_object()) return std::unexpected(invalid(value, "struct Schema", pointer));
  // A `$ref` decides alone: members beside it are neither decoded nor checked. The target is not
  // followed, so schemas that refer to each other cannot make the decoding run in circles.
  if (const Value* ref = member(&value, "$ref")) {
    if (!ref->is_string()) return std::unexpected(invalid(*ref, "a string", pointer_append(pointer, "$ref")));
    return SchemaOrRef{Reference{ref->get<std::string>()}};
  }
  auto schema = decode_schema(value, pointer);
  if (!schema) return std::unexpected(std::move(schema).error());
  // The box holds the schema apart from the variant, which lets Schema contain SchemaOrRef members
  // of its own.
  return SchemaOrRef{ast::Box<Schema>(std::move(*schema))};
}

std::expected<Schema, DecodeError> decode_schema(const Value& value, const std::string& pointer) {
  if (!value.is_object()) return std::unexpected(invalid(value, "struct Schema", pointer));
  Schema s;
// Assigns the decoded value to `target`, or leaves decode_schema with the error. The expression is
// evaluated once, and the do/while wrapper makes each use a single statement.
#define KELV_TRY(target, expr)                                \
  do {                                                        \
    auto kelv_result = (expr);                                \
    if (!kelv_result) return std::unexpected(kelv_result.error()); \
    target = std::move(*kelv_result);                         \
  } while (false)
  KELV_TRY(s.title, opt_string(value, "title", pointer));
  KELV_TRY(s.description, opt_string(value, "description", pointer));
  // Only presence counts here, not shape: `"oneOf": null` still selects OneOf. The order of the
  // tests settles which keyword wins when several are present.
  if (member(&value, "oneOf")) {
    s.kind = SchemaKind::OneOf;
  } else if (member(&value, "allOf")) {
    s.kind = SchemaKind::AllOf;
  } else if (member(&value, "anyOf")) {
    s.kind = SchemaKind::AnyOf;
  } else if (member(&value, "not")) {
    s.kind = SchemaKind::Not;
  } else {
    // string_member makes a `type` that is no string, such as a list of types, look absent, so the
    // schema ends up as Any instead of failing.
    const auto type = string_member(&value, "type");
    static constexpr std::pair<std::string_view, JsonType> kTypes[] = {
        {"string", JsonType::String}, {"number", JsonType::Number},   {"integer", JsonType::Integer},
        {"boolean", JsonType::Boolean}, {"object", JsonType::Object}, {"array", JsonType::Array}};
    s.kind = SchemaKind::Any;
    for (const auto& [name, t] : kTypes) {
      if (type && *type == name) {
        s.kind = SchemaKind::Type;
        s.type = t;
      }
    }
  }
  // For the other kinds only title and description are filled in; the remaining keywords and the
  // nested schemas of `oneOf` and the like are left undecoded.
  if (s.kind != SchemaKind::Type) return s;

  // Only keywords belonging to the chosen type are read, so a malformed `minLength` on an integer
  // schema causes no error.
  switch (s.type) {
    case JsonType::String: {
      KELV_TRY(s.pattern, opt_string(value, "pattern", pointer));
      KELV_TRY(s.min_length, opt_unsigned(value, "minLength", pointer));
      KELV_TRY(s.max_length, opt_unsigned(value, "maxLength", pointer));
      // An `enum` that is no array is passed over, but each entry of an array is checked. A bad
      // third entry is reported at ".../enum/2".
      if (const Value* e = member(&value, "enum"); e && e->is_array()) {
        for (std::size_t i = 0; i < e->size(); ++i) {
          const Value& entry = (*e)[i];
          if (!entry.is_string() && !entry.is_null())
            return std::unexpected(
                invalid(entry, "a string", pointer_append(pointer_append(pointer, "enum"), std::to_string(i))));
          s.enumeration.push_back(entry);
        }
      }
      break;
    }
    case JsonType::Number:
    case JsonType::Integer: {
      const bool integer = s.type == JsonType::Integer;
      KELV_TRY(s.format, opt_string(value, "format", pointer));
      KELV_TRY(s.multiple_of, opt_number(value, "multipleOf", integer, pointer));
      KELV_TRY(s.minimum, opt_number(value, "minimum", integer, pointer));
      KELV_TRY(s.maximum, opt_number(value, "maximum", integer, pointer));
      // These two are flags that modify minimum and maximum, as in OpenAPI 3.0; a number in their
      // place is a decoding error.
      KELV_TRY(s.exclusive_minimum, opt_bool(value, "exclusiveMinimum", pointer));
      KELV_TRY(s.exclusive_maximum, opt_bool(value, "exclusiveMaximum", pointer));
      if (const Value* e = member(&value, "enum"); e && e->is_array()) {
        for (std::size_t i = 0; i < e->size(); ++i) {
          const Value& entry = (*e)[i];
          const bool ok = entry.is_null() || (integer ? fits_i64(entry) : entry.is_number());
          if (!ok)
            return std::unexpected(invalid(entry, integer ? "i64" : "f64",
                                           pointer_append(pointer_append(pointer, "enum"), std::to_string(i))));
          s.enumeration.push_back(entry);
        }
      }
      break;
    }
    case JsonType::Boolean:
      break;
    case JsonType::Object: {
      KELV_TRY(s.min_properties, opt_unsigned(value, "minProperties", pointer));
      KELV_TRY(s.max_properties, opt_unsigned(value, "maxProperties", pointer));
      if (const Value* r = member(&value, "required"); r && r->is_array()) {
        for (std::size_t i = 0; i < r->size(); ++i) {
          if (!(*r)[i].is_string())
            return std::unexpected(
                invalid((*r)[i], "a string", pointer_append(pointer_append(pointer, "required"), std::to_string(i))));
          s.required.push_back((*r)[i].get<std::string>());
        }
      }
      if (const Value* props = member(&value, "properties"); props && props->is_object()) {
        const std::string base = pointer_append(pointer, "properties");
        // Pairs are appended in the order the value iterates them, so document order carries over
        // where the value kept it. The name is escaped for the pointer but stored as written.
        for (const auto& [name, schema] : props->items()) {
          auto decoded = decode_schema_or_ref(schema, pointer_append(base, name));
          if (!decoded) return std::unexpected(std::move(decoded).error());
          s.properties.emplace_back(name, std::move(*decoded));
        }
      }
      break;
    }
    case JsonType::Array: {
      KELV_TRY(s.min_items, opt_unsigned(value, "minItems", pointer));
      KELV_TRY(s.max_items, opt_unsigned(value, "maxItems", pointer));
      KELV_TRY(s.unique_items, opt_bool(value, "uniqueItems", pointer));
      // Unlike `properties`, which is skipped when it is no object, `items` of any other shape is
      // an error. An array schema without `items` leaves the field empty.
      if (const Value* items = member(&value, "items")) {
        auto decoded = decode_schema_or_ref(*items, pointer_append(pointer, "items"));
        if (!decoded) return std::unexpected(std::move(decoded).error());
        s.items = std::move(*decoded);
      }
      break;
    }
  }
#undef KELV_TRY
  return s;
}

std::optional<DecodeError> check_document(const Value& document) {
  // Shared by the lambdas below, which capture it by reference. Once it is set schema_at does
  // nothing more, so the first failure is the one returned even though the outer loops may go on.
  std::optional<DecodeError> failure;
  auto schema_at = [&](const Value* holder, const std::string& pointer) {
    if (failure) return;
    const Value* schema = member(holder, "schema");
    if (schema == nullptr) return;
    auto decoded = decode_schema_or_ref(*schema, pointer_append(pointer, "schema"));
    if (!decoded) failure = decoded.error();
  };
  auto content_at = [&](const Value* holder, const std::string& pointer) {
    const Value* content = member(holder, "content");
    if (content == nullptr || !content->is_object()) return;
    // Media types contain a slash, so the pointer reads ".../content/application~1json/schema".
    for (const auto& [media, entry] : content->items())
      schema_at(&entry, pointer_append(pointer_append(pointer, "content"), media));
  };
  // A response without `content` or `headers` passes without error, because member() yields null
  // for whatever is missing.
  auto response_at = [&](const Value* response, const std::string& pointer) {
    content_at(response, pointer);
    if (const Value* headers = member(response, "headers"); headers && headers->is_object()) {
      for (const auto& [name, header] : headers->items())
        schema_at(&header, pointer_append(pointer_append(pointer, "headers"), name));
    }
  };
  if (const Value* schemas = member(member(&document, "components"), "schemas"); schemas && schemas->is_object()) {
    for (const auto& [name, schema] : schemas->items()) {
      if (failure) break;
      auto decoded = decode_schema_or_ref(schema, pointer_append("/components/schemas", name));
      if (!decoded) failure = decoded.error();
    }
  }
  if (const Value* paths = member(&document, "paths"); paths && paths->is_object()) {
    for (const auto& [path, item] : paths->items()) {
      if (!item.is_object()) continue;
      const std::string item_pointer = pointer_append("/paths", path);
      // Each object member of a path item is treated as an operation, whatever its key; members of
      // other shapes, such as a `summary` string, are skipped.
      for (const auto& [method, operation] : item.items()) {
        if (!operation.is_object()) continue;
        const std::string op_pointer = pointer_append(item_pointer, method);
        if (const Value* parameters = member(&operation, "parameters"); parameters && parameters->is_array()) {
          for (std::size_t i = 0; i < parameters->size(); ++i)
            schema_at(&(*parameters)[i], pointer_append(pointer_append(op_pointer, "parameters"), std::to_string(i)));
        }
        content_at(member(&operation, "requestBody"), pointer_append(op_pointer, "requestBody"));
        if (const Value* responses = member(&operation, "responses"); responses && responses->is_object()) {
          for (const auto& [status, response] : responses->items())
            response_at(&response, pointer_append(pointer_append(op_pointer, "responses"), status));
        }
      }
    }
  }
  return failure;
}

namespace {

// A small JSON scanner over text that is known to be valid JSON (it was parsed before).
class Locator {
 public:
  explicit Locator(std::string_view text) : text_(text) {}

  // The offset where the value at `steps` starts, or npos.
  std::size_t find(const std::vector<std::string>& steps) {
    skip_blank();
    // At the start of each round pos_ stands on the first character of the current value, and the
    // round moves it to the first character of the child named by the step.
    for (const auto& step : steps) {
      if (pos_ >= text_.size()) return std::string_view::npos;
      if (text_[pos_] == '{') {
        ++pos_;
        bool found = false;
        while (true) {
          skip_blank();
          if (pos_ >= text_.size() || text_[pos_] == '}') return std::string_view::npos;
          // Both sides are unescaped by now: the key by read_string, the step by locate. That
          // makes a plain comparison enough.
          const std::string key = read_string();
          skip_blank();
          ++pos_;  // ':'
          skip_blank();
          if (key == step) {
            found = true;
            break;
          }
          skip_value();
          skip_blank();
          if (pos_ < text_.size() && text_[pos_] == ',') ++pos_;
        }
        if (!found) return std::string_view::npos;
      } else if (text_[pos_] == '[') {
        ++pos_;
        if (step.empty() || step.find_first_not_of("0123456789") != std::string::npos || step.size() > 18)
          return std::string_view::npos;
        std::size_t index = std::stoull(step);
        skip_blank();
        // Skips as many elements as the index says: for index 2 in [10, 20, 30] it passes 10 and
        // 20 and stops at the 3 of 30.
        while (index > 0) {
          if (pos_ >= text_.size() || text_[pos_] == ']') return std::string_view::npos;
          skip_value();
          skip_blank();
          if (pos_ < text_.size() && text_[pos_] == ',') ++pos_;
          skip_blank();
          --index;
        }
        // Catches an index equal to the length, where the loop ends exactly on the closing
        // bracket.
        if (pos_ >= text_.size() || text_[pos_] == ']') return std::string_view::npos;
      } else {
        return std::string_view::npos;
      }
    }
    return pos_;
  }

 private:
  void skip_blank() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }
  // Expects pos_ on the opening quote and leaves it just after the closing one. skip_value relies
  // on this too, and throws the text away.
  std::string read_string() {
    std::string out;
    ++pos_;  // opening quote
    while (pos_ < text_.size() && text_[pos_] != '"') {
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) {
        const char e = text_[pos_ + 1];
        // Both characters of the escape are consumed together, so an escaped quote does not end
        // the string.
        pos_ += 2;
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'u': {
            // Decoding \u escapes exactly matters only for names that use them; the parsed value
            // used the same rules, so decode through the JSON reader itself.
            const std::size_t start = pos_ - 2;
            pos_ += 4;
            std::string piece(text_.substr(start, 6));
            if (pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
              piece += text_.substr(pos_, 6);
              pos_ += 6;
            }
            try {
              out += Value::parse("\"" + piece + "\"").get<std::string>();
            } catch (const std::exception&) {
            }
            break;
          }
          // Covers the escapes that stand for themselves: the quote, the backslash and the slash.
          default: out += e; break;
        }
        continue;
      }
      out += text_[pos_++];
    }
    ++pos_;  // closing quote
    return out;
  }
  // Must be called on the first character of a value, not on a blank or a closing bracket, since
  // `depth` is unsigned and would wrap. For {"a":[1]} the depth runs 1, 2, 1, 0, and pos_ ends
  // just after the last brace.
  void skip_value() {
    std::size_t depth = 0;
    do {
      if (pos_ >= text_.size()) return;
      const char c = text_[pos_];
      if (c == '"') {
        // Strings are consumed whole, so brackets and braces inside them do not change the depth.
        read_string();
      } else if (c == '{' || c == '[') {
        ++depth;
        ++pos_;
      } else if (c == '}' || c == ']') {
        --depth;
        ++pos_;
      } else if (depth > 0) {
        ++pos_;
      } else {
        // A bare number, true, false or null at the outermost level has no end mark of its own; it
        // stops at the next comma, bracket or blank.
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ']' &&
               text_[pos_] != ' ' && text_[pos_] != '\n' && text_[pos_] != '\r' && text_[pos_] != '\t')
          ++pos_;
      }
    } while (depth > 0);
  }

  std::string_view text_;
  // The cursor only moves forward and find() does not rewind it, so every search needs a new
  // Locator.
  std::size_t pos_ = 0;
};

}  // namespace

std::pair<std::size_t, std::size_t> locate(std::string_view text, std::string_view pointer) {
  std::vector<std::string> steps;
  // An empty pointer leaves `steps` empty, and find() then returns the start of the root value.
  // Otherwise the first character is taken to be the leading slash and skipped.
  if (!pointer.empty()) {
    std::size_t start = 1;
    while (true) {
      const std::size_t end = pointer.find('/', start);
      std::string step;
      for (std::size_t i = start; i < (end == std::string_view::npos ? pointer.size() : end); ++i) {
        if (pointer[i] == '~' && i + 1 < pointer.size()) {
          step += pointer[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          step += pointer[i];
        }
      }
      steps.push_back(std::move(step));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  const std::size_t offset = Locator(text).find(steps);
  // JsonError::display() leaves the position out when the line is 0.
  if (offset == std::string_view::npos) return {0, 0};
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

}  // namespace kelv::openapi::document
