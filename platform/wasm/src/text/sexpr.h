// The text format's tokens, read into a tree of lists and atoms (comments dropped, strings decoded).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/text/text_error.h"

namespace wasm::text {

enum class AtomKind : std::uint8_t { Keyword, Id, String, Number };

struct Node {
  bool is_list = false;
  AtomKind kind = AtomKind::Keyword;
  std::string text;  // keyword/number text; id without '$'; decoded string bytes
  std::uint32_t line = 0, column = 0;
  std::vector<Node> items;  // lists only

  bool is_atom() const noexcept { return !is_list; }
  bool is_keyword(std::string_view k) const noexcept { return !is_list && kind == AtomKind::Keyword && text == k; }
  bool is_id() const noexcept { return !is_list && kind == AtomKind::Id; }
  bool is_string() const noexcept { return !is_list && kind == AtomKind::String; }
  bool is_number() const noexcept { return !is_list && kind == AtomKind::Number; }
  // A list whose first item is the keyword `k`.
  bool is_form(std::string_view k) const noexcept { return is_list && !items.empty() && items[0].is_keyword(k); }
  std::string_view head() const noexcept {
    return is_list && !items.empty() && items[0].is_atom() && items[0].kind == AtomKind::Keyword
               ? std::string_view(items[0].text) : std::string_view();
  }
};

// "line:column: what" as a Syntax error.
TextError syntax_error(const Node& at, std::string_view what);
TextError syntax_error(std::uint32_t line, std::uint32_t column, std::string_view what);

// A `(module ...)` form (text, `binary` or `quote`) as binary module bytes.
std::expected<std::vector<std::uint8_t>, TextError> read_module_form(const Node& module_form);
// The module whose fields (or `binary`/`quote` strings) start at `form.items[first]`: the body
// of a `(core module $id? ...)` in a component.
std::expected<std::vector<std::uint8_t>, TextError> read_module_items(const Node& form, std::size_t first);
// A `(component ...)` form (text, `binary` or `quote`) as binary component bytes.
std::expected<std::vector<std::uint8_t>, TextError> read_component_form(const Node& component_form);

// Literals of the text format: integers of `bits` bits (as their bit pattern), floats as bits.
std::optional<std::uint64_t> parse_int_bits(std::string_view text, int bits);
std::optional<std::uint32_t> parse_f32_bits(std::string_view text);
std::optional<std::uint64_t> parse_f64_bits(std::string_view text);

// Every top-level item of the text (a script: several forms; a module file: one).
std::expected<std::vector<Node>, TextError> parse_sexprs(std::string_view text);

}  // namespace wasm::text
