#pragma once

// One display of the host, as offered to the viewer for sharing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/wire_json.h"

namespace kv::core {

struct MacDisplay {
  std::uint32_t id = 0;  // the system's display identifier
  std::string name;      // localized, UTF-8
  std::int64_t width = 0;  // bounds in points
  std::int64_t height = 0;
  bool is_main = false;

  bool operator==(const MacDisplay&) const = default;

  Json toJson() const;
  static MacDisplay fromJson(const Json& json);  // throws JsonError
};

}  // namespace kv::core

template <>
struct std::hash<kv::core::MacDisplay> {
  std::size_t operator()(const kv::core::MacDisplay& display) const noexcept;
};
