// Splits a template text into tokens: text between tags (already trimmed where a `-` asks for
// it, raw sections included as text, comments dropped) and the tokens inside `{{ }}` and `{% %}`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "template/template.h"

namespace tmpl::detail {

enum class Tok : std::uint8_t { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

struct Token {
  Tok kind;
  std::uint32_t pos;   // byte offset of the token's start
  std::string text;    // Text: the text; Name/Op: the spelling; String: the decoded value
  std::int64_t i = 0;  // Int
  double d = 0;        // Float
};

// Fails with a Syntax error naming `name`, line and column.
std::expected<std::vector<Token>, Error> tokenize(std::string_view name, std::string_view source);

}  // namespace tmpl::detail
