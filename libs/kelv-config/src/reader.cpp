/*
 * Turns TOML or JSON text into one tree of Value nodes that remember their source position, then
 * offers readers that check such nodes and convert them to plain types. parse_toml copies a
 * finished toml++ table recursively, while parse_json builds the tree from SAX events and derives
 * positions from a running byte count. Failures travel as ReadError inside std::unexpected. An
 * error made by a reader knows just its message and position; attach must be called with the
 * format and document to give it the final wording, which the parsers do for syntax errors.
 */
#include "kelv-config/reader.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "utf8.h"

namespace kelv::config::reader {

// Linear scan that returns the first entry with this key, or null if there is none. JSON tables
// can hold a key twice, and then the earlier one wins. The pointer refers into entries, so adding
// or removing entries may invalidate it.
const Value* Value::find(std::string_view key) const {
  for (const Entry& e : entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// ReadError

ReadError::ReadError(std::string message, Position pos)
    : support::Error<KelvConfigErrorCode>(KelvConfigErrorCode::JsonError, std::string()),
      message_(std::move(message)),
      pos_(pos) {
  // The base was built with an empty string, so the error has no text until this call composes it
  // from message_ and pos_.
  restate();
}

// Records which format the error came from and, for TOML, copies the offending line out of the
// document. The copy means the error does not depend on the document staying alive. Calling it
// again is harmless, because the text is recomposed from the untouched message_.
ReadError& ReadError::attach(Format format, std::string_view document) {
  format_ = format;
  line_text_.clear();
  if (format == Format::Toml && pos_.known()) {
    std::size_t start = 0;
    for (std::uint32_t line = 1; line < pos_.line && start != std::string_view::npos; ++line) {
      start = document.find('\n', start);
      if (start != std::string_view::npos) ++start;
    }
    if (start != std::string_view::npos && start <= document.size()) {
      std::size_t end = document.find('\n', start);
      std::string_view line = document.substr(start, end == std::string_view::npos ? document.npos : end - start);
      // In a CRLF document the search for '\n' leaves the '\r' at the end of the line; it would
      // otherwise end up in the message.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line_text_ = utf8::lossy(line);
    }
  }
  restate();
  return *this;
}

// Builds the visible text from message_, pos_, format_ and line_text_. It starts from the raw
// message rather than from the previous text, so a second run does not append the location twice.
void ReadError::restate() {
  const auto code = format_ == Format::Toml ? KelvConfigErrorCode::TomlDeserializeError : KelvConfigErrorCode::JsonError;
  std::string text;
  // Without a position there is nothing to point at, so the message stands alone in either format.
  if (!pos_.known()) {
    text = message_;
  } else if (format_ == Format::Json) {
    text = fmt::format("{} at line {} column {}", message_, pos_.line, pos_.column);
  } else {
    std::string number = std::to_string(pos_.line);
    std::string gutter(number.size(), ' ');
    // The column is unsigned, so subtracting 1 from column 0 would wrap round to a huge padding
    // length.
    std::string caret_pad(pos_.column > 0 ? pos_.column - 1 : 0, ' ');
    text = fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}\n", pos_.line, pos_.column,
                       gutter, number, line_text_, gutter, caret_pad, message_);
  }
  // Assigns just the base part of the object, replacing its code and text while message_, pos_,
  // format_ and line_text_ keep their values for a later restate.
  static_cast<support::Error<KelvConfigErrorCode>&>(*this) = support::Error<KelvConfigErrorCode>(code, std::move(text));
}

// ---------------------------------------------------------------------------------------------
// TOML documents

namespace {

Position toml_pos(const toml::source_region& region) {
  return Position{static_cast<std::uint32_t>(region.begin.line), static_cast<std::uint32_t>(region.begin.column)};
}

// Copies a toml++ node and its children into Value nodes by recursion. Strings are copied too, so
// the result outlives the toml::table it was made from.
Value from_toml(const toml::node& node) {
  Value v;
  v.pos = toml_pos(node.source());
  v.from_toml = true;
  switch (node.type()) {
    case toml::node_type::table: {
      v.kind = Kind::Table;
      const toml::table& table = *node.as_table();
      // toml++ keeps its tables sorted by key, so entries arrive in key order and not in document
      // order. The key's own position is stored beside that of its value.
      for (const auto& [key, child] : table) {
        v.entries.push_back(Entry{std::string(key.str()), toml_pos(key.source()), from_toml(child)});
      }
      break;
    }
    case toml::node_type::array: {
      v.kind = Kind::Array;
      for (const toml::node& child : *node.as_array()) v.items.push_back(from_toml(child));
      break;
    }
    case toml::node_type::string:
      v.kind = Kind::String;
      v.text = node.as_string()->get();
      break;
    case toml::node_type::integer:
      v.kind = Kind::Integer;
      v.integer = node.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      v.kind = Kind::Float;
      v.number = node.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      v.kind = Kind::Bool;
      v.boolean = node.as_boolean()->get();
      break;
    // Dates, times and date-times share one kind. They are kept as the text that toml++ prints for
    // them, which describe later quotes.
    default: {
      v.kind = Kind::DateTime;
      std::ostringstream out;
      node.visit([&](const auto& n) { out << n; });
      v.text = out.str();
      break;
    }
  }
  return v;
}

}  // namespace

ReadResult<Value> parse_toml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    Value root = from_toml(table);
    // Errors about the document as a whole, such as a missing top-level field, take the root's
    // position, so it is pinned to the start of the text.
    root.pos = Position{1, 1};
    root.from_toml = true;
    return root;
  } catch (const toml::parse_error& e) {
    ReadError error(std::string(e.description()), toml_pos(e.source()));
    error.attach(Format::Toml, text);
    return std::unexpected(std::move(error));
  }
}

// ---------------------------------------------------------------------------------------------
// JSON documents

namespace {

// Positions come from counting the bytes the JSON lexer has consumed when an event fires: a
// value's position is where it ends (the last character of its token), an object's or array's
// the closing bracket, so that positions point at where the reader noticed the value.
class LineIndex {
 public:
  // Stores the offset at which each line starts. The list begins with 0 and grows in ascending
  // order, which the binary search in at relies on.
  explicit LineIndex(std::string_view text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }
  // `consumed` = number of bytes read so far; the position of the last one.
  Position at(std::size_t consumed) const {
    // Nothing has been read yet, so there is no last byte to locate. Column 0 marks that case, and
    // the early return also keeps consumed - 1 from wrapping.
    if (consumed == 0) return Position{1, 0};
    std::size_t offset = consumed - 1;
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    std::size_t line = static_cast<std::size_t>(it - starts_.begin());
    std::size_t column = offset - starts_[line - 1] + 1;
    return Position{static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(column)};
  }

 private:
  std::vector<std::size_t> starts_;
};

// A character iterator that bumps an outside counter whenever it advances. The JSON parser works
// on its own copy of the iterator, so the count sits behind a pointer that copies share. The text
// must be walked once only, since a second pass would be counted again.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  std::size_t* consumed = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    ++*consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator copy = *this;
    ++*this;
    return copy;
  }
  // Compares the position alone; the end iterator carries the same counter but is never advanced.
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

using Json = nlohmann::ordered_json;

// Receives SAX events and assembles the Value tree. Open containers wait on stack_ and are moved
// into their parent when they close, so a parent never holds a half-built child. An event handler
// that returns false stops the parse. The builder keeps references to the line index and the byte
// counter, so both must outlive it.
class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  TreeBuilder(const LineIndex& index, const std::size_t& consumed) : index_(index), consumed_(consumed) {}

  bool null() override { return put(Value{Kind::Null}); }
  bool boolean(bool b) override {
    Value v{Kind::Bool};
    v.boolean = b;
    return put(std::move(v));
  }
  // The parser reports negative integers here and the others through number_unsigned. The
  // lookahead of 1 is needed because the lexer recognises the end of a number by reading the byte
  // after it: in "[12]" four bytes are consumed when the event fires, and 4 - 1 gives column 3,
  // the digit 2.
  bool number_integer(number_integer_t n) override {
    Value v{Kind::Integer};
    v.integer = n;
    return put(std::move(v), 1);
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value v;
    // Values that fit are stored as signed, so Unsigned appears only above the int64 range:
    // 9223372036854775807 becomes Integer, 9223372036854775808 becomes Unsigned.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      v.kind = Kind::Integer;
      v.integer = static_cast<std::int64_t>(n);
    } else {
      v.kind = Kind::Unsigned;
      v.unsigned_integer = n;
    }
    return put(std::move(v), 1);
  }
  bool number_float(number_float_t f, const string_t&) override {
    Value v{Kind::Float};
    v.number = f;
    return put(std::move(v), 1);
  }
  bool string(string_t& s) override {
    Value v{Kind::String};
    // The parser allows its string buffer to be moved from, which saves a copy.
    v.text = std::move(s);
    return put(std::move(v));
  }
  // JSON text has no binary values; the interface merely requires the handler.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Kind::Table); }
  bool key(string_t& k) override {
    // The key arrives before its value, so it is parked here until put or open picks it up.
    pending_key_ = std::move(k);
    pending_key_pos_ = here();
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." ->
    // keep the sentence after the location; the position is added in our own form.
    if (auto bracket = what.find("] "); bracket != std::string::npos) what = what.substr(bracket + 2);
    if (what.starts_with("parse error")) {
      if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    }
    // The library's count of characters read is converted with the same index as value positions,
    // so both kinds of error use the same line and column scheme.
    error_ = ReadError(std::move(what), index_.at(position));
    return false;
  }

  std::optional<ReadError> take_error() { return std::move(error_); }
  Value take_root() { return std::move(root_); }

 private:
  // Up to 128 containers may be open at once and the next one is refused. This also bounds the
  // depth of any recursive walk over the finished tree.
  static constexpr std::size_t kMaxDepth = 128;

  Position here(std::size_t lookahead = 0) const {
    std::size_t consumed = consumed_ >= lookahead ? consumed_ - lookahead : 0;
    return index_.at(consumed);
  }

  // Stamps a finished scalar with its position and hands it to the innermost open container, or
  // makes it the root if none is open. Repeated keys are appended without a check, so code that
  // reads the table can still notice them.
  bool put(Value v, std::size_t lookahead = 0) {
    v.pos = here(lookahead);
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind == Kind::Table) {
      parent.entries.push_back(Entry{std::move(pending_key_), pending_key_pos_, std::move(v)});
    } else {
      parent.items.push_back(std::move(v));
    }
    return true;
  }

  // Starts a container. keys_ grows by one with stack_ even if the parent is an array or absent,
  // because close pops both together.
  bool open(Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = ReadError("recursion limit exceeded", here());
      return false;
    }
    Value v{kind};
    v.pos = here();
    if (!stack_.empty() && stack_.back().kind == Kind::Table) {
      // Keys inside the new container will overwrite pending_key_, so the container's own key is
      // set aside. In {"a":{"b":1}} the key "a" waits here while "b" is read, and close brings it
      // back.
      keys_.push_back({std::move(pending_key_), pending_key_pos_});
    } else {
      keys_.push_back({});
    }
    stack_.push_back(std::move(v));
    return true;
  }

  // Finishes the innermost container. The parser sends end events only for containers it has
  // opened, so neither stack is empty here.
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    auto [key, key_pos] = std::move(keys_.back());
    keys_.pop_back();
    pending_key_ = std::move(key);
    pending_key_pos_ = key_pos;
    Position end = here();
    // Replaces the provisional position from open with that of the closing bracket.
    v.pos = end;
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind == Kind::Table) {
      parent.entries.push_back(Entry{std::move(pending_key_), pending_key_pos_, std::move(v)});
    } else {
      parent.items.push_back(std::move(v));
    }
    return true;
  }

  const LineIndex& index_;
  const std::size_t& consumed_;
  std::vector<Value> stack_;
  std::vector<std::pair<std::string, Position>> keys_;
  std::string pending_key_;
  Position pending_key_pos_;
  Value root_;
  std::optional<ReadError> error_;
};

}  // namespace

ReadResult<Value> parse_json(std::string_view text) {
  // The index and the counter are declared before the builder, which holds references to both.
  LineIndex index(text);
  std::size_t consumed = 0;
  TreeBuilder builder(index, consumed);
  CountingIterator first{text.data(), &consumed};
  CountingIterator last{text.data() + text.size(), &consumed};
  bool ok = false;
  try {
    // The final argument turns on strict mode, in which anything but whitespace after the first
    // value is an error.
    ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(ReadError(e.what(), index.at(consumed)));
  }
  if (!ok) {
    // The builder's own error is preferred, since it carries a specific message and position; the
    // generic one covers a stop for which no error was recorded.
    ReadError error = builder.take_error().value_or(ReadError("invalid JSON", index.at(consumed)));
    error.attach(Format::Json, text);
    return std::unexpected(std::move(error));
  }
  return builder.take_root();
}

// ---------------------------------------------------------------------------------------------
// Errors

namespace {

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  // Keeps a whole-valued float from looking like an integer in messages: 1.0 is formatted as "1"
  // and becomes "1.0", while "1.5" and "1e+21" stay as they are. Infinities and not-a-number must
  // be handled earlier, or they would gain the suffix too.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// Names a value for use in error messages. Scalars are quoted with their content, arrays and
// tables only by kind, so a message does not grow with the size of a container.
std::string describe(const Value& value) {
  switch (value.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", value.boolean);
    case Kind::Integer:
      return fmt::format("integer `{}`", value.integer);
    case Kind::Unsigned:
      return fmt::format("integer `{}`", value.unsigned_integer);
    case Kind::Float:
      return fmt::format("floating point `{}`", format_float(value.number));
    case Kind::String:
      return fmt::format("string \"{}\"", value.text);
    case Kind::Array:
      return "sequence";
    case Kind::Table:
      return "map";
    case Kind::DateTime:
      return fmt::format("datetime `{}`", value.text);
  }
  return "value";
}

// For a value of the wrong kind, for example "invalid type: integer `5`, expected a string". When
// the kind is right but the content is not acceptable, invalid_value is used instead.
ReadError invalid_type(const Value& value, std::string_view expected) {
  return ReadError(fmt::format("invalid type: {}, expected {}", describe(value), expected), value.pos);
}

ReadError invalid_value(const Value& value, std::string_view expected) {
  return ReadError(fmt::format("invalid value: {}, expected {}", describe(value), expected), value.pos);
}

ReadError invalid_length(std::size_t length, std::string_view expected, Position pos) {
  return ReadError(fmt::format("invalid length {}, expected {}", length, expected), pos);
}

// Supplies the expected part for invalid_length: a name of Point and a count of 2 give "struct
// Point with 2 elements", and a count of 1 drops the plural.
std::string expected_struct_length(std::string_view name, std::size_t count) {
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

std::string expected_sequence_length(std::size_t count) {
  return fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s");
}

ReadError missing_field(std::string_view field, Position pos) {
  return ReadError(fmt::format("missing field `{}`", field), pos);
}

ReadError duplicate_field(std::string_view field, Position pos) {
  return ReadError(fmt::format("duplicate field `{}`", field), pos);
}

ReadError unknown_variant(std::string_view variant, std::span<const std::string_view> expected, Position pos) {
  std::string list;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  // With no variants the list is empty and "expected one of" would end in nothing, so this case
  // has its own wording.
  if (expected.empty()) return ReadError(fmt::format("unknown variant `{}`, there are no variants", variant), pos);
  return ReadError(fmt::format("unknown variant `{}`, expected one of {}", variant, list), pos);
}

ReadError no_matching_variant(std::string_view enum_name, Position pos) {
  return ReadError(fmt::format("data did not match any variant of untagged enum {}", enum_name), pos);
}

ReadError custom(std::string message, Position pos) {
  return ReadError(std::move(message), pos);
}

// ---------------------------------------------------------------------------------------------
// Scalars

std::string_view integer_name(std::int64_t*) {
  // The overload is chosen by pointer type alone and the argument is never read, so a null pointer
  // of the right type is enough to ask for a name.
  return "i64";
}
std::string_view integer_name(std::int32_t*) {
  return "i32";
}
std::string_view integer_name(std::int16_t*) {
  return "i16";
}
std::string_view integer_name(std::int8_t*) {
  return "i8";
}
std::string_view integer_name(std::uint64_t*) {
  return "u64";
}
std::string_view integer_name(std::uint32_t*) {
  return "u32";
}
std::string_view integer_name(std::uint16_t*) {
  return "u16";
}
std::string_view integer_name(std::uint8_t*) {
  return "u8";
}

// Accepts strings only and converts nothing, so a number or a datetime is refused. The caller gets
// a copy of the text.
ReadResult<std::string> read_string(const Value& value) {
  if (value.kind != Kind::String) return std::unexpected(invalid_type(value, "a string"));
  return value.text;
}

ReadResult<bool> read_bool(const Value& value) {
  if (value.kind != Kind::Bool) return std::unexpected(invalid_type(value, "a boolean"));
  return value.boolean;
}

ReadResult<char32_t> read_char(const Value& value) {
  if (value.kind != Kind::String) return std::unexpected(invalid_type(value, "a character"));
  std::size_t pos = 0;
  auto cp = utf8::next(value.text, pos);
  // The whole text must be used up by a single code point: for "ab" decoding stops at 1 while the
  // size is 2, so it is refused, whereas a two-byte character ends at 2 and passes.
  if (!cp || pos != value.text.size()) return std::unexpected(invalid_value(value, "a character"));
  return *cp;
}

namespace {

// The number a value holds as a double, whatever its numeric kind; nothing for other kinds.
std::optional<double> as_double(const Value& value) {
  switch (value.kind) {
    case Kind::Float: return value.number;
    case Kind::Integer: return static_cast<double>(value.integer);
    case Kind::Unsigned: return static_cast<double>(value.unsigned_integer);
    default: return std::nullopt;
  }
}

}  // namespace

// Integers are accepted as well, so 3 reads as 3.0. Beyond 2^53 the conversion may round:
// 9007199254740993 becomes 9007199254740992.
ReadResult<double> read_f64(const Value& value) {
  auto d = as_double(value);
  if (!d) return std::unexpected(invalid_type(value, "f64"));
  // Infinities and not-a-number cannot travel in the JSON forms of these values, so they are
  // refused where they are read rather than lost later.
  if (!std::isfinite(*d)) return std::unexpected(invalid_value(value, "a finite f64"));
  return *d;
}

ReadResult<float> read_f32(const Value& value) {
  auto number = as_double(value);
  if (!number) return std::unexpected(invalid_type(value, "f32"));
  double d = *number;
  // The range is checked as a double, before narrowing, because casting an out-of-range double to
  // float is undefined. 1e39 is refused here, while 0.1 passes and is rounded to a float.
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::unexpected(invalid_value(value, "a finite f32"));
  }
  return static_cast<float>(d);
}

ReadResult<std::vector<std::string>> read_string_list(const Value& value) {
  return read_list<std::string>(value, read_string);
}

ReadResult<std::map<std::string, std::string>> read_string_map(const Value& value) {
  return read_map<std::string>(value, read_string);
}

// ---------------------------------------------------------------------------------------------
// Tagging styles

namespace {

// Exact, case-sensitive lookup. The result is the position in the caller's list, so the order of
// that list decides which number stands for which variant.
std::optional<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> variants) {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

// For enums whose tag sits among the variant's own fields. With tag key "type" and variants a and
// b, {"type":"b","x":1} gives variant 1 and a rest holding only x. Leaving the tag out means that
// code reading the rest does not meet it as a field.
ReadResult<InternallyTagged> split_internal_tag(const Value& value, std::string_view tag_key,
                                                std::span<const std::string_view> variants,
                                                std::string_view enum_name) {
  if (value.kind != Kind::Table)
    return std::unexpected(invalid_type(value, "internally tagged enum " + std::string(enum_name)));
  InternallyTagged out;
  out.rest.kind = Kind::Table;
  // The rest takes the position of the original table, so an error about a missing field in it
  // still points at the source.
  out.rest.pos = value.pos;
  const Value* tag = nullptr;
  for (const Entry& entry : value.entries) {
    if (entry.key == tag_key) {
      // The tag pointer doubles as the marker that a tag was already met; a repeat is reported at
      // the position of the second key.
      if (tag != nullptr) return std::unexpected(duplicate_field(tag_key, entry.pos));
      tag = &entry.value;
    } else {
      out.rest.entries.push_back(entry);
    }
  }
  if (tag == nullptr) return std::unexpected(missing_field(tag_key, value.pos));
  if (tag->kind != Kind::String) return std::unexpected(invalid_type(*tag, "variant identifier"));
  auto index = variant_index(tag->text, variants);
  if (!index) return std::unexpected(unknown_variant(tag->text, variants, tag->pos));
  out.variant = *index;
  return out;
}

// For enums that keep the tag and the content under two separate keys, in either order. Other keys
// are skipped without an error, and missing content is not an error here: it is left unset for the
// caller to judge.
ReadResult<AdjacentlyTagged> split_adjacent_tag(const Value& value, std::string_view tag_key,
                                                std::string_view content_key,
                                                std::span<const std::string_view> variants,
                                                std::string_view enum_name) {
  if (value.kind != Kind::Table)
    return std::unexpected(invalid_type(value, "adjacently tagged enum " + std::string(enum_name)));
  AdjacentlyTagged out;
  out.pos = value.pos;
  const Value* tag = nullptr;
  for (const Entry& entry : value.entries) {
    if (entry.key == tag_key) {
      if (tag != nullptr) return std::unexpected(duplicate_field(tag_key, entry.pos));
      tag = &entry.value;
    } else if (entry.key == content_key) {
      if (out.content) return std::unexpected(duplicate_field(content_key, entry.pos));
      out.content = entry.value;
    }
  }
  if (tag == nullptr) return std::unexpected(missing_field(tag_key, value.pos));
  if (tag->kind != Kind::String) return std::unexpected(invalid_type(*tag, "variant identifier"));
  auto index = variant_index(tag->text, variants);
  if (!index) return std::unexpected(unknown_variant(tag->text, variants, tag->pos));
  out.variant = *index;
  return out;
}

// Accepts two shapes: a bare string names a variant without content, and a table with exactly one
// entry uses its key as the variant and its value as the content. With variants a and b, "b" gives
// variant 1 with content unset, and {"a":5} gives variant 0 with content 5.
ReadResult<ExternallyTagged> split_external_tag(const Value& value, std::span<const std::string_view> variants,
                                                std::string_view enum_name) {
  ExternallyTagged out;
  if (value.kind == Kind::String) {
    auto index = variant_index(value.text, variants);
    if (!index) return std::unexpected(unknown_variant(value.text, variants, value.pos));
    out.variant = *index;
    return out;
  }
  // An empty table names no variant and one with several keys is ambiguous, so both are refused as
  // the wrong type. This check also makes the later front() valid.
  if (value.kind != Kind::Table || value.entries.size() != 1) {
    return std::unexpected(invalid_type(value, "enum " + std::string(enum_name)));
  }
  const Entry& entry = value.entries.front();
  auto index = variant_index(entry.key, variants);
  if (!index) return std::unexpected(unknown_variant(entry.key, variants, entry.pos));
  out.variant = *index;
  out.content = entry.value;
  return out;
}

}  // namespace kelv::config::reader
