#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "quenda/core/qnd_error.h"

namespace kv::quenda {

// A value or the error that took its place.
template <typename T>
class Result {
  static_assert(!std::is_same_v<std::decay_t<T>, QNDError>, "a Result of an error is ambiguous");

 public:
  Result(T value) : content_(std::in_place_index<0>, std::move(value)) {}          // NOLINT: implicit by design
  Result(QNDError error) : content_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return content_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<0>(content_); }
  T& value() & { return std::get<0>(content_); }
  T&& value() && { return std::get<0>(std::move(content_)); }
  const QNDError& error() const { return std::get<1>(content_); }

 private:
  std::variant<T, QNDError> content_;
};

// The value of promises and results that carry no value.
using Empty = std::monostate;

}  // namespace kv::quenda
