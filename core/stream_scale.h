#pragma once

// How many stream pixels per logical point the viewer wants. Travels as its case name.

#include <array>
#include <utility>

#include "core/wire_json.h"

namespace kv::core {

enum class StreamScale {
  standard,
  balanced,
  native,
  // What a host uses until the viewer chooses.
  default_scale = balanced,
};

// Stream pixels per point: 1.0, 1.5 or 2.0.
constexpr double factor(StreamScale scale) {
  switch (scale) {
    case StreamScale::standard:
      return 1.0;
    case StreamScale::balanced:
      return 1.5;
    case StreamScale::native:
      return 2.0;
  }
  return 1.0;
}

// The list of all cases, in declaration order. caseNamed<StreamScale>(name) yields the case
// whose name equals the text exactly.
template <>
struct JsonEnumCases<StreamScale> {
  static constexpr std::array cases{
      std::pair{StreamScale::standard, std::string_view("standard")},
      std::pair{StreamScale::balanced, std::string_view("balanced")},
      std::pair{StreamScale::native, std::string_view("native")},
  };
};

}  // namespace kv::core
