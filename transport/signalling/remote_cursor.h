#pragma once

#include <cstddef>
#include <optional>

#include "core/wire_json.h"
#include "platform/bytes.h"

namespace kv::signalling {

// The Mac's cursor as the viewer draws it: its image and hot spot, and where it is.
struct RemoteCursor {
  static constexpr std::size_t image_max_bytes = 24'000;

  bool is_drawn_by_viewer = false;
  std::optional<Bytes> image;  // PNG
  double width = 0;
  double height = 0;
  double hotspot_x = 0;  // inside the image, in the units of width
  double hotspot_y = 0;
  std::optional<double> x;  // across the shared display, 0...1
  std::optional<double> y;  // down the shared display, 0...1

  // The gate on both ends: sizes and hot spot finite and within 0...256, an image of at most
  // image_max_bytes, and a position (when given) finite and within 0...1.
  bool isValid() const;

  bool operator==(const RemoteCursor&) const = default;

  core::Json toJson() const;  // throws core::JsonError for a non-finite number
  static RemoteCursor fromJson(const core::Json& json);  // throws core::JsonError
};

}  // namespace kv::signalling
