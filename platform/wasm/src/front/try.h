// Early-return helpers for std::expected chains inside the front.
#pragma once

#include <expected>
#include <utility>

#define WASM_TRY_CONCAT_(a, b) a##b
#define WASM_TRY_CONCAT(a, b) WASM_TRY_CONCAT_(a, b)

// WASM_TRY(var, expr): `var` is the expected; returns its error from the enclosing function.
#define WASM_TRY(var, expr)                 \
  auto var = (expr);                        \
  if (!var) return std::unexpected(std::move(var).error())

// WASM_TRY_VOID(expr): evaluates, returns the error if any, drops the value.
#define WASM_TRY_VOID(expr)                                                     \
  do {                                                                          \
    auto wasm_try_tmp_ = (expr);                                                \
    if (!wasm_try_tmp_) return std::unexpected(std::move(wasm_try_tmp_).error()); \
  } while (0)
