/*
 * Parses JSON text through nlohmann's SAX interface and builds the value only while depth, member
 * names and the `openapi` value stay within their limits. Value and key events are first checked
 * against a stack of frames, one for each open container, and then passed on to the DOM builder. A
 * refused event records a violation located through that stack and returns false, which stops the
 * parse. read_json then turns the builder's state into a value, a syntax error or a violation.
 */
#include "input/json_input.h"

#include <set>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

namespace kelv::openapi::input {

namespace {

using json = nlohmann::json;

// Escapes `~` and `/` as JSON Pointer requires, so a member `a/b~c` becomes `/a~1b~0c` and stays
// one segment.
void append_pointer_segment(std::string& out, std::string_view segment) {
  out += '/';
  for (char c : segment) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
}

// Builds the value through nlohmann's own DOM builder while watching every event for the limits.
// The builder is iterative, so a refused depth never reaches recursive code.
class LimitedDomBuilder {
 public:
  // With `false`, nlohmann's builder reports a parse error by returning false instead of throwing,
  // so read_json needs no try block.
  explicit LimitedDomBuilder(json& root) : dom_(root, false) {}

  bool null() { return value_start() && dom_.null(); }
  bool boolean(bool v) { return value_start() && dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return value_start() && dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value_start() && dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return value_start() && dom_.number_float(v, s);
  }
  bool string(json::string_t& v) {
    if (!value_start()) return false;
    // The version member is matched against a pattern with a recursive engine; a long one is
    // never a version anyway.
    if (frames_.size() == 1 && !frames_.back().is_array && frames_.back().key == "openapi" &&
        v.size() > kMaxOpenApiValueBytes) {
      return fail(fmt::format("the `openapi` value is {} bytes long, over the limit of {} bytes", v.size(),
                              kMaxOpenApiValueBytes));
    }
    return dom_.string(v);
  }
  bool binary(json::binary_t& v) { return value_start() && dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!value_start() || !push(false)) return false;
    return dom_.start_object(n);
  }
  bool key(json::string_t& k) {
    Frame& frame = frames_.back();
    if (k.size() > kMaxMemberNameBytes) {
      // Cut before fail() reads it, so that the location does not carry the whole refused name.
      frame.key = k.substr(0, 64);
      frame.has_child = true;
      return fail(fmt::format("a member name is {} bytes long, over the limit of {} bytes", k.size(),
                              kMaxMemberNameBytes));
    }
    frame.key = k;
    frame.has_child = true;
    if (!frame.keys.insert(k).second) return fail(fmt::format("the member name `{}` appears twice in one object", k));
    return dom_.key(k);
  }
  bool end_object() {
    frames_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!value_start() || !push(true)) return false;
    return dom_.start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    syntax_error_ = json_error_from_exception(ex);
    return dom_.parse_error(position, last_token, ex);
  }

  const std::optional<LimitViolation>& violation() const { return violation_; }
  const std::optional<JsonError>& syntax_error() const { return syntax_error_; }

 private:
  struct Frame {
    bool is_array = false;
    std::size_t next_index = 0;
    std::string key;  // the element or member being read
    bool has_child = false;
    std::set<std::string> keys;
  };

  // Every value inside an array takes the next index; the location of a violation names it.
  bool value_start() {
    // An object member was already named by key() and the root value has no frame, so only arrays
    // need work here.
    if (!frames_.empty() && frames_.back().is_array) {
      frames_.back().key = std::to_string(frames_.back().next_index++);
      frames_.back().has_child = true;
    }
    return true;
  }
  bool push(bool is_array) {
    // Counts the containers already open: the 256th nested one is accepted, the 257th refused.
    // value_start() has run by then, so the location names the refused container itself.
    if (frames_.size() >= kMaxDepth) {
      return fail(fmt::format("values nest deeper than {} levels", kMaxDepth));
    }
    frames_.push_back(Frame{is_array, 0, {}, false, {}});
    return true;
  }
  // Joins the current key of the open frames, outermost first. In `{"paths":[1,{"a":1,"a":2}]}`
  // the second `a` is located at `/paths/1/a`.
  bool fail(std::string what) {
    std::string pointer;
    for (const Frame& frame : frames_) {
      if (!frame.has_child) break;
      append_pointer_segment(pointer, frame.key);
    }
    violation_ = LimitViolation{shorten_for_display(pointer), std::move(what)};
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::vector<Frame> frames_;
  std::optional<LimitViolation> violation_;
  std::optional<JsonError> syntax_error_;
};

}  // namespace

// The positioned pattern must be tried first, because the plain one matches those texts too. A
// text without a position, such as nlohmann's number overflow, gets line and column 0; one that
// fits neither pattern is kept whole.
JsonError json_error_from_exception(const std::exception& error) {
  static const RE2 kPositioned(R"(^\[json\.exception\.[a-z_]+\.\d+\] [a-z ]*error at line (\d+), column (\d+): (.*)$)");
  static const RE2 kPlain(R"(^\[json\.exception\.[a-z_]+\.\d+\] (.*)$)");
  const std::string what = error.what();
  std::size_t line = 0;
  std::size_t column = 0;
  std::string message;
  if (RE2::FullMatch(what, kPositioned, &line, &column, &message)) return JsonError{message, line, column};
  if (RE2::FullMatch(what, kPlain, &message)) return JsonError{message, 0, 0};
  return JsonError{what, 0, 0};
}

std::string shorten_for_display(std::string_view pointer) {
  constexpr std::size_t kSegment = 64;
  std::string out;
  std::size_t run = 0;
  for (std::size_t i = 0; i < pointer.size(); ++i) {
    char c = pointer[i];
    if (c == '/') {
      run = 0;
      out += c;
      continue;
    }
    // The marker is written once, when the 65th byte of a segment arrives: a 100-byte name shows
    // its first 64 bytes and `...`.
    if (run == kSegment) out += "...";
    if (run++ >= kSegment) continue;
    out += c;
  }
  // A deeply nested location is cut as a whole too.
  constexpr std::size_t kWhole = 160;
  if (out.size() > kWhole) out = out.substr(0, kWhole) + "...";
  return out;
}

JsonReadResult read_json(std::string_view text) {
  json root;
  LimitedDomBuilder builder(root);
  const bool ok = json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  // A refused event also makes sax_parse return false but records no syntax error, so the
  // violation has to be looked up before the generic fallback.
  if (builder.violation()) return *builder.violation();
  if (!ok) {
    if (builder.syntax_error()) return *builder.syntax_error();
    return JsonError{"invalid JSON text", 0, 0};
  }
  return root;
}

std::expected<std::string, JsonError> write_json(const nlohmann::json& value) {
  try {
    // The strict handler throws on strings that are not UTF-8, which becomes the returned error.
    // Infinity and NaN do not fail: they are written as `null`.
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(json_error_from_exception(e));
  }
}

}  // namespace kelv::openapi::input
