// Result convention shared by every layer.
//
// Each layer has one error type and returns std::expected<T, ThatError>. An
// upper layer's error type is constructible from the lower one's, so a lower
// error propagates with ORV_TRY / ORV_CHECK and is wrapped on the way.
#pragma once

#include <expected>
#include <utility>

namespace orvanta {

template <class T, class E>
using Result = std::expected<T, E>;

}  // namespace orvanta

// Evaluates an expression yielding std::expected<T, E>; on error returns it from
// the enclosing function (converted to that function's error type), otherwise
// the whole expression yields the T value.
//
// Never use it after the first element of a braced initializer (aggregate,
// array, initializer list): when the statement expression returns, g++ does
// not destroy the elements already built, so whatever they own leaks. Bind the
// value to a local first. Function arguments are safe.
#define ORV_TRY(expr)                                              \
  ({                                                               \
    auto orv_try_result_ = (expr);                                 \
    if (!orv_try_result_.has_value())                              \
      return std::unexpected(std::move(orv_try_result_).error());  \
    std::move(orv_try_result_).value();                            \
  })

// The same for std::expected<void, E> (or when the value is not needed).
#define ORV_CHECK(expr)                                            \
  do {                                                             \
    auto orv_check_result_ = (expr);                               \
    if (!orv_check_result_.has_value())                            \
      return std::unexpected(std::move(orv_check_result_).error()); \
  } while (0)
