// What the text readers return, and the two macros that pass a refusal up unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "wasm/text/text_error.h"

namespace wasm::text::detail {

using Out = std::vector<std::uint8_t>;
template <class T>
using Result = std::expected<T, TextError>;

}  // namespace wasm::text::detail

// `TRY(v, e)`: `v` is the value of `e`, or the enclosing function returns `e`'s error.
#define TRY(var, expr)                                   \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)
// `CHECK(e)`: the enclosing function returns `e`'s error, if any.
#define CHECK(expr)                                                               \
  do {                                                                            \
    if (auto check_r = (expr); !check_r) return std::unexpected(check_r.error()); \
  } while (0)
