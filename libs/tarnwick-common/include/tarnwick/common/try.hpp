#pragma once

// TRY(expr): evaluate an expression yielding std::expected; on error return that error
// (converted to the enclosing function's error type) from the current function, otherwise
// the expression's value. Keeps the happy path flat.

#include <expected>
#include <utility>

#define TRY(...)                                                                \
  __extension__({                                                               \
    auto&& tarnwick_try_result_ = (__VA_ARGS__);                                \
    if (!tarnwick_try_result_) [[unlikely]]                                     \
      return std::unexpected(std::move(tarnwick_try_result_).error());         \
    std::move(tarnwick_try_result_).value();                                    \
  })
