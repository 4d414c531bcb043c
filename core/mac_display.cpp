/*
 * Converts a display record to and from a JSON object with five keys, and hashes the same five
 * fields that the defaulted == compares, so equal records hash equally.
 */
#include "core/mac_display.h"

#include "core/hash_combine.h"

namespace kv::core {

Json MacDisplay::toJson() const {
  return JsonObjectWriter()
      .field("id", id)
      .field("name", name)
      .field("width", width)
      .field("height", height)
      .field("is_main", is_main)
      .take();
}

MacDisplay MacDisplay::fromJson(const Json& json) {
  const JsonObjectReader r(json);
  // The braced list initialises members in declaration order, so the key order here must match the
  // struct's field order.
  return {r.required<std::uint32_t>("id"), r.required<std::string>("name"), r.required<std::int64_t>("width"),
          r.required<std::int64_t>("height"), r.required<bool>("is_main")};
}

}  // namespace kv::core

std::size_t std::hash<kv::core::MacDisplay>::operator()(const kv::core::MacDisplay& display) const noexcept {
  std::size_t seed = 0;
  kv::core::hashCombine(seed, display.id);
  kv::core::hashCombine(seed, display.name);
  kv::core::hashCombine(seed, display.width);
  kv::core::hashCombine(seed, display.height);
  kv::core::hashCombine(seed, display.is_main);
  return seed;
}
