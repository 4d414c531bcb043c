#pragma once

// The virtual ("dynamic") display: how large its content is shown, where it is placed, and the
// state of the one in use.

#include <array>
#include <cstdint>
#include <utility>

#include "core/wire_json.h"

namespace kv::core {

enum class DynamicDisplaySize {
  larger_text,
  standard,
  more_space,
};

// Multiplies a tablet's short side to get the virtual display's short side: 1.15, 1.45, 1.85.
constexpr double tabletFactor(DynamicDisplaySize size) {
  switch (size) {
    case DynamicDisplaySize::larger_text:
      return 1.15;
    case DynamicDisplaySize::standard:
      return 1.45;
    case DynamicDisplaySize::more_space:
      return 1.85;
  }
  return 1.45;
}

// A phone's virtual display gets a fixed short side in points: 600, 700, 800.
constexpr double phoneShortSide(DynamicDisplaySize size) {
  switch (size) {
    case DynamicDisplaySize::larger_text:
      return 600;
    case DynamicDisplaySize::standard:
      return 700;
    case DynamicDisplaySize::more_space:
      return 800;
  }
  return 700;
}

enum class DynamicScreens {
  beside_mac,  // added beside the host's own screens
  only_this,   // the only screen in use
};

struct DynamicDisplayState {
  std::int64_t width = 0;  // in points
  std::int64_t height = 0;
  DynamicDisplaySize size = DynamicDisplaySize::standard;
  DynamicScreens screens = DynamicScreens::beside_mac;

  bool operator==(const DynamicDisplayState&) const = default;

  Json toJson() const;
  static DynamicDisplayState fromJson(const Json& json);  // throws JsonError
};

// The lists of all cases, in declaration order; they are also the JSON names.
template <>
struct JsonEnumCases<DynamicDisplaySize> {
  static constexpr std::array cases{
      std::pair{DynamicDisplaySize::larger_text, std::string_view("larger_text")},
      std::pair{DynamicDisplaySize::standard, std::string_view("standard")},
      std::pair{DynamicDisplaySize::more_space, std::string_view("more_space")},
  };
};

template <>
struct JsonEnumCases<DynamicScreens> {
  static constexpr std::array cases{
      std::pair{DynamicScreens::beside_mac, std::string_view("beside_mac")},
      std::pair{DynamicScreens::only_this, std::string_view("only_this")},
  };
};

}  // namespace kv::core
